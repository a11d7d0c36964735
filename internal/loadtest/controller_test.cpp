// The controller in-process against clients and the test Protobuf service
// on loopback; its periods are shortened where that changes only how long
// the test waits.
#include "internal/loadtest/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/loadtest/test_util.h"
#include "pkg/mlog/production.h"
#include "tests/testutil/loopback_server.h"

namespace spedra::loadtest {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::LogEntries;
using testing::ServingClient;

// The stream is a temporary, so the text is flushed and the file closed before the path is
// returned.
std::string WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// Copies the whole buffer, so newlines survive and the text can be compared exactly. A file that
// cannot be opened reads as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The prefixes that a client's log shows launched jobs for, in order.
std::vector<std::string> LaunchedPrefixes(const ServingClient& c, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& e : LogEntries(c.Log(), "launched " + kind + " job")) out.push_back(e["jmap"]["namespace_prefix"]);
  return out;
}

// Runs a whole controller inside the test process and returns its log, from which the tests read
// their results.
class ControllerTest : public testing::StoreServiceTest {
 protected:
  // extra is pasted in as JSON members, so it needs commas between them but none at either end.
  // The fixed item sizes of 1000-2000 are what the byte count bounds in the first test rest on.
  std::string Config(const std::vector<std::string>& clients, const std::string& extra) {
    nlohmann::json list = clients;
    return WriteFile(dir_ + "/loadtest.cfg", R"({"Name":"t","Clients":)" + list.dump() + R"(,"Target":")" + target() +
                                                 R"(","ItemSizes":["100% 1000-2000"],"RequestTimeout":"10s",)" + extra +
                                                 "}");
  }
  // Runs the test to its end; its log.
  std::string RunTest(const std::string& cfg, std::function<void(loadtest::Test&)> during = nullptr) {
    auto sink = std::make_shared<mlog::MemorySink>();
    auto test = NewTest(cfg, mlog::NewProductionLogger(sink, mlog::Level::kDebug));
    // The periods are plain fields that the controller's threads read, so they are set before Run
    // starts those threads.
    test->SetIntervalsForTesting(200ms, 300ms);
    EXPECT_TRUE(test->Init());
    // Nothing is ever sent on this queue, so these tests end by their job count, a get error or
    // the span, not by a signal.
    auto queue = herdly::NewSignalQueue(1);
    std::thread extra;
    // Run blocks until the test is over, so during needs a thread of its own to act in the middle
    // of it.
    if (during) extra = std::thread([&] { during(*test); });
    EXPECT_TRUE(test->Run(herdly::SignalReceiver(queue)));
    // The thread refers to test and during, so it is joined before they go out of scope.
    if (extra.joinable()) extra.join();
    return sink->Text();
  }
};

