/*
 * Answers subscribe long polls and history reads over local TLS from one in-memory list of
 * published messages. The route handlers turn a request into a Call, pass it to Subscribe or
 * History, and copy the returned Answer into the HTTP response. Test threads and server threads
 * meet in the state under mu_, and changed_ carries news both ways: a publish wakes held polls,
 * and an arriving or held request wakes the waiting test. The constructor returns with the
 * listener running; the destructor has to release held polls before it can join the server thread.
 */
#include "tests/pubnubfake/fake_pubnub.h"

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "pkg/mcert/selfsigned.h"

namespace spedra::pubnubfake {
namespace {

using json = nlohmann::json;
constexpr std::string_view kPresenceSuffix = "-pnpres";
constexpr size_t kMaxPerAnswer = 100;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs only: "a%2Cb" becomes "a,b", while a '+', a cut-off "%4" or a non-hex "%zz"
// stays as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Empty pieces are kept, so a path's leading slash yields an empty first segment, and an empty
// input yields one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    out.emplace_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// The raw path segments and the decoded query of a request target.
Call Parse(const httplib::Request& req, std::string kind) {
  Call c;
  c.kind = std::move(kind);
  std::string_view target = req.target;
  size_t q = target.find('?');
  // The path stays escaped, so that the handlers can split it first and decode the pieces
  // afterwards.
  c.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) {
    for (const auto& pair : Split(target.substr(q + 1), '&')) {
      size_t eq = pair.find('=');
      if (eq == std::string::npos) {
        // A name without '=' is stored with an empty value; when a name repeats, the last one
        // wins.
        c.query[Unescape(pair)] = "";
      } else {
        c.query[Unescape(pair.substr(0, eq))] = Unescape(pair.substr(eq + 1));
      }
    }
  }
  c.at = std::chrono::steady_clock::now();
  return c;
}

std::string ForbiddenBody() {
  return R"({"message":"Forbidden","payload":{"channels":[]},"error":true,"service":"Access Manager","status":403})";
}

}  // namespace

// An absent parameter and an empty one look the same to the caller.
std::string Call::Query(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

FakePubNub::FakePubNub() {
  // A held poll is answered after its client may have gone; the write must
  // fail, not end the test process (the agent ignores SIGPIPE too).
  signal(SIGPIPE, SIG_IGN);
  // mkdtemp writes the final name into this buffer, so it must be a writable array.
  char tmpl[] = "/tmp/pubnubfake.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  auto pair = mcert::GenerateSelfSigned("127.0.0.1");
  if (!pair) throw std::runtime_error("certificate: " + pair.error().Message());
  cert_pem_ = pair->certificate;
  // The temporary streams close at the end of their statements, so both files are complete before
  // the server loads them.
  std::ofstream(dir_ + "/cert.pem") << pair->certificate;
  std::ofstream(dir_ + "/key.pem") << pair->private_key;
  server_ = std::make_unique<httplib::SSLServer>((dir_ + "/cert.pem").c_str(), (dir_ + "/key.pem").c_str());
  if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");

  server_->Get(R"(/v2/subscribe/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Call c = Parse(req, "subscribe");
    // /v2/subscribe/<sub>/<channels>/0
    auto segs = Split(c.path, '/');
    // Segment 0 is the empty text before the first slash, so "/v2/subscribe/k/a,b%2Cc/0" has the
    // key at 3 and the channels at 4. Splitting on commas before decoding gives "a" and "b,c"; the
    // other order would give three channels.
    if (segs.size() >= 5) {
      c.sub_key = Unescape(segs[3]);
      for (const auto& ch : Split(segs[4], ',')) {
        if (!ch.empty()) c.channels.push_back(Unescape(ch));
      }
    }
    Answer a = Subscribe(c, c.Query("auth"));
    res.status = a.status;
    res.set_content(a.body, "application/json");
  });
  server_->Get(R"(/v2/history/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Call c = Parse(req, "history");
    // /v2/history/sub-key/<sub>/channel/<channel>
    auto segs = Split(c.path, '/');
    if (segs.size() >= 7) {
      c.sub_key = Unescape(segs[4]);
      c.channels.push_back(Unescape(segs[6]));
    }
    Answer a = History(c, c.Query("auth"));
    res.status = a.status;
    res.set_content(a.body, "application/json");
  });
  server_->set_keep_alive_timeout(1);
  // Binding before the thread starts makes the port known to Origin() as soon as the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakePubNub::~FakePubNub() {
  {
    std::lock_guard lock(mu_);
    // Ends the wait of held polls; without it, joining could last until their hold time runs out.
    closing_ = true;
    changed_.notify_all();
  }
  server_->stop();
  thread_.join();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string FakePubNub::Origin() const { return "127.0.0.1:" + std::to_string(port_); }

// Time tokens grow by 10 under the lock, so messages_ stays sorted by token, which EnvelopeLocked
// relies on. Messages are never removed, so a poll with an old token can still fetch them.
std::string FakePubNub::Publish(const std::string& channel, json payload, bool presence) {
  std::lock_guard lock(mu_);
  timetoken_ += 10;
  messages_.push_back(
      Stored{presence ? channel + std::string(kPresenceSuffix) : channel, std::move(payload), timetoken_});
  changed_.notify_all();
  return std::to_string(timetoken_);
}

void FakePubNub::SetRegion(int64_t region) {
  std::lock_guard lock(mu_);
  region_ = region;
}

void FakePubNub::SetHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

void FakePubNub::RequireAuthKey(std::optional<std::string> key) {
  std::lock_guard lock(mu_);
  auth_key_ = std::move(key);
}

