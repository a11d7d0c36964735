// The performance commands as a user runs them: the real executable
// against the test Protobuf service on loopback. Figures are checked for
// their shape and arithmetic only, never against a speed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "cmd/orvane-spedra/process_test_util.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/conn.h"
#include "tests/pbservice/service_process.h"
#include "tests/testutil/text_lines.h"

namespace spedra::perf_test {
namespace {

using orvane_spedra::testing::Exec;
using orvane_spedra::testing::Invocation;
using orvane_spedra::testing::Outcome;
using orvane_spedra::testing::ReadText;
using orvane_spedra::testing::TempDir;
using pbservice_testing::ServiceProcess;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testutil::Lines;
using testutil::Split;
using namespace std::chrono_literals;

// A UDP socket on a free loopback port that collects datagrams.
class UDPListener {
 public:
  // The address starts zeroed, so bind asks for port 0 and the kernel picks a free one.
  // getsockname then reads that port back for Addr(). The socket is bound before a test starts its
  // command, so datagrams sent while the command runs wait in the socket's buffer until Receive is
  // called.
  UDPListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // This timeout makes recv return -1 after two quiet seconds, which is how Receive ends when
    // fewer datagrams come than it was asked for. Without it a missing gauge would block the test
    // for good.
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UDPListener() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Datagrams until none comes for two seconds or `want` have come.
  std::vector<std::string> Receive(size_t want) {
    std::vector<std::string> out;
    char buf[2048];
    while (out.size() < want) {
      // One recv takes exactly one datagram, so each element of the result is one message as it
      // was sent. Whatever exceeds the 2048 bytes of the buffer would be cut off.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Gives each test a service of its own over an empty store, and a separate working directory for
// the commands. Cmd runs the executable and Results turns the output of a single-line JSON run
// into an object; tests that expect other output read the Outcome themselves.
class PerfCommands : public ::testing::Test {
 protected:
  // The service is started on the directory of `store`, so `store` has to be declared, and thereby
  // constructed, before `service`.
  PerfCommands() : service(store.path(), {"--max-pending", "0"}) {}
  const std::string& Addr() const { return service.Addr(); }

  // The command runs inside `work`, so the stats.csv that `tool perf` writes to its current
  // directory is found there by StatsRows.
  Outcome Cmd(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    Invocation s;
    s.args = std::move(args);
    s.cwd = work.path();
    s.env = std::move(env);
    return Exec(s);
  }

  // Fits only runs that print the results object and nothing else. With --errors there is one more
  // line for each failed request, so such tests parse the lines on their own. The check for an
  // empty list keeps back() from being called on no lines after the size expectation has failed.
  nlohmann::json Results(const Outcome& o) {
    EXPECT_EQ(o.status, 0) << o.err;
    auto lines = Lines(o.out);
    EXPECT_EQ(lines.size(), 1u) << o.out;
    if (lines.empty()) return {};
    return nlohmann::json::parse(lines.back());
  }

  // Members are destroyed in reverse order, so the service process is stopped before either
  // directory object goes away.
  TempDir store;
  TempDir work;
  ServiceProcess service;
};

// No --size is given, so this also pins the default content size at 131072 bytes: 2000 puts make
// 262,144,000 bytes. A put report must not carry the field for received bytes.
TEST_F(PerfCommands, PutSendsEveryByteOfTheContent) {
  auto r = Results(Cmd({"cache", "perf", "put", "--json", "--count", "2000", Addr()}));
  EXPECT_EQ(r["msg"], "results");
  EXPECT_EQ(r["requests"], 2000);
  EXPECT_EQ(r["successes"], 2000);
  EXPECT_EQ(r["failures"], 0);
  EXPECT_EQ(r["content_bytes_sent"], int64_t{2000} * 131072);
  EXPECT_TRUE(r["elapsed_seconds"].is_number());
  EXPECT_FALSE(r.contains("content_bytes_received"));
}

// A discard get of the key N answers N bytes, so the bytes received tell
// which keys were asked for.
TEST_F(PerfCommands, GetKeysFollowTheRequestNumbers) {
  struct Case {
    std::vector<std::string> options;
    int64_t requests;
    int64_t bytes;  // the sum of the keys used
  };
  // Keys count up from 1 and wrap after --max-key: five requests with a maximum of 2 ask for 1, 2,
  // 1, 2, 1, which is 7 bytes. A count of zero or below still makes one request, for key 1, and
  // zero connections or concurrency do not prevent it.
  const std::vector<Case> cases = {
      {{"--count", "3"}, 3, 1 + 2 + 3},
      {{"--count", "5", "--max-key", "2"}, 5, 1 + 2 + 1 + 2 + 1},
      {{"--count", "0"}, 1, 1},
      {{"--count", "-4", "--connections", "0", "--concurrency", "0"}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = {"cache", "perf", "get", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(Addr());
    auto r = Results(Cmd(args));
    EXPECT_EQ(r["requests"], c.requests);
    EXPECT_EQ(r["successes"], c.requests);
    EXPECT_EQ(r["content_bytes_received"], c.bytes);
  }
}

// Looks at the stored items through a client connection as well as through the command, so a put
// and a get that agreed on wrong keys would still be noticed.
TEST_F(PerfCommands, PutIntoANamespaceStoresTheNumberedKeysThatGetReadsBack) {
  auto put = Results(Cmd({"cache", "perf", "put", "--json", "--count", "3", "--size", "70000", Addr(), "pt"}));
  EXPECT_EQ(put["successes"], 3);
  EXPECT_EQ(put["content_bytes_sent"], 3 * 70000);
  auto conn = pb::NewStandardConn(Addr(), {});
  for (const std::string key : {"1", "2", "3"}) {
    auto h = conn->Head(pb::Context().WithTimeout(60s), "pt", key);
    ASSERT_TRUE(h) << key << ": " << h.error().Message();
    EXPECT_EQ(h->size, 70000u);
  }
  // Key 4 must be absent: a count of 3 writes the keys 1 to 3 and nothing past them.
  EXPECT_FALSE(conn->Head(pb::Context().WithTimeout(60s), "pt", "4"));
  (void)conn->Close();
  // Five gets over three stored keys; the fourth and fifth miss without
  // --max-key.
  auto get = Results(Cmd({"cache", "perf", "get", "--json", "--count", "5", "--max-key", "3", Addr(), "pt"}));
  // With --max-key 3 the five gets ask for 1, 2, 3, 1, 2. All are stored, so 350,000 bytes come
  // back.
  EXPECT_EQ(get["successes"], 5);
  EXPECT_EQ(get["content_bytes_received"], 5 * 70000);
  // Without --max-key the fourth request asks for key 4, which was never put. A failed request is
  // reported and counted, but the run still exits with 0.
  Outcome miss = Cmd({"cache", "perf", "get", "--errors", "--count", "4", "--concurrency", "1", Addr(), "pt"});
  EXPECT_EQ(miss.status, 0);
  EXPECT_THAT(miss.out, HasSubstr("error with get \"pt\" \"4\": key not found\n"));
  // The newline in front ties the match to a whole line, so a count such as 13 would not pass for
  // 3.
  EXPECT_THAT(miss.out, HasSubstr("\n3 successes\n1 failures\n"));
}

TEST_F(PerfCommands, TextReportLines) {
  Outcome put = Cmd({"cache", "perf", "put", "--count", "5", "--size", "10", Addr()});
  ASSERT_EQ(put.status, 0) << put.err;
  auto lines = Lines(put.out);
  // Five lines of totals, an empty line, then two rates. Five puts of 10 bytes give the 50 content
  // bytes.
  ASSERT_EQ(lines.size(), 8u) << put.out;
  EXPECT_THAT(lines[0], MatchesRegex("[0-9]+\\.[0-9][0-9] seconds elapsed"));
  EXPECT_EQ(lines[1], "5 requests sent");
  EXPECT_EQ(lines[2], "5 successes");
  EXPECT_EQ(lines[3], "0 failures");
  EXPECT_EQ(lines[4], "50 content bytes sent");
  EXPECT_EQ(lines[5], "");
  EXPECT_THAT(lines[6], HasSubstr(" requests per second"));
  EXPECT_THAT(lines[7], HasSubstr(" bits per second"));

  Outcome head = Cmd({"cache", "perf", "head", "--count", "1200", Addr()});
  ASSERT_EQ(head.status, 0) << head.err;
  lines = Lines(head.out);
  // A head moves no content, so its report lacks the line of content bytes and the line of bits
  // per second, which leaves six of the eight. Counts of 1200 are repeated with a thousands
  // separator, while the 5 above is printed once.
  ASSERT_EQ(lines.size(), 6u) << head.out;
  EXPECT_EQ(lines[1], "1200 requests sent, or 1,200");
  EXPECT_EQ(lines[2], "1200 successes, or 1,200");
  EXPECT_EQ(lines[4], "");
  EXPECT_THAT(lines[5], HasSubstr(" requests per second"));
  auto r = Results(Cmd({"cache", "perf", "head", "--json", "--count", "3", Addr()}));
  EXPECT_EQ(r["successes"], 3);
  EXPECT_FALSE(r.contains("content_bytes_received"));
  EXPECT_FALSE(r.contains("content_bytes_sent"));
}

TEST_F(PerfCommands, JSONErrorLinesAreObjectsToo) {
  Outcome o = Cmd({"cache", "perf", "get", "--json", "--errors", "--count", "2", Addr(), "no-such-ns"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto lines = Lines(o.out);
  // One line for each of the two failed gets, then the results object. The namespace was never
  // written to, so both gets miss.
  ASSERT_EQ(lines.size(), 3u) << o.out;
  for (const auto& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  auto e = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(e["msg"], "error with get");
  EXPECT_EQ(e["namespace"], "no-such-ns");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["failures"], 2);
}

TEST_F(PerfCommands, WrongArgumentsPrintHelp) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"cache", "perf", "get"},
                                             {"cache", "perf", "put", "a", "b", "c"},
                                             {"cache", "perf"},
                                             {"tool", "perf"},
                                             {"tool", "perf", "a", "b"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome o = Cmd(args);
    EXPECT_EQ(o.status, 1);
    // Help may go to either stream, so both are searched together. The newline in front demands
    // that the usage text starts a line, and args[0] picks the command family, `cache` or `tool`.
    EXPECT_THAT(o.out + o.err, HasSubstr("\norvane-spedra " + args[0] + " perf "));
  }
}

// The sanitizers' allocators abort on a size they cannot give; told to
// return nothing instead, they fail as the system allocator does.
std::map<std::string, std::string> AllocatorReturnsNull() {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* set = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets it meanwhile
    // Options already set in the environment are kept. Ours is appended last, after a colon as the
    // separator, so it overrides an earlier setting of the same option.
    env[name] = std::string(set != nullptr ? set : "") + ":allocator_may_return_null=1";
  }
  return env;
}

TEST(PerfAllocation, WhatCannotBeAllocatedEndsTheRunBeforeAnyRequest) {
  // A listener that is never accepted from: a connection would wait in its
  // queue.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // This is 2 to the power of 62, which still fits a signed 64-bit integer. The number is
  // therefore accepted as a size and it is the allocation that fails, as the expected message
  // shows. The count of 9000000000000000000 below fits as well.
  const std::string huge = "4611686018427387904";  // 4 EiB
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"cache", "perf", "put", "--size", huge, addr}, "cannot allocate " + huge + " bytes of content\n"},
      {{"cache", "perf", "put", "--json", "--size", huge, addr, "ns"},
       "cannot allocate " + huge + " bytes of content\n"},
      {{"tool", "perf", "--size", huge, addr}, "cannot allocate " + huge + " bytes of content\n"},
      {{"tool", "perf", "--eviction", "--size", huge, addr}, "cannot allocate " + huge + " bytes of content\n"},
      {{"tool", "perf", "--count", "9000000000000000000", addr},
       "cannot allocate a list of 9000000000000000000 keys\n"},
  };
  TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Invocation s;
    s.args = c.args;
    s.cwd = work.path();
    s.env = AllocatorReturnsNull();
    const Outcome o = Exec(s);
    EXPECT_EQ(o.status, 1);
    // Lines that begin with "==" are dropped and the rest is compared as a whole, so any
    // additional message from the command fails the case.
    std::string err;  // without the sanitizer's own warning lines
    for (const auto& line : Lines(o.err)) {
      if (line.rfind("==", 0) != 0) err += line + "\n";
    }
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(std::filesystem::exists(work.path() + "/stats.csv"));
    // The listening socket is non-blocking, so accept returns at once, and a negative result means
    // that no connection is waiting in the queue. An attempt by the command would have been
    // completed by the kernel and would show up here.
    EXPECT_LT(::accept(fd, nullptr, nullptr), 0) << "no connection was made";
  }
  ::close(fd);
}

// A service that accepts and then never answers.
TEST(PerfStall, AStalledServiceEndsTheRunAtItsTimeout) {
  auto listener = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string addr = "127.0.0.1:" + std::to_string((*listener)->Addr()->port);
  // Keeps a reference to each accepted connection for the whole test, so that the command meets
  // silence and not a closed connection. Only the acceptor thread touches the list while it runs.
  std::vector<mnet::ConnPtr> held;
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*listener)->Accept();
      if (!c) return;
      held.push_back(*c);
    }
  });
  for (const std::string op : {"get", "head", "put"}) {
    SCOPED_TRACE(op);
    Invocation s;
    // Each of the three requests runs into the 300 ms limit and prints an error line, and the
    // results object follows as the fourth line.
    s.args = {"cache", "perf", op, "--json", "--errors", "--count", "3", "--timeout", "300ms", addr};
    const auto start = std::chrono::steady_clock::now();
    Outcome o = Exec(s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_EQ(o.status, 0) << o.err;
    auto lines = Lines(o.out);
    ASSERT_EQ(lines.size(), 4u) << o.out;
    EXPECT_EQ(nlohmann::json::parse(lines[0])["error"], "context deadline exceeded");
    auto r = nlohmann::json::parse(lines[3]);
    EXPECT_EQ(r["failures"], 3);
    EXPECT_EQ(r["successes"], 0);
  }
  (void)(*listener)->Close();
  // Accept fails once the listener is closed, and that is the acceptor's only way out of its loop.
  // The close therefore has to come before the join.
  acceptor.join();
}

