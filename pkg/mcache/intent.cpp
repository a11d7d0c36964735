// The intent log of the tracking transactions. A batch moves files into
// the committed layer and removes committed files inside its transaction,
// before the transaction commits; a crash in between would leave records
// and files that disagree. The keys of every such transaction are made
// durable first, so that the next start checks exactly those items.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mio/file.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::mcache {

namespace {

std::string intentPath(const std::string& dir) { return mfilepath::Join({dir, "cachedb.intent"}); }

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = val(hex[i]);
    const int lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Size and blob hash of a file; nullopt when it cannot be read.
std::optional<std::pair<int64_t, uint64_t>> measure(const std::string& path) {
  auto f = mio::OpenFile(path, O_RDONLY);
  if (!f) return std::nullopt;
  modifiedXXH64Hasher h;
  int64_t size = 0;
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto r = (*f)->Read(std::span<char>(buf.data(), buf.size()));
    if (!r) {
      if (mio::IsEOF(r.error())) break;
      return std::nullopt;
    }
    (void)h.Write(std::span<const char>(buf.data(), *r));
    size += static_cast<int64_t>(*r);
  }
  return std::pair{size, h.Sum64()};
}

}  // namespace

void Cache::intentBegin(const std::vector<std::string>& cacheKeys) {
  if (cacheKeys.empty()) return;
  std::string text;
  for (const auto& ck : cacheKeys) {
    text += hexEncode(ck);
    text.push_back('\n');
  }
  std::lock_guard lock(intentMu);
  ++intentActive;
  if (!intentFile) {
    auto f = mio::OpenFile(intentPath(dir), O_WRONLY | O_CREAT | O_APPEND, 0664);
    if (!f) {
      logger.Error("cannot open the intent log", {mlog::Err(f.error())});
      return;
    }
    intentFile = std::move(*f);
  }
  if (auto w = intentFile->Write(std::span<const char>(text.data(), text.size())); !w) {
    logger.Error("cannot write the intent log", {mlog::Err(w.error())});
    return;
  }
  if (::fdatasync(intentFile->Fd()) != 0) {
    logger.Error("cannot sync the intent log", {mlog::Err(merrors::Error::Os("fdatasync", intentFile->Name(), errno))});
  }
}

void Cache::intentEnd() {
  std::lock_guard lock(intentMu);
  if (intentActive > 0) --intentActive;
  // Emptied without a sync: a log that comes back after a crash only
  // makes the next start check items that are fine.
  if (intentActive == 0 && intentFile) (void)::ftruncate(intentFile->Fd(), 0);
}

merrors::Status Cache::recoverInterruptedBatches() {
  const std::string path = intentPath(dir);
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::set<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    if (auto ck = hexDecode(line)) keys.insert(std::move(*ck));
  }
  in.close();
  int64_t dropped = 0;
  for (const auto& ck : keys) {
    // Named copies, not a structured binding: the repair lambda below uses them.
    auto split = NamespaceKeyFromCairnCacheKey(ck);
    const auto& ns = split.first;
    const auto& key = split.second;
    if (ck.find('\0') == std::string::npos) continue;
    auto rec = cairnEntry(ns, key);
    if (!rec) return merrors::Fail(rec.error());
    const std::string file_path = committedPath(ns, key);
    auto found = measure(file_path);
    if (*rec && found && found->first == (*rec)->Size && ((*rec)->BlobHash == 0 || found->second == (*rec)->BlobHash)) {
      continue;
    }
    ++dropped;
    if (*rec) {
      auto st = db->Update([&](cairn::Tx& tx) -> merrors::Status {
        auto r = cairnDeleteTx(tx, ns, key, mtime::Time(), 255);
        if (!r) return merrors::Fail(r.error());
        return {};
      });
      if (!st) return st;
    } else if (auto rm = osRemove(file_path); !rm && !merrors::Is(rm.error(), merrors::ErrNotExist)) {
      return rm;
    }
  }
  if (dropped > 0) {
    logger.Warn("dropped items that an interrupted batch left inconsistent",
                {mlog::Int("items", dropped), mlog::Int("checked", static_cast<int64_t>(keys.size()))});
  }
  if (::truncate(path.c_str(), 0) != 0 && errno != ENOENT) {
    return merrors::Fail(merrors::Error::Os("truncate", path, errno));
  }
  return {};
}

}  // namespace spedra::mcache