// Two prefixes on three clients leave one client without puts and make the get rounds wrap around,
// so each client gets a different set of jobs.
TEST_F(ControllerTest, SpreadsJobsOverClientsAndAddsTheirCountersUp) {
  ServingClient c0, c1, c2;
  const auto addr = [](const ServingClient& c) { return "127.0.0.1:" + std::to_string(c.port()); };
  const std::string log = RunTest(Config({addr(c0), addr(c1), addr(c2)}, R"("NamespacePrefixes":["a","b"],)"
                                                                         R"("ItemCount":300,"GetJobs":2,)"
                                                                         R"("GetConcurrency":4,"PutConcurrency":2,)"
                                                                         R"("Span":"20s")"));
  // Put of prefix i on client i mod 3; get job j of prefix i on client
  // (i + 2j) mod 3.
  EXPECT_EQ(LaunchedPrefixes(c0, "put"), std::vector<std::string>{"a"});
  EXPECT_EQ(LaunchedPrefixes(c1, "put"), std::vector<std::string>{"b"});
  EXPECT_TRUE(LaunchedPrefixes(c2, "put").empty());
  // Jobs are posted from separate threads, so the two that reach c2 may be launched in either
  // order.
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(LaunchedPrefixes(c0, "get")), std::vector<std::string>{"b"});         // job 1, prefix b
  EXPECT_EQ(sorted(LaunchedPrefixes(c1, "get")), std::vector<std::string>{"a"});         // job 2, prefix a
  EXPECT_EQ(sorted(LaunchedPrefixes(c2, "get")), (std::vector<std::string>{"a", "b"}));  // job 1 a, job 2 b

  const auto puts = LogEntries(log, "put jobs complete");
  ASSERT_EQ(puts.size(), 1u) << log;
  EXPECT_EQ(puts[0]["put_job_count"], 2);
  // 2 prefixes with 300 items each.
  EXPECT_EQ(puts[0]["count"], 600);
  EXPECT_EQ(puts[0]["success_count"], 600);
  EXPECT_EQ(puts[0]["error_count"], 0);
  EXPECT_GE(puts[0]["byte_count"].get<uint64_t>(), 600u * 1000);
  EXPECT_LT(puts[0]["byte_count"].get<uint64_t>(), 600u * 2000);
  // rfind with position 0 matches at the start alone, so this checks the prefix made from the
  // configured name.
  EXPECT_EQ(puts[0]["test_id"].get<std::string>().rfind("t_", 0), 0u);

  const auto gets = LogEntries(log, "get jobs complete");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["get_job_count"], 2);
  // 2 rounds of 2 prefixes with 300 items each; get_job_count above counts the rounds, not the 4
  // jobs.
  EXPECT_EQ(gets[0]["count"], 1200);
  EXPECT_EQ(gets[0]["success_count"], 1200);
  EXPECT_EQ(gets[0]["missing_count"], 0);
  // Both rounds read each stored item once, so the bytes are exactly double those put, whatever
  // sizes were drawn.
  EXPECT_EQ(gets[0]["byte_count"], puts[0]["byte_count"].get<uint64_t>() * 2);
  EXPECT_TRUE(LogEntries(log, "get job did not perform a complete download").empty());
  EXPECT_EQ(LogEntries(log, "get jobs started").size(), 1u);
}

// GetJobs -1 gives one initial round followed by scaling. The span of 4 s is a second way for the
// scaling to end, so the error count has to be checked as well as the done line.
TEST_F(ControllerTest, AutoScalingEndsAtTheFirstGetError) {
  ServingClient c;
  const std::string cfg = Config({"127.0.0.1:" + std::to_string(c.port())},
                                 R"("NamespacePrefixes":["p"],"ItemCount":30,"GetJobs":-1,"GetConcurrency":2,)"
                                 R"("Span":"4s")");
  const std::string log = RunTest(cfg, [&](loadtest::Test&) {
    // Once the get phase scales, the service goes away: every get fails.
    ASSERT_TRUE(c.WaitForLog("\"msg\":\"launched get job\""));
    // A launched get job means the put phase has been joined, so stopping the service here cannot
    // disturb the puts.
    service_.Stop();
  });
  EXPECT_EQ(LogEntries(log, "initial get jobs started; now auto-scaling").size(), 1u) << log;
  const auto done = LogEntries(log, "auto-scaling done");
  ASSERT_EQ(done.size(), 1u) << log;
  const auto gets = LogEntries(log, "get jobs complete");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_GT(gets[0]["error_count"].get<uint64_t>(), 0u);
  // Job 1 is the initial one; the scaler's numbers follow the one that the
  // initial loop drew past its limit.
  EXPECT_EQ(gets[0]["get_job_count"], done[0]["get_job_count"]);
  // The initial loop launches round 1 and draws 2, so the scaler's first round is number 3, logged
  // as 2.
  EXPECT_GE(done[0]["get_job_count"].get<uint64_t>(), 2u);
  const auto progress = LogEntries(log, "get jobs progress");
  ASSERT_FALSE(progress.empty());
  // The progress lines carry this field; the complete line is built without it.
  EXPECT_TRUE(progress.back().contains("get_jobs_left"));
}

TEST_F(ControllerTest, AutoScalingWithoutErrorsEndsWithTheSpan) {
  ServingClient c;
  const std::string log = RunTest(Config({"127.0.0.1:" + std::to_string(c.port())},
                                         R"("NamespacePrefixes":["p"],"ItemCount":10,"GetJobs":0,)"
                                         R"("GetConcurrency":1,"Span":"2s")"));
  const auto gets = LogEntries(log, "get jobs complete");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["error_count"], 0);
  // GetJobs 0 starts no initial job: the scaler's first is number 2.
  EXPECT_GE(gets[0]["get_job_count"].get<uint64_t>(), 2u);
  const auto done = LogEntries(log, "auto-scaling done");
  ASSERT_EQ(done.size(), 1u) << "the span's end ends the scaling too";
  EXPECT_EQ(done[0]["get_job_count"], gets[0]["get_job_count"]);
}