// stats.csv parsed into rows of fields (no field of the suite is quoted).
std::vector<std::vector<std::string>> StatsRows(const std::string& dir) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : Lines(ReadText(dir + "/stats.csv"))) rows.push_back(Split(line, ','));
  return rows;
}

// Runs the whole suite of seven runs and checks the same figures in three places: a text line for
// each run, a row in stats.csv, and ten gauges over UDP. Row 0 of the file holds the column names,
// so run i is found in row i + 1.
TEST_F(PerfCommands, DeprecatedSuiteWritesStatsAndGauges) {
  UDPListener statsd;
  Outcome o = Cmd({"tool", "perf", "--count", "200", "--size", "1000", Addr()},
                  {{"ORVANE_SPEDRA_STATSD_ADDRESS", statsd.Addr()}});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> names = {"Insertion",     "Override",      "Missed Reads", "Hit Reads",
                                          "Mixed 25% Put", "Mixed 50% Put", "Mixed 75% Put"};
  auto out = Lines(o.out);
  ASSERT_EQ(out.size(), names.size()) << o.out;
  EXPECT_THAT(out[0], MatchesRegex("200 ops of 100% put and 0% get with 1000 bytes each, [0-9.]+s total, [0-9.]+ r/s, "
                                   "[0-9.]+ b/s, 0 hits, 0 misses, 0 put errors, 0 get errors"));

  auto rows = StatsRows(work.path());
  ASSERT_EQ(rows.size(), names.size() + 1);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"name", "NumOps", "PutPercent", "GetPercent", "bytes", "Elapsed", "IOPS",
                                               "Bandwidth", "Hits", "Misses", "PutErr", "GetErr"}));
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& row = rows[i + 1];
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(row.size(), 12u);
    EXPECT_EQ(row[0], names[i]);
    EXPECT_EQ(row[1], "200");
    EXPECT_EQ(std::stoi(row[2]) + std::stoi(row[3]), 100);
    EXPECT_EQ(row[4], "1000");
    EXPECT_THAT(row[5], MatchesRegex("[0-9]+\\.[0-9]{6}"));
    const double elapsed = std::stod(row[5]);
    // The file keeps six decimals of the elapsed time, so a very short run could read as zero and
    // must not be divided by. The tolerance covers rounding: at 0.01 s the rate is 20000 and may
    // differ by 20.001.
    if (elapsed > 0) {
      EXPECT_NEAR(std::stod(row[6]), 200 / elapsed, 200 / elapsed * 1e-3 + 1e-3);
    }
    EXPECT_EQ(row[10], "0");  // no put failed
    EXPECT_EQ(row[11], "0");  // no get failed
    // Every get is a hit or a miss; the puts make up the rest.
    const int gets = std::stoi(row[8]) + std::stoi(row[9]);
    // For "Mixed 25% Put" the get share is 75, so 200 * 75 / 100 = 150 gets must be hits or
    // misses.
    EXPECT_EQ(gets, 200 * std::stoi(row[3]) / 100);
  }
  EXPECT_EQ(rows[3][9], "200");  // Missed Reads: all misses
  EXPECT_EQ(rows[4][8], "200");  // Hit Reads: all hits
  EXPECT_EQ(rows[5][8], "150");  // the filled keys are all there
  EXPECT_EQ(rows[6][8], "100");
  EXPECT_EQ(rows[7][8], "50");

  // Asking for exactly 70 lets Receive return with the last gauge and not wait for its timeout.
  auto grams = statsd.Receive(names.size() * 10);
  ASSERT_EQ(grams.size(), names.size() * 10);
  EXPECT_EQ(grams[0], "spedra.Insertion.PutPercent:100|g");
  EXPECT_EQ(grams[1], "spedra.Insertion.GetPercent:0|g");
  EXPECT_EQ(grams[2], "spedra.Insertion.Bytes:1000|g");
  EXPECT_THAT(grams[3], MatchesRegex("spedra\\.Insertion\\.Elapsed:[0-9]+\\|g"));
  // The index is ten times the run plus the field. 50 is the first field of run 5, 36 is field 6
  // (Hits) of run 3, and 69 is the last field of run 6. The run's name goes into the gauge as it
  // is, with its spaces and percent sign.
  EXPECT_EQ(grams[50], "spedra.Mixed 50% Put.PutPercent:50|g");
  EXPECT_EQ(grams[36], "spedra.Hit Reads.Hits:200|g");
  EXPECT_EQ(grams[69], "spedra.Mixed 75% Put.GetErr:0|g");
}

