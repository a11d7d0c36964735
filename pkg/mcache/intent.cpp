/*
 * Cache keys and their optional records become lines of lower-case hex, appended to one file and
 * synced; the file is cut to zero length once a count of holds drops to zero. Both Begin overloads
 * end in BeginEncoded, which adds one hold per successful non-empty call; Carry adds one more and
 * End takes one away. Recorded and Clear go by path and take no lock, so they belong before the
 * first Begin.
 */
#include "pkg/mcache/intent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

namespace spedra::mcache {

namespace {

// Grows the string once and fills the new tail in place. The loop variable is unsigned because a
// negative char would index before the digit table.
void HexAppend(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
}

// Strict inverse of HexAppend: an odd length, an upper-case digit or another character gives
// nullopt, while empty input gives an empty string.
std::optional<std::string> HexDecode(std::string_view hex) {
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
    // For "6b" the digits are 6 and 11, and 6 << 4 | 11 is 107, the byte 0x6b.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

IntentLog::IntentLog(std::string path, mlog::Logger logger) : path_(std::move(path)), logger_(std::move(logger)) {}

merrors::Status IntentLog::Begin(const std::vector<std::string>& cacheKeys) {
  std::vector<Intent> intents;
  intents.reserve(cacheKeys.size());
  for (const auto& ck : cacheKeys) intents.emplace_back(ck, std::nullopt);
  return Begin(intents);
}

merrors::Status IntentLog::Begin(const std::vector<Intent>& intents) {
  // The encoded intents hold views into these strings, so the vector has its full size from the
  // start; growing it later could move short strings and leave views dangling.
  std::vector<std::string> values(intents.size());
  std::vector<EncodedIntent> encoded;
  encoded.reserve(intents.size());
  for (size_t i = 0; i < intents.size(); ++i) {
    const auto& [ck, record] = intents[i];
    // A record that cannot be encoded is refused by its entry anyway.
    if (record) {
      if (auto value = EncodeDbEntry(*record)) values[i] = std::move(*value);
    }
    encoded.push_back({ck, values[i]});
  }
  return BeginEncoded(encoded);
}

merrors::Status IntentLog::BeginEncoded(const std::vector<EncodedIntent>& intents) {
  if (intents.empty()) return {};
  size_t size = 0;
  // Two digits per byte, plus the blank and the newline: a 5-byte key with a 3-byte record takes 2
  // * 8 + 2 = 18.
  for (const auto& in : intents) size += 2 * (in.ck.size() + in.record.size()) + 2;
  std::string text;
  text.reserve(size);
  for (const auto& in : intents) {
    HexAppend(text, in.ck);
    if (!in.record.empty()) {
      text.push_back(' ');
      HexAppend(text, in.record);
    }
    text.push_back('\n');
  }
  msync::MutexLock lock(&mu_);
  auto failed = [&](const char* what, const merrors::Error& err) -> merrors::Status {
    logger_.Error(what, {mlog::Err(err)});
    return merrors::Fail(err);
  };
  // Opened on first use and then kept open. O_APPEND makes the next write start at offset 0 after
  // End has emptied the file, instead of leaving a hole.
  if (!file_) {
    auto f = mio::OpenFile(path_, O_WRONLY | O_CREAT | O_APPEND, 0664);
    if (!f) return failed("cannot open the intent log", f.error());
    file_ = std::move(*f);
  }
  const int fd = file_->Fd();
  // Taken under the lock, so undo cuts off this call's text and keeps the lines of other running
  // transactions.
  const auto size_before = ::lseek(fd, 0, SEEK_END);
  auto undo = [&] {
    // A partial line would hide the lines after it; the lines before it
    // stay. Nothing was recorded: the log needs no End for this call.
    if (size_before >= 0 && ::ftruncate(fd, size_before) != 0) {
      logger_.Warn("cannot cut back the intent log", {mlog::Err(merrors::Error::Os("truncate", path_, errno))});
    }
  };
  if (auto w = file_->Write(std::span<const char>(text.data(), text.size())); !w) {
    undo();
    return failed("cannot write the intent log", w.error());
  }
  if (::fdatasync(fd) != 0) {
    // errno is captured before undo, whose ftruncate may overwrite it.
    const merrors::Error err = merrors::Error::Os("fdatasync", path_, errno);
    undo();
    return failed("cannot sync the intent log", err);
  }
  // Raised only after the sync, so the failure returns above leave no hold behind.
  ++active_;
  return {};
}

void IntentLog::Carry() {
  msync::MutexLock lock(&mu_);
  if (carried_) return;
  carried_ = true;
  ++active_;
}

// The flag is cleared in its own scope because End takes mu_ itself. With one transaction running
// and a carry, the count goes from 2 to 1 here and the log stays until that transaction ends.
void IntentLog::Uncarry() {
  {
    msync::MutexLock lock(&mu_);
    if (!carried_) return;
    carried_ = false;
  }
  End();
}

void IntentLog::End() {
  msync::MutexLock lock(&mu_);
  if (active_ > 0) --active_;
  if (active_ != 0 || !file_) return;
  // Emptied without a sync: a log that comes back after a crash only
  // makes the next start check items that are fine.
  if (::ftruncate(file_->Fd(), 0) != 0) {
    logger_.Warn("cannot empty the intent log", {mlog::Err(merrors::Error::Os("truncate", file_->Name(), errno))});
  }
}

std::map<std::string, std::vector<DBEntry>> IntentLog::Recorded() const {
  std::map<std::string, std::vector<DBEntry>> keys;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return keys;
  for (std::string line; std::getline(in, line);) {
    const size_t blank = line.find(' ');
    auto ck = HexDecode(std::string_view(line).substr(0, blank));
    if (!ck) continue;
    // Creates the entry even when no record follows, so the key is still reported. A key on
    // several lines collects its records in file order.
    auto& records = keys[*ck];
    if (blank == std::string::npos) continue;
    // A record that does not read leaves the key to be checked against
    // its old record alone.
    if (auto value = HexDecode(std::string_view(line).substr(blank + 1))) {
      if (auto e = DecodeDbEntry(*value)) records.push_back(*e);
    }
  }
  return keys;
}

// A log file that does not exist counts as empty.
merrors::Status IntentLog::Clear() {
  if (::truncate(path_.c_str(), 0) != 0 && errno != ENOENT) {
    return merrors::Fail(merrors::Error::Os("truncate", path_, errno));
  }
  return {};
}

}  // namespace spedra::mcache
