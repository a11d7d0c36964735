// The file seam's vectored write: the operating system's version and the
// default that passes each buffer to WriteAt.
#include <fcntl.h>
#include <sys/uio.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cairn/internal/file.h"
#include "cairn/testutil_test.h"

namespace spedra::cairn {
namespace {

using testing::TempDir;

// Buffers of varied sizes (some empty), more of them than one pwritev takes.
std::vector<std::string> Buffers(size_t n) {
  std::vector<std::string> out;
  // The sizes run 0, 4, 8, 1 and so on, and the letter changes with i, so a lost or swapped buffer
  // shows in the contents. The 70000-byte buffer comes on top: the result holds n + 1 buffers.
  for (size_t i = 0; i < n; ++i) out.emplace_back((i * 37) % 11, static_cast<char>('a' + i % 26));
  out.emplace_back(70000, 'z');
  return out;
}

// The entries point into the strings of bufs, which must outlive them and not be resized
// meanwhile.
std::vector<struct iovec> Iov(std::vector<std::string>& bufs) {
  std::vector<struct iovec> iov;
  for (auto& b : bufs) iov.push_back({b.data(), b.size()});
  return iov;
}

std::string Contents(File& f) {
  auto size = f.Size();
  EXPECT_TRUE(size.has_value());
  std::string s(static_cast<size_t>(size.value_or(0)), '\0');
  auto n = f.ReadAt(s.data(), s.size(), 0);
  EXPECT_TRUE(n.has_value());
  return s;
}

TEST(File, WriteAtvWritesEveryBufferInOrder) {
  // With the extra buffer, IOV_MAX asks for one more than a single pwritev takes, and IOV_MAX * 2
  // + 5 needs at least three calls.
  for (size_t n : {size_t{1}, size_t{3}, size_t{IOV_MAX}, size_t{IOV_MAX} * 2 + 5}) {
    SCOPED_TRACE(n);
    TempDir dir;
    auto f = OsOpenFile(dir.File("f"), O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(f.has_value());
    std::vector<std::string> bufs = Buffers(n);
    std::vector<struct iovec> iov = Iov(bufs);
    // The vectored write from offset 7 must replace 789 and keep the 0123456 before it.
    ASSERT_TRUE((*f)->WriteAt("0123456789", 10, 0));
    ASSERT_TRUE((*f)->WriteAtv(iov.data(), static_cast<int>(iov.size()), 7));
    std::string want = "0123456";
    for (const auto& b : bufs) want += b;
    EXPECT_EQ(Contents(**f), want);
  }
}

// A wrapper that overrides only WriteAt sees one call per buffer, at its
// own offset.
class Recording : public File {
 public:
  explicit Recording(std::unique_ptr<File> real) : real_(std::move(real)) {}
  const std::string& Name() const override { return real_->Name(); }
  int Fd() const override { return real_->Fd(); }
  Result<size_t> ReadAt(void* b, size_t n, int64_t off) override { return real_->ReadAt(b, n, off); }
  Status WriteAt(const void* b, size_t n, int64_t off) override {
    // Recorded before the failure check, so the call that fails is counted too.
    calls.emplace_back(off, n);
    // 28 is ENOSPC on Linux, which gives the message text expected below.
    if (static_cast<int>(calls.size()) == fail_at) return merrors::Fail(Error::Os("write", Name(), 28));
    return real_->WriteAt(b, n, off);
  }
  Result<size_t> Read(void* b, size_t n) override { return real_->Read(b, n); }
  Status Seek(int64_t off) override { return real_->Seek(off); }
  Status DataSync() override { return real_->DataSync(); }
  Status FullSync() override { return real_->FullSync(); }
  Status Truncate(int64_t size) override { return real_->Truncate(size); }
  Result<int64_t> Size() override { return real_->Size(); }
  Status Close() override { return real_->Close(); }

  std::vector<std::pair<int64_t, size_t>> calls;
  int fail_at = 0;  // 1-based call that fails; 0 = none

 private:
  std::unique_ptr<File> real_;
};

TEST(File, DefaultWriteAtvPassesEachBufferToWriteAt) {
  TempDir dir;
  auto real = OsOpenFile(dir.File("f"), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(real.has_value());
  Recording f(std::move(*real));
  std::vector<std::string> bufs = {"abc", "", "defgh", "i"};
  std::vector<struct iovec> iov = Iov(bufs);
  ASSERT_TRUE(f.WriteAtv(iov.data(), static_cast<int>(iov.size()), 100));
  // The offset grows by each length: 100, then 103 after abc, still 103 after the empty buffer,
  // 108 after defgh. The empty buffer gets a call of its own.
  std::vector<std::pair<int64_t, size_t>> want = {{100, 3}, {103, 0}, {103, 5}, {108, 1}};
  EXPECT_EQ(f.calls, want);
  // Nothing was written below offset 100; that gap reads as zeros and is cut off here.
  EXPECT_EQ(Contents(f).substr(100), "abcdefghi");

  // The first failure ends the call with its error.
  f.calls.clear();
  // abc and the empty buffer go through, defgh fails and i is not tried: three calls.
  f.fail_at = 3;
  auto st = f.WriteAtv(iov.data(), static_cast<int>(iov.size()), 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write " + dir.File("f") + ": no space left on device");
  EXPECT_EQ(f.calls.size(), 3u);
}

}  // namespace
}  // namespace spedra::cairn
