/*
 * Builds a ZIP archive with libzip in a memory-backed source and returns its bytes as a string.
 * BuildZip queues the entries, zip_close does the actual compression and writing into that source,
 * and the source is then opened again and read out. A failure at one of these steps ends the build
 * with an error, never a partial archive.
 */
#include "internal/config/support_zip.h"

#include <zip.h>

#include <ctime>
#include <memory>

namespace spedra::config {

namespace {

// Formats the message before zip_error_fini, which releases the memory the error text may live in.
merrors::Error ZipError(std::string_view step, zip_error_t* e) {
  merrors::Error err(fmt::format("zip: {}: {}", step, zip_error_strerror(e)));
  zip_error_fini(e);
  return err;
}

merrors::Error ArchiveError(std::string_view step, zip_t* za) {
  return merrors::Error(fmt::format("zip: {}: {}", step, zip_strerror(za)));
}

// The time clamped to what a DOS date holds: local years 1980 to 2107.
std::time_t DOSRepresentable(std::time_t t) {
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return t;
  std::tm edge{};
  // Lets mktime work out whether daylight saving applies at the edge date.
  edge.tm_isdst = -1;
  if (local.tm_year < 80) {
    edge.tm_year = 80;
    edge.tm_mday = 1;
  } else if (local.tm_year > 207) {
    edge.tm_year = 207;
    edge.tm_mon = 11;
    edge.tm_mday = 31;
    edge.tm_hour = 23;
    edge.tm_min = 59;
    // DOS times count seconds in steps of two, so 58 is the last one that fits.
    edge.tm_sec = 58;
  } else {
    return t;
  }
  return std::mktime(&edge);
}

}  // namespace

merrors::Result<std::string> BuildZip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return merrors::Fail(ZipError("buffer", &error));
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> buffer_owner(buffer, zip_source_free);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (za == nullptr) return merrors::Fail(ZipError("open", &error));
  // The open archive took over the first reference and drops it on close or discard; this second
  // one belongs to buffer_owner.
  zip_source_keep(buffer);  // read back after zip_close

  for (const auto& [name, data, mtime] : entries) {
    // The final 0 leaves the bytes with the caller and uncopied, so entries must stay unchanged
    // until zip_close has read them.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    if (src == nullptr) {
      merrors::Error e = ArchiveError("source", za);
      zip_discard(za);
      return merrors::Fail(e);
    }
    zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      merrors::Error e = ArchiveError("add " + name, za);
      // The archive owns src only after a successful add, so here it is freed by hand.
      zip_source_free(src);
      zip_discard(za);
      return merrors::Fail(e);
    }
    auto idx = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(za, idx, DOSRepresentable(mtime), 0) != 0) {
      merrors::Error e = ArchiveError("entry " + name, za);
      zip_discard(za);
      return merrors::Fail(e);
    }
  }
  if (zip_close(za) != 0) {
    merrors::Error e = ArchiveError("close", za);
    // A failed zip_close leaves the archive open, so it still has to be discarded.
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
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
    return merrors::Fail(merrors::Error("zip: reading the archive back failed"));
  }
  return out;
}

}  // namespace spedra::config
