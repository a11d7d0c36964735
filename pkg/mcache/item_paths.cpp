/*
 * Item paths are worked out here purely as text, from the cache directory, a layer name and MD5
 * digests; no file is touched. Most methods build a list of segments with the layer at index 1 and
 * pass it to joinSegs, and the ones that need several layers swap that one segment. committedItem
 * instead appends straight to one string from the prefix prepared in the constructor, and has to
 * yield the same path as committedPath.
 */
#include "pkg/mcache/item_paths.h"

#include <algorithm>

#include "pkg/mcache/records.h"
#include "pkg/mio/md5.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::mcache {

namespace {

// A thread works on few namespaces, usually one: its last namespace's
// digest is kept, which spares a digest on nearly every item path. The
// digest depends on the text alone, so the cache is shared by all stores.
const std::string& NamespaceDigest(std::string_view ns) {
  thread_local std::string last_ns;
  thread_local std::string last_digest;
  // The empty digest marks a thread's first call. Without that test an empty namespace would match
  // the initial last_ns and get an empty digest back.
  if (last_digest.empty() || last_ns != ns) {
    last_digest = mio::MD5String(ns);
    last_ns.assign(ns);
  }
  // The reference points at the thread's cache, so a later call on this thread with another
  // namespace changes its text; copy it if it must outlast that.
  return last_digest;
}

}  // namespace

ItemPaths::ItemPaths(std::string dir, std::string_view orgID, int64_t dirSplit)
    : dir_(std::move(dir)), orgDigest_(mio::MD5String(orgID)), dirSplit_(dirSplit) {
  // "/var/c/" becomes "/var/c" and then "/var/c/", while "/" already ends in a slash and stays as
  // it is, which avoids a path starting with "//".
  prefix_ = mfilepath::Clean(dir_);
  if (prefix_ == ".") {
    prefix_.clear();
  } else if (prefix_.back() != '/') {
    prefix_.push_back('/');
  }
}

std::vector<std::string> ItemPaths::Segs(std::string_view layer, std::string_view ns, std::string_view key) const {
  std::string key_md5 = mio::MD5String(key);
  // A dirSplit of 2 takes "6b" from "6bf8...", -1 becomes 0 and gives an empty segment that
  // joinSegs drops, and 40 becomes 32, the whole digest.
  const auto n = static_cast<size_t>(std::clamp<int64_t>(dirSplit_, 0, static_cast<int64_t>(key_md5.size())));
  std::string split = key_md5.substr(0, n);
  return {dir_, std::string(layer), orgDigest_, NamespaceDigest(ns), std::move(split), std::move(key_md5)};
}

std::vector<std::string> ItemPaths::pathSegsForPendingLayer(std::string_view ns, std::string_view key) const {
  return Segs(kPendingLayer, ns, key);
}

std::vector<std::string> ItemPaths::pathSegsToCommittedLayer(std::string_view ns, std::string_view key) const {
  return Segs(kCommittedLayer, ns, key);
}

std::vector<std::string> ItemPaths::pathSegsToBetaLayer(std::string_view ns, std::string_view key) const {
  return Segs(kBetaLayer, ns, key);
}

std::vector<std::string> ItemPaths::pathNamespaceSegsForPendingLayer(std::string_view ns) const {
  return {dir_, std::string(kPendingLayer), orgDigest_, NamespaceDigest(ns)};
}

// dir_ arrives here as it was given, so the final Clean matters: "/" and "cachedb" join to
// "//cachedb", which it reduces to "/cachedb".
std::string ItemPaths::joinSegs(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    if (s.empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += s;
  }
  return mfilepath::Clean(out);
}

std::string ItemPaths::pendingPath(std::string_view ns, std::string_view key) const {
  return joinSegs(pathSegsForPendingLayer(ns, key));
}

std::string ItemPaths::committedPath(std::string_view ns, std::string_view key) const {
  return joinSegs(pathSegsToCommittedLayer(ns, key));
}

std::string ItemPaths::betaPath(std::string_view ns, std::string_view key) const {
  return joinSegs(pathSegsToBetaLayer(ns, key));
}

ItemPaths::Layers ItemPaths::AllLayers(std::string_view ns, std::string_view key) const {
  std::vector<std::string> segs = pathSegsForPendingLayer(ns, key);
  Layers out;
  out.pending = joinSegs(segs);
  // Index 1 is the layer in the order Segs returns; a change of that order must be matched at each
  // segs[1].
  segs[1] = kCommittedLayer;
  out.committed = joinSegs(segs);
  segs[1] = kBetaLayer;
  out.beta = joinSegs(segs);
  return out;
}

std::pair<std::string, std::string> ItemPaths::pendingAndCommittedPaths(std::string_view ns,
                                                                        std::string_view key) const {
  std::vector<std::string> segs = pathSegsForPendingLayer(ns, key);
  std::string pending_path = joinSegs(segs);
  segs[1] = kCommittedLayer;
  return {std::move(pending_path), joinSegs(segs)};
}

ItemPaths::CommittedItem ItemPaths::committedItem(std::string_view ns, std::string_view key) const {
  const std::string key_md5 = mio::MD5String(key);
  const std::string& ns_md5 = NamespaceDigest(ns);
  const auto n = static_cast<size_t>(std::clamp<int64_t>(dirSplit_, 0, static_cast<int64_t>(key_md5.size())));
  CommittedItem out;
  // With a split, four slashes are appended after the prefix, so the 5 covers them and the string
  // does not reallocate while it grows.
  out.path.reserve(prefix_.size() + kCommittedLayer.size() + orgDigest_.size() + ns_md5.size() + n + key_md5.size() +
                   5);
  out.path += prefix_;
  out.path += kCommittedLayer;
  out.path += '/';
  out.path += orgDigest_;
  out.path += '/';
  out.path += ns_md5;
  out.path += '/';
  // Just past the slash that follows the namespace digest, which is why NamespaceDir cuts at rel -
  // 1. For the directory "/c" this is 3 + 7 + 1 + 33 + 33 = 77.
  out.rel = out.path.size();
  // Without a split the extra slash must be left out too, since no Clean runs on this path.
  if (n > 0) {
    out.path.append(key_md5, 0, n);
    out.path += '/';
  }
  out.path += key_md5;
  return out;
}

std::string ItemPaths::LayerDir(std::string_view layer) const { return joinSegs({dir_, std::string(layer)}); }

std::string ItemPaths::NamespaceDir(std::string_view layer, std::string_view ns) const {
  std::vector<std::string> segs = pathNamespaceSegsForPendingLayer(ns);
  segs[1] = layer;
  return joinSegs(segs);
}

// The NUL between the parts keeps pairs such as "a", "bc" and "ab", "c" from sharing one hash
// input.
std::string ItemPaths::inProgressWritersHash(std::string_view ns, std::string_view key) {
  return mio::MD5String(cacheKey(ns, key));
}

}  // namespace spedra::mcache