TEST_F(PerfCommands, DeprecatedEvictionSuiteUsesTheSecondKeySet) {
  UDPListener statsd;
  Outcome o = Cmd({"tool", "perf", "--eviction", "--count", "100", "--size", "100", "--debug", Addr()},
                  {{"ORVANE_SPEDRA_STATSD_ADDRESS", statsd.Addr()}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("{\"level\":\"info\",\"logger\":\"Statsd\",\"msg\":\"Connected to '" + statsd.Addr() +
                               "'\"}\n"));
  auto rows = StatsRows(work.path());
  // The column names and three runs, which also accounts for the 30 gauges expected at the end.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][0], "Cold cache Put");
  EXPECT_EQ(rows[2][0], "Eviction");
  EXPECT_EQ(rows[3][0], "Mixed Put/Get");
  auto conn = pb::NewStandardConn(Addr(), {});
  // With a count of 100 the first key set is 0 to 99 and the second 1000 to 1099. The ends of both
  // sets are probed here, and the next loop probes the keys just outside them: 100, 999 and 1100.
  for (int k : {0, 99, 1000, 1050, 1099}) {
    auto h = conn->Head(pb::Context().WithTimeout(60s), "perf", std::to_string(k));
    ASSERT_TRUE(h) << k << ": " << h.error().Message();
    EXPECT_EQ(h->size, 100u);
  }
  for (int k : {100, 999, 1100}) EXPECT_FALSE(conn->Head(pb::Context().WithTimeout(60s), "perf", std::to_string(k)));
  (void)conn->Close();
  EXPECT_EQ(statsd.Receive(30).size(), 30u);
}

// A gauge address that cannot be used makes the command exit with 1, but only after the suite has
// run: the file still holds the column names and all seven rows.
TEST_F(PerfCommands, DeprecatedSuiteFailsWhenTheGaugesCannotBeSent) {
  Outcome o =
      Cmd({"tool", "perf", "--count", "2", "--size", "1", Addr()}, {{"ORVANE_SPEDRA_STATSD_ADDRESS", "no-port-here"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("statsd address"));
  EXPECT_EQ(StatsRows(work.path()).size(), 8u);  // written before the gauges
}

}  // namespace
}  // namespace spedra::perf_test
