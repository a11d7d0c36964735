/*
 * Keeps a model of a disk beside the real file that the engine works on. Each write, sync and
 * truncation goes through RecordingFile to the Recorder first, which counts and logs it or refuses
 * it. Writes and truncations wait in a list until a successful sync applies them to the durable
 * bytes. After the chosen failure point, Image() applies a random part of that list to a copy of
 * those bytes.
 */
#include "tests/cairn_crash/powerloss.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace spedra::cairncrash {
namespace {

// A keep of 0 or less applies the whole write, so callers must skip dropped operations themselves.
// A write past the end fills the gap with zeros: 100 bytes at offset 512 on a 100-byte disk give
// 612 bytes.
void Apply(std::string* disk, const Recorder::Pending& op, int64_t keep) {
  if (op.truncate) {
    disk->resize(static_cast<size_t>(op.offset), '\0');
    return;
  }
  size_t n = keep > 0 ? std::min<size_t>(static_cast<size_t>(keep), op.bytes.size()) : op.bytes.size();
  size_t end = static_cast<size_t>(op.offset) + n;
  if (disk->size() < end) disk->resize(end, '\0');
  disk->replace(static_cast<size_t>(op.offset), n, op.bytes, 0, n);
}

class RecordingFile : public cairn::File {
 public:
  RecordingFile(std::unique_ptr<cairn::File> real, std::shared_ptr<Recorder> rec)
      : real_(std::move(real)), rec_(std::move(rec)) {}

  const std::string& Name() const override { return real_->Name(); }
  int Fd() const override { return real_->Fd(); }
  merrors::Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override { return real_->ReadAt(buf, n, off); }
  merrors::Status WriteAt(const void* buf, size_t n, int64_t off) override {
    // The Recorder decides first, so a write it refuses does not change the real file.
    auto st = rec_->OnWrite(buf, n, off);
    if (!st) return st;
    return real_->WriteAt(buf, n, off);
  }
  merrors::Result<size_t> Read(void* buf, size_t n) override { return real_->Read(buf, n); }
  merrors::Status Seek(int64_t off) override { return real_->Seek(off); }
  merrors::Status DataSync() override { return rec_->OnSync(); }
  merrors::Status FullSync() override { return rec_->OnSync(); }
  merrors::Status Truncate(int64_t size) override {
    auto st = rec_->OnTruncate(size);
    if (!st) return st;
    return real_->Truncate(size);
  }
  merrors::Result<int64_t> Size() override { return real_->Size(); }
  merrors::Status Close() override { return real_->Close(); }

 private:
  std::unique_ptr<cairn::File> real_;
  std::shared_ptr<Recorder> rec_;
};

}  // namespace

std::shared_ptr<Recorder> Recorder::Make(uint64_t crash_at) {
  return std::shared_ptr<Recorder>(new Recorder(crash_at));
}

cairn::OpenFileFunc Recorder::Opener() {
  // The returned function and the recording files it opens share ownership, so the Recorder
  // outlives them.
  std::shared_ptr<Recorder> self = shared_from_this();
  return [self](const std::string& path, int flags, uint32_t mode) -> merrors::Result<std::unique_ptr<cairn::File>> {
    auto real = cairn::OsOpenFile(path, flags, mode);
    if (!real) return merrors::Fail(real.error());
    // Only the read-write data file is recorded; read-only opens (snapshot
    // copies) pass straight through.
    if ((flags & O_ACCMODE) == O_RDONLY) return std::move(*real);
    return std::unique_ptr<cairn::File>(new RecordingFile(std::move(*real), self));
  };
}

uint64_t Recorder::ops() const {
  std::lock_guard l(mu_);
  return ops_;
}

bool Recorder::crashed() const {
  std::lock_guard l(mu_);
  return crashed_;
}

// The caller must hold mu_. With crash_at_ 3, the third operation is counted and gets true, so the
// caller still logs it before returning EIO; the fourth gets false and leaves no trace.
bool Recorder::Step() {
  if (crashed_) return false;
  ++ops_;
  if (crash_at_ != 0 && ops_ >= crash_at_) crashed_ = true;
  return true;
}

