// The load-test client through real HTTP requests on loopback, its jobs
// against the test Protobuf service on loopback.
#include "internal/loadtest/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/loadtest/test_util.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/wire.h"

namespace spedra::loadtest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ServingClient;

// A plain socket to 127.0.0.1:port.
int Dial(uint16_t port) {
  // A failed connect is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The descriptor is returned in either case, and the caller closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // After 60 seconds without data recv fails, so a stuck server makes the test fail instead of
  // hang.
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void SendPost(int fd, const std::string& path, const std::string& body) {
  // "Connection: close" makes the server end the connection after its answer, which is how Post
  // knows that it has read everything.
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
  // the whole test process. The ASSERT leaves only this helper, not the calling test.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
}

// The status stays 0 when no complete head arrived, so comparing it with an expected code fails.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;  // de-chunked
};

// For "5\r\nhello\r\n0\r\n\r\n" the first line end is at 1 and the size is 5. Five bytes are
// copied from offset 3, and the next chunk starts at 1 + 2 + 5 + 2 = 10, where size 0 ends the
// loop. A stream cut off inside a chunk yields the part that arrived, which the tests that break
// the connection need.
std::string Dechunk(const std::string& raw) {
  std::string out;
  size_t at = 0;
  while (at < raw.size()) {
    const size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) break;
    const size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    out += raw.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return out;
}

// One POST over a fresh connection, read to its end.
Answer Post(uint16_t port, const std::string& body) {
  const int fd = Dial(port);
  SendPost(fd, "/job", body);
  std::string raw;
  char buf[4096];
  // Stops at the end of the stream as well as on an error or timeout; what had arrived by then is
  // still parsed.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Answer a;
  const size_t split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return a;
  a.head = raw.substr(0, split);
  // "HTTP/1.1 " is nine characters long, so the three digits of the code start at offset 9.
  a.status = std::stoi(a.head.substr(9, 3));
  const std::string rest = raw.substr(split + 4);
  a.body = a.head.find("Transfer-Encoding: chunked") != std::string::npos ? Dechunk(rest) : rest;
  return a;
}

// The line with its "ts" value replaced by T, once that value has been
// checked to be RFC 3339 time with whole seconds ("2024-03-05T14:07:09Z",
// "...+01:00").
std::string WithoutTime(const std::string& line) {
  const std::string key = "\"ts\":\"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return line;
  const size_t start = at + key.size();
  const size_t end = line.find('"', start);
  const std::string ts = line.substr(start, end - start);
  // "2024-03-05T14:07:09Z" has 20 characters with the Z at index 19. With "+01:00" there are 25,
  // the sign at 19 and the colon at 22. Fractions of a second would change the length and fail.
  // The size is compared first, so the later indexes stay inside the string.
  const bool zone_ok =
      (ts.size() == 20 && ts[19] == 'Z') || (ts.size() == 25 && (ts[19] == '+' || ts[19] == '-') && ts[22] == ':');
  EXPECT_TRUE(ts.size() >= 20 && ts[4] == '-' && ts[10] == 'T' && ts[13] == ':' && ts[16] == ':' && zone_ok) << ts;
  // start - 1 and end + 1 drop the quotes as well: {"ts":"2024-03-05T14:07:09Z"} becomes {"ts":T},
  // which cannot be confused with a real string value.
  return line.substr(0, start - 1) + "T" + line.substr(end + 1);
}

