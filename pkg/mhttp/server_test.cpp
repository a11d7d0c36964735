/*
 * Checks the HTTP server from the client's end of a connection: raw request bytes go in over
 * loopback, and the tests judge the answers and whether the connection stays open. Most tests pair
 * a running server, given a small handler, with one or more raw clients. Handlers run on
 * connection threads, so what they learn comes back through events, channels or atomics held by
 * shared_ptr. The stop tests depend on order: the handler must be known to be running before the
 * stop begins, and it is released only after the stop's effect on it has been checked.
 */
#include "pkg/mhttp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "pkg/mchan/chan.h"
#include "pkg/mhttp/io.h"
#include "pkg/mhttp/server_testing.h"
#include "pkg/msync/thread.h"

namespace spedra::mhttp {
namespace {

using testing::RawClient;
using testing::RawResponse;
using testing::RunningServer;

// Events shared between a test and its handler. Handlers hold it by
// shared_ptr: a connection thread may still be leaving the handler when
// the test ends.
struct Gate {
  // Set by the handler on entry. Tests wait for it before stopping the server, so that the stop is
  // sure to meet a request in progress.
  mchan::Event in_handler;
  // Keeps the handler blocked until the test sets it, which makes the length of the slow request
  // the test's choice and not a matter of timing.
  mchan::Event release;
};

// Answers with the path, or with what the body held for POST and PUT.
void Echo(HTTPResponseWriter& w, Request& r) {
  // Other methods leave the body unread and get the decoded path, so a test can tell from the
  // answer which request it belongs to.
  if (r.method == "POST" || r.method == "PUT") {
    auto body = ReadAll(*r.body);
    if (!body) {
      // ReadAll has finished before anything is written, so a body that breaks midway can still be
      // answered with its own status.
      w.WriteHeader(400);
      (void)w.Write(body.error().Message());
      return;
    }
    (void)w.Write(*body);
    return;
  }
  (void)w.Write(r.url.path);
}

TEST(HTTPServerWire, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  RunningServer srv(Echo);
  RawClient c(srv.port());
  // One send carries all three requests. The server has to take exactly 5 body bytes for the
  // second; one more or one less and the third request line would not parse.
  ASSERT_TRUE(
      c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
             "POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
             "GET /third HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"/first", "hello", "/third"}) {
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, want);
    // These bodies are 5 or 6 bytes, far below kResponseBufferBytes, so each answer is complete
    // before its head goes out and its length is known.
    EXPECT_EQ(res->Get("content-length"), std::to_string(std::string(want).size()));
    EXPECT_FALSE(res->Has("connection"));
  }
}

TEST(HTTPServerWire, ExpectContinueIsAnsweredAtTheFirstBodyRead) {
  RunningServer srv(Echo);
  RawClient c(srv.port());
  // The 4 body bytes are held back here. They follow only once the interim answer has arrived,
  // which Echo's ReadAll brings about.
  ASSERT_TRUE(c.Send("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "data");
  EXPECT_FALSE(res->Has("connection"));  // the body was read: the connection stays
}

TEST(HTTPServerWire, ExpectContinueWithoutBodyReadGetsNoContinueAndCloses) {
  // The handler never touches the body, so the client is not asked for it. Whether the 1000 bytes
  // will still come is then unknown, and closing spares the server from guessing if the next bytes
  // are body or a new request.
  RunningServer srv([](HTTPResponseWriter& w, Request&) { w.WriteHeader(401); });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);  // no 100 came first
  EXPECT_EQ(res->Get("connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

TEST(HTTPServerWire, ChunkedUploadStreamsToTheHandler) {
  struct Seen {
    mchan::Event first_piece_read;
    // Atomic because the connection thread stores it while the test's thread loads it.
    std::atomic<size_t> first_read{0};
  };
  auto seen = std::make_shared<Seen>();
  mchan::Event& first_piece_read = seen->first_piece_read;
  std::atomic<size_t>& first_read = seen->first_read;
  RunningServer srv([seen](HTTPResponseWriter& w, Request& r) {
    // Serves the follow-up request on the same connection; the rest of the handler is for the
    // upload.
    if (r.method == "GET") return Echo(w, r);
    // A chunked body has no length known up front, which is shown as -1; a request without a body
    // shows 0.
    EXPECT_EQ(r.content_length, -1);
    std::string all;
    char buf[4096];
    for (;;) {
      // A read may deliver bytes together with its error or end, so the bytes are appended before
      // err is looked at.
      IOResult got = r.body->Read(buf);
      all.append(buf, got.n);
      if (!seen->first_piece_read.IsSet() && got.n > 0) {
        // Stored before the event is set, so that the test, once woken, finds the size and not the
        // initial 0.
        seen->first_read = got.n;
        seen->first_piece_read.Set();
      }
      if (got.err) {
        EXPECT_TRUE(got.AtEOF()) << got.err->Message();
        break;
      }
    }
    (void)w.Write(std::to_string(all.size()) + ":" + all.substr(0, 8) + ":" + all.substr(all.size() - 3));
  });
  RawClient c(srv.port());
  // The chunk size is 5 and ";ext=1" is a chunk extension, which must not show up in the body. The
  // upload stays unfinished on purpose.
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nfirst\r\n"));
  // The handler gets the first chunk before the rest exists.
  ASSERT_TRUE(first_piece_read.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(first_read.load(), 5u);
  // 70000 is 11170 in hex, the chunk size sent below. It exceeds both the handler's 4096-byte
  // buffer, so many reads are needed, and kMaxHeadBytes, which must not apply to bodies.
  std::string big(70000, 'b');
  ASSERT_TRUE(c.Send("11170\r\n" + big + "\r\n3\r\nend\r\n0\r\nTrailer-Field: x\r\n\r\n"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // 5 + 70000 + 3 = 70008 bytes; the first 8 are "first" and three of the b's, the last 3 are the
  // final chunk.
  EXPECT_EQ(res->body, "70008:firstbbb:end");
  // The connection carries the next request.
  ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Works only if the trailer field and its closing blank line were consumed too; left over, they
  // would be taken for the start of this request.
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/next");
}

TEST(HTTPServerWire, ClientClosingMidBodyGivesTheHandlerAnErrorAndTheServerGoesOn) {
  // Two handler runs send here but the test receives once, so the second outcome needs room to
  // wait without a receiver.
  auto shared_outcome = std::make_shared<mchan::Chan<std::string>>(2);
  mchan::Chan<std::string>& outcome = *shared_outcome;
  RunningServer srv([shared_outcome](HTTPResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    w.WriteHeader(body ? 200 : 400);
    shared_outcome->Send(body ? "ok" : body.error().Message());
  });
  {
    RawClient c(srv.port());
    // Declares 100 bytes and sends 10, so the close falls inside the body.
    ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten.."));
    c.Close();
  }
  auto got = outcome.Recv();
  ASSERT_TRUE(got);
  // The cut must read as an error and not as a normal end, or a handler would take a truncated
  // upload for a whole one.
  EXPECT_EQ(*got, "unexpected EOF");
  RawClient again(srv.port());
  ASSERT_TRUE(again.Send("POST /y HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
  auto res = again.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(HTTPServerWire, GracefulStopLetsASlowRequestFinish) {
  auto gate = std::make_shared<Gate>();
  mchan::Event& in_handler = gate->in_handler;
  mchan::Event& release = gate->release;
  RunningServer srv([gate](HTTPResponseWriter& w, Request& r) {
    if (r.url.path == "/slow") {
      gate->in_handler.Set();
      gate->release.Wait();
    }
    (void)w.Write("done");
  });
  RawClient idle(srv.port());
  ASSERT_TRUE(idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Having the full answer means the exchange is over, which is what makes this connection an idle
  // one for the stop.
  ASSERT_TRUE(idle.Read());  // now idle, waiting for its next request
  RawClient slow(srv.port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(in_handler.WaitFor(std::chrono::seconds(10)));

  mchan::Event stopped;
  merrors::Status shutdown_result;
  // Shutdown blocks until the slow request is done, and the test must go on to release it, hence a
  // separate thread. Its result is read only after the join.
  std::thread stopper([&] {
    shutdown_result = srv.server().Shutdown({});
    stopped.Set();
  });
  // Also shows that the stop is under way, so that the next check does not pass merely because the
  // stopper has not started yet.
  EXPECT_TRUE(idle.PeerClosed());  // idle connections go at once
  EXPECT_FALSE(stopped.IsSet());   // the slow request still holds the stop
  RawClient late(srv.port());
  // The late client may fail at any of three points: connecting, sending or getting an answer.
  // Which one depends on timing, so any of them will do.
  EXPECT_FALSE(late.connected() && late.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") && late.Read());
  release.Set();
  auto res = slow.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "done");
  // The request began before the stop but is answered during it, so its answer announces the
  // close.
  EXPECT_EQ(res->Get("connection"), "close");
  stopper.join();
  EXPECT_TRUE(shutdown_result) << shutdown_result.error().Message();
  EXPECT_TRUE(srv.Join());
}

TEST(HTTPServerWire, GracefulStopGivesUpAtItsDeadline) {
  auto gate = std::make_shared<Gate>();
  mchan::Event& in_handler = gate->in_handler;
  mchan::Event& release = gate->release;
  RunningServer srv([gate](HTTPResponseWriter& w, Request&) {
    gate->in_handler.Set();
    gate->release.Wait();
    w.WriteHeader(204);
  });
  RawClient slow(srv.port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(in_handler.WaitFor(std::chrono::seconds(10)));
  // The deadline is a point in time, 100 ms from now. The handler stays blocked past it, so the
  // stop can end only by giving up.
  pendingherdly::ShutdownContext ctx{std::chrono::steady_clock::now() + std::chrono::milliseconds(100)};
  auto st = srv.server().Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(merrors::Is(st.error(), ErrShutdownDeadline));
  release.Set();
}

TEST(HTTPServerWire, ImmediateStopReturnsAtOnceAndDropsConnections) {
  auto gate = std::make_shared<Gate>();
  mchan::Event& in_handler = gate->in_handler;
  mchan::Event& release = gate->release;
  RunningServer srv([gate](HTTPResponseWriter& w, Request&) {
    gate->in_handler.Set();
    gate->release.Wait();
    (void)w.Write("too late");
  });
  RawClient busy(srv.port());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(in_handler.WaitFor(std::chrono::seconds(10)));
  // Runs on the test's own thread: if Close waited for the handler, the test would hang, as
  // release is set only at the end.
  EXPECT_TRUE(srv.server().Close());  // returns while the handler still runs
  EXPECT_TRUE(busy.PeerClosed());
  EXPECT_TRUE(srv.Join());
  // The handler now writes to a connection that is gone, perhaps after the test has returned; its
  // share of the gate keeps the events alive until then.
  release.Set();
}

TEST(HTTPServerWire, StopBeforeServeServesNothing) {
  HTTPServer server(Echo, mlog::Logger::Nop());
  EXPECT_TRUE(server.Shutdown({}));
  auto l = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Called without a thread of its own, so a Serve that began accepting would block the test here.
  EXPECT_TRUE(server.Serve(*l));  // returns at once
}

TEST(HTTPServerWire, HeadAnswersCarryTheLengthButNoBody) {
  RunningServer srv([](HTTPResponseWriter& w, Request&) { (void)w.Write("hello"); });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The flag tells the client to expect no body in spite of the Content-Length of 5.
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("content-length"), "5");
  auto get = c.Read();  // parses only if no body bytes followed the HEAD answer
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "hello");
}

TEST(HTTPServerWire, ResponseWriterFollowsGoRules) {
  struct Case {
    std::string name;
    HandlerFunc handler;
    int status;
    std::string body;
    bool chunked;
    // Whether the answer must say "Connection: close".
    bool closes;
  };
  // More than the 2048 bytes held back, so without a declared length the server has to start
  // sending before it knows the total.
  const std::string big(5000, 'z');
  std::vector<Case> cases = {
      {"first write implies 200", [](auto& w, auto&) { (void)w.Write("x"); }, 200, "x", false, false},
      {"no write is an empty 200", [](auto&, auto&) {}, 200, "", false, false},
      {"status is sent once",
       [](auto& w, auto&) {
         w.WriteHeader(202);
         w.WriteHeader(500);
         (void)w.Write("a");
       },
       202, "a", false, false},
      {"a long answer is chunked", [&](auto& w, auto&) { (void)w.Write(big); }, 200, big, true, false},
      {"a declared length stands",
       [&](auto& w, auto&) {
         // The first write of 3000 bytes already overflows the 2048-byte buffer, yet the declared
         // length keeps the answer from being chunked.
         w.Header().Set("Content-Length", "5000");
         (void)w.Write(big.substr(0, 3000));
         (void)w.Write(big.substr(3000));
       },
       200, big, false, false},
      {"too short for its declared length closes",
       [](auto& w, auto&) {
         // Declares 3 bytes and writes 2. The client would wait for the third, so ending the
         // connection is the only way to show that the answer is incomplete.
         w.Header().Set("Content-Length", "3");
         (void)w.Write("ab");
       },
       200, "", false, true},
      {"204 takes no body",
       [](auto& w, auto&) {
         w.WriteHeader(204);
         EXPECT_TRUE(w.Write("x").err);
       },
       204, "", false, false},
      {"the handler may close", [](auto& w, auto&) { w.Header().Set("Connection", "close"); }, 200, "", false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunningServer srv(tc.handler);
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // No complete answer can be read in this case. The branch is chosen by the case's name, so the
    // two strings must change together.
    if (tc.name == "too short for its declared length closes") {
      EXPECT_TRUE(c.PeerClosed());
      continue;
    }
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.body);
    EXPECT_EQ(res->chunked, tc.chunked);
    EXPECT_TRUE(res->Has("date"));
    EXPECT_EQ(res->Get("connection") == "close", tc.closes);
  }
}

TEST(HTTPServerWire, HostileOrBrokenHeadsAreRefused) {
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: closed without an answer
  };
  std::string many_fields;
  // Gives 101 fields, and Host makes 102, over kMaxHeaderCount although the head stays far below
  // 64 KiB.
  for (int i = 0; i < 101; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  // Each entry isolates one reason for refusal. A length combined with chunked is refused because
  // the two could place the end of the body differently.
  std::vector<Case> cases = {
      {"head over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"101 header fields", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", 431},
      {"garbage request line", "NOT HTTP\r\n\r\n", 400},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunningServer srv(Echo);
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(tc.request));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    // After a refused head the start of the next request cannot be relied on, so the connection
    // ends with the answer.
    EXPECT_EQ(res->Get("connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
  }
}

TEST(HTTPServerWire, AHeadThatTakesTooLongIsClosed) {
  ServerOptions options;
  // Replaces the 60 seconds of kHeadDeadline to keep the test short.
  options.head_deadline = std::chrono::milliseconds(200);
  RunningServer srv(Echo, options);
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finished
  EXPECT_TRUE(c.PeerClosed());
  // An idle connection is not subject to the head deadline.
  RawClient idle(srv.port());
  // Watches for 600 ms, three times the head deadline. That clock starts with the first byte of a
  // head, and this client has sent none.
  EXPECT_FALSE(idle.PeerClosed(std::chrono::milliseconds(600)));
  ASSERT_TRUE(idle.Send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = idle.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "/still");
}

TEST(HTTPServerWire, UnreadBodiesAreDroppedOrEndTheConnection) {
  RunningServer srv([](HTTPResponseWriter& w, Request&) { (void)w.Write("ignored"); });
  {
    // A small unread body is read and dropped: the connection goes on.
    RawClient c(srv.port());
    // The 10 unread bytes run straight into the next request, so exactly those must be dropped for
    // the second answer to come.
    ASSERT_TRUE(
        c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789GET /n HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->Has("connection"));
    ASSERT_TRUE(c.Read());
  }
  {
    // A large one ends the connection after the answer.
    RawClient c(srv.port());
    // The declared remainder is far above the 262144 bytes of kMaxDiscardBytes. The 300000 bytes
    // sent are input still pending when the answer goes out, and the client must get that answer
    // all the same.
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(300000, 'x')));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Get("connection"), "close");
  }
}

TEST(HTTPServerWire, HTTP10ClosesUnlessKeepAliveIsAsked) {
  RunningServer srv(Echo);
  {
    RawClient c(srv.port());
    // No Host field is needed in HTTP/1.0, while the same omission in HTTP/1.1 gets a 400.
    ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "/old");
    EXPECT_EQ(res->Get("connection"), "close");
  }
  {
    RawClient c(srv.port());
    // Only the first request asks to keep the connection; the second is served because of that.
    ASSERT_TRUE(c.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n"));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Get("connection"), "keep-alive");
    auto b = c.Read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "/b");
  }
}

TEST(HTTPServerWire, HeaderValuesCannotBreakTheHead) {
  RunningServer srv([](HTTPResponseWriter& w, Request& r) {
    w.Header().Set("Location", r.url.path);  // decoded: may hold CR LF
    w.WriteHeader(301);
  });
  RawClient c(srv.port());
  // %0d%0a decodes to CR LF; copied as it is into Location, it would end that field and start a
  // Set-Cookie field of the client's making.
  ASSERT_TRUE(c.Send("GET /a%0d%0aSet-Cookie:%20x=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->Has("set-cookie"));
  // CR and LF each turn into one blank, hence the two blanks after "/a".
  EXPECT_EQ(res->Get("location"), "/a  Set-Cookie: x=1");
}

TEST(HTTPServerWire, RequestFieldsReachTheHandler) {
  // Room for one request lets the handler return without a receiver. The test reads the answer
  // first, and a handler stuck in Send could still be holding that answer back.
  auto shared_seen = std::make_shared<mchan::Chan<Request>>(1);
  mchan::Chan<Request>& seen = *shared_seen;
  RunningServer srv([shared_seen](HTTPResponseWriter& w, Request& r) {
    Request copy = r;
    // The body belongs to the exchange and cannot be read once that is over, so the copy goes to
    // the test without it.
    copy.body.reset();
    w.WriteHeader(204);
    shared_seen->Send(copy);
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("GET /a%20b/c?q=1&r HTTP/1.1\r\nHost: agent:8443\r\nx-custom: one\r\nX-Custom: two\r\n\r\n"));
  ASSERT_TRUE(c.Read());
  auto r = seen.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->url.path, "/a b/c");
  EXPECT_EQ(r->url.raw_query, "q=1&r");
  EXPECT_EQ(r->request_uri, "/a%20b/c?q=1&r");
  EXPECT_EQ(r->host, "agent:8443");
  // Host is handed over in its own field and taken out of the header map.
  EXPECT_FALSE(r->header.Has("Host"));
  // Field names match regardless of case, and repeated fields keep the order in which they came.
  EXPECT_EQ(r->header.Values("X-Custom"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r->proto, "HTTP/1.1");
  EXPECT_EQ(r->content_length, 0);
  // rfind from position 0 is a prefix test; the client's port differs from run to run.
  EXPECT_EQ(r->remote_addr.rfind("127.0.0.1:", 0), 0u);
}

TEST(HTTPServerWire, AConnectionWithoutAThreadIsRefusedAlone) {
  RunningServer srv(Echo);
  {
    // The predicate returns true for each start, so no connection thread can be started until this
    // block ends.
    msync::ScopedThreadStarter no_threads(msync::FailingThreadStarter([](int64_t) { return true; }));
    RawClient refused(srv.port());
    ASSERT_TRUE(refused.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(refused.PeerClosed());
    // The connection is closed without a single answer byte.
    EXPECT_TRUE(refused.pending().empty());
  }
  // Shows that the accept loop outlived the failed start.
  RawClient served(srv.port());
  ASSERT_TRUE(served.Send("GET /y HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = served.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "/y");
}

TEST(HTTPServerWire, AHandlerThatThrowsLosesItsConnectionOnly) {
  RunningServer srv([](HTTPResponseWriter& w, Request& r) {
    // Thrown before any write, so the client sees a close and no answer.
    if (r.url.path == "/throw") throw std::runtime_error("handler failure");
    (void)w.Write("fine");
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.PeerClosed());
  // An exception leaving a thread's function would end the whole process, so being served here
  // shows that it was caught on the connection's thread.
  RawClient next(srv.port());
  ASSERT_TRUE(next.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = next.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fine");
}

}  // namespace
}  // namespace spedra::mhttp
