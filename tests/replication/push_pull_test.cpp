// Push and pull requests between agents on loopback: the JSON report
// lines and their figures, a dead destination, a second push that finds
// everything superseded, a second pull that finds nothing new, and the
// stop of the service in the middle of a long push or pull.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/replication/node_test_util.h"

namespace spedra::replication {
namespace {

using testing::Differs;
using testing::Item;
using testing::MakeItems;
using testing::Node;
using testing::PutAll;

// What the reporting callback received, in order of arrival. The two vectors need not be the same
// length, because one call may carry a detail, an error or both. last() and keysOf() read without
// a bounds check, so tests assert that lines is not empty, or has an exact size, before using
// them.
struct Report {
  std::vector<nlohmann::ordered_json> lines;
  std::vector<std::string> errors;  // of the calls that carried one
  const nlohmann::ordered_json& last() const { return lines.back(); }
  // The ordered JSON type keeps fields as they stood in the text, so comparing this list checks
  // their order as well as their names.
  std::vector<std::string> keysOf(size_t i) const {
    std::vector<std::string> out;
    for (auto it = lines[i].begin(); it != lines[i].end(); ++it) out.push_back(it.key());
    return out;
  }
};

// The callback holds a reference to the report and takes no lock. The report must therefore
// outlive the request, and may be read only once the request has ended.
pb::ReportCallback Collect(Report& r) {
  return [&r](const std::string& detail, const std::optional<merrors::Error>& err) {
    // The error is kept before the empty-detail return, so a call with an error and no text still
    // counts in errors while adding no line.
    if (err) r.errors.push_back(err->Message());
    if (detail.empty()) return;
    // With exceptions switched off, text that is not JSON yields a discarded value instead of
    // throwing through the caller of the callback.
    auto j = nlohmann::ordered_json::parse(detail, nullptr, false);
    if (detail != "denied") {
      EXPECT_FALSE(j.is_discarded()) << detail;
    }
    // The bare word "denied" is kept as a JSON string, which is why the policy test reads it with
    // get<std::string>() and not by field.
    r.lines.push_back(j.is_discarded() ? nlohmann::ordered_json(detail) : j);
  };
}

Report Push(const Node& from, const std::string& destination) {
  Report r;
  from.Conn()->Push(pb::Context::Background(), destination, Collect(r));
  return r;
}

Report Pull(const Node& into, const std::vector<std::string>& endpoints) {
  Report r;
  into.Conn()->Pull(pb::Context::Background(), endpoints, Collect(r));
  return r;
}

// The order matters, since these names are compared with keysOf() as a sequence. Push and pull
// summaries and progress lines all end with these six.
const std::vector<std::string> kCountKeys = {"namespaces", "keys", "bytes", "supercededs", "errors", "elapsed"};

std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(PushPullTest, PushSendsTheWholeCache) {
  Node a, b;
  a.Start();
  b.Start();
  const std::vector<Item> items = MakeItems("p", 80, {"x", "y"}, 21, 40, 2 << 20);
  PutAll(a, items);
  uint64_t bytes = 0;
  for (const Item& it : items) bytes += it.content.size();

  Report first = Push(a, b.addr());
  ASSERT_FALSE(first.lines.empty());
  EXPECT_TRUE(first.errors.empty());
  // Only the last line is checked for totals, as progress lines may come before it.
  EXPECT_EQ(first.keysOf(first.lines.size() - 1), With({"msg", "destination"}, kCountKeys));
  EXPECT_EQ(first.last()["msg"], "push completed");
  EXPECT_EQ(first.last()["destination"], b.addr());
  EXPECT_EQ(first.last()["namespaces"], 2);
  EXPECT_EQ(first.last()["keys"], items.size());
  EXPECT_EQ(first.last()["bytes"], bytes);
  EXPECT_EQ(first.last()["supercededs"], 0);
  EXPECT_EQ(first.last()["errors"], 0);
  EXPECT_TRUE(mtime::ParseDuration(first.last()["elapsed"].get<std::string>()));
  for (const Item& it : items) EXPECT_EQ(Differs(*b.store, it), "");

  // Every item is offered again, so keys is 80 once more, and all 80 are also counted as
  // superseded. Being superseded is not an error.
  Report second = Push(a, b.addr());
  ASSERT_FALSE(second.lines.empty());
  EXPECT_EQ(second.last()["msg"], "push completed");
  EXPECT_EQ(second.last()["keys"], items.size());
  EXPECT_EQ(second.last()["supercededs"], items.size());
  EXPECT_EQ(second.last()["errors"], 0);
}

TEST(PushPullTest, PushOfAnEmptyCache) {
  Node a, b;
  a.Start();
  b.Start();
  Report r = Push(a, b.addr());
  // An empty cache still gives its summary, and that is the only line.
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.last()["msg"], "push completed");
  for (const char* k : {"namespaces", "keys", "bytes", "supercededs", "errors"}) EXPECT_EQ(r.last()[k], 0) << k;
}

TEST(PushPullTest, PushToNoOneGivesOneLine) {
  Node a;
  a.Start();
  PutAll(a, MakeItems("d", 3, {"x"}, 22), 1);
  // Port 0 lets the system pick a free port. Closing the listener straight away leaves an address
  // where a connection is refused.
  auto dead = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(dead);
  const std::string deadAddr = (*dead)->Addr()->String();
  (void)(*dead)->Close();
  // Where nothing listens, and what is no address of this protocol.
  for (const std::string& destination : {deadAddr, std::string("http://127.0.0.1:1/"), std::string("nohost")}) {
    Report r = Push(a, destination);
    // A failed connection ends the report with this one line; no "push completed" follows and no
    // counts are given.
    ASSERT_EQ(r.lines.size(), 1u) << destination;
    EXPECT_EQ(r.keysOf(0), (std::vector<std::string>{"msg", "destination", "error"}));
    EXPECT_EQ(r.last()["msg"], "push unable to connect");
    EXPECT_EQ(r.last()["destination"], destination);
    ASSERT_EQ(r.errors.size(), 1u) << destination;
    // The callback's error carries only the return code, while the line itself has a separate
    // "error" field.
    EXPECT_EQ(r.errors[0], "unexpected return code 1; expected OK 0");
  }
}

TEST(PushPullTest, PullCopiesWhatIsNewOnce) {
  Node a, b;
  a.Start();
  b.Start();
  const std::vector<Item> items = MakeItems("q", 50, {"x", "y", "z"}, 23, 25, 1 << 20);
  PutAll(a, items);
  uint64_t bytes = 0;
  for (const Item& it : items) bytes += it.content.size();

  // Pull takes endpoints with a scheme, where Push takes a bare host and port.
  Report first = Pull(b, {"protobuf://" + a.addr()});
  ASSERT_FALSE(first.lines.empty());
  EXPECT_TRUE(first.errors.empty());
  EXPECT_EQ(first.keysOf(first.lines.size() - 1), With({"msg"}, kCountKeys));
  EXPECT_EQ(first.last()["msg"], "pull completed");
  EXPECT_EQ(first.last()["namespaces"], 3);
  EXPECT_EQ(first.last()["keys"], items.size());
  EXPECT_EQ(first.last()["bytes"], bytes);
  EXPECT_EQ(first.last()["errors"], 0);
  for (const Item& it : items) EXPECT_EQ(Differs(*b.store, it), "");

  // Unlike a repeated push, which counts all its keys again, a repeated pull finds nothing to list
  // and ends with keys at 0.
  Report second = Pull(b, {"protobuf://" + a.addr()});
  ASSERT_EQ(second.lines.size(), 2u);
  // Comparing the whole text also proves that the line has no further fields.
  EXPECT_EQ(second.lines[0].dump(), R"({"msg":"pull encountered no new data"})");
  EXPECT_EQ(second.last()["msg"], "pull completed");
  EXPECT_EQ(second.last()["keys"], 0);
}

TEST(PushPullTest, PullWithNothingToDo) {
  Node b;
  b.Start();
  auto dead = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(dead);
  const std::string deadAddr = (*dead)->Addr()->String();
  (void)(*dead)->Close();

  // An endpoint that does not parse as one: skipped, nothing new.
  Report none = Pull(b, {"http://127.0.0.1:1"});
  ASSERT_EQ(none.lines.size(), 2u);
  EXPECT_EQ(none.lines[0]["msg"], "pull encountered no new data");
  EXPECT_EQ(none.last()["msg"], "pull completed");

  // Endpoints whose peer is no host:port (written without the slashes, or
  // without a port) fail as a listing of that peer would.
  for (const std::string endpoint : {"protobuf:127.0.0.1:1", "protobuf:/x", "protobuf://nohost"}) {
    SCOPED_TRACE(endpoint);
    Report bad = Pull(b, {endpoint});
    ASSERT_EQ(bad.lines.size(), 2u);
    EXPECT_EQ(bad.lines[0]["msg"], "pull error");
    // With several endpoints in one pull, the text of the error is what tells which of them
    // failed, so it must name the endpoint.
    EXPECT_NE(bad.lines[0]["error"].get<std::string>().find(endpoint), std::string::npos) << bad.lines[0];
    EXPECT_EQ(bad.last()["msg"], "pull completed");
    EXPECT_EQ(bad.last()["keys"], 1);
    EXPECT_EQ(bad.last()["errors"], 1);
    EXPECT_EQ(bad.last()["namespaces"], 1);
  }

  // A peer whose listing fails: one error line, counted as one key in the
  // empty namespace.
  Report failed = Pull(b, {"protobuf://" + deadAddr});
  ASSERT_EQ(failed.lines.size(), 2u);
  EXPECT_EQ(failed.keysOf(0), (std::vector<std::string>{"msg", "error"}));
  EXPECT_EQ(failed.lines[0]["msg"], "pull error");
  EXPECT_EQ(failed.last()["msg"], "pull completed");
  EXPECT_EQ(failed.last()["keys"], 1);
  EXPECT_EQ(failed.last()["errors"], 1);
  EXPECT_EQ(failed.last()["namespaces"], 1);
}

TEST(PushPullTest, PushWorkersStopAfterTooManyFailuresInARow) {
  Node a, b;
  // With a limit of 5, the sixth failure in a row is the one that stops the push. The other of the
  // two workers may have one put under way at that moment, so 6 or 7 errors are accepted below.
  a.service_cfg.PushErrorLimit = 5;
  a.service_cfg.PushWorkerCount = 2;
  // The destination answers, but refuses every put.
  b.service_cfg.Policy = [](std::string_view, std::string_view, std::string_view method) -> merrors::Result<bool> {
    return method != "put";
  };
  a.Start();
  b.Start();
  // Keys that Go's quoting alone would not write as JSON.
  PutAll(a, MakeItems("f\x01\"<\xc3\xa9", 400, {"x"}, 26));
  Report r = Push(a, b.addr());
  // At least six error lines and the summary.
  ASSERT_GE(r.lines.size(), 7u);
  // Written as i + 1 < size so that the summary is left out and an empty report cannot wrap the
  // unsigned size below zero.
  for (size_t i = 0; i + 1 < r.lines.size(); ++i) {
    EXPECT_EQ(r.keysOf(i), (std::vector<std::string>{"msg", "namespace", "key", "error"}));
    EXPECT_EQ(r.lines[i]["msg"], "push error");
    // The prefix is six bytes long: f, the control byte, the quote, the less-than sign and the two
    // bytes of the UTF-8 letter. It must come back unchanged after JSON escaping and parsing.
    EXPECT_EQ(r.lines[i]["key"].get<std::string>().substr(0, 6), "f\x01\"<\xc3\xa9");
  }
  EXPECT_EQ(r.last()["msg"], "push completed");
  const int errors = r.last()["errors"].get<int>();
  EXPECT_GE(errors, 6);
  EXPECT_LE(errors, 7);
  EXPECT_EQ(r.lines.size(), static_cast<size_t>(errors) + 1);
  // Without the limit all 400 keys would have been tried.
  EXPECT_LT(r.last()["keys"].get<int>(), 400);
}

TEST(PushPullTest, ProgressLines) {
  Node a, b;
  // An interval this short has run out whenever it is looked at, so even a small push gives
  // progress lines.
  a.service_cfg.PushReportInterval = mtime::Duration(1);
  a.Start();
  b.Start();
  PutAll(a, MakeItems("g", 30, {"x"}, 27));
  Report push = Push(a, b.addr());
  // At least one line must precede the summary, or the loop below would check nothing.
  ASSERT_GT(push.lines.size(), 1u);
  for (size_t i = 0; i + 1 < push.lines.size(); ++i) {
    EXPECT_EQ(push.lines[i]["msg"], "push progress");
    EXPECT_EQ(push.keysOf(i), With({"msg", "destination"}, kCountKeys));
  }
  // A third node is needed because b already holds the items from the push, and a pull into it
  // would have less to copy.
  Node c;
  c.service_cfg.PullReportInterval = mtime::Duration(1);
  c.Start();
  Report pull = Pull(c, {"protobuf://" + a.addr()});
  ASSERT_GT(pull.lines.size(), 1u);
  for (size_t i = 0; i + 1 < pull.lines.size(); ++i) {
    EXPECT_EQ(pull.lines[i]["msg"], "pull progress");
    EXPECT_EQ(pull.keysOf(i), With({"msg"}, kCountKeys));
  }
  EXPECT_EQ(pull.last()["keys"], 30);
}

TEST(PushPullTest, DeniedByThePolicy) {
  Node a;
  a.service_cfg.Policy = [](std::string_view, std::string_view, std::string_view method) -> merrors::Result<bool> {
    return method != "push" && method != "pull";
  };
  a.Start();
  for (bool push : {true, false}) {
    // The refusal comes from the agent that is asked, before it tries the other address. Otherwise
    // the push would report "push unable to connect" and return code 1 instead of 2.
    Report r = push ? Push(a, "127.0.0.1:1") : Pull(a, {"protobuf://127.0.0.1:1"});
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.last().get<std::string>(), "denied");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "unexpected return code 2; expected OK 0");
  }
}

