/*
 * Checks header names and operations, request building and limited body reads, and then the two
 * adapters that turn a mio stream into a body and back. The adapter test uses two one-byte fakes
 * that differ in when they report the end: one on the read after its byte, the other together with
 * it. MioBody and BodyReader have to carry that difference across, since a mio Read returns either
 * a count or an error, while a body Read can return both.
 */
#include <gtest/gtest.h>

#include "pkg/mhttp/header.h"
#include "pkg/mhttp/message.h"

namespace spedra::mhttp {
namespace {

TEST(HeaderTest, CanonicalNames) {
  // Each part between hyphens gets a leading capital and small letters after it; an empty part
  // stays empty, so "a--b" gives "A--B". A name with a blank or a colon comes back unchanged.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"X-AGENT-JWT", "X-Agent-Jwt"},
      {"content-type", "Content-Type"},
      {"user-agent", "User-Agent"},
      {"x-orvane-spedra", "X-Orvane-Spedra"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"www-authenticate", "Www-Authenticate"},
      {"has space", "has space"},
      {"colon:name", "colon:name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HeaderTest, OperationsUseCanonicalNames) {
  Header h;
  h.Add("x-thing", "1");
  h.Add("X-THING", "2");
  EXPECT_EQ(h.Values("X-Thing"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("x-thing"), "1");
  h.Set("x-Thing", "3");
  EXPECT_EQ(h.Values("X-Thing"), (std::vector<std::string>{"3"}));
  EXPECT_TRUE(h.Has("X-Thing"));
  h.Del("x-thing");
  EXPECT_FALSE(h.Has("X-Thing"));
  EXPECT_EQ(h.Get("missing"), "");
  // "b" goes in before "a", so the expected order A, B shows that iteration follows the names and
  // not the insertion.
  h.Set("b", "1");
  h.Set("a", "1");
  std::vector<std::string> names;
  for (const auto& [name, values] : h) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
}

TEST(NewRequestTest, MethodAndURL) {
  auto r = NewRequest("", "http://h:1/x?y", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->host, "h:1");
  EXPECT_EQ(r->body, nullptr);
  auto bad = NewRequest("BAD METHOD", "http://h/", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "net/http: invalid method \"BAD METHOD\"");
  auto bad_url = NewRequest("GET", "http://h:x/", nullptr);
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().Message(), "parse \"http://h:x/\": invalid port \":x\" after host");
  auto with_body = NewRequest("POST", "http://h/", NewStringBody("abc"));
  ASSERT_TRUE(with_body);
  EXPECT_EQ(with_body->content_length, 3);
}

TEST(BodyTest, ReadAllWithLimit) {
  auto b = NewStringBody(std::string(100, 'x'));
  auto all = ReadAll(*b, 40);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 40u);
  // The first call stopped after 40 of the 100 bytes and left the others in the body, so this one,
  // without a limit, gets 60.
  auto rest = ReadAll(*b);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 60u);
}

}  // namespace
}  // namespace spedra::mhttp

#include "pkg/mhttp/mio_body.h"

namespace spedra::mhttp {
namespace {

class OneShotMio : public mio::ReadCloser {
 public:
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (done_) return merrors::Fail(merrors::Error(merrors::ErrEOF));
    done_ = true;
    buf[0] = 'q';
    return size_t{1};
  }
  merrors::Status Close() override { return {}; }

 private:
  bool done_ = false;
};

// Gives its byte together with the end of the stream.
class LastByteWithEOF : public ReadCloser {
 public:
  IOResult Read(std::span<char> buf) override {
    if (done_) return {0, merrors::Error(merrors::ErrEOF)};
    done_ = true;
    buf[0] = 'z';
    return {1, merrors::Error(merrors::ErrEOF)};
  }
  merrors::Status Close() override { return {}; }

 private:
  bool done_ = false;
};

TEST(MioBodyTest, BothWays) {
  MioBody body(std::make_shared<OneShotMio>());
  auto all = ReadAll(body);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "q");

  BodyReader reader(std::make_shared<LastByteWithEOF>());
  char buf[4];
  auto n = reader.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  // The first Read returned 1 and kept the EOF that came with the byte; this one returns the kept
  // error without asking the body again.
  auto end = reader.Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(mio::IsEOF(end.error()));
}

}  // namespace
}  // namespace spedra::mhttp
