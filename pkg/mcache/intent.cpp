#include "pkg/mcache/intent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

namespace spedra::mcache {

namespace {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = val(hex[i]);
    const int lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

IntentLog::IntentLog(std::string path, mlog::Logger logger) : path_(std::move(path)), logger_(std::move(logger)) {}

void IntentLog::Begin(const std::vector<std::string>& cacheKeys) {
  if (cacheKeys.empty()) return;
  std::string text;
  for (const auto& ck : cacheKeys) {
    text += HexEncode(ck);
    text.push_back('\n');
  }
  msync::MutexLock lock(&mu_);
  ++active_;
  if (!file_) {
    auto f = mio::OpenFile(path_, O_WRONLY | O_CREAT | O_APPEND, 0664);
    if (!f) {
      logger_.Error("cannot open the intent log", {mlog::Err(f.error())});
      return;
    }
    file_ = std::move(*f);
  }
  if (auto w = file_->Write(std::span<const char>(text.data(), text.size())); !w) {
    logger_.Error("cannot write the intent log", {mlog::Err(w.error())});
    return;
  }
  if (::fdatasync(file_->Fd()) != 0) {
    logger_.Error("cannot sync the intent log", {mlog::Err(merrors::Error::Os("fdatasync", file_->Name(), errno))});
  }
}

void IntentLog::End() {
  msync::MutexLock lock(&mu_);
  if (active_ > 0) --active_;
  if (active_ != 0 || !file_) return;
  // Emptied without a sync: a log that comes back after a crash only
  // makes the next start check items that are fine.
  if (::ftruncate(file_->Fd(), 0) != 0) {
    logger_.Warn("cannot empty the intent log", {mlog::Err(merrors::Error::Os("truncate", file_->Name(), errno))});
  }
}

std::set<std::string> IntentLog::Recorded() const {
  std::set<std::string> keys;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return keys;
  for (std::string line; std::getline(in, line);) {
    if (auto ck = HexDecode(line)) keys.insert(std::move(*ck));
  }
  return keys;
}

merrors::Status IntentLog::Clear() {
  if (::truncate(path_.c_str(), 0) != 0 && errno != ENOENT) {
    return merrors::Fail(merrors::Error::Os("truncate", path_, errno));
  }
  return {};
}

}  // namespace spedra::mcache
