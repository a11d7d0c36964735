// FakePubNub: a stand-in for the PubNub real-time service over TLS on a
// free loopback port, for the tests of the PubNub client and of the
// notification workers.
//
//   pubnubfake::FakePubNub fake;                 // a fresh self-signed certificate
//   cfg.Origin = fake.Origin();                  // "127.0.0.1:<port>"
//   cfg.InsecureSkipVerify = true;               // the certificate is its own
//   fake.Publish("version", {{"action", "update_config"}});
//   ASSERT_TRUE(fake.WaitForPolls(2, 5s));
//
// It speaks the two calls a subscribing client makes:
//   GET /v2/subscribe/<sub key>/<channels>/0?tt=..&tr=..&auth=..
//     tt=0 (or none) is answered at once with the current time token and
//     the region; a later time token is held until a message newer than it
//     is published on one of the channels (answered with up to 100 of
//     them, oldest first), the hold time passes (answered with none) or
//     the fake shuts down.
//   GET /v2/history/sub-key/<sub key>/channel/<channel>?count=N
//     [[last N payloads], start, end].
// Both answer 403 when an auth key is required and the request's differs.
// Scripted answers (Script...) replace the next ones of a kind, in order.
// Every request is recorded.
//
// The server is cpp-httplib's TLS server, independent of the client under
// test. Thread safety: every method may be called from any thread while
// the server runs.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace spedra::pubnubfake {

struct Call {
  // "subscribe" or "history".
  std::string kind;
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  // subscribe: the channel list; history: the one channel.
  std::vector<std::string> channels;
  std::string sub_key;
  std::chrono::steady_clock::time_point at;

  std::string Query(const std::string& name) const;
};

struct Answer {
  int status = 200;
  std::string body;
};

class FakePubNub {
 public:
  FakePubNub();
  ~FakePubNub();
  FakePubNub(const FakePubNub&) = delete;
  FakePubNub& operator=(const FakePubNub&) = delete;

  // "127.0.0.1:<port>".
  std::string Origin() const;
  int Port() const { return port_; }
  // The certificate the server presents (PEM).
  const std::string& CertificatePEM() const { return cert_pem_; }

  // Appends a message (its time token is the next one) and wakes the polls
  // of its channel. `presence` publishes on the channel's presence channel.
  std::string Publish(const std::string& channel, nlohmann::json payload, bool presence = false);
  // The region every answer names.
  void SetRegion(int64_t region);
  // How long a poll with nothing new is held.
  void SetHold(std::chrono::milliseconds hold);
  // Requests whose "auth" differs get 403; nullopt: none required.
  void RequireAuthKey(std::optional<std::string> key);
  // The next subscribe (history) requests get these answers, in order.
  void ScriptSubscribe(std::vector<Answer> answers);
  void ScriptHistory(std::vector<Answer> answers);

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(const std::string& kind) const;
  // Waits until at least n subscribe requests (of any time token) arrived.
  bool WaitForPolls(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least n polls are being held at once.
  bool WaitForHeld(int n, std::chrono::milliseconds timeout) const;
  int Held() const;

 private:
  struct Stored {
    std::string channel;  // as published (with the presence suffix for presence)
    nlohmann::json payload;
    uint64_t timetoken;
  };

  Answer Subscribe(const Call& call, const std::string& auth);
  Answer History(const Call& call, const std::string& auth);
  nlohmann::json EnvelopeLocked(uint64_t after, const std::vector<std::string>& channels, size_t* count) const;

  std::string dir_;
  std::string cert_pem_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::vector<Stored> messages_;
  uint64_t timetoken_ = 17000000000000000ULL;
  int64_t region_ = 4;
  std::chrono::milliseconds hold_{30000};
  std::optional<std::string> auth_key_;
  std::deque<Answer> subscribe_script_;
  std::deque<Answer> history_script_;
  int held_ = 0;
  bool closing_ = false;
};

}  // namespace spedra::pubnubfake