void FakePubNub::ScriptSubscribe(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  for (auto& a : answers) subscribe_script_.push_back(std::move(a));
}

void FakePubNub::ScriptHistory(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  for (auto& a : answers) history_script_.push_back(std::move(a));
}

std::vector<Call> FakePubNub::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> FakePubNub::Calls(const std::string& kind) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

// Counts the recorded subscribe requests since construction, including those already answered;
// returns false if the timeout passes first.
bool FakePubNub::WaitForPolls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t polls = 0;
    for (const auto& c : calls_) polls += c.kind == "subscribe" ? 1 : 0;
    return polls >= n;
  });
}

bool FakePubNub::WaitForHeld(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

int FakePubNub::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// The caller must hold mu_, so that the messages and the next time token belong to the same
// moment.
json FakePubNub::EnvelopeLocked(uint64_t after, const std::vector<std::string>& channels, size_t* count) const {
  json m = json::array();
  uint64_t next = timetoken_;
  uint64_t last_delivered = after;
  for (const auto& s : messages_) {
    if (s.timetoken <= after) continue;
    std::string base = s.channel;
    // A presence message matches on its base channel, so a poll of "version" also receives
    // "version-pnpres"; the envelope still names the full channel.
    if (base.size() > kPresenceSuffix.size() &&
        std::string_view(base).substr(base.size() - kPresenceSuffix.size()) == kPresenceSuffix) {
      base.resize(base.size() - kPresenceSuffix.size());
    }
    if (std::find(channels.begin(), channels.end(), base) == channels.end()) continue;
    // Reached only when a further match exists beyond a full answer. With 150 matches at T+10 to
    // T+1500, the first answer carries 100 and the token T+1000, and a poll from there gets the
    // other 50. Returning the current token instead would lose them.
    if (m.size() >= kMaxPerAnswer) {
      next = last_delivered;  // the rest comes with the next poll
      break;
    }
    json p = {{"t", std::to_string(s.timetoken)}, {"r", region_}};
    m.push_back({{"a", "1"},
                 {"f", 0},
                 {"i", "publisher-1"},
                 {"p", p},
                 {"k", "sub"},
                 {"c", s.channel},
                 {"b", s.channel},
                 {"d", s.payload}});
    last_delivered = s.timetoken;
  }
  if (count != nullptr) *count = m.size();
  return json{{"t", {{"t", std::to_string(next)}, {"r", region_}}}, {"m", m}};
}

Answer FakePubNub::Subscribe(const Call& call, const std::string& auth) {
  std::unique_lock lock(mu_);
  calls_.push_back(call);
  changed_.notify_all();
  // A scripted answer goes out before the key and the time token are looked at, and without any
  // hold.
  if (!subscribe_script_.empty()) {
    Answer a = subscribe_script_.front();
    subscribe_script_.pop_front();
    return a;
  }
  if (auth_key_ && auth != *auth_key_) return Answer{403, ForbiddenBody()};
  const std::string tt = call.Query("tt");
  uint64_t after = 0;
  try {
    after = tt.empty() ? 0 : std::stoull(tt);
  } catch (const std::exception&) {
    return Answer{400, R"({"message":"Invalid Timetoken","error":true,"status":400})"};
  }
  // The empty channel list matches nothing, so this yields just the current token to poll from.
  if (after == 0) return Answer{200, EnvelopeLocked(0, {}, nullptr).dump()};
  ++held_;
  changed_.notify_all();
  // The deadline is fixed here; a later SetHold affects only later polls.
  const auto until = std::chrono::steady_clock::now() + hold_;
  size_t found = 0;
  // Waiting releases mu_, which lets Publish in. The first check runs before any sleep, so a poll
  // that is already behind is answered at once.
  changed_.wait_until(lock, until, [&] {
    (void)EnvelopeLocked(after, call.channels, &found);
    return closing_ || found > 0;
  });
  --held_;
  changed_.notify_all();
  // The lock is held again since the last check, so this envelope contains the messages that check
  // found.
  return Answer{200, EnvelopeLocked(after, call.channels, nullptr).dump()};
}

Answer FakePubNub::History(const Call& call, const std::string& auth) {
  std::lock_guard lock(mu_);
  calls_.push_back(call);
  changed_.notify_all();
  if (!history_script_.empty()) {
    Answer a = history_script_.front();
    history_script_.pop_front();
    return a;
  }
  if (auth_key_ && auth != *auth_key_) return Answer{403, ForbiddenBody()};
  size_t count = 100;
  try {
    if (!call.Query("count").empty()) count = std::stoul(call.Query("count"));
  } catch (const std::exception&) {
    return Answer{400, R"({"message":"Invalid count","error":true,"status":400})"};
  }
  const std::string channel = call.channels.empty() ? std::string() : call.channels[0];
  // Pointers into messages_ stay valid because mu_ is held until the return.
  std::vector<const Stored*> mine;
  for (const auto& s : messages_) {
    // Compares the full stored name, so unlike a subscribe, a channel's history leaves out its
    // presence messages.
    if (s.channel == channel) mine.push_back(&s);
  }
  // Drops the oldest: 5 messages with count 2 lose the first 3. A count of 0 empties the list, and
  // start and end become 0.
  if (mine.size() > count) mine.erase(mine.begin(), mine.end() - static_cast<std::ptrdiff_t>(count));
  json list = json::array();
  for (const Stored* s : mine) list.push_back(s->payload);
  const uint64_t start = mine.empty() ? 0 : mine.front()->timetoken;
  const uint64_t end = mine.empty() ? 0 : mine.back()->timetoken;
  return Answer{200, json::array({list, start, end}).dump()};
}

}  // namespace spedra::pubnubfake