// Starts `request` on its own thread, stops `node`'s service gracefully
// half a second later, and gives the report once the request has ended.
Report StopDuring(Node& node, const std::function<void(Report&)>& request) {
  Report r;
  // The thread writes to r without a lock, so r is read only after the join.
  std::thread t([&] { request(r); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Taken before the shutdown, so that the limit covers both the shutdown itself and the wait for
  // the request to end.
  const auto stop = std::chrono::steady_clock::now();
  // A failure here must not leave the function early: destroying a thread that is still joinable
  // ends the whole process.
  EXPECT_TRUE(node.service->Shutdown({}));
  t.join();
  // Far less than the minute the request would take.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(20));
  return r;
}

TEST(PushPullTest, AStopOfTheServiceEndsALongPush) {
  Node a, b;
  // One worker makes the delays add up; with more, the push could be over before the stop arrives.
  a.service_cfg.PushWorkerCount = 1;
  a.service_cfg.PushDelay = mtime::Millisecond * 200;
  a.Start();
  b.Start();
  PutAll(a, MakeItems("l", 300, {"x"}, 24));  // a minute at one item per 200 ms
  Report r = StopDuring(a, [&](Report& out) { a.Conn()->Push(pb::Context::Background(), b.addr(), Collect(out)); });
  ASSERT_FALSE(r.lines.empty());
  // A stopped push still sends its summary, with the keys it got to so far.
  EXPECT_EQ(r.last()["msg"], "push completed");
  EXPECT_LT(r.last()["keys"].get<int>(), 300);
}

TEST(PushPullTest, AStopOfTheServiceEndsALongPull) {
  Node a, b;
  // The delay belongs to b, because the agent that is asked to pull does the copying.
  b.service_cfg.PullDelay = mtime::Millisecond * 200;
  b.running->Update([](config::Config& cfg) { cfg.ProtobufRetrieveItemsConcurrency = -1; });
  a.Start();
  b.Start();
  const std::vector<Item> items = MakeItems("m", 300, {"x"}, 25);
  PutAll(a, items);
  Report r = StopDuring(
      b, [&](Report& out) { b.Conn()->Pull(pb::Context::Background(), {"protobuf://" + a.addr()}, Collect(out)); });
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.last()["msg"], "pull completed");
  EXPECT_LT(r.last()["keys"].get<int>(), 300);

  // The items listed but not copied before the stop are asked for again.
  b.Stop();
  // The delay is dropped so that the second pull can finish. The store of b outlives the restart,
  // together with any marker the stopped pull left in it.
  b.service_cfg.PullDelay = mtime::Duration(0);
  b.Start();
  Report rest = Pull(b, {"protobuf://" + a.addr()});
  ASSERT_FALSE(rest.lines.empty());
  EXPECT_EQ(rest.last()["errors"], 0);
  // Had the stopped pull left its marker beyond items it never copied, the second pull would not
  // list them and they would differ here.
  for (const Item& it : items) EXPECT_EQ(Differs(*b.store, it), "");
}

}  // namespace
}  // namespace spedra::replication
