/*
 * Checks that errors keep their exact text and can still be recognised by sentinel after wrapping,
 * tagging or being gathered in a slice. The cases compare whole messages, so a change of separator
 * or errno wording fails here. Identity is tested apart from text, because callers rely on the
 * sentinel's address.
 */
#include "pkg/merrors/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace spedra::merrors {
namespace {

constexpr Sentinel kErrTest{"test sentinel"};

TEST(ErrorTest, WrapChainsAndIsFindsSentinel) {
  Error base(kErrTest);
  Error wrapped = base.Wrap("cache.create error").Wrap("put");
  EXPECT_EQ(wrapped.Message(), "put: cache.create error: test sentinel");
  EXPECT_TRUE(Is(wrapped, kErrTest));
  EXPECT_FALSE(Is(wrapped, ErrNotExist));
  EXPECT_FALSE(Is(Error("test sentinel"), kErrTest));  // same text, other identity
}

// A tagged error with a cause answers to both sentinels and keeps its own
// text, also once wrapped.
TEST(ErrorTest, TaggedWithCauseAnswersToBothSentinels) {
  // The chain is "step", then the tagged error, then the deadline error. The first sentinel is
  // found on the second link and the other on the third, though the deadline's text appears
  // nowhere in the message.
  Error e = Error::Tagged("get \"u\": waited too long", kErrTest, Error(ErrDeadlineExceeded)).Wrap("step");
  EXPECT_EQ(e.Message(), "step: get \"u\": waited too long");
  EXPECT_TRUE(Is(e, kErrTest));
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
  EXPECT_FALSE(Is(e, ErrEOF));
}

TEST(ErrorTest, OsErrorsUseGoTexts) {
  Error e = Error::Os("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_EQ(e.ErrnoValue(), ENOENT);
  EXPECT_TRUE(Is(Error::Os("mkdir", "/a", EEXIST), ErrExist));
  // With an empty path the message must not keep a stray blank before the colon.
  EXPECT_EQ(Error::Os("rename", "", EACCES).Message(), "rename: permission denied");
  EXPECT_TRUE(Is(Error::Errno(EPERM), ErrPermission));
}

TEST(ErrSliceTest, Texts) {
  struct Case {
    std::vector<std::optional<Error>> members;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{Error("one")}, "one"},
      {{Error("one"), Error("two")}, "one\ntwo"},
      {{Error("one"), std::nullopt}, "one\n<nil>"},
  };
  // Both ways of getting the text are compared with the same expectation, so they cannot drift
  // apart.
  for (const auto& c : cases) {
    ErrSlice s(c.members);
    EXPECT_EQ(s.String(), c.want);
    EXPECT_EQ(s.ToError().Message(), c.want);
  }
}

TEST(ErrSliceTest, IsLooksIntoMembers) {
  // The sentinel lies below the wrapped slice, as the cause of its second member, so the search
  // must go through causes, members and causes again.
  ErrSlice s({Error("a"), Error(ErrNotExist).Wrap("open")});
  EXPECT_TRUE(Is(s.ToError().Wrap("outer"), ErrNotExist));
}

TEST(ResultTest, FailCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Failf("bad value {}", 7);
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Message(), "bad value 7");
}

}  // namespace
}  // namespace spedra::merrors
