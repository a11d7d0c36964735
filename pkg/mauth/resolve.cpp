/*
 * Turns a login and a password prompt into one credential string. Resolve picks the way: a login
 * without "/" becomes a JWT fetched from an endpoint or a basic credential, and one with "/" goes
 * through PasswordLogin, which makes one or two requests. Each request runs through Exchange,
 * where a StopTimer thread cancels it through a stop token when the time limit passes. Failures
 * come back as error results, and a failed step ends the whole resolution.
 */
#include "pkg/mauth/resolve.h"

#include <cstdlib>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/mbase64/base64.h"
#include "pkg/mhttp/io.h"
#include "pkg/msync/mutex.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtext/quote.h"

namespace spedra::mauth {

namespace {

// Changes ASCII letters only, whatever the locale; bytes of other characters pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Lets the caller append a path that starts with "/" without doubling the slash. A text of slashes
// only becomes empty, which PasswordLogin treats as no address given.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Requests a stop on `source` when `timeout` passes before Disarm.
class StopTimer {
 public:
  // A copied stop_source shares its stop state with the original, so a stop requested here reaches
  // tokens taken from the caller's source.
  StopTimer(std::stop_source source, std::chrono::nanoseconds timeout)
      : source_(std::move(source)), timeout_(timeout) {}
  // The thread uses this object, so it has to be joined before the members go; destroying a
  // joinable std::thread would also end the process. After a failed Arm there is nothing to join.
  ~StopTimer() { Disarm(); }
  StopTimer(const StopTimer&) = delete;
  StopTimer& operator=(const StopTimer&) = delete;

  // Starts the waiting thread, at most once per object. If no thread can be started the timer
  // stays idle and the error is returned.
  merrors::Status Arm() {
    auto th = msync::StartThread([this] {
      // Fixed once, so early wakeups do not lengthen the wait.
      const auto due = std::chrono::steady_clock::now() + timeout_;
      msync::MutexLock lock(&mu_);
      while (!disarmed_) {
        // disarmed_ is tested again because Disarm may have set it while this thread was timing
        // out and waiting to get the lock back.
        if (!cv_.WaitUntil(&mu_, due) && !disarmed_) {
          fired_ = true;
          // Stop callbacks run here, on this thread and with mu_ held, so they must not call back
          // into the timer.
          source_.request_stop();
          return;
        }
      }
    });
    if (!th) return merrors::Fail(th.error());
    thread_ = std::move(*th);
    return {};
  }
  // The flag is set under the lock so the waiting thread cannot miss it, and the lock is released
  // before the join because that thread needs it to leave its wait. Further calls do nothing more.
  // Once this returns, fired_ no longer changes.
  void Disarm() {
    {
      msync::MutexLock lock(&mu_);
      disarmed_ = true;
    }
    cv_.SignalAll();
    if (thread_.joinable()) thread_.join();
  }
  bool Fired() {
    msync::MutexLock lock(&mu_);
    return fired_;
  }

