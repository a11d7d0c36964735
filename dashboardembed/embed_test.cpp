/*
 * Checks the packed dashboard files against the source tree in DASHBOARD_WEB_DIR, which must be
 * there at run time. The tests go from the raw table through FS and HTTP to a prefixed view,
 * comparing unpacked bytes, stored gzip bytes and folder listings. The last test feeds Unpack and
 * Gunzip damaged input built from a real member.
 */
#include "dashboardembed/embed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace spedra::dashboardembed {
namespace {

// A file that cannot be opened gives an empty string, which the caller rejects before comparing.
std::string SourceFile(const std::string& name) {
  std::ifstream in(std::string(DASHBOARD_WEB_DIR) + "/" + name, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// A read error ends the loop just as end of file does, so a failed read shows up as content
// shorter than expected.
std::string ReadAll(mfsweb::File& f) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(EmbedTest, EveryPackedFileUnpacksToItsSource) {
  ASSERT_GT(kFileCount, 0u);
  bool saw_index = false;
  for (size_t i = 0; i < kFileCount; ++i) {
    const std::string name = kFiles[i].name;
    saw_index = saw_index || name == "index.html";
    auto f = FS().Open(name);
    ASSERT_TRUE(f) << name;
    EXPECT_FALSE((*f)->Stat().is_dir) << name;
    const std::string source = SourceFile(name);
    ASSERT_FALSE(source.empty()) << name;
    EXPECT_EQ(ReadAll(**f), source) << name;
    EXPECT_EQ((*f)->Stat().size, static_cast<int64_t>(source.size())) << name;
    // The stored member goes out as is: gzip magic, deflate, no name, time 0.
    auto gz = (*f)->Gzipped();
    ASSERT_TRUE(gz) << name;
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(gz->size(), 18u) << name;
    // The explicit length keeps the NUL byte: without it the view would end after three bytes, and
    // the one below would be empty.
    EXPECT_EQ(gz->substr(0, 4), std::string_view("\x1f\x8b\x08\x00", 4)) << name;
    EXPECT_EQ(gz->substr(4, 4), std::string_view("\0\0\0\0", 4)) << name;
  }
  EXPECT_TRUE(saw_index);
}

TEST(EmbedTest, TheTreeHasTheAppsFolders) {
  for (const char* dir : {"/", "/static", "/static/js", "/static/css"}) {
    auto f = HTTP().Open(dir);
    ASSERT_TRUE(f) << dir;
    EXPECT_TRUE((*f)->Stat().is_dir) << dir;
  }
  auto js = FS().Open("/static/js");
  ASSERT_TRUE(js);
  auto entries = (*js)->ReadDir();
  ASSERT_TRUE(entries);
  EXPECT_FALSE(entries->empty());
  for (const auto& e : *entries) EXPECT_TRUE(e.name.ends_with(".js")) << e.name;
}

TEST(EmbedTest, PrefixedViewsAndRefusedNames) {
  HTTPFS scripts(&FS(), "/static/js");
  auto direct = FS().Open("/static/js/app.js");
  auto viewed = scripts.Open("app.js");
  ASSERT_TRUE(direct);
  ASSERT_TRUE(viewed);
  EXPECT_EQ(ReadAll(**viewed), ReadAll(**direct));
  // Both names climb above the view's prefix; the second would land in the sibling css folder.
  for (const char* name : {"../../index.html", "/../css/main.css"}) {
    auto f = scripts.Open(name);
    ASSERT_FALSE(f) << name;
    EXPECT_TRUE(merrors::Is(f.error(), mfsweb::ErrInvalidName)) << name;
  }
  EXPECT_TRUE(merrors::Is(HTTP().Open("/missing.html").error(), merrors::ErrNotExist));
}

TEST(EmbedTest, UnpackFailsOnBrokenData) {
  static const unsigned char kNotGzip[] = {'h', 'e', 'l', 'l', 'o'};
  // The folder list ends at a null pointer, so this one is empty.
  const char* const no_folders[] = {nullptr};
  const EmbeddedFile broken[] = {{"a.txt", kNotGzip, sizeof kNotGzip}};
  auto fs = Unpack(broken, 1, no_folders, {});
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().Message().find("unpack a.txt"), std::string::npos) << fs.error().Message();

  // A good member cut short, and one with bytes after it.
  auto index = FS().Open("/index.html");
  ASSERT_TRUE(index);
  const std::string member((*index)->Gzipped()->begin(), (*index)->Gzipped()->end());
  EXPECT_TRUE(Gunzip(member));
  // Drops the second half of the trailer, the length field; the compressed data itself is still
  // complete.
  EXPECT_FALSE(Gunzip(member.substr(0, member.size() - 4)));
  EXPECT_FALSE(Gunzip(member + "x"));
  EXPECT_FALSE(Gunzip(""));

  const char* const folders[] = {"static", nullptr};
  // The member is intact, so the failure comes from its folder, which the list does not name.
  const EmbeddedFile inside_missing[] = {
      {"nofolder/a.txt", reinterpret_cast<const unsigned char*>(member.data()), member.size()}};
  EXPECT_FALSE(Unpack(inside_missing, 1, folders, {}));
}

}  // namespace
}  // namespace spedra::dashboardembed
