#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/zdxcli/events.h"
#include "internal/zdxcli/json_text.h"
#include "internal/zdxcli/payload_args.h"
#include "internal/zdxcli/rest_client.h"
#include "internal/zdxcli/senders.h"
#include "tests/cloudfake/env.h"
#include "tests/cloudfake/fake_service.h"

namespace spedra::zdxcli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The analytics base URL seam is open in test builds only.
const bool kTestBuild = cloudfake::EnableTestBuild();

// A fixed time in milliseconds for each call that accepts one, so that the expected JSON can be
// written out in full.
constexpr Milliseconds kTS = 1700000000123;

using cloudfake::ScopedEnv;

// An mhttp::Client that keeps every request handed to Do and answers 200:
// it shows the request exactly as built (the fake server cannot show a
// header with an empty value).
class RecordingClient : public mhttp::Client {
 public:
  // The body is kept as text beside the request, because its reader has been read to the end by
  // the time a test looks at it.
  struct Sent {
    mhttp::Request request;
    std::string body;
  };
  // The REST layer uses nothing but Do. The Attempt calls fail, so a change that began to use them
  // would show up as a failing test.
  merrors::Result<std::string> Attempt(const mhttp::Context&, std::string_view, std::string_view, std::string_view,
                                       const std::optional<std::string>&, bool, bool) override {
    return merrors::Failf("not used");
  }
  merrors::Status AttemptJSON(const mhttp::Context&, std::string_view, std::string_view,
                              const std::optional<std::string>&, nlohmann::json&, bool, bool) override {
    return merrors::Failf("not used");
  }
  // This and the other getters return fixed values to satisfy the interface; Post does not ask for
  // them.
  int64_t Attempts() const override { return 1; }
  bool AutoEnableHTTP2() const override { return false; }
  int64_t ChunkSize() const override { return 1024; }
  mhttp::Context DefaultContext() const override { return {}; }
  mtime::Duration Delay() const override { return {}; }
  merrors::Result<mhttp::Response> Do(mhttp::Request request) override {
    // Read before the request is moved into the list. A request without a body is recorded as "",
    // so a test that must tell none from empty looks at request.body.
    std::string body = request.body ? *mhttp::ReadAll(*request.body) : "";
    sent.push_back(Sent{std::move(request), std::move(body)});
    mhttp::Response r;
    r.status_code = 200;
    // The answer is empty, which is not valid JSON. Tests that use this client therefore pass no
    // result to Post, or the decoding would fail.
    r.body = mhttp::NewStringBody("");
    return r;
  }
  bool InsecureSkipVerify() const override { return false; }
  mtime::Duration KeepAlive() const override { return {}; }
  void SetDefaultContext(mhttp::Context) override {}
  mtime::Duration Timeout() const override { return {}; }

  // In the order of the calls; the tests pick their request by index.
  std::vector<Sent> sent;
};

// "ts":<digits> replaced, so that bodies made at "now" compare exactly.
std::string WithoutTS(const std::string& s) {
  const std::string key = "\"ts\":";
  std::string out;
  size_t from = 0;
  // Each round copies the text up to the key, writes the key with TS, and goes on behind the
  // digits. From {"ts":17,"v":1} it takes the brace, adds "ts":TS and resumes at the comma.
  for (size_t at; (at = s.find(key, from)) != std::string::npos;) {
    size_t end = at + key.size();
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    out += s.substr(from, at - from) + key + "TS";
    from = end;
  }
  // The rest behind the last key, or the whole text when the key does not occur.
  return out + s.substr(from);
}