// A client's side of one job: reads the request, then answers with
// `lines`, written in pieces of `piece` bytes, and ends the answer.
void AnswerJob(mnet::Conn& c, const std::string& lines, size_t piece) {
  std::string request;
  char buf[4096];
  size_t end;
  // Reads until the blank line that ends the headers; the same reads may already have brought part
  // of the body.
  while ((end = request.find("\r\n\r\n")) == std::string::npos) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return;
    request.append(buf, *n);
  }
  const size_t at = request.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", and stoul stops at the line end after the digits.
  // Without the header the body counts as empty.
  const size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
  // end is where the four-byte separator starts, so with end at 100 and a body of 50 the request
  // is complete at 154 bytes.
  while (request.size() < end + 4 + length) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return;
    request.append(buf, *n);
  }
  if (!c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(lines.size()) +
               "\r\nConnection: close\r\n\r\n")) {
    return;
  }
  // substr clips the last piece, and a piece larger than the text sends it in one write.
  for (size_t from = 0; from < lines.size(); from += piece) {
    // A write can fail when the controller has given up on a line that is too long and closed its
    // side, so this just returns.
    if (!c.Write(std::string_view(lines).substr(from, piece))) return;
    std::this_thread::sleep_for(1ms);
  }
  (void)c.Close();
}

// Puts a progress line on either side of the long line, so the success total shows whether reading
// went on past it.
TEST(ControllerAnswerTest, ALineLongerThan64KiBEndsTheAnswerWhateverTheReads) {
  // mkdtemp writes the final name over the X characters, so this has to be an array that can be
  // modified.
  char tmpl[] = "/tmp/loadtest-cfg-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // A JSON line of exactly `size` bytes, its newline not counted.
  const auto line_of = [](size_t size) {
    const std::string head = R"({"msg":"pad","x":")";
    // The head is 18 bytes and the closing quote and brace are 2, so a size of 65535 takes 65515
    // letters.
    return head + std::string(size - head.size() - 2, 'a') + "\"}\n";
  };
  const std::string before = R"({"msg":"put job progress","put_count":5,"success_count":5})"
                             "\n";
  const std::string after = R"({"msg":"put job progress","put_count":9,"success_count":9})"
                            "\n";
  struct Case {
    size_t line;   // bytes of the long line
    size_t piece;  // bytes the client writes at a time
    bool refused;
  };
  // The limit of 65536 counts the newline, so 65535 is the longest line that passes and 65536 the
  // shortest refused. Pieces of size plus 200 hold the whole answer, as the two progress lines add
  // 59 bytes each; pieces of 1000 split the long line over many writes.
  const Case cases[] = {
      {70000, 70000 + 200, true}, {70000, 1000, true},         {65536, 65536 + 200, true},
      {65535, 1000, false},       {65535, 65536 + 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.line << " bytes in pieces of " << c.piece);
    std::string lines = before;
    lines += line_of(c.line);
    lines += after;
    // The same lines answer the put job and the get job. They say "put job progress", so the get
    // job does not count them, but it meets the long line too and can write the same message to
    // stderr.
    testutil::LoopbackServer client([&](mnet::Conn& conn) { AnswerJob(conn, lines, c.piece); });
    // The controller passes Target on in the job's body and does not connect to it, so nothing has
    // to listen there.
    WriteFile(dir + "/c.cfg", R"({"Clients":[")" + client.Addr() +
                                  R"("],"Target":"127.0.0.1:1","NamespacePrefixes":["p"],"ItemCount":1,)"
                                  R"("ItemSizes":["100% 1-1"],"GetJobs":1,"Span":"10s"})");
    // At Info level the log leaves out the Debug line that the controller writes for a long line
    // it accepts.
    auto sink = std::make_shared<mlog::MemorySink>();
    auto test = NewTest(dir + "/c.cfg", mlog::NewProductionLogger(sink, mlog::Level::kInfo));
    ASSERT_TRUE(test->Init());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(test->Run(herdly::SignalReceiver(herdly::NewSignalQueue(1))));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto puts = LogEntries(sink->Text(), "put jobs complete");
    ASSERT_EQ(puts.size(), 1u) << sink->Text();
    // Refused, the total stays at the 5 from before the long line; accepted, the line after it
    // adds 9 - 5 and makes it 9.
    EXPECT_EQ(puts[0]["success_count"], c.refused ? 5 : 9);
    const std::string reading = "reading: bufio.Scanner: token too long\n";
    if (c.refused) {
      EXPECT_NE(err.find(reading), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find(reading), std::string::npos) << err;
    }
  }
  std::filesystem::remove_all(dir);
}

