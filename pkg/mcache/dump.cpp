/*
 * Opens a tracking database and prints its five sections in a fixed order, all inside one read
 * transaction, so that they show the same state. Each section walks one bucket with a cursor,
 * splits the keys at their NUL bytes and prints a row for each key with the expected number of
 * parts. A key with another number of parts costs only its own row, while a missing bucket or a
 * record that does not decode ends the dump. What was printed up to then stays in the output
 * stream.
 */
#include "pkg/mcache/dump.h"

#include <fmt/format.h>

#include <iostream>
#include <ostream>
#include <string_view>
#include <vector>

#include "cairn/db.h"
#include "pkg/mcache/records.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtime/time.h"

namespace spedra::mcache {

namespace {

// The result has at least one part, and adjacent or trailing NULs give empty parts: "a", NUL, "b",
// NUL, "c" gives three, and an empty key gives one empty part. The parts are views into `key`, so
// they must not outlive its bytes.
std::vector<std::string_view> SplitAtNul(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t nul = key.find('\0', start);
    if (nul == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, nul - start));
    start = nul + 1;
  }
}

// "2006-01-02T15:04:05" in the value's own zone.
std::string FormatTime(const mtime::Time& t) {
  // Fractions of a second are cut, not rounded. A zero time prints as 0001-01-01T00:00:00.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(),
                     t.Second());
}

// An index-key time: nanoseconds since 1970 in the local zone.
std::string FormatIndexTime(int64_t nanos) { return FormatTime(mtime::Unix(0, nanos)); }

std::string Q(std::string_view s) { return mtext::Quote(s); }