// Compares the record's text and not a parsed value, because parsing would sort the keys and hide
// a changed field order.
TEST(PayloadTest, RecordsKeepTheirFieldOrder) {
  // The rows also cover the edge values. A missing list is written as null and an empty one as [];
  // the characters <, > and & are escaped; and 9007199254740993, which is 2^53 + 1, shows that
  // counters do not pass through a double.
  struct Case {
    const char* name;
    Payload payload;
    std::string event;
    std::string json;
  } cases[] = {
      {"installer downloaded", NewSpedraInstallerDownloaded("windows", "C:\\dl", "o<1>", "u&2", "prod", "v1", kTS),
       "installerDownloaded",
       R"({"ts":1700000000123,"version":"v1","os":"windows","download_location":"C:\\dl",)"
       R"("org_id":"o\u003c1\u003e","user_id":"u\u00262","env":"prod"})"},
      {"installer status", NewSpedraInstallerStatus("mac", true, false, "staging", "v2", kTS), "installerStatus",
       R"({"ts":1700000000123,"version":"v2","os":"mac","launched":true,"uninstalled":false,"env":"staging"})"},
      {"installer completion, no list", NewSpedraInstallerCompletion("linux", std::nullopt, true, "", "e", "v3", kTS),
       "installerCompletion",
       R"({"ts":1700000000123,"version":"v3","os":"linux","cache_types":null,"completed":true,"error_type":"","env":"e"})"},
      {"installer completion, empty list",
       NewSpedraInstallerCompletion("linux", std::vector<std::string>{}, false, "disk", "e", "v3", kTS),
       "installerCompletion",
       R"({"ts":1700000000123,"version":"v3","os":"linux","cache_types":[],"completed":false,"error_type":"disk","env":"e"})"},
      {"agent status",
       NewSpedraAgentStatus(std::vector<std::string>{"pxmv2", "versa"}, "started", "org", "production", "v4", "zdx-id",
                            true, kTS),
       "agentStatus",
       R"({"ts":1700000000123,"os":"linux","agent_id":"zdx-id","no_auto_updates":true,"version":"v4",)"
       R"("cache_types":["pxmv2","versa"],"status":"started","org_id":"org","env":"production"})"},
      {"agent metrics",
       NewSpedraAgentMetrics("versa", "org", INT64_MAX, -3, "agent", "zdx-id", "production", "v5", kTS), "agentMetrics",
       R"({"ts":1700000000123,"os":"linux","version":"v5","cache_type":"versa","org_id":"org",)"
       R"("bandwidth_saved":9223372036854775807,"time_saved":-3,"uuid":"agent","agent_id":"zdx-id","env":"production"})"},
      {"number of editors", NewSpedraConnectedEditors("versa", "org", 12, "agent", "zdx-id", "production", "v6", kTS),
       "numEditors",
       R"({"ts":1700000000123,"os":"linux","version":"v6","cache_type":"versa","org_id":"org","env":"production",)"
       R"("uuid":"agent","agent_id":"zdx-id","num_editors":12})"},
      {"cache metrics",
       NewSpedraCacheMetrics(std::vector<std::string>{}, "org", "v7", "production", "zdx-id", 1, 2, 9007199254740993, 4,
                             kTS),
       "cacheMetrics",
       R"({"ts":1700000000123,"os":"linux","version":"v7","cache_types":[],"org_id":"org","env":"production",)"
       R"("agent_id":"zdx-id","versa_hits":1,"versa_misses":2,"pxmv2_hits":9007199254740993,"pxmv2_misses":4})"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.payload.Error) << c.name;
    EXPECT_EQ(c.payload.EventName, c.event) << c.name;
    EXPECT_EQ(c.payload.JSON, c.json) << c.name;
  }
}

// The timestamp argument is left out so that its default is used. Two clock readings around the
// call bound the value, which avoids depending on how long the call takes.
TEST(PayloadTest, TimestampIsNowInMilliseconds) {
  const Milliseconds before = NowMilliseconds();
  Payload p = NewSpedraAgentStatus(std::nullopt, "s", "o", "e", "v", "z", false);
  const Milliseconds after = NowMilliseconds();
  auto ts = nlohmann::json::parse(p.JSON)["ts"].get<int64_t>();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // A count of seconds would be about a thousand times smaller and fall far below this bound.
  EXPECT_GT(ts, 1'600'000'000'000) << "milliseconds, not seconds";
}

