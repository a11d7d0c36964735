/*
 * Drives single cache items through their handles: a writer from Create, readers from Open, and
 * readers opened while the write is still running, called followers here. Bytes pass from Write
 * into a temporary file, and the size and digest checks run when the last handle on that write
 * closes, so a failure may surface at a follower's close instead of the writer's. An item that
 * passes is readable at once, but its database record appears only after CommitPending, which is
 * why tests that look at records call that first. The last tests cover the hash helpers and the
 * in-memory fake file alone.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <chrono>
#include <thread>

#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/store_fixture_test.h"

namespace spedra::mcache {
namespace {

using std::chrono_literals::operator""ms;

std::span<const char> Bytes(std::string_view s) { return {s.data(), s.size()}; }

std::string ToHexLower(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned so that a byte above 0x7f stays positive: 0xef gives "ef".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

class FileTest : public StoreFixture {
 protected:
  // Without a digest both the hasher and the hash callback stay empty, so only the size is checked
  // at close. A failed Create is recorded as a test failure and gives null, so callers that go on
  // must check the pointer.
  std::shared_ptr<File> Writer(std::string_view key, int64_t size, bool digest = true,
                               const std::string& expected_text = "") {
    std::shared_ptr<Hasher> h;
    HasherHashFunc hh;
    if (digest) {
      h = NewModifiedXXH64Hasher();
      // Captured by copy, because the callback may run at close, long after this call's argument
      // is gone.
      hh = [expected_text] { return expected_text; };
    }
    auto f = cache_->Create("ns", key, {}, {}, 0, 0, size, h, hh, 0);
    EXPECT_TRUE(f) << (f ? "" : f.error().Message());
    return f ? *f : nullptr;
  }
  // Temporary files are known by their leading dot. If the pending directory can't be opened, the
  // error code leaves an empty iteration and the answer is true.
  bool NoTempFiles() {
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/cachedbpending", ec)) {
      if (e.is_regular_file() && e.path().filename().string().front() == '.') return false;
    }
    return true;
  }
};

TEST_F(FileTest, CompletionChecks) {
  OpenStore();
  struct Case {
    const char* name;
    // -1 declares no size, so any length is accepted.
    int64_t size;
    std::string data;
    std::string expected_hash;  // empty: no digest
    std::string error;          // empty: stored
  };
  const std::string good = BlobHashText(BlobHashOf("123456789"));
  const Case cases[] = {
      {"short", 10, "123456789", "", "expected size mismatch 10 != 9"},
      {"any length", -1, "123456789", "", ""},
      {"digest matches", 9, "123456789", good, ""},
      {"digest differs", 9, "123456789", "0000000000000002", "hash mismatch \"" + good + "\" != \"0000000000000002\""},
  };
  int i = 0;
  for (const auto& tc : cases) {
    // A key of its own for each case, so that an item stored by an earlier case can't answer the
    // Open that must find nothing.
    const std::string key = "k" + std::to_string(i++);
    auto w = Writer(key, tc.size, !tc.expected_hash.empty(), tc.expected_hash);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write(Bytes(tc.data)));
    auto st = w->Close();
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.name;
      EXPECT_EQ(*GetItem(*cache_, "ns", key), tc.data) << tc.name;
    } else {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().Message(), tc.error) << tc.name;
      EXPECT_TRUE(merrors::Is(cache_->Open("ns", key).error(), ErrNotExist)) << tc.name;
    }
    EXPECT_TRUE(w->Close()) << tc.name << ": a second close does nothing";
  }
  EXPECT_TRUE(NoTempFiles());
}

// The hash is handed over at close here, not through a callback at Create. The wrong one must
// leave no record, and the right one ends up in the record in place of the 42 passed to Create.
TEST_F(FileTest, ValidatedWriteComparesTheBlobHashGivenAtClose) {
  Config cfg = BaseConfig();
  cfg.BlobHashValidateWrites = true;
  OpenStore(cfg);
  const std::string data = "payload";
  for (bool right : {true, false}) {
    const std::string key = right ? "right" : "wrong";
    auto f = cache_->Create("ns", key, {}, {}, 0, 0, -1, nullptr, nullptr, 42);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(Bytes(data)));
    auto st = (*f)->CloseWithBlobHash(right ? BlobHashOf(data) : 7);
    EXPECT_EQ(st.has_value(), right) << (st ? "" : st.error().Message());
  }
  Peer::CommitPending(*cache_);
  EXPECT_EQ(Record(*cache_, "ns", "right")->BlobHash, BlobHashOf(data));
  EXPECT_FALSE(Record(*cache_, "ns", "wrong"));
  EXPECT_EQ(ExpectStoreInvariants(*cache_), 1);
}

TEST_F(FileTest, ReadersAndWritersRefuseTheOtherDirection) {
  OpenStore();
  auto w = Writer("k", -1, false);
  char buf[4];
  EXPECT_EQ(w->Read(std::span<char>(buf, 4)).error().Message(), "opened for writing only");
  ASSERT_TRUE(w->Write(Bytes("abc")));
  ASSERT_TRUE(w->Close());
  auto r = cache_->Open("ns", "k");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Write(Bytes("x")).error().Message(), "opened for reading only");
  ASSERT_TRUE((*r)->Close());
  // Only the three accepted bytes count; the write refused by the reader adds nothing.
  EXPECT_EQ(Peer::MetricsOf(*cache_).BytesIn->Read(), 3);
}

TEST_F(FileTest, FollowerReadsWhatIsThereThenWaits) {
  OpenStore();
  auto w = Writer("k", 10, true, BlobHashText(BlobHashOf("0123456789")));
  ASSERT_TRUE(w->Write(Bytes("01234")));
  auto f = cache_->Open("ns", "k");
  ASSERT_TRUE(f);
  char buf[64];
  // The buffer has room for 64 bytes, yet the read returns the five that are there instead of
  // waiting to fill it.
  auto r = (*f)->Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "01234");
  std::thread writer([&] {
    // The pause gives the main thread time to be blocked in its second read before more data
    // comes.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(w->Write(Bytes("56789")));
    ASSERT_TRUE(w->Close());
  });
  r = (*f)->Read(std::span<char>(buf, sizeof buf));  // waits for the rest
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "56789");
  writer.join();
  EXPECT_TRUE(mio::IsEOF((*f)->Read(std::span<char>(buf, sizeof buf)).error()));
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(Peer::MetricsOf(*cache_).BytesOut->Read(), 10);
}

TEST_F(FileTest, WriteCommitsWhenTheLastFollowerCloses) {
  OpenStore();
  auto w = Writer("k", 3, true, BlobHashText(BlobHashOf("abc")));
  auto f1 = cache_->Open("ns", "k");
  ASSERT_TRUE(f1);
  ASSERT_TRUE(w->Write(Bytes("abc")));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(Peer::PendingCount(*cache_), 1);  // the access of the follower only
  auto f2 = cache_->Open("ns", "k");          // still in progress: another follower
  ASSERT_TRUE(f2);
  // Closing the first follower leaves the second one open, so the item is not yet at its pending
  // path; the second one's close puts it there.
  EXPECT_EQ(*ReadAllAndClose(**f1), "abc");
  EXPECT_FALSE(Exists(Peer::PathsOf(*cache_).pendingPath("ns", "k")));
  EXPECT_EQ(*ReadAllAndClose(**f2), "abc");
  EXPECT_TRUE(Exists(Peer::PathsOf(*cache_).pendingPath("ns", "k")));
  EXPECT_TRUE(Peer::InProgressWritersEmpty(*cache_));
}

TEST_F(FileTest, FollowerOfAFailedWriteGetsAnError) {
  OpenStore();
  struct Case {
    const char* name;
    int64_t size;
    std::string expected_hash;
    std::string error;
  };
  // Both cases write the same five bytes. The first has the right digest and fails on size alone,
  // the second the right size and fails on digest alone.
  const Case cases[] = {
      {"short write", 10, BlobHashText(BlobHashOf("01234")), "expected size mismatch 10 != 5"},
      {"wrong digest", 5, "0000000000000009", "hash mismatch"},
  };
  int i = 0;
  for (const auto& tc : cases) {
    const std::string key = "k" + std::to_string(i++);
    auto w = Writer(key, tc.size, true, tc.expected_hash);
    ASSERT_TRUE(w->Write(Bytes("01234")));
    auto f = cache_->Open("ns", key);
    ASSERT_TRUE(f);
    std::thread closer([&] {
      std::this_thread::sleep_for(30ms);
      // The follower's close is the last one: it runs the checks.
      EXPECT_TRUE(w->Close()) << tc.name;
    });
    auto got = ReadAllAndClose(**f);
    closer.join();
    ASSERT_FALSE(got) << tc.name << " read as a whole item";
    EXPECT_NE(got.error().Message().find(tc.error), std::string::npos) << got.error().Message();
    EXPECT_TRUE(merrors::Is(cache_->Open("ns", key).error(), ErrNotExist)) << tc.name;
  }
  EXPECT_TRUE(NoTempFiles());
}

// Space is reserved with three bytes already written; if that moved the file offset, "def" would
// not land at offset 3.
TEST_F(FileTest, SetExpectedSizeAfterWritingKeepsThePosition) {
  OpenStore();
  auto w = Writer("k", -1, false);
  ASSERT_TRUE(w->Write(Bytes("abc")));
  ASSERT_TRUE(w->SetExpectedSize(6));
  EXPECT_EQ(w->ExpectedSize(), 6);
  ASSERT_TRUE(w->Write(Bytes("def")));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(*GetItem(*cache_, "ns", "k"), "abcdef");
}

// The reservation shrinks from 4096 to 3 bytes; a file left at the larger length would read back
// with 4093 extra bytes.
TEST_F(FileTest, LargerReservationThanWriteLeavesNoTail) {
  OpenStore();
  auto w = Writer("k", -1, false);
  ASSERT_TRUE(w->SetExpectedSize(4096));
  ASSERT_TRUE(w->SetExpectedSize(3));
  ASSERT_TRUE(w->Write(Bytes("abc")));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(*GetItem(*cache_, "ns", "k"), "abc");
  Peer::CommitPending(*cache_);
  EXPECT_EQ(ExpectStoreInvariants(*cache_), 1);
}

TEST_F(FileTest, CreationAndBlobHashOfReaders) {
  OpenStore();
  // Placed on disk directly, so no record exists: creation falls back to the Unix epoch in UTC and
  // the blob hash to 0.
  WriteFile(Peer::PathsOf(*cache_).betaPath("ns", "old"), "x");
  auto r = cache_->Open("ns", "old");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Creation(), mtime::Time::FromUnix(0, 0, mtime::Zone::kUTC));
  EXPECT_EQ(*(*r)->BlobHash(), 0u);
  ASSERT_TRUE((*r)->Close());

  PutOptions o;
  // The 5 nanoseconds show that the creation time survives the commit without being rounded to
  // seconds.
  o.creation = mtime::Unix(1600000000, 5);
  ASSERT_TRUE(PutItem(*cache_, "ns", "k", "v", o));
  Peer::CommitPending(*cache_);
  r = cache_->Open("ns", "k");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Creation(), o.creation);
  EXPECT_EQ(*(*r)->BlobHash(), BlobHashOf("v"));
  ASSERT_TRUE((*r)->Close());
}

TEST_F(FileTest, FollowerOfAHandleWithoutTemporaryFileIsAProgrammerError) {
  OpenStore();
  auto f = Peer::ClosedHandle(*cache_, "ns", "k");
  auto r = Peer::OpenAgain(*f);
  ASSERT_FALSE(r);
  // A position of 0 means that the message starts with this text; what follows it is left open.
  EXPECT_EQ(r.error().Message().find("programmer error: open again called on a non-tempPath file: {namespace:ns key:k"),
            0u)
      << r.error().Message();
}

TEST(BlobHashTest, DigestAndTexts) {
  ModifiedXXH64Hasher h;
  EXPECT_EQ(h.Size(), 8);
  // XXH64 of nothing, seed 0.
  EXPECT_EQ(ToHexLower(h.Sum("")), "ef46db3751d8e999");
  ASSERT_TRUE(h.Write(std::span<const char>("abc", 3)));
  EXPECT_EQ(h.Sum64(), XXH64("abc", 3, 0));
  // Sum puts the digest behind the text it is given.
  EXPECT_EQ(h.Sum("p").substr(0, 1), "p");
  h.Reset();
  EXPECT_EQ(h.Sum64(), 0xef46db3751d8e999ULL);
  EXPECT_EQ(BlobHashText(0x1234), "0000000000001234");
  // Empty content must not hash to 0, the value a reader reports for an item without a record.
  EXPECT_NE(BlobHashOf(""), 0u);
}

// The size limits reads only: three of the ten bytes asked for, then end of file, while a ten-byte
// write is accepted whole.
TEST(FakeFileTest, ReadsItsSizeOfBytesAndAcceptsAnyWrite) {
  FakeUnderlyingFile f("", 3);
  EXPECT_EQ(f.Name(), "fakeUnderlyingFile-tempfile");
  char buf[10];
  auto r = f.Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
  EXPECT_TRUE(mio::IsEOF(f.Read(std::span<char>(buf, sizeof buf)).error()));
  EXPECT_EQ(*f.Write(std::span<const char>(buf, 10)), 10u);
}

}  // namespace
}  // namespace spedra::mcache
