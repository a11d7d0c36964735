/*
 * Checks URL redaction, request id stamping, byte counting and the exchange log line, with
 * in-memory bodies, response recorders and a log sink in place of a network. The log tests share a
 * fixture that collects both the written lines and the calls of the counting function. The golden
 * tests first pass messages through a uniform, which wraps bodies and writers in counting ones,
 * then drain or write them, and log last. That order matters, because the expected byte counts are
 * those reached when the line is written.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <thread>

#include "pkg/mhttp/counting.h"
#include "pkg/mhttp/exchange_logger.h"
#include "pkg/mhttp/redact.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/murl/url.h"
#include "product.h"

namespace spedra::mhttp {
namespace {

using namespace std::chrono_literals;

// The line without its "ts" member, which depends on the local zone.
std::string WithoutTS(const std::string& line) {
  // The pattern is 7 characters long, so ts + 7 is the first character of the value and the next
  // quote closes it. The leading comma is cut too, which leaves valid JSON. A line without the
  // member comes back unchanged.
  size_t ts = line.find(",\"ts\":\"");
  if (ts == std::string::npos) return line;
  size_t end = line.find('"', ts + 7);
  return line.substr(0, ts) + line.substr(end + 1);
}

// Accepts only the lower-case 8-4-4-4-12 form. Index 14 opens the third group and holds the
// version digit; index 19 opens the fourth and holds the variant, one of 8, 9, a or b.
bool IsUUID4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// A letter, digit or underscore directly before "Signature" makes it another parameter, while a
// hyphen does not: X-Goog-Signature is masked, XSignature, x9Signature and _Signature are kept.
// Case counts, an empty value is masked as well, and each occurrence is replaced, not just the
// first.
TEST(RedactURLTest, Signatures) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a?X-Goog-Signature=abc123&x=1", "/a?X-Goog-Signature=NO-SIR&x=1"},
      {"/a?Signature=abc", "/a?Signature=NO-SIR"},
      {"Signature=abc&Signature=def&k=v", "Signature=NO-SIR&Signature=NO-SIR&k=v"},
      {"/a?XSignature=abc&x=1", "/a?XSignature=abc&x=1"},
      {"/a?x9Signature=abc", "/a?x9Signature=abc"},
      {"/a?_Signature=abc", "/a?_Signature=abc"},
      {"/a?Amz-Signature=", "/a?Amz-Signature=NO-SIR"},
      {"/a?signature=abc", "/a?signature=abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(UniformTest, NewRequestIDs) {
  // The hook sets the id header on purpose: the checks below expect a generated or given id to win
  // over it.
  auto u = NewUniform([](Request& r) { r.header.Set(IDHeader, "from-hook"); }, nullptr, nullptr);
  auto a = u->NewRequest("GET", "http://h/", nullptr, "");
  auto b = u->NewRequest("GET", "http://h/", nullptr, "");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsUUID4(a->header.Get(IDHeader))) << a->header.Get(IDHeader);
  EXPECT_NE(a->header.Get(IDHeader), b->header.Get(IDHeader));
  auto c = u->NewRequest("PUT", "http://h/", NewStringBody("xyz"), "given");
  ASSERT_TRUE(c);
  // Comparing the whole list, not just the first value, shows that the hook's id was replaced and
  // not merely preceded.
  EXPECT_EQ(c->header.Values(IDHeader), (std::vector<std::string>{"given"}));
  // The string body must come back inside a counting Body, or the exchange log would have no byte
  // count to report.
  ASSERT_NE(dynamic_cast<Body*>(c->body.get()), nullptr);
  auto bad = u->NewRequest("GET", "http://h:x/", nullptr, "");
  // A URL that does not parse is returned as an error value, with the parser's message passed on
  // unchanged.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse \"http://h:x/\": invalid port \":x\" after host");
}

TEST(UniformTest, ServedRequestKeepsPeerID) {
  auto u = NewUniform(nullptr, nullptr, nullptr);
  Request with;
  // The lower-case name is canonicalised by Header::Set, so the lookup through IDHeader below
  // finds it.
  with.header.Set("x-request-id", "peer-id");
  // An empty id argument means "keep what the peer sent, or generate one"; the second half of the
  // test covers the generated case.
  u->Request(with, "");
  ResponseRecorder rec;
  auto w = u->ResponseWriter(rec, with.header.Get(IDHeader));
  w->WriteHeader(204);
  EXPECT_EQ(rec.SentHeader().Values(IDHeader), (std::vector<std::string>{"peer-id"}));

  Request without;
  u->Request(without, "");
  std::string id = without.header.Get(IDHeader);
  EXPECT_TRUE(IsUUID4(id));
  ResponseRecorder rec2;
  auto w2 = u->ResponseWriter(rec2, id);
  w2->Write("x");
  EXPECT_EQ(rec2.SentHeader().Get(IDHeader), id);
  EXPECT_EQ(w2->StatusCode(), 0);  // written without WriteHeader
  EXPECT_EQ(w2->ByteCount(), 1);
}

// With two ids already in the header the first one stays, and the id passed to ResponseWriter is
// not used.
TEST(UniformTest, ResponseWriterLeavesOneID) {
  auto u = NewUniform(nullptr, nullptr, nullptr);
  ResponseRecorder rec;
  rec.Header().Add(IDHeader, "one");
  rec.Header().Add(IDHeader, "two");
  auto w = u->ResponseWriter(rec, "ignored");
  w->WriteHeader(200);
  EXPECT_EQ(rec.SentHeader().Values(IDHeader), (std::vector<std::string>{"one"}));

  ResponseRecorder removed;
  auto w2 = u->ResponseWriter(removed, "id");
  // Deleting the id after wrapping shows what is done when the header is sent: one empty value
  // goes out, and the id given earlier is not restored.
  removed.Header().Del(IDHeader);
  auto before = std::chrono::system_clock::now();
  w2->WriteHeader(500);
  EXPECT_EQ(removed.SentHeader().Values(IDHeader), (std::vector<std::string>{""}));
  EXPECT_EQ(w2->StatusCode(), 500);
  EXPECT_GE(w2->HeaderStarted(), before);
}

TEST(UniformTest, ResponseGetsRequestID) {
  // Only the response hook is set; the null ones must be accepted and skipped.
  auto u = NewUniform(
      nullptr, [](Response& r) { r.header.Set("X-Hooked", "1"); }, nullptr);
  Response r;
  r.body = NewStringBody("hello");
  u->Response(r, "req-id");
  EXPECT_EQ(r.header.Get(IDHeader), "req-id");
  EXPECT_EQ(r.header.Get("X-Hooked"), "1");
  auto* b = dynamic_cast<Body*>(r.body.get());
  ASSERT_NE(b, nullptr);
  // The count grows with reading, not with the size of the wrapped body, so the body is drained
  // before 5 is expected.
  auto all = ReadAll(*b);
  ASSERT_TRUE(all);
  EXPECT_EQ(b->ByteCount(), 5);
}

// A body that returns its bytes together with an error.
class FailingBody : public ReadCloser {
 public:
  // Writes buf[0] without looking at the size, so it needs a buffer of at least one byte.
  IOResult Read(std::span<char> buf) override {
    buf[0] = 'x';
    return {1, merrors::Error("boom")};
  }
  merrors::Status Close() override { return merrors::Fail(merrors::Error("close failed")); }
};

// A wrapper that looked at the error first would lose the byte delivered with it. The second half
// pins the null body: it reads as an empty stream and closes without error.
TEST(BodyTest, CountsBytesThatComeWithAnError) {
  Body b(std::make_shared<FailingBody>());
  char buf[8];
  IOResult r = b.Read(buf);
  EXPECT_EQ(r.n, 1u);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(b.ByteCount(), 1);
  EXPECT_FALSE(b.Close());
  Body empty(nullptr);
  IOResult e = empty.Read(buf);
  EXPECT_EQ(e.n, 0u);
  EXPECT_TRUE(e.AtEOF());
  EXPECT_TRUE(empty.Close());
}

// ByteCount must be readable while another thread reads. The 1 MiB body is taken in 100-byte
// steps, over ten thousand reads, so that the polling loop has a chance to see values in between.
TEST(BodyTest, ByteCountWhileReadingOnAnotherThread) {
  Body b(NewStringBody(std::string(1 << 20, 'z')));
  std::thread reader([&] {
    char buf[100];
    // A string body reports the end only on the read after its last byte, so leaving this loop
    // means that everything was counted.
    while (!b.Read(buf).err) {
    }
  });
  int64_t last = 0;
  // Ends only once the full size has been seen; a count that lost bytes would keep the test
  // spinning here instead of failing.
  while (last < (1 << 20)) {
    int64_t now = b.ByteCount();
    EXPECT_GE(now, last);
    last = now;
  }
  reader.join();
  EXPECT_EQ(b.ByteCount(), 1 << 20);
}

struct Captured {
  std::vector<std::string> lines;
  std::vector<std::pair<int, std::string>> counts;
};

// The counting function captures this and appends to counts_ without a lock, so the tests log from
// one thread and the logger must not outlive the fixture.
class ExchangeLogTest : public ::testing::Test {
 protected:
  ExchangeLogTest()
      : sink_(std::make_shared<mlog::MemorySink>()),
        logger_(NewLogger(mlog::NewTestLogger(sink_), "in request", [this](int status, std::string_view method) {
          // The method arrives as a view, so it is copied to stay valid after the call.
          counts_.emplace_back(status, std::string(method));
        })) {}

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      if (!l.empty()) out.push_back(WithoutTS(l));
    }
    return out;
  }

  // Members are initialised in declaration order: the sink has to exist before the logger built on
  // it. Destruction runs in reverse, so the logger goes before counts_.
  std::shared_ptr<mlog::MemorySink> sink_;
  std::vector<std::pair<int, std::string>> counts_;
  std::shared_ptr<Logger> logger_;
};

TEST_F(ExchangeLogTest, ServerLineGolden) {
  auto u = NewUniform(nullptr, nullptr, nullptr);
  Request req;
  req.method = "PUT";
  req.host = "agent.local:8080";
  req.remote_addr = "127.0.0.1:5555";
  // A request target carries no scheme, so it is filled in by hand on the next line. The escaped
  // blank has to reach the log as %20, not decoded.
  req.url = *murl::ParseRequestURI("/cache/a%20b?X-Goog-Signature=secret&XSignature=kept&n=1");
  req.url.scheme = "http";
  req.header.Set("Authorization", "Bearer t0ken");
  req.header.Set("Cookie", "c=1");
  req.header.Set("x-agent-jwt", "jwt");
  req.header.Set("Proxy-Authorization", "Basic x");
  req.header.Add("Accept", "a");
  req.header.Add("Accept", "b");
  req.header.Set(IDHeader, "rid");
  req.body = NewStringBody("12345");
  // Has to follow the assignment of the body, since this call puts the counting wrapper around it.
  u->Request(req, "");
  char buf[16];
  while (!req.body->Read(buf).err) {
  }
  ResponseRecorder rec;
  auto w = u->ResponseWriter(rec, "rid");
  w->Header().Set("Set-Cookie", "s=2");
  w->Header().Set("Location", "https://store.invalid/o?Expires=1&Signature=sig&x=y");
  w->WriteHeader(201);
  w->Write("abc");
  // The durations are plain nanosecond counts: 1500 and 2500 appear in the line as they are.
  logger_->LogFromServer(*w, req, 201, mtime::Duration(1500), mtime::Duration(2500), std::nullopt,
                         {mlog::String("first", "extra")});
  // Pins the member order as well as the values. Accept was added twice and becomes a list, while
  // single values stay strings. On the server side the request body gives bytes_in (5) and the
  // writer gives bytes_out (3).
  std::vector<std::string> want = {
      "{\"level\":\"debug\",\"msg\":\"in request\",\"first\":\"extra\","
      "\"host\":\"agent.local:8080\",\"scheme\":\"http\",\"method\":\"PUT\","
      "\"target\":\"/cache/a%20b?X-Goog-Signature=NO-SIR&XSignature=kept&n=1\","
      "\"remote\":\"127.0.0.1:5555\",\"status\":201,\"elapsed_header_ns\":1500,"
      "\"elapsed_ns\":2500,"
      "\"request_header\":{\"Accept\":[\"a\",\"b\"],\"Authorization\":\"NO-SIR\","
      "\"Cookie\":\"NO-SIR\",\"Proxy-Authorization\":\"NO-SIR\",\"X-Agent-Jwt\":\"NO-SIR\","
      "\"X-Request-Id\":\"rid\"},"
      "\"response_header\":{\"Location\":\"https://store.invalid/o?Expires=1&Signature=NO-SIR&x=y\","
      "\"Set-Cookie\":\"NO-SIR\",\"X-Request-Id\":\"rid\"},"
      "\"bytes_in\":5,\"bytes_out\":3}"};
  EXPECT_EQ(Lines(), want);
  EXPECT_EQ(counts_, (std::vector<std::pair<int, std::string>>{{201, "PUT"}}));
}

// Seen from the client the directions swap: the request body "ab" gives bytes_out 2 and the
// response body "busy!!" gives bytes_in 6, with bytes_out written first.
TEST_F(ExchangeLogTest, ClientLineGolden) {
  auto u = NewUniform(nullptr, nullptr, nullptr);
  auto req = u->NewRequest("POST", "https://svc.invalid/v1/x?Signature=s", NewStringBody("ab"), "id1");
  ASSERT_TRUE(req);
  char buf[16];
  while (!req->body->Read(buf).err) {
  }
  Response resp;
  resp.status_code = 503;
  resp.header.Set("Content-Type", "text/plain");
  resp.body = NewStringBody("busy!!");
  u->Response(resp, "id1");
  while (!resp.body->Read(buf).err) {
  }
  // No error is passed, so the error level comes from status 503 alone.
  logger_->LogFromClient(*req, resp, mtime::Duration(10), mtime::Duration(20), std::nullopt);
  std::vector<std::string> want = {
      "{\"level\":\"error\",\"msg\":\"in request\",\"host\":\"svc.invalid\",\"scheme\":\"https\","
      "\"method\":\"POST\",\"target\":\"/v1/x?Signature=NO-SIR\",\"remote\":\"\",\"status\":503,"
      "\"elapsed_header_ns\":10,\"elapsed_ns\":20,"
      "\"request_header\":{\"X-Request-Id\":\"id1\"},"
      "\"response_header\":{\"Content-Type\":\"text/plain\",\"X-Request-Id\":\"id1\"},"
      "\"bytes_out\":2,\"bytes_in\":6}"};
  EXPECT_EQ(Lines(), want);
  EXPECT_EQ(counts_, (std::vector<std::pair<int, std::string>>{{503, "POST"}}));
}

// The rows sit on the edges of the 5xx range: 599 is an error, 600 is not. With status 200 only a
// real error raises the level; an ErrSlice without members neither raises it nor adds an error
// member.
TEST_F(ExchangeLogTest, LevelsAndErrors) {
  struct {
    int status;
    std::optional<merrors::Error> err;
    const char* level;
    bool has_error;
  } cases[] = {
      {404, std::nullopt, "debug", false},
      {503, std::nullopt, "error", false},
      {599, std::nullopt, "error", false},
      {600, std::nullopt, "debug", false},
      {200, merrors::Error("broken pipe"), "error", true},
      {200, merrors::ErrSlice().ToError(), "debug", false},
  };
  for (const auto& c : cases) {
    // Emptied for each row so that exactly one line is expected; counts_ is not, and reaches 6
    // after the six rows.
    sink_->Clear();
    Request req;
    req.method = "GET";
    ResponseRecorder rec;  // not a counting writer: no bytes_out
    logger_->LogFromServer(rec, req, c.status, {}, {}, c.err);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["level"], c.level) << c.status;
    EXPECT_EQ(j.contains("error"), c.has_error) << c.status;
    EXPECT_FALSE(j.contains("bytes_out"));
    EXPECT_FALSE(j.contains("bytes_in"));
    // A request whose URL was never set is logged with the root as its target.
    EXPECT_EQ(j["target"], "/");
    if (c.has_error) {
      EXPECT_EQ(j["error"], "broken pipe");
      // The searched text is 23 characters long, so finding it at size - 23 proves that the error
      // is the last member.
      EXPECT_EQ(lines[0].rfind(",\"error\":\"broken pipe\"}"), lines[0].size() - 23);
    }
  }
  EXPECT_EQ(counts_.size(), 6u);
}

// There is no output to inspect; the test passes when both calls return, even with an error and a
// 500.
TEST(ExchangeLogNopTest, WritesNothing) {
  auto l = NewNOPLogger();
  Request req;
  Response resp;
  l->LogFromClient(req, resp, {}, {}, merrors::Error("x"));
  ResponseRecorder rec;
  l->LogFromServer(rec, req, 500, {}, {}, std::nullopt);
}

}  // namespace
}  // namespace spedra::mhttp

namespace spedra::mhttp {
namespace {

// The two headers follow different rules. The version header is overwritten, so "old" and "older"
// collapse into one current value, while a User-Agent that the request already has is kept.
TEST(AgentUniformTest, StampsVersionAndUserAgent) {
  auto u = AgentUniform();
  auto r = u->NewRequest("GET", "http://h/", nullptr, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("X-Orvane-Spedra"), Version);
  EXPECT_EQ(r->header.Get("User-Agent"), std::string("Orvane Spedra ") + std::string(Version));
  Request own;
  own.header.Set("User-Agent", "curl/8");
  own.header.Add("X-Orvane-Spedra", "old");
  own.header.Add("X-Orvane-Spedra", "older");
  u->Request(own, "");
  EXPECT_EQ(own.header.Get("User-Agent"), "curl/8");
  EXPECT_EQ(own.header.Values("X-Orvane-Spedra"), (std::vector<std::string>{std::string(Version)}));
  Response resp;
  u->Response(resp, "x");
  EXPECT_EQ(resp.header.Get("X-Orvane-Spedra"), Version);
  ResponseRecorder rec;
  auto w = u->ResponseWriter(rec, "y");
  w->WriteHeader(200);
  EXPECT_EQ(rec.SentHeader().Get("X-Orvane-Spedra"), Version);
  EXPECT_EQ(rec.SentHeader().Get(IDHeader), "y");
}

}  // namespace
}  // namespace spedra::mhttp