// Pins down the text form that the exact comparisons in the other tests rest on. Keys are sorted
// by byte, so "C" comes before "a". Floats switch to an exponent at 1e21 and again at 1e-7, while
// 1e20 and 0.000001 are written out. Without HTML escaping <, & and > stay as they are, but U+2028
// and control characters are still escaped.
TEST(EncodeValueTest, GoJSONForms) {
  struct Case {
    std::string json;
    bool escape_html;
    std::string want;
  } cases[] = {
      {R"({"b":1,"a":[true,null,"x"],"C":{}})", true, R"({"C":{},"a":[true,null,"x"],"b":1})"},
      {R"({"n":-9223372036854775808,"u":18446744073709551615})", true,
       R"({"n":-9223372036854775808,"u":18446744073709551615})"},
      {R"([1.5,1e21,1e20,0.000001,0.0000001,-2.5e-10,0.0])", true,
       R"([1.5,1e+21,100000000000000000000,0.000001,1e-7,-2.5e-10,0])"},
      {R"(["<a&b>","\u2028","\\u003c"])", true, R"(["\u003ca\u0026b\u003e","\u2028","\\u003c"])"},
      {R"(["<a&b>","\u2028","\\u003c","\u0001"])", false, R"(["<a&b>","\u2028","\\u003c","\u0001"])"},
  };
  for (const Case& c : cases) {
    auto got = EncodeValue(nlohmann::json::parse(c.json), c.escape_html);
    ASSERT_TRUE(got) << c.json;
    EXPECT_EQ(*got, c.want) << c.json;
  }
  // NaN has no JSON form, so the encoder has to report an error for it.
  EXPECT_FALSE(EncodeValue(nlohmann::json(std::nan(""))));
}

// A failed status is the expected outcome here, since the batch text travels back as the error
// message.
TEST(BatchTest, UnitTestEnvironmentReturnsTheBatchInsteadOfSending) {
  // Any case of "unittest"; the common block keeps the case it was given.
  for (const char* env : {"unittest", "UnitTest", "UNITTEST"}) {
    // The same spelling goes into the record and into the common block, so the expected text holds
    // it twice.
    Payload p = NewSpedraAgentStatus(std::nullopt, "started", "org-1", env, "v1.2.3", "zdx-uuid", true, kTS);
    auto st = SendAgentEvent(p, env, "org-1", "v1.2.3", "10.0.0.7");
    ASSERT_FALSE(st) << env;
    const std::string e(env);
    // In the format string a doubled brace stands for one brace, and {0} is filled with the
    // environment in both places.
    const std::string want = fmt::format(
        "UNIT TEST OUTPUT:\n"
        R"({{"common":{{"environment":"{0}","organizationid":"org-1","sdk_ver":"v1.2.3"}},)"
        R"("events":[{{"msg":{{"agent_id":"zdx-uuid","cache_types":null,"env":"{0}","no_auto_updates":true,)"
        R"("org_id":"org-1","os":"linux","status":"started","ts":1700000000123,"version":"v1.2.3"}},)"
        R"("type":"cloud.spedra.agentStatus.v1"}}],"remote_ip":"10.0.0.7"}})",
        e);
    EXPECT_EQ(st.error().Message(), want);
  }
}

TEST(BatchTest, CommonBlockLeavesOutEmptyFields) {
  // Initialised by position, so the values follow the declaration order of the fields, which is
  // also the order in the JSON.
  ZdxEventCommonFields all{"e", "sv", "app", "user", "org", "sess", "dev", "sdk"};
  EXPECT_EQ(all.MarshalJSON(),
            R"({"environment":"e","service_version":"sv","appid":"app","userid":"user","organizationid":"org",)"
            R"("sessionid":"sess","deviceid":"dev","sdk_ver":"sdk"})");
  ZdxEventCommonFields some;
  some.Environment = "e";
  some.SdkVersion = "v";
  EXPECT_EQ(some.MarshalJSON(), R"({"environment":"e","sdk_ver":"v"})");
  EXPECT_EQ(ZdxEventCommonFields().MarshalJSON(), "{}");
  // The three parts are joined with dots, and the JSON form is that same text as a string, not an
  // object.
  ZdxEventType t{"cloud.spedra", "agentStatus", "v1"};
  EXPECT_EQ(t.String(), "cloud.spedra.agentStatus.v1");
  EXPECT_EQ(t.MarshalJSON(), "\"cloud.spedra.agentStatus.v1\"");
  ZdxEventBatch empty;
  // As one object, a batch without a common block writes null for it. PostEvents differs: it
  // leaves the line out altogether.
  EXPECT_EQ(*empty.MarshalJSON(), R"({"common":null,"events":[],"remote_ip":""})");
}

