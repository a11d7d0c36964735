// A store in a fresh temporary directory, with captured log lines and a
// fixed disk, for the store's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/test_peer_test.h"
#include "pkg/mlog/logger.h"

namespace spedra::mcache {

// SetUp makes only the directory and the log sink. cache_ stays null until OpenStore runs, and
// Reopen and WritePending dereference it, so a test opens the store first.
class StoreFixture : public ::testing::Test {
 public:
  static std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/mcache_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sink_ = std::make_shared<mlog::MemorySink>();
  }

  void TearDown() override {
    // The store is cleaned up and released before its directory is removed; the error code keeps a
    // failed removal from throwing.
    if (cache_) (void)cache_->Cleanup();
    cache_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Config BaseConfig() {
    Config cfg;
    cfg.Instrm = i15n::New("zoq_agent", mlog::NewTestLogger(sink_), "", "", {});
    cfg.OrgID = "org";
    cfg.Dir = dir_;
    cfg.DirSplit = 2;
    cfg.MaxPending = 100;
    cfg.MinFreeBytes = -1;
    cfg.EvictUntilFreeBytes = -1;
    cfg.MonitorInterval = mtime::Minute;
    // Answers with the same figures on every call (2^40, twice 2^39, and 50), so results do not
    // depend on how full the machine's disk is.
    cfg.diskUsage = [](const std::string&) -> merrors::Result<DiskUsage> {
      return DiskUsage{1ull << 40, 1ull << 39, 1ull << 39, 50};
    };
    return cfg;
  }

  std::shared_ptr<Cache> OpenStore(Config cfg) {
    auto c = Cache::New(std::move(cfg));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    // A failed open is recorded above as a test failure and gives nullptr; cache_ then keeps what
    // it held before.
    if (!c) return nullptr;
    cache_ = *c;
    return cache_;
  }
  std::shared_ptr<Cache> OpenStore() { return OpenStore(BaseConfig()); }

  // Closes the store and opens a new one on the same directory.
  std::shared_ptr<Cache> Reopen() {
    EXPECT_TRUE(cache_->Cleanup());
    // Drops the fixture's reference only: a test that still holds the old pointer keeps that
    // object alive beside the new store.
    cache_.reset();
    return OpenStore();
  }

  static void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

  // A finished write waiting in the pending layer.
  void WritePending(std::string_view ns, std::string_view key, const std::string& content) {
    WriteFile(Peer::PathsOf(*cache_).pendingPath(ns, key), content);
  }

  std::vector<std::string> LogLines() const { return sink_->Lines(); }
  int CountLogLines(std::string_view needle) const {
    int n = 0;
    // Adds 0 or 1 per line, so a line that holds the needle twice counts once.
    for (const auto& l : sink_->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::string dir_;
  std::shared_ptr<mlog::MemorySink> sink_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace spedra::mcache