 private:
  std::stop_source source_;
  const std::chrono::nanoseconds timeout_;
  std::thread thread_;  // the owner's only
  msync::Mutex mu_;
  msync::CondVar cv_;
  bool disarmed_ SPEDRA_GUARDED_BY(mu_) = false;
  bool fired_ SPEDRA_GUARDED_BY(mu_) = false;
};

struct Answer {
  int status_code = 0;
  std::string status;
  std::string jwt_header;
  std::string body;
};

// One exchange, bounded by kRequestTimeout; the body is read (at most
// kMaxAnswerBytes) only when asked for.
merrors::Result<Answer> Exchange(mhttp::Client& client, mhttp::Request request, bool read_body) {
  std::stop_source source;
  request.cancel = source.get_token();
  // Copied because request is moved into Do, while the timeout message still needs the host.
  const std::string host = request.url.host;
  StopTimer timer(source, kRequestTimeout);
  // Armed before Do, so the wait for the answer and the reading of its body share one limit. The
  // limit is per exchange: a login that makes two requests gets it twice.
  if (auto st = timer.Arm(); !st) return merrors::Fail(st.error());
  auto timed_out = [&] {
    return merrors::Errorf("no complete answer from {} within {}s", host, kRequestTimeout.count());
  };
  auto resp = client.Do(std::move(request));
  if (!resp) {
    // Joining the thread first makes Fired final. If the timer caused the failure, the error from
    // the cancelled request is replaced by a clearer timeout message.
    timer.Disarm();
    if (timer.Fired()) return merrors::Fail(timed_out());
    return merrors::Fail(resp.error());
  }
  Answer a;
  a.status_code = resp->status_code;
  a.status = resp->status;
  a.jwt_header = resp->header.Get("X-Agent-Jwt");
  // Held back so that the body is closed and the timer disarmed before the error is returned.
  std::optional<merrors::Error> read_err;
  if (resp->body) {
    if (read_body) {
      auto body = mhttp::ReadAll(*resp->body, kMaxAnswerBytes);
      if (body) {
        a.body = std::move(*body);
      } else {
        read_err = body.error();
      }
    }
    (void)resp->body->Close();
  }
  timer.Disarm();
  // Fired matters only when reading failed: an answer read completely is kept even if the timer
  // went off just afterwards.
  if (read_err) return merrors::Fail(timer.Fired() ? timed_out() : *read_err);
  return a;
}

// The text member `name` of a JSON object answer (keys match ignoring
// case, the last one wins; null counts as empty), as a Go decoder fills a
// struct field.
merrors::Result<std::string> DecodeMember(std::string_view body, std::string_view name) {
  size_t first = body.find_first_not_of(" \t\r\n");
  // The empty body is handled before parsing so that it gives this short message rather than the
  // parser's.
  if (first == std::string_view::npos) return merrors::Failf("EOF");
  nlohmann::json doc;
  // The JSON library reports malformed input by throwing; the exception is turned into an error
  // result here.
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return merrors::Failf("json decode error: {}", e.what());
  }
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return merrors::Failf("json: cannot unmarshal {} into the answer object", doc.type_name());
  std::string out;
  const std::string want = Lower(name);
  for (const auto& [key, value] : doc.items()) {
    if (Lower(key) != want) continue;
    // Skips the assignment, so a null member leaves out as it is: empty if no other key matched.
    if (value.is_null()) continue;
    if (!value.is_string()) {
      return merrors::Failf("json: cannot unmarshal {} into field {} of type string", value.type_name(), name);
    }
    out = value.get<std::string>();
  }
  return out;
}

// Without a prompt the password is empty and the login goes on; an error from the prompt is passed
// through.
merrors::Result<std::string> Ask(const PasswordPrompt& prompt) {
  if (!prompt) return std::string();
  return prompt(false);
}

merrors::Result<std::string> AgentJWT(std::string_view login, std::string_view endpoint, const PasswordPrompt& prompt,
                                      mhttp::Client& client) {
  // Built before the password is asked for, so an endpoint that cannot be used fails without
  // bothering the user.
  auto req = mhttp::NewRequest("GET", endpoint, nullptr);
  if (!req) return merrors::Fail(req.error());
  auto password = Ask(prompt);
  if (!password) return merrors::Fail(password.error());
  std::string pair(login);
  pair.append(":").append(*password);
  req->header.Set("Authorization", "Basic " + mbase64::StdEncode(pair));
  auto answer = Exchange(client, std::move(*req), false);
  if (!answer) return merrors::Fail(answer.error());
  // Only 200 counts here, whereas PasswordLogin accepts the whole 2xx range. The token is taken
  // from a header, so the body is never read.
  if (answer->status_code != 200) return merrors::Failf("unexpected status obtaining jwt: {}", answer->status);
  return "jwt:" + answer->jwt_header;
}

merrors::Result<std::string> PasswordLogin(std::string_view login, const PasswordPrompt& prompt, mhttp::Client& client,
                                           const EndpointsFunc& environments) {
  // env/login/project/url: the url keeps any further "/".
  std::string_view fields[4];
  // The fields are views into login. "Dev/ann/web/" gives environment dev, user ann, project web
  // and an empty url; fewer than three slashes is an error.
  std::string_view rest = login;
  for (int i = 0; i < 3; ++i) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return merrors::Failf("invalid format {}", mtext::Quote(login));
    fields[i] = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
  }
  fields[3] = rest;
  std::string env = Lower(fields[0]);
  if (env.empty()) env = "production";
  // A missing lookup function is treated like an environment it does not know.
  auto endpoints = environments ? environments(env) : std::nullopt;
  if (!endpoints) return merrors::Failf("unknown environment {}", mtext::Quote(env));
  const std::string_view user = fields[1];
  const std::string_view project = fields[2];
  const std::string_view base = TrimSlashes(fields[3]);