// Points the senders at a fake service for the length of one test, through the environment
// variable that BaseURL reads in test builds.
class SendTest : public ::testing::Test {
 protected:
  // The added slash makes the base end in "/", as the built-in one does, so the joining of base
  // and path is tested too.
  SendTest() : url_(kTestBaseURLEnv, fake_.URL() + "/") {}
  // Has to stay declared before url_, whose initialiser asks this service for its address; members
  // are set up in declaration order and torn down in reverse.
  cloudfake::FakeService fake_;
  ScopedEnv url_;
};

TEST_F(SendTest, PostsNewlineDelimitedJSON) {
  // Without the test build switch BaseURL would ignore the variable and the senders would not
  // reach the fake.
  ASSERT_TRUE(kTestBuild);
  EXPECT_EQ(BaseURL(), fake_.URL() + "/");
  auto st =
      PostAgentMetrics("versa", "org-1", 9007199254740993, 5000, "agent-7", "zdx-uuid", "production", "v1.2.3", "");
  ASSERT_TRUE(st) << st.error().Message();
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/events") << "one slash after a base ending in /";
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(got[0].HasHeader("Accept-Encoding")) << "no transparent compression";
  // The common block and the event each take a line of their own, and the last line ends in a
  // newline too. Inside "msg" the keys are sorted, unlike in the record the sender started from.
  EXPECT_EQ(WithoutTS(got[0].body),
            R"({"common":{"environment":"production","organizationid":"org-1","sdk_ver":"v1.2.3"}})"
            "\n"
            R"({"msg":{"agent_id":"zdx-uuid","bandwidth_saved":9007199254740993,"cache_type":"versa",)"
            R"("env":"production","org_id":"org-1","os":"linux","time_saved":5000,"ts":TS,"uuid":"agent-7",)"
            R"("version":"v1.2.3"},"type":"cloud.spedra.agentMetrics.v1"})"
            "\n");
}

// Uses the recorder and no server, because the point is a header whose value is empty.
TEST(PostEventsTest, ForwardedForHeaderGoesOutEvenWhenEmpty) {
  auto recorder = std::make_shared<RecordingClient>();
  ZdxRestClient client;
  client.HTTPClient = recorder;
  client.URL = "https://analytics.test/";
  for (const char* ip : {"", "192.0.2.4"}) {
    // Both batches carry the same fixed timestamp, which is what allows their bodies to be
    // compared at the end.
    auto batch = BatchOf(NewSpedraAgentStatus(std::nullopt, "s", "o", "e", "v", "z", false, kTS), "e", "o", "v", ip);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(client.PostEvents(*batch));
  }
  ASSERT_EQ(recorder->sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const mhttp::Request& r = recorder->sent[i].request;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url.String(), "https://analytics.test/v1/events");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    // Asks for presence separately, so that an empty header is not mistaken for a missing one. The
    // next check wants exactly one value.
    ASSERT_TRUE(r.header.Has("X-Forwarded-For"));
    EXPECT_EQ(r.header.Values("X-Forwarded-For"), std::vector<std::string>{i == 0 ? "" : "192.0.2.4"});
  }
  EXPECT_EQ(recorder->sent[0].body, recorder->sent[1].body) << "the address is a header, not part of the body";
}

