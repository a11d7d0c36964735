// The browser tests' backend: serves the real built-in dashboard files
// (through the same layered file system and file server as the agent) and
// answers the agent's REST routes from a script the test sets.
//
//   dashboard_test_backend [--override DIR]
//   -> prints "listening <port> <second port>" and serves until killed
//
// Two listeners on 127.0.0.1, both on free ports, share one script and one
// request record; the second stands for the agent after a restart on
// another port.
//
// Control routes (for the test, not the page):
//   POST /__test/script    {"GET /api/accounts": [{"status": 204}], ...}
//       replaces the script and clears the record. Each route's answers
//       are given in order, the last one again and again. An answer has
//       "status", "body" (text) or "json" (any value, sent compact with a
//       newline), "type", "headers" {name: value} and "delayMs".
//   GET  /__test/requests  every request so far but the control routes:
//       [{"listener", "method", "path", "query", "body", "authorization"}]
// Routes without a script answer 404 {"message": "not scripted"}.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashboardembed/embed.h"
#include "pkg/mfsweb/file_server.h"
#include "pkg/mfsweb/layered_fs.h"

namespace {

using nlohmann::json;

struct State {
  std::mutex mu;
  json script = json::object();        // guarded by mu
  std::map<std::string, size_t> next;  // guarded by mu
  json requests = json::array();       // guarded by mu
};

void ServeDashboard(const spedra::mfsweb::FileSystem& fs, const httplib::Request& req, httplib::Response& res) {
  spedra::mhttp::Request r;
  r.method = req.method;
  r.url.path = req.path;
  const size_t q = req.target.find('?');
  if (q != std::string::npos) r.url.raw_query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) r.header.Add(k, v);
  spedra::mhttp::ResponseRecorder rec;
  std::string name = req.path.substr(std::string("/dashboard").size());
  spedra::mfsweb::ServeFile(rec, r, fs, name);
  res.status = rec.Code();
  std::string type;
  for (const auto& [k, values] : rec.SentHeader()) {
    if (k == "Content-Length") continue;  // the library sets it from the body
    if (k == "Content-Type") {
      type = values.empty() ? "" : values.front();
      continue;
    }
    for (const auto& v : values) res.set_header(k, v);
  }
  if (!rec.Body().empty() || !type.empty()) res.set_content(rec.Body(), type.empty() ? "text/plain" : type);
}

void Scripted(State& st, const std::string& listener, const httplib::Request& req, httplib::Response& res) {
  json answer;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    const size_t q = req.target.find('?');
    st.requests.push_back({{"listener", listener},
                           {"method", req.method},
                           {"path", req.path},
                           {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
                           {"body", req.body},
                           {"authorization", req.get_header_value("Authorization")}});
    const std::string key = req.method + " " + req.path;
    if (!st.script.contains(key) || !st.script[key].is_array() || st.script[key].empty()) {
      res.status = 404;
      res.set_content("{\"message\":\"not scripted\"}\n", "application/json");
      return;
    }
    json& answers = st.script[key];
    size_t& i = st.next[key];
    answer = answers[std::min(i, answers.size() - 1)];
    ++i;
  }
  if (answer.contains("delayMs")) std::this_thread::sleep_for(std::chrono::milliseconds(answer["delayMs"].get<int>()));
  res.status = answer.value("status", 200);
  if (answer.contains("headers")) {
    for (const auto& [k, v] : answer["headers"].items()) res.set_header(k, v.get<std::string>());
  }
  if (answer.contains("json")) {
    res.set_content(answer["json"].dump() + "\n", answer.value("type", "application/json"));
  } else if (answer.contains("body")) {
    res.set_content(answer["body"].get<std::string>(), answer.value("type", "text/plain; charset=utf-8"));
  }
}

void Routes(httplib::Server& svr, State& st, const spedra::mfsweb::FileSystem& fs, const std::string& listener) {
  svr.Post("/__test/script", [&st](const httplib::Request& req, httplib::Response& res) {
    json script = json::parse(req.body, nullptr, false);
    if (!script.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard<std::mutex> lock(st.mu);
    st.script = std::move(script);
    st.next.clear();
    st.requests = json::array();
    res.status = 204;
  });
  svr.Get("/__test/requests", [&st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(st.mu);
    res.set_content(st.requests.dump(), "application/json");
  });
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/dashboard/");
  });
  svr.Get("/dashboard", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/dashboard/");
  });
  svr.Get(R"(/dashboard/.*)",
          [&fs](const httplib::Request& req, httplib::Response& res) { ServeDashboard(fs, req, res); });
  auto scripted = [&st, listener](const httplib::Request& req, httplib::Response& res) {
    Scripted(st, listener, req, res);
  };
  svr.Get(R"(/.*)", scripted);
  svr.Post(R"(/.*)", scripted);
  svr.Put(R"(/.*)", scripted);
  svr.Delete(R"(/.*)", scripted);
  svr.Options(R"(/.*)", scripted);
}

}  // namespace

int main(int argc, char** argv) {
  std::string override_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--override" && i + 1 < argc) override_dir = argv[++i];
  }
  State st;
  const spedra::mfsweb::LayeredFileSystem fs(override_dir, &spedra::dashboardembed::HTTP());
  httplib::Server first;
  httplib::Server second;
  Routes(first, st, fs, "first");
  Routes(second, st, fs, "second");
  const int port1 = first.bind_to_any_port("127.0.0.1");
  const int port2 = second.bind_to_any_port("127.0.0.1");
  if (port1 <= 0 || port2 <= 0) {
    std::fprintf(stderr, "dashboard_test_backend: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("listening %d %d\n", port1, port2);
  std::fflush(stdout);
  std::thread t([&second] { second.listen_after_bind(); });
  first.listen_after_bind();
  t.join();
  return 0;
}