  // The request is prepared before the prompt; the body, which holds the
  // password, after it.
  auto req = mhttp::NewRequest("POST", endpoints->login_url, nullptr);
  if (!req) return merrors::Fail(req.error());
  auto password = Ask(prompt);
  if (!password) return merrors::Fail(password.error());
  std::string body = "{\"grant_type\":\"password\",\"username\":";
  // Written as an escaped JSON string, so quotes or backslashes in the name or password cannot
  // break the body.
  mtext::AppendJSONString(body, user);
  body += ",\"password\":";
  mtext::AppendJSONString(body, *password);
  body += '}';
  // Must be read before the next line moves the body away.
  req->content_length = static_cast<int64_t>(body.size());
  req->body = mhttp::NewStringBody(std::move(body));
  req->header.Set("Content-Type", "application/json");
  auto answer = Exchange(client, std::move(*req), true);
  if (!answer) return merrors::Fail(answer.error());
  if (answer->status_code < 200 || answer->status_code > 299) {
    return merrors::Failf("unexpected status code from auth service {}", answer->status_code);
  }
  auto access = DecodeMember(answer->body, "access_token");
  if (!access) return merrors::Fail(access.error());
  // With no project, as in "/ann//", the access token itself is the credential and no second
  // request is made.
  if (project.empty()) return "Bearer " + *access;

  // A url given in the login replaces the environment's service address for this request only; the
  // login request has already gone to login_url.
  const std::string token_url = (base.empty() ? endpoints->service_url : std::string(base)) + "/api/v1/projects/" +
                                std::string(project) + "/get_token";
  auto token_req = mhttp::NewRequest("GET", token_url, nullptr);
  if (!token_req) return merrors::Fail(token_req.error());
  token_req->header.Set("Authorization", "Bearer " + *access);
  auto token_answer = Exchange(client, std::move(*token_req), true);
  if (!token_answer) return merrors::Fail(token_answer.error());
  if (token_answer->status_code < 200 || token_answer->status_code > 299) {
    return merrors::Failf("unexpected status code {} from spedra service", token_answer->status_code);
  }
  // Returned just as the service sent it, with no "Bearer " put in front, unlike the case without
  // a project.
  return DecodeMember(token_answer->body, "protected_bearer_token");
}

}  // namespace

// A "/" in the login decides first, so jwt_endpoint is then ignored. Without one, a set
// jwt_endpoint wins, even for an empty login; otherwise "ann" gives "basic:ann:" and the password,
// and an empty login gives an empty credential without a prompt.
merrors::Result<std::string> Resolve(std::string_view login, std::string_view jwt_endpoint,
                                     const PasswordPrompt& prompt, mhttp::ClientPtr client,
                                     const EndpointsFunc& environments) {
  // The client made here is owned by the local pointer, which keeps it alive while the helpers use
  // it by reference.
  if (!client) {
    mhttp::ClientConfig cfg;
    cfg.Timeout = mtime::Duration(kRequestTimeout);
    client = mhttp::NewClient(mhttp::Context(), cfg);
  }
  if (login.find('/') == std::string_view::npos) {
    if (!jwt_endpoint.empty()) return AgentJWT(login, jwt_endpoint, prompt, *client);
    if (login.empty()) return std::string();
    auto password = Ask(prompt);
    if (!password) return merrors::Fail(password.error());
    return "basic:" + std::string(login) + ":" + *password;
  }
  return PasswordLogin(login, prompt, *client, environments);
}

}  // namespace spedra::mauth
