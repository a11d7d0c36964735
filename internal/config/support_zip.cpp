#include "internal/config/support_zip.h"

#include <zip.h>

#include <memory>

namespace spedra::config {

namespace {

merrors::Error ZipError(std::string_view step, zip_error_t* e) {
  merrors::Error err(fmt::format("zip: {}: {}", step, zip_error_strerror(e)));
  zip_error_fini(e);
  return err;
}

merrors::Error ArchiveError(std::string_view step, zip_t* za) {
  return merrors::Error(fmt::format("zip: {}: {}", step, zip_strerror(za)));
}

uint32_t Get(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

void Zero(std::string& b, size_t at, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = '\0';
}

// libzip always stores some date; the archive's entries carry none, so the
// DOS time and date of every local and central header are set to zero
// (neither is covered by a checksum).
bool ClearTimes(std::string& zip) {
  constexpr uint32_t kEnd = 0x06054b50, kCentral = 0x02014b50, kLocal = 0x04034b50;
  if (zip.size() < 22) return false;
  size_t eocd = std::string::npos;
  for (size_t i = zip.size() - 22;; --i) {
    if (Get(zip, i, 4) == kEnd) {
      eocd = i;
      break;
    }
    if (i == 0 || zip.size() - i > 22 + 65535) break;
  }
  if (eocd == std::string::npos) return false;
  const uint32_t count = Get(zip, eocd + 10, 2);
  size_t at = Get(zip, eocd + 16, 4);
  for (uint32_t e = 0; e < count; ++e) {
    if (at + 46 > zip.size() || Get(zip, at, 4) != kCentral) return false;
    Zero(zip, at + 12, 4);
    const size_t local = Get(zip, at + 42, 4);
    if (local + 30 > zip.size() || Get(zip, local, 4) != kLocal) return false;
    Zero(zip, local + 10, 4);
    at += 46 + Get(zip, at + 28, 2) + Get(zip, at + 30, 2) + Get(zip, at + 32, 2);
  }
  return true;
}

}  // namespace

merrors::Result<std::string> BuildZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return merrors::Fail(ZipError("buffer", &error));
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> buffer_owner(buffer, zip_source_free);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (za == nullptr) return merrors::Fail(ZipError("open", &error));
  zip_source_keep(buffer);  // read back after zip_close

  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    if (src == nullptr) {
      merrors::Error e = ArchiveError("source", za);
      zip_discard(za);
      return merrors::Fail(e);
    }
    zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      merrors::Error e = ArchiveError("add " + name, za);
      zip_source_free(src);
      zip_discard(za);
      return merrors::Fail(e);
    }
    auto idx = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_mtime(za, idx, 0, 0) != 0) {
      merrors::Error e = ArchiveError("entry " + name, za);
      zip_discard(za);
      return merrors::Fail(e);
    }
  }
  if (zip_close(za) != 0) {
    merrors::Error e = ArchiveError("close", za);
    zip_discard(za);
    return merrors::Fail(e);
  }

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0) {
    return merrors::Fail(merrors::Error("zip: reading the archive back failed"));
  }
  std::string out(static_cast<size_t>(st.size), '\0');
  zip_int64_t n = zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size || !ClearTimes(out)) {
    return merrors::Fail(merrors::Error("zip: reading the archive back failed"));
  }
  return out;
}

}  // namespace spedra::config