merrors::Status PrintDump(cairn::Tx& tx, std::ostream& out, std::ostream& err) {
  // As in the other sections, the heading goes out before the bucket is looked up, so a failed
  // dump ends with the heading of the section that failed.
  out << "-=[ Meta Bucket ]=-\n";
  cairn::Bucket* meta = tx.Bucket(metaBucketName);
  if (meta == nullptr) return merrors::Failf("no meta bucket");
  {
    cairn::Cursor c = meta->Cursor();
    for (cairn::Pair p = c.First(); p.key; p = c.Next()) {
      out << Q(*p.key) << ' ' << Q(p.value.value_or("")) << '\n';
    }
  }

  out << "\n-=[ Cache Bucket ]=-\n";
  cairn::Bucket* cache = tx.Bucket(cacheBucketName);
  if (cache == nullptr) return merrors::Failf("no cache bucket");
  {
    cairn::Cursor c = cache->Cursor();
    for (cairn::Pair p = c.First(); p.key; p = c.Next()) {
      auto parts = SplitAtNul(*p.key);
      if (parts.size() != 2) {
        err << "weird key in cache bucket: " << Q(*p.key) << '\n';
        continue;
      }
      // Unlike a malformed key, a bad value stops everything here, and the index sections are not
      // printed.
      auto e = DecodeDbEntry(p.value.value_or(""));
      if (!e) return merrors::Fail(e.error());
      // These times print in the zone stored with the record, the index sections use the local
      // zone, so one instant can read differently in the two.
      out << Q(parts[0]) << ' ' << Q(parts[1]) << " {" << FormatTime(e->Creation) << ' ' << FormatTime(e->Expiration)
          << ' ' << FormatTime(e->Access) << ' ' << static_cast<int>(e->Retention) << ' ' << static_cast<int>(e->Rank)
          << ' ' << e->Size << ' ' << e->BlobHash << "}\n";
    }
  }

  out << "\n-=[ Expiration Bucket ]=-\n";
  cairn::Bucket* expiration = tx.Bucket(expirationBucketName);
  if (expiration == nullptr) return merrors::Failf("no expiration bucket");
  {
    cairn::Cursor c = expiration->Cursor();
    for (cairn::Pair p = c.First(); p.key; p = c.Next()) {
      auto parts = SplitAtNul(*p.key);
      if (parts.size() != 3) {
        err << "weird key in expiration bucket: " << Q(*p.key) << '\n';
        continue;
      }
      auto [nanos, ok] = parseDecimalInt64(parts[0]);
      // The row is still printed, with the number the parser returned: 0 for text such as "abc",
      // which shows as 1970.
      if (!ok) err << "weird time in expiration bucket: " << Q(parts[0]) << '\n';
      out << FormatIndexTime(nanos) << ' ' << Q(parts[1]) << ' ' << Q(parts[2]) << '\n';
    }
  }

  out << "\n-=[ Eviction Bucket ]=-\n";
  cairn::Bucket* eviction = tx.Bucket(evictionBucketName);
  if (eviction == nullptr) return merrors::Failf("no eviction bucket");
  {
    cairn::Cursor c = eviction->Cursor();
    for (cairn::Pair p = c.First(); p.key; p = c.Next()) {
      auto parts = SplitAtNul(*p.key);
      // Retention, rank, time, namespace and key.
      if (parts.size() != 5) {
        err << "weird key in eviction bucket: " << Q(*p.key) << '\n';
        continue;
      }
      auto [retention, rok] = parseDecimalInt64(parts[0]);
      if (!rok) err << "weird retention in eviction bucket: " << Q(parts[0]) << '\n';
      auto [rank, kok] = parseDecimalInt64(parts[1]);
      if (!kok) err << "weird rank in eviction bucket: " << Q(parts[1]) << '\n';
      auto [nanos, tok] = parseDecimalInt64(parts[2]);
      if (!tok) err << "weird time in eviction bucket: " << Q(parts[2]) << '\n';
      out << retention << ' ' << rank << ' ' << FormatIndexTime(nanos) << ' ' << Q(parts[3]) << ' ' << Q(parts[4])
          << '\n';
    }
  }

  out << "\n-=[ Creation Buckets ]=-\n";
  cairn::Bucket* creation = tx.Bucket(creationBucketName);
  if (creation == nullptr) return merrors::Failf("no creation bucket");
  {
    cairn::Cursor c = creation->Cursor();
    for (cairn::Pair p = c.First(); p.key; p = c.Next()) {
      // A plain value where a namespace bucket belongs is skipped.
      if (p.value) continue;
      cairn::Bucket* nested = creation->Nested(*p.key);
      if (nested == nullptr) continue;
      out << "\n-=[ Creation Bucket: Namespace: " << Q(*p.key) << " ]=-\n";
      cairn::Cursor nc = nested->Cursor();
      for (cairn::Pair np = nc.First(); np.key; np = nc.Next()) {
        auto parts = SplitAtNul(*np.key);
        if (parts.size() != 2) {
          err << "weird key in creation bucket: " << Q(*np.key) << '\n';
          continue;
        }
        auto [nanos, ok] = parseDecimalInt64(parts[0]);
        if (!ok) err << "weird time in creation bucket: " << Q(parts[0]) << '\n';
        out << FormatIndexTime(nanos) << ' ' << Q(parts[1]) << '\n';
      }
    }
  }
  // The loops above do not look for transaction errors themselves, so one that was recorded on the
  // way turns the finished dump into a failure here.
  if (tx.Err()) return merrors::Fail(*tx.Err());
  return {};
}

}  // namespace

merrors::Status CairnDump(const std::string& path) { return CairnDump(path, std::cout, std::cerr); }

merrors::Status CairnDump(const std::string& path, std::ostream& out, std::ostream& err) {
  cairn::Options opts = cairn::DefaultOptions;
  opts.Timeout = std::chrono::seconds(1);
  auto db = cairn::Open(path, 0664, &opts);
  if (!db) return merrors::Fail(db.error());
  auto printed = (*db)->View([&](cairn::Tx& tx) { return PrintDump(tx, out, err); });
  // The handle is closed even when printing failed. The printing error is then the one returned,
  // and a close error counts only after a full dump.
  auto closed = (*db)->Close();
  out.flush();
  err.flush();
  if (!printed) return printed;
  return closed;
}

}  // namespace spedra::mcache