// parse throws on a line that is not valid JSON, so a malformed stream fails the test.
std::vector<nlohmann::json> JSONLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Keeps the raw text, so that a test can compare the exact bytes of a line, including the order of
// its keys.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sends each bad body over a real connection and compares the whole answer, so the wording of the
// refusals is fixed here. No case needs a running cache service, because each is refused before a
// job starts.
TEST(LoadTestClientTest, RefusesBadJobsWithTheirMessage) {
  ServingClient c;
  struct Case {
    std::string body;
    std::string want;
  };
  // "null" decodes to a map without keys and fails only at the job check, whereas "[1]" and an
  // empty body do not decode at all.
  const Case cases[] = {
      {"", "json decode error"},
      {"[1]", "json decode error"},
      {"null", "\"job\" should be a string"},
      {"{}", "\"job\" should be a string"},
      {R"({"job":1})", "\"job\" should be a string"},
      {R"({"job":"PUT"})", "unknown job type \"PUT\""},
      {R"({"job":"put","count":"3"})", "\"count\" should be a number, was string 3"},
      {R"({"job":"get","span":5})", "\"span\" should be a duration, was float64 5"},
      {R"({"job":"get","timeout":"soon"})", "\"timeout\" should be a duration, was string soon"},
      {R"({"job":"put","loop":"yes"})", "\"loop\" should be a boolean value, was string yes"},
      // Only the first wrongly typed key, in the order of reading, is named.
      {R"({"job":"put","count":"x","target":5,"concurrency":"y"})", "\"target\" should be a string, was float64 5"},
      {R"({"job":"delete","namespace_prefix":true})", "\"namespace_prefix\" should be a string, was bool true"},
      {R"({"job":"put","concurrency":"8"})", "\"concurrency\" should be a number, was string 8"},
      {R"({"job":"put","item_sizes":"100% 1-1"})", "bad item_sizes: not a list of interfaces; was a string"},
      {R"({"job":"put","item_sizes":["100% 1-1",5]})", "bad item_sizes: not a list of strings; for example float64 5"},
      {R"({"job":"put","item_sizes":[]})", "bad item_sizes: unable to parse; percentages don't add up to 100%"},
      {R"({"job":"put","item_sizes":["60% 1-5"]})",
       "bad item_sizes: unable to parse; percentages don't add up to 100%"},
      // Loop mode has no keys to cycle without a count.
      {R"({"job":"get","loop":true})", "a get job in loop mode needs a count of at least 1"},
      {R"({"job":"get","loop":true,"count":-4})", "a get job in loop mode needs a count of at least 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    const Answer a = Post(c.port(), k.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, k.want + "\n");
  }
  // The logged job has its keys sorted: item_sizes comes before job, although the body had them
  // the other way round.
  EXPECT_THAT(c.Log(), HasSubstr(R"("msg":"unknown job type","jmap":{"job":"PUT"},)"));
  EXPECT_THAT(c.Log(), HasSubstr(R"("msg":"bad item_sizes","jmap":{"item_sizes":"100% 1-1","job":"put"},)"));

  // Other methods and paths are the router's.
  const int fd = Dial(c.port());
  // The path is registered for POST only, so the router must answer 405 and not 404.
  const std::string get = "GET /job HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // The first 12 bytes hold the version and the status code, which is all that is compared.
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 405");
}

TEST(LoadTestClientTest, RefusesJobsWhileNotServing) {
  // The client's handler behind a server of its own: the client itself
  // never served, so it has no stop signal.
  auto client = NewClient(mlog::Logger::Nop());
  mhttp::HTTPServer server([&](mhttp::HTTPResponseWriter& w, mhttp::Request& r) { client->ServeHTTP(w, r); },
                           mlog::Logger::Nop());
  auto l = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Port 0 lets the system choose a free port, so the real one is read back from the listener.
  const uint16_t port = (*l)->Addr()->port;
  std::thread t([&, listener = mnet::ListenerPtr(*l)] { (void)server.Serve(listener); });
  // The job's kind and parameters are valid, so the refusal can only come from the missing stop
  // signal.
  const Answer a = Post(port, R"({"job":"put","count":1})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "already shutting down\n");
  (void)server.Close();
  // Serve returns once the server is closed; joining before the Close above would wait forever.
  t.join();
}

class LoadTestJobTest : public testing::StoreServiceTest {};

// Runs put, get and delete in turn over one prefix, each relying on what the one before left in
// the store. The put is checked twice: by the lines it streams and by asking the service directly
// for each key.
TEST_F(LoadTestJobTest, PutWritesExactlyItsKeysAndStreamsItsLinesInOrder) {
  ServingClient c;
  const Answer put =
      Post(c.port(), R"({"job":"put","namespace_prefix":"P","count":3,"concurrency":8,"target":")" + target() + "\"}");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_THAT(put.head, HasSubstr("Transfer-Encoding: chunked"));
  const std::vector<std::string> lines = Lines(put.body);
  // At least the launched line, one progress line and the completed line.
  ASSERT_GE(lines.size(), 3u);
  // Keys in byte order; the final report follows the workers' end.
  EXPECT_EQ(WithoutTime(lines.front()), R"({"job_id":1,"msg":"launched put job","ts":T})");
  // The last line but one is the final report: 3 items of 4096 bytes make 12288.
  EXPECT_EQ(WithoutTime(lines[lines.size() - 2]),
            R"({"byte_count":12288,"error_count":0,"job_id":1,"msg":"put job progress","put_count":3,)"
            R"("success_count":3,"ts":T})");
  EXPECT_EQ(WithoutTime(lines.back()), R"({"job_id":1,"msg":"completed put job","ts":T})");
  // Checks only the lines between the first and the last, and leaves their number open, since it
  // depends on how long the job takes.
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(R"("msg":"put job progress")"));
  // The default item sizes show in the log's job record.
  EXPECT_THAT(c.Log(), HasSubstr(R"("msg":"launched put job","id":1,"jmap":{"concurrency":8,"count":3,)"
                                 R"("item_sizes":["100% 4096-4096"],"job":"put","namespace_prefix":"P",)"));

  // Key k lives in the namespace at k mod 3; nothing beyond the count.
  auto conn = pb::NewStandardConn(target(), {});
  // The position in this list is k mod 3: key 1 belongs in P-artifacts, key 2 in P-shadercache and
  // key 3 in P-metadata.
  const std::vector<std::string> ns = {"P-metadata", "P-artifacts", "P-shadercache"};
  // Key 4 is one past the count and must be absent everywhere, although 4 mod 3 = 1 would place it
  // in P-artifacts.
  for (int k = 1; k <= 4; ++k) {
    for (int i = 0; i < 3; ++i) {
      auto head = conn->Head(pb::Context().WithTimeout(10s), ns[static_cast<size_t>(i)], std::to_string(k));
      const bool want = k <= 3 && k % 3 == i;
      EXPECT_EQ(static_cast<bool>(head), want) << "key " << k << " in " << ns[static_cast<size_t>(i)];
      if (head) {
        EXPECT_EQ(head->size, 4096u);
      }
    }
  }

  // A get of the same prefix finds the three and misses the rest.
  const Answer get =
      Post(c.port(), R"({"job":"get","namespace_prefix":"P","count":5,"concurrency":4,"target":")" + target() + "\"}");
  const auto get_lines = JSONLines(get.body);
  ASSERT_GE(get_lines.size(), 3u);
  const auto& last_get = get_lines[get_lines.size() - 2];
  // The same client ran the put as job 1, so this is job 2.
  EXPECT_EQ(last_get["job_id"], 2);
  // Five gets split into the three keys that were put and two that are missing. Missing keys are
  // counted apart from errors.
  EXPECT_EQ(last_get["get_count"], 5);
  EXPECT_EQ(last_get["success_count"], 3);
  EXPECT_EQ(last_get["missing_count"], 2);
  EXPECT_EQ(last_get["error_count"], 0);
  EXPECT_EQ(last_get["byte_count"], 3 * 4096);
  // No concurrency is given, so routeJob reads it as 0; the job must still make all four deletes.
  const Answer del =
      Post(c.port(), R"({"job":"delete","namespace_prefix":"P","count":4,"target":")" + target() + "\"}");
  const auto del_lines = JSONLines(del.body);
  ASSERT_GE(del_lines.size(), 3u);
  EXPECT_EQ(del_lines.front()["msg"], "launched delete job");
  const auto& last_del = del_lines[del_lines.size() - 2];
  EXPECT_EQ(last_del["msg"], "delete job progress");
  EXPECT_EQ(last_del["delete_count"], 4);
  // Each delete has one outcome (whether the service calls deleting an
  // absent key an error is its own affair).
  EXPECT_EQ(last_del["success_count"].get<uint64_t>() + last_del["error_count"].get<uint64_t>(), 4u);
}

