/*
 * Unpacks the built-in gzip files into an in-memory tree and hands out views of it. The
 * initialiser of kUnpackedAtStart calls FS, which runs Unpack, which in turn runs Gunzip on each
 * file. HTTP wraps that same tree.
 */
#include "dashboardembed/embed.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace spedra::dashboardembed {
namespace {

std::unique_ptr<mfsweb::MemFS> UnpackBuiltInOrDie() {
  auto fs =
      Unpack(kFiles, kFileCount, kFolders, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  // No caller could take an error during static initialisation, so the message goes to stderr and
  // the program aborts.
  if (!fs) {
    std::fprintf(stderr, "dashboard files: %s\n", fs.error().Message().c_str());
    std::abort();
  }
  return std::move(*fs);
}

// Unpacked before main runs, so a broken build fails at start rather than
// at the first request.
[[maybe_unused]] const bool kUnpackedAtStart = (FS(), true);

}  // namespace

// A name that RootedName refuses fails here and never reaches fs_.
merrors::Result<std::unique_ptr<mfsweb::File>> HTTPFS::Open(std::string_view name) const {
  auto rooted = mfsweb::RootedName(name);
  if (!rooted) return merrors::Fail(rooted.error());
  return fs_->Open(Prefix + *rooted);
}

// Both live for the whole program and are never destroyed: threads may
// still serve files while the process ends.
const mfsweb::MemFS& FS() {
  // A function-local static is built on first use, so FS works whichever initialiser calls it
  // first.
  static const mfsweb::MemFS* const fs = UnpackBuiltInOrDie().release();
  return *fs;
}

const HTTPFS& HTTP() {
  static const HTTPFS* const http = new HTTPFS(&FS(), "");
  return *http;
}

merrors::Result<std::string> Gunzip(std::string_view member) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip format.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return merrors::Fail(merrors::Error("gunzip: cannot start"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  zs.avail_in = static_cast<uInt>(member.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  // Each round yields at most 64 KiB: 150 KiB of output takes 65536, 65536 and 22528 bytes. Empty
  // input never reaches Z_STREAM_END and so fails as cut data.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended early
  }
  const uInt left = zs.avail_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return merrors::Fail(merrors::Error("gunzip: broken or cut data"));
  if (left != 0) return merrors::Fail(merrors::Error("gunzip: data after the gzip member"));
  return out;
}

merrors::Result<std::unique_ptr<mfsweb::MemFS>> Unpack(const EmbeddedFile* files, size_t count,
                                                       const char* const* folders,
                                                       std::chrono::system_clock::time_point mod_time) {
  auto fs = std::make_unique<mfsweb::MemFS>();
  // The folder list ends with a null pointer, whereas the files come with a count.
  for (const char* const* f = folders; *f != nullptr; ++f) {
    if (auto st = fs->MkdirAll(*f, mod_time); !st) return merrors::Fail(st.error());
  }
  for (size_t i = 0; i < count; ++i) {
    std::string_view member(reinterpret_cast<const char*>(files[i].gzipped), files[i].size);
    auto plain = Gunzip(member);
    if (!plain) return merrors::Fail(plain.error().Wrap(std::string("unpack ") + files[i].name));
    // Stores the plain bytes together with a copy of the packed member.
    if (auto st = fs->WriteFile(files[i].name, std::move(*plain), mod_time, std::string(member)); !st) {
      return merrors::Fail(st.error());
    }
  }
  return fs;
}

}  // namespace spedra::dashboardembed
