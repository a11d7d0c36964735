// A StandardPBService over a real store in a temporary persist directory,
// on a free loopback port, for the authentication and policy tests; and
// the raw-frame client helpers they use. StoreDir, the directory and its
// store, also serves the replication tests' nodes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/pbservice/service.h"
#include "pkg/mcache/cache.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/piece_codec.h"
#include "pkg/pb/wire.h"

namespace spedra::pbservice::testing {

// A temporary directory holding a real store in <dir>/cache, with the
// instrumentation and running configuration an agent's services take.
// The store is cleaned up and the directory removed on destruction, after
// whatever a derived fixture ran over them has stopped.
class StoreDir {
 public:
  // `prefix`: the directory's name before its random suffix.
  explicit StoreDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    instrm = i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {});
    running = std::make_shared<config::RunningConfig>(*config::NewConfig());
    mcache::Config sc;
    sc.Instrm = instrm;
    sc.OrgID = "org";
    sc.Dir = CacheDir();
    sc.MaxPending = 0;
    sc.MinFreeBytes = -1;
    sc.EvictUntilFreeBytes = -1;
    sc.MonitorInterval = mtime::Minute;
    auto s = mcache::Cache::New(sc);
    EXPECT_TRUE(s) << s.error().Message();
    if (s) store = *s;
  }
  ~StoreDir() {
    if (store) (void)store->Cleanup();
    std::filesystem::remove_all(dir);
  }
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;

  std::string CacheDir() const { return dir + "/cache"; }

  std::string dir;
  std::shared_ptr<i15n::I15N> instrm;
  config::RunningConfigPtr running;
  std::shared_ptr<mcache::Cache> store;
};

class Harness : public StoreDir {
 public:
  Harness() : StoreDir("pbservice_auth") {
    cfg.Instrm = instrm;
    cfg.AgentCfg = running;
    cfg.PersistPath = dir;
  }
  ~Harness() { Stop(); }

  // Builds the service from `cfg` and serves on a free port.
  void Start() {
    ASSERT_TRUE(store);
    cfg.Cache = store;
    service = NewStandardPBService(cfg);
    auto l = mnet::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener = *l;
    serve = std::thread([this] {
      merrors::Status st = service->Serve(listener);
      served = st ? "" : st.error().Message();
    });
  }
  void Stop() {
    if (service) (void)service->Close();
    if (serve.joinable()) serve.join();
  }
  void Write(const std::string& name, std::string_view text) const { std::ofstream(dir + "/" + name) << text; }

  // A socket to the service after the preamble.
  std::shared_ptr<mnet::TCPConn> Connect() const {
    auto c = mnet::DialTCP("127.0.0.1:" + std::to_string(listener->Addr()->port));
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_TRUE(pb::ClientHandshake(**c));
    return *c;
  }

  Config cfg;
  std::shared_ptr<StandardPBService> service;
  mnet::ListenerPtr listener;
  std::thread serve;
  std::string served;  // Serve's error text, once it returned
};

inline void Send(mnet::Conn& c, uint32_t id, const google::protobuf::Message& m, bool continues = false) {
  auto seg = pb::MakeSegment(id, m, continues);
  ASSERT_TRUE(seg);
  ASSERT_TRUE(pb::WriteFrame(c, *seg));
}

// The next frame, which must be a `M` of stream `id`.
template <typename M>
M Expect(mnet::Conn& c, uint32_t id) {
  auto seg = pb::ReadFrame(c, 1 << 20);
  EXPECT_TRUE(seg) << (seg ? "" : seg.error().Message());
  M m;
  if (!seg) return m;
  EXPECT_EQ(seg->id(), id);
  EXPECT_TRUE(pb::UnpackExact(seg->payload(), &m)) << seg->payload().type_url();
  return m;
}

inline Rpc::AuthResponse Auth(mnet::Conn& c, uint32_t id, const std::string& token) {
  Rpc::AuthRequest req;
  req.set_token(token);
  Send(c, id, req);
  return Expect<Rpc::AuthResponse>(c, id);
}

inline CacheServer::HeadRequest HeadOf(const std::string& ns, const std::string& key) {
  CacheServer::HeadRequest r;
  r.set_nspace(ns);
  r.set_key(key);
  return r;
}

// The opening segment of a put of `size` bytes whose first piece is
// `first`.
inline CacheServer::PutRequest PutOf(const std::string& ns, const std::string& key, uint64_t size,
                                     const std::string& first) {
  CacheServer::PutRequest r;
  r.set_nspace(ns);
  r.set_key(key);
  r.set_size(size);
  r.set_value(first);
  r.set_checksum(pb::CRC32(first));
  return r;
}

inline Rpc::Chunk ChunkOf(uint64_t offset, const std::string& piece) {
  Rpc::Chunk ch;
  ch.set_offset(offset);
  ch.set_value(piece);
  ch.set_checksum(pb::CRC32(piece));
  return ch;
}

}  // namespace spedra::pbservice::testing