// Runs the three senders not covered by the test above, each with its own address so that the
// requests are easy to tell apart.
TEST_F(SendTest, EverySenderNamesItsEvent) {
  // The organisation is empty here: the common block leaves the field out, while the message keeps
  // it as "org_id":"".
  ASSERT_TRUE(PostAgentStatus(std::vector<std::string>{"versa"}, "ok", "", "production", "v", "10.1.1.1", "z", false));
  ASSERT_TRUE(PostAgentNumEditors("versa", "o", 3, "a", "z", "production", "v", "10.1.1.2"));
  ASSERT_TRUE(
      PostAgentCacheMetrics(std::vector<std::string>{"pxmv2"}, "o", "v", "production", "z", 1, 2, 3, 4, "10.1.1.3"));
  // The senders wait for their answer, so the requests arrive in the order of the calls.
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(WithoutTS(got[0].body),
            R"({"common":{"environment":"production","sdk_ver":"v"}})"
            "\n"
            R"({"msg":{"agent_id":"z","cache_types":["versa"],"env":"production","no_auto_updates":false,"org_id":"",)"
            R"("os":"linux","status":"ok","ts":TS,"version":"v"},"type":"cloud.spedra.agentStatus.v1"})"
            "\n");
  EXPECT_EQ(got[0].Header("X-Forwarded-For"), "10.1.1.1");
  EXPECT_EQ(WithoutTS(got[1].body),
            R"({"common":{"environment":"production","organizationid":"o","sdk_ver":"v"}})"
            "\n"
            R"({"msg":{"agent_id":"z","cache_type":"versa","env":"production","num_editors":3,"org_id":"o",)"
            R"("os":"linux","ts":TS,"uuid":"a","version":"v"},"type":"cloud.spedra.numEditors.v1"})"
            "\n");
  EXPECT_EQ(WithoutTS(got[2].body),
            R"({"common":{"environment":"production","organizationid":"o","sdk_ver":"v"}})"
            "\n"
            R"({"msg":{"agent_id":"z","cache_types":["pxmv2"],"env":"production","org_id":"o","os":"linux",)"
            R"("pxmv2_hits":3,"pxmv2_misses":4,"ts":TS,"versa_hits":1,"versa_misses":2,"version":"v"},)"
            R"("type":"cloud.spedra.cacheMetrics.v1"})"
            "\n");
}