// Each case fails in Init, so no job is posted. Sizes are checked before clients, which is why the
// case without clients needs valid sizes to reach its own message.
TEST(ControllerConfigTest, InitRefusesWhatCannotRun) {
  char tmpl[] = "/tmp/loadtest-cfg-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"Clients":[],"ItemSizes":["100% 1-2"]})", "no clients in \"" + dir + "/c.cfg\"; at least one is needed"},
      {R"({"Clients":["127.0.0.1:1"]})", "unable to parse; percentages don't add up to 100%"},
      {R"({"Clients":["127.0.0.1:1"],"ItemSizes":["50% 1-2"]})", "unable to parse; percentages don't add up to 100%"},
      {R"({"Clients":"127.0.0.1:1"})", "unable to read \"" + dir +
                                           "/c.cfg\": json: cannot unmarshal string into Go struct field "
                                           "TestConfig.Clients of type []string"},
  };
  for (const Case& c : cases) {
    WriteFile(dir + "/c.cfg", c.text);
    loadtest::Test t(dir + "/c.cfg", mlog::Logger::Nop());
    auto st = t.Init();
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // A missing file is reported with its path twice, once from the reader and once from the failed
  // open.
  loadtest::Test missing(dir + "/none.cfg", mlog::Logger::Nop());
  auto st = missing.Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "unable to read \"" + dir + "/none.cfg\": open " + dir + "/none.cfg: no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(ControllerConfigTest, SaveWritesTheDefaultsOnceAndReadingKeepsZeroValues) {
  char tmpl[] = "/tmp/loadtest-cfg-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/loadtest.cfg";
  // With false as the second argument Save creates a file that is absent but refuses to replace
  // one, as the second call below shows.
  ASSERT_TRUE(defaultTestConfig().Save(path, false));
  const std::string text = ReadFile(path);
  EXPECT_THAT(text, HasSubstr("{\n    \"Doc\": \""));
  EXPECT_THAT(text, HasSubstr("    \"Span\": \"1h0m0s\",\n"));
  EXPECT_THAT(text, HasSubstr("    \"RequestTimeout\": \"10s\",\n"));
  EXPECT_THAT(text, HasSubstr("    \"Clients\": [\n        \"127.0.0.1:12345\"\n    ],\n"));
  EXPECT_THAT(text, HasSubstr("\"ItemSizes\": [\n        \"5% 500-100,000\",\n"));
  EXPECT_THAT(text, HasSubstr("    \"GetConcurrencyDoc\": \""));
  EXPECT_EQ(text.back(), '\n');
  auto back = ReadTestConfig(path);
  ASSERT_TRUE(back);
  // Reading the saved file and encoding it again gives the same bytes, so no field is lost or
  // reformatted on the way.
  EXPECT_EQ(back->JSON(), text);

  auto again = defaultTestConfig().Save(path, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "\"" + path +
                                         "\" file already exists; please remove the file first if you wish to "
                                         "recreate it");
  // The refused save must leave the file's content untouched.
  EXPECT_EQ(ReadFile(path), text);

  // Absent keys keep their zero value, but the item count.
  WriteFile(path, R"({"clients":["c:1"],"Target":"t:2","NamespacePrefixes":["p"],"ItemSizes":["100% 1-1"]})");
  auto partial = ReadTestConfig(path);
  ASSERT_TRUE(partial);
  // The key was written as "clients" in lower case, so keys are matched without regard to case.
  EXPECT_EQ(partial->Clients, std::vector<std::string>{"c:1"});
  EXPECT_EQ(partial->ItemCount, 100000);
  // The controller takes this 0 as scaling without an initial round, and the zero span below as
  // kMaxJobSpan.
  EXPECT_EQ(partial->GetJobs, 0);
  EXPECT_EQ(partial->Span.Nanoseconds(), 0);
  EXPECT_EQ(partial->Name, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace spedra::loadtest