merrors::Status Recorder::OnWrite(const void* buf, size_t n, int64_t off) {
  std::lock_guard l(mu_);
  if (!Step()) return merrors::Fail(merrors::Error::Os("write", "cairn.db", EIO));
  log_.push_back({'w', off, n});
  // The write that meets the power loss may still reach the disk, whole or
  // in part: it stays among the unsynced operations.
  unsynced_.push_back({false, off, std::string(static_cast<const char*>(buf), n)});
  if (crashed_) return merrors::Fail(merrors::Error::Os("write", "cairn.db", EIO));
  return {};
}

merrors::Status Recorder::OnSync() {
  std::lock_guard l(mu_);
  if (!Step()) return merrors::Fail(merrors::Error::Os("sync", "cairn.db", EIO));
  log_.push_back({'s', 0, 0});
  if (crashed_) return merrors::Fail(merrors::Error::Os("sync", "cairn.db", EIO));
  // Applied oldest first, so that the later of two overlapping writes wins. A sync that meets the
  // power loss has returned above and makes nothing durable.
  for (const auto& op : unsynced_) Apply(&durable_, op, 0);
  unsynced_.clear();
  return {};
}

merrors::Status Recorder::OnTruncate(int64_t size) {
  std::lock_guard l(mu_);
  if (!Step()) return merrors::Fail(merrors::Error::Os("truncate", "cairn.db", EIO));
  log_.push_back({'t', size, 0});
  unsynced_.push_back({true, size, ""});
  if (crashed_) return merrors::Fail(merrors::Error::Os("truncate", "cairn.db", EIO));
  return {};
}

std::vector<Recorder::OpInfo> Recorder::Log() const {
  std::lock_guard l(mu_);
  return log_;
}

std::string Recorder::Durable() const {
  std::lock_guard l(mu_);
  return durable_;
}

std::vector<Recorder::Pending> Recorder::Unsynced() const {
  std::lock_guard l(mu_);
  return unsynced_;
}

std::string Recorder::ImageWith(const std::vector<int64_t>& keep) const {
  std::lock_guard l(mu_);
  std::string disk = durable_;
  for (size_t i = 0; i < unsynced_.size(); ++i) {
    int64_t k = i < keep.size() ? keep[i] : -1;
    if (k >= 0) Apply(&disk, unsynced_[i], k);
  }
  return disk;
}

std::string Recorder::Image(std::mt19937_64& rng) const {
  // Unsynced() and ImageWith() each take the mutex, so it must not be held here.
  std::vector<Pending> ops = Unsynced();
  std::vector<int64_t> keep;
  for (const auto& op : ops) {
    // Of eight values, a write is dropped on 0 to 2, whole on 3 to 5 and torn on 6 and 7; a
    // truncation is dropped on 0 to 3 and done otherwise.
    uint64_t r = rng() % 8;
    if (r < 3 || op.truncate) {
      keep.push_back(r < 4 ? -1 : 0);  // truncations: dropped or done
    } else if (r < 6) {
      keep.push_back(0);
    } else if (op.bytes.size() > 1) {
      // Torn: a sector-aligned prefix most of the time, else any prefix.
      int64_t size = static_cast<int64_t>(op.bytes.size());
      // For 4096 bytes, an r of 6 cuts at a multiple of 512 up to 3584, and an r of 7 anywhere
      // from 1 to 4095. The cut must not be 0, which would mean the whole write.
      int64_t cut = r == 6 && size > 512 ? 512 * (1 + static_cast<int64_t>(rng() % ((size - 1) / 512)))
                                         : 1 + static_cast<int64_t>(rng() % (size - 1));
      keep.push_back(cut);
    } else {
      keep.push_back(-1);
    }
  }
  return ImageWith(keep);
}

}  // namespace spedra::cairncrash