// Covers the lower edge from both sides: 400 is an error even with an empty body, and 399 passes.
// The 200 row has a body that is not JSON, which does no harm because PostEvents asks for no
// result.
TEST_F(SendTest, StatusesFrom400To599AreErrors) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {404, "no such route", "Request Error 404 - no such route"},
      {503, "try later", "Request Error 503 - try later"},
      {400, "", "Request Error 400 - "},
      {204, "", ""},
      {399, "odd", ""},
      {200, "ignored", ""},
  };
  for (const Case& c : cases) {
    // Sets up the answer for the next send, so each row gets its own status and body.
    fake_.Script("POST", "/v1/events", {{c.status, c.body}});
    // Left without a common block on purpose; the check after the loop relies on it.
    ZdxEventBatch batch;
    batch.Events.push_back(ZdxEvent{nlohmann::json::object(), ZdxEventType{"cloud.spedra", "x", "v1"}});
    auto st = SendToZDX(batch, fake_.URL());
    if (c.error.empty()) {
      // The text behind << is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << c.status << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  auto last = fake_.Requests().back();
  EXPECT_EQ(last.body, R"({"msg":{},"type":"cloud.spedra.x.v1"})"
                       "\n")
      << "no common line without a common block";
}

// A refused connection must come back as an error that still names the address, without the
// "Request Error" form used for answers.
TEST(SendToZDXTest, TransportFailureComesBackAsTheClientReportsIt) {
  int port;
  {
    cloudfake::FakeService gone;
    // The port is taken from a service that ends with this block, which gives an address where
    // nothing is expected to listen any more.
    port = gone.Port();
  }
  // An empty batch is enough, since the connection fails before its content matters.
  auto st = SendToZDX(ZdxEventBatch{}, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("127.0.0.1:" + std::to_string(port)));
}

// A variable that is not set and one that is set but empty both have to lead to the built-in
// address.
TEST(BaseURLTest, TestBuildSeamAndDefault) {
  // With the switch off the variable would not be read at all, and the two cases below would pass
  // without testing anything.
  ASSERT_TRUE(kTestBuild);
  {
    // Each case has its own block, so one setting has ended before the next begins.
    ScopedEnv none(kTestBaseURLEnv, std::nullopt);
    EXPECT_EQ(BaseURL(), kDefaultBaseURL);
  }
  {
    ScopedEnv empty(kTestBaseURLEnv, "");
    EXPECT_EQ(BaseURL(), kDefaultBaseURL);
  }
  EXPECT_THAT(std::string(kDefaultBaseURL), HasSubstr(".invalid/"));
}

// Sends one request for each kind of body and then compares what the recorder kept: a JSON value,
// raw bytes, and none.
TEST(RestClientTest, PostRules) {
  auto recorder = std::make_shared<RecordingClient>();
  RestClient client;
  client.HTTPClient = recorder;
  client.URL = "https://h.test///";
  client.Headers.Set("X-Fixed", "client");
  client.Headers.Set("X-Both", "client");
  // Refused before the client is used, so it adds nothing to the list; the count of three below
  // depends on that.
  EXPECT_EQ(client.Post(nullptr, nullptr).error().Message(), "unable to dispatch nil post request");

  ClientRequest value_request;
  value_request.URI = "//items";
  // Set on the client as well. The request's value must replace the client's and not be added as a
  // second one.
  value_request.Headers.Set("X-Both", "request");
  // The keys are given out of order and the text holds <, & and >, so the recorded body shows both
  // the sorting and that Marshal does not escape HTML.
  value_request.Body = nlohmann::json::parse(R"({"b":"<&>","a":1})");
  ASSERT_TRUE(client.Post(&value_request, nullptr));

  ClientRequest bytes_request;
  bytes_request.URI = "raw";
  bytes_request.Body = ByteBody{"as it is"};
  ASSERT_TRUE(client.Post(&bytes_request, nullptr));

  // Neither a URI nor a body: the URL must be the base without its trailing slashes, and the body
  // reader must be null.
  ClientRequest empty_request;
  ASSERT_TRUE(client.Post(&empty_request, nullptr));

  ASSERT_EQ(recorder->sent.size(), 3u);
  const auto& value = recorder->sent[0];
  EXPECT_EQ(value.request.url.String(), "https://h.test/items");
  EXPECT_EQ(value.body, "{\"a\":1,\"b\":\"<&>\"}\n") << "Marshal: HTML escaping off, a newline";
  EXPECT_EQ(value.request.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(value.request.header.Get("X-Fixed"), "client");
  EXPECT_EQ(value.request.header.Values("X-Both"), std::vector<std::string>{"request"});
  const auto& bytes = recorder->sent[1];
  EXPECT_EQ(bytes.request.url.String(), "https://h.test/raw");
  EXPECT_EQ(bytes.body, "as it is");
  EXPECT_FALSE(bytes.request.header.Has("Content-Type")) << "bytes get no content type";
  EXPECT_EQ(recorder->sent[2].request.url.String(), "https://h.test");
  EXPECT_EQ(recorder->sent[2].request.body, nullptr);
}

// Needs an answer with a JSON body, which the recorder does not give, so a real client talks to
// the fake service.
TEST(RestClientTest, DecodesAResultFromARealAnswer) {
  cloudfake::FakeService fake;
  fake.Script("POST", "/items", {{200, R"({"ok":true})", "application/json"}});
  RestClient client;
  client.HTTPClient = mhttp::NewClient(mhttp::Context(), mhttp::ClientConfig{{}, 1, mtime::Duration(5s), {}});
  client.URL = fake.URL();
  ClientRequest request;
  request.URI = "items";
  request.Body = nlohmann::json::parse(R"({"a":1})");
  nlohmann::json result;
  ASSERT_TRUE(client.Post(&request, &result));
  // Compared as values, so spacing and key order in the answer do not matter.
  EXPECT_EQ(result, nlohmann::json::parse(R"({"ok":true})"));
  ASSERT_EQ(fake.Requests().size(), 1u);
  // The newline comes from the codec's Marshal and is part of the body sent.
  EXPECT_EQ(fake.Requests()[0].body, "{\"a\":1}\n");
}

// Covers the builder's error handling and the order in which its steps take effect.
TEST(RequestBuilderTest, KeepsTheFirstError) {
  // The steps return a reference to the temporary builder; auto copies it, so bad stays valid
  // after this statement. The second URL call comes after the error and must change nothing.
  auto bad = RequestBuilder("GET").URL("http://h/x").Body(mhttp::NewStringBody("b")).URL("http://h/y");
  ASSERT_TRUE(bad.Error());
  EXPECT_EQ(bad.Request().error().Message(), "The HTTP method 'GET' does not support a body");

  // The method is tested before the URL, so each call here lacks just the one part that its
  // message names.
  EXPECT_EQ(RequestBuilder("").URL("http://h/").Request().error().Message(), "Missing method for HTTP request");
  EXPECT_EQ(RequestBuilder("POST").Request().error().Message(), "Missing url for HTTP request");

  // Header names are matched in canonical form, so the empty "x-two" removes the "X-Two" set just
  // before it, and "x-one" is found as "X-One".
  auto modified = RequestBuilder("POST")
                      .URLf("http://h/{}/{}", "a", 7)
                      .Header("x-one", "1")
                      .Header("X-Two", "2")
                      .Header("x-two", "")
                      .Header("", "ignored")
                      .Modifier([](mhttp::Request& r) -> merrors::Status {
                        // Added once the builder's own headers are in place, so it shows that the
                        // modifier works on the finished request.
                        r.header.Set("X-Late", "yes");
                        return {};
                      })
                      .Request();
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->url.String(), "http://h/a/7");
  EXPECT_EQ(modified->header.Get("X-One"), "1");
  EXPECT_FALSE(modified->header.Has("X-Two"));
  EXPECT_EQ(modified->header.Get("X-Late"), "yes");
  // An error from the modifier must come out of Request with its text unchanged.
  EXPECT_EQ(RequestBuilder("PUT")
                .URL("http://h/")
                .Modifier([](mhttp::Request&) -> merrors::Status { return merrors::Failf("refused"); })
                .Request()
                .error()
                .Message(),
            "refused");
}

// Exactly one slash joins the two sides, however many they bring. With an empty base the URI still
// loses its leading slash, and with an empty URI the base loses its trailing one.
TEST(RestClientTest, JoinURL) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://a/", "v1/events", "https://a/v1/events"},
      {"https://a", "/v1/events", "https://a/v1/events"},
      {"https://a///", "///v1/events", "https://a/v1/events"},
      {"", "/v1/events", "v1/events"},
      {"https://a/", "", "https://a"},
  };
  for (const auto& [base, uri, want] : cases) EXPECT_EQ(JoinURL(base, uri), want) << base << " + " << uri;
  // A missing reader counts as empty text, which lets Post build its error message for an answer
  // without a body.
  EXPECT_EQ(ReaderToString(nullptr), "");
  auto body = mhttp::NewStringBody("all of it");
  EXPECT_EQ(ReaderToString(body.get()), "all of it");
}

