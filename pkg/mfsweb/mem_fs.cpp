/*
 * Keeps a file tree as one sorted map from rooted path to node, with no links between parent and
 * child. Writers check the parent by looking up its path, and Open finds a folder's children by
 * scanning the keys that share its prefix. Open copies what it needs into a separate file object
 * while it holds the lock, so reading that object later takes no lock.
 */
#include "pkg/mfsweb/mem_fs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/mpath/mfilepath/path.h"

namespace spedra::mfsweb {
namespace {

// One open file or folder with its own read position. The bytes are shared with the tree, while
// the folder entries are a copy made when it was opened.
class MemFile : public File {
 public:
  MemFile(FileInfo info, std::shared_ptr<const std::string> content, std::shared_ptr<const std::string> gzipped,
          std::vector<FileInfo> entries)
      : info_(std::move(info)),
        content_(std::move(content)),
        gzipped_(std::move(gzipped)),
        entries_(std::move(entries)) {}

  const FileInfo& Stat() const override { return info_; }

  merrors::Result<size_t> Read(std::span<char> buf) override {
    // Must come first: a folder has no content, so content_ is null there.
    if (info_.is_dir) return merrors::Fail(merrors::Error::Os("read", info_.name, EISDIR));
    // pos_ never passes the size, so the subtraction cannot wrap. With 5 bytes and a 3-byte
    // buffer, the reads return 3, 2 and then 0, which marks the end.
    const size_t n = std::min(buf.size(), content_->size() - pos_);
    std::memcpy(buf.data(), content_->data() + pos_, n);
    pos_ += n;
    return n;
  }

  merrors::Result<std::vector<FileInfo>> ReadDir() override {
    if (!info_.is_dir) return merrors::Fail(merrors::Error::Os("readdir", info_.name, ENOTDIR));
    return entries_;
  }

  std::optional<std::string_view> Gzipped() const override {
    // A file written without a gzip form holds an empty string here, a folder a null pointer; both
    // mean none.
    if (!gzipped_ || gzipped_->empty()) return std::nullopt;
    return std::string_view(*gzipped_);
  }

 private:
  FileInfo info_;
  std::shared_ptr<const std::string> content_;
  std::shared_ptr<const std::string> gzipped_;
  std::vector<FileInfo> entries_;
  size_t pos_ = 0;
};

// The rooted name of a folder's child, for a prefix search.
std::string ChildPrefix(const std::string& dir) { return dir == "/" ? dir : dir + "/"; }

}  // namespace

MemFS::MemFS() {
  msync::MutexLock lock(&mu_);
  // The root is there from the start, so WriteFile can find a parent for "/a.txt" without any
  // MkdirAll.
  nodes_["/"] = Node{FileInfo{"/", 0, true, {}}, nullptr, nullptr};
}

merrors::Status MemFS::MkdirAll(std::string_view name, std::chrono::system_clock::time_point mod_time) {
  auto rooted = RootedName(name);
  if (!rooted) return merrors::Fail(rooted.error());
  msync::MutexLock lock(&mu_);
  std::string path;
  size_t start = 1;
  // Takes one more path element per turn: "/static/js" gives "/static", then "/static/js". Folders
  // that exist keep their old time. A node's parent is always in the map, so when an element turns
  // out to be a file, nothing has been created before it.
  while (start <= rooted->size()) {
    size_t slash = rooted->find('/', start);
    if (slash == std::string::npos) slash = rooted->size();
    if (slash == start) break;  // the root itself
    path = rooted->substr(0, slash);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) {
      nodes_[path] = Node{FileInfo{mfilepath::Base(path), 0, true, mod_time}, nullptr, nullptr};
    } else if (!it->second.info.is_dir) {
      return merrors::Fail(merrors::Error::Os("mkdir", path, ENOTDIR));
    }
    start = slash + 1;
  }
  return {};
}

merrors::Status MemFS::WriteFile(std::string_view name, std::string content,
                                 std::chrono::system_clock::time_point mod_time, std::string gzipped) {
  auto rooted = RootedName(name);
  if (!rooted) return merrors::Fail(rooted.error());
  if (*rooted == "/") return merrors::Fail(merrors::Error::Os("open", *rooted, EISDIR));
  msync::MutexLock lock(&mu_);
  auto parent = nodes_.find(mfilepath::Dir(*rooted));
  if (parent == nodes_.end()) return merrors::Fail(merrors::Error::Os("open", *rooted, ENOENT));
  if (!parent->second.info.is_dir) return merrors::Fail(merrors::Error::Os("open", *rooted, ENOTDIR));
  auto it = nodes_.find(*rooted);
  if (it != nodes_.end() && it->second.info.is_dir) return merrors::Fail(merrors::Error::Os("open", *rooted, EISDIR));
  // The size must be taken before the content is moved away below.
  FileInfo info{mfilepath::Base(*rooted), static_cast<int64_t>(content.size()), false, mod_time};
  // Puts new strings in place instead of changing the old ones, which files already open may still
  // share.
  nodes_[*rooted] = Node{std::move(info), std::make_shared<const std::string>(std::move(content)),
                         std::make_shared<const std::string>(std::move(gzipped))};
  return {};
}

merrors::Result<std::unique_ptr<File>> MemFS::Open(std::string_view name) const {
  auto rooted = RootedName(name);
  if (!rooted) return merrors::Fail(rooted.error());
  msync::MutexLock lock(&mu_);
  auto it = nodes_.find(*rooted);
  if (it == nodes_.end()) return merrors::Fail(merrors::Error::Os("open", *rooted, ENOENT));
  const Node& node = it->second;
  std::vector<FileInfo> entries;
  if (node.info.is_dir) {
    const std::string prefix = ChildPrefix(*rooted);
    // Keys with the same prefix sit together in the sorted map, so the scan stops at the first one
    // without it. For "/static" the prefix is "/static/", which leaves out a sibling such as
    // "/static2".
    for (auto c = nodes_.lower_bound(prefix); c != nodes_.end() && c->first.starts_with(prefix); ++c) {
      if (c->first.size() == prefix.size()) continue;                        // the root, under its own prefix
      if (c->first.find('/', prefix.size()) != std::string::npos) continue;  // deeper down
      entries.push_back(c->second.info);
    }
  }
  return std::unique_ptr<File>(new MemFile(node.info, node.content, node.gzipped, std::move(entries)));
}

}  // namespace spedra::mfsweb