// Pins the point where routeJob draws the id: after the parameters are read and before the item
// sizes are checked.
TEST_F(LoadTestJobTest, JobIDsCountEveryJobThatGotOneRefusedPutsIncluded) {
  ServingClient c;
  const std::string job = R"({"job":"delete","count":1,"target":")" + target() + "\"}";
  EXPECT_EQ(JSONLines(Post(c.port(), job).body).front()["job_id"], 1);
  // Refused before an id is drawn: no id used.
  EXPECT_EQ(Post(c.port(), R"({"job":"put","count":"x"})").status, 400);
  // Refused for its item sizes, after drawing: id 2 is gone.
  EXPECT_EQ(Post(c.port(), R"({"job":"put","item_sizes":["1% 1-1"]})").status, 400);
  EXPECT_EQ(JSONLines(Post(c.port(), job).body).front()["job_id"], 3);
}

// Follows the chain from a broken connection to the end of the job: a progress line cannot be
// written, progressErrChan is raised, and its link raises the job's own stop signal.
TEST_F(LoadTestJobTest, APosterThatGoesAwayStopsItsJob) {
  ServingClient c;
  // No span and loop mode: only a stop ends this job.
  const int fd = Dial(c.port());
  SendPost(fd, "/job", R"({"job":"get","loop":true,"count":3,"span":"0s","target":")" + target() + "\"}");
  std::string seen;
  char buf[1024];
  // Waits for the launched line, which may arrive in pieces, so that the close below comes after
  // the job was accepted; a failed launched line would end the request without running it.
  while (seen.find("launched get job") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // This entry is written only after run has returned, so it proves that the job ended.
  EXPECT_TRUE(c.WaitForLog("\"msg\":\"completed get job\"")) << c.Log();
  EXPECT_THAT(c.Log(), HasSubstr("\"msg\":\"error sending message\""));
}

TEST_F(LoadTestJobTest, ClosingTheClientStopsItsRunningJobs) {
  auto c = std::make_unique<ServingClient>();
  // Post blocks until the stream ends, so it needs a thread of its own while this one closes the
  // client.
  std::thread poster([&, port = c->port()] {
    const Answer a = Post(port, R"({"job":"get","loop":true,"count":3,"target":")" + target() + "\"}");
    // The status line went out before the job started, so cutting the stream later does not change
    // it.
    EXPECT_EQ(a.status, 200);
  });
  // Closing sooner could beat the post, which would then get no 200.
  ASSERT_TRUE(c->WaitForLog("\"msg\":\"launched get job\""));
  ASSERT_TRUE(c->client().Close());  // cuts the stream
  poster.join();
  // The job loops and has no span, so reaching this entry means that Close stopped it.
  EXPECT_TRUE(c->WaitForLog("\"msg\":\"completed get job\""));
}

}  // namespace
}  // namespace spedra::loadtest