// The match is exact: "tRUE" and " true" are refused, so neither mixed case nor surrounding spaces
// are tolerated.
TEST(IsEnvZDXDisableTest, OnlyTrueTexts) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false},      {"1", true},     {"t", true},      {"T", true},
      {"TRUE", true},   {"true", true},   {"True", true},  {"yes", false},   {"on", false},
      {"0", false},     {"false", false}, {"tRUE", false}, {" true", false},
  };
  for (const auto& [value, want] : cases) {
    // A null pointer in the table means that the variable is not set at all, which is a different
    // case from the empty text.
    ScopedEnv env("SPEDRA_ZDX_DISABLE", value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_EQ(IsEnvZDXDisable(), want) << (value ? value : "(unset)");
  }
}

// The first row shows that the command's case does not matter. The second has both a wrong count
// and a bad flag and expects the count error, so the order of the checks is part of the contract.
TEST(BuildPayloadJSONTest, Table) {
  using Args = std::vector<std::string>;
  struct Case {
    // Position 0 holds a dummy target, since the parser does not read it.
    Args args;
    std::string env, event, payload, error;
  } cases[] = {
      {{"t", "InStAlLeRsTaTuS", "windows", "true", "0", "prod"},
       "prod",
       "installerStatus",
       R"({"env":"prod","launched":true,"os":"windows","ts":1700000000123,"uninstalled":false,"version":"v9"})",
       ""},
      {{"t", "installerstatus", "windows", "maybe", "0"},
       "",
       "installerStatus",
       "null",
       "Incorrect number of arguments for InstallerStatus"},
      {{"t", "installerstatus", "w", "maybe", "0", "p"},
       "",
       "installerStatus",
       "null",
       "Failed to parse bool in InstallerStatus for Launched"},
      {{"t", "installerstatus", "w", "1", "no", "p"},
       "",
       "installerStatus",
       "null",
       "Failed to parse bool in InstallerStatus for Uninstalled"},
      {{"t", "installerdownloaded", "mac", "/tmp", "org", "user", "staging"},
       "staging",
       "installerDownloaded",
       R"({"download_location":"/tmp","env":"staging","org_id":"org","os":"mac","ts":1700000000123,"user_id":"user","version":"v9"})",
       ""},
      {{"t", "installerdownloaded", "mac"},
       "",
       "installerDownloaded",
       "null",
       "Incorrect number of arguments for InstallerDownloaded"},
      {{"t", "installercompletion", "linux", "t", "none", "prod", "f", "F", "false"},
       "prod",
       "installerCompletion",
       R"({"cache_types":[],"completed":true,"env":"prod","error_type":"none","os":"linux","ts":1700000000123,"version":"v9"})",
       ""},
      {{"t", "installercompletion", "linux", "0", "e", "prod", "1", "0", "TRUE"},
       "prod",
       "installerCompletion",
       R"({"cache_types":["versa","legacy"],"completed":false,"env":"prod","error_type":"e","os":"linux","ts":1700000000123,"version":"v9"})",
       ""},
      {{"t", "installercompletion", "linux", "x", "e", "prod", "1", "0", "1"},
       "",
       "installerCompletion",
       "null",
       "Failed to parse bool in InstallerCompletion for Completed"},
      {{"t", "installercompletion", "linux", "1", "e", "prod", "y", "0", "1"},
       "",
       "installerCompletion",
       "null",
       "Failed to parse bool in InstallerCompletion for Cache Versa"},
      {{"t", "installercompletion", "linux", "1", "e", "prod", "1", "n", "1"},
       "",
       "installerCompletion",
       "null",
       "Failed to parse bool in InstallerCompletion for Cache PXMV2"},
      {{"t", "installercompletion", "linux", "1", "e", "prod", "1", "0", "?"},
       "",
       "installerCompletion",
       "null",
       "Failed to parse bool in InstallerCompletion for Cache Legacy"},
      {{"t", "installercompletion"},
       "",
       "installerCompletion",
       "null",
       "Incorrect number of arguments for InstallerCompletion"},
      {{"t", "launch"}, "", "", "null", "command not available"},
      {{"t"}, "", "", "null", "command not available"},
  };
  for (const Case& c : cases) {
    BuiltPayload got = BuildPayloadJSON(c.args, "v9", kTS);
    // The list may hold the target alone, so the label must not index position 1 blindly.
    const std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(got.Environment, c.env) << label;
    EXPECT_EQ(got.EventName, c.event) << label;
    // A failed result holds a null payload, which is encoded as "null". On success the keys are in
    // sorted order, because the record has been parsed into a generic object.
    EXPECT_EQ(*EncodeValue(got.Payload), c.payload) << label;
    // No error is written as "" in the table, so a single comparison covers both outcomes.
    EXPECT_EQ(got.Error ? got.Error->Message() : "", c.error) << label;
  }
}

}  // namespace
}  // namespace spedra::zdxcli
