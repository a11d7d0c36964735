// ItemPaths: where the cache store keeps an item's file in each of its
// three layers under the cache directory, and the digests that name it.
//
// The path of an item in a layer is the cache directory, the layer
// (cachedbpending, cachedb or cache), the MD5 of the organisation, the MD5
// of the namespace, the first DirSplit hex digits of the MD5 of the key and
// the MD5 of the key, each digest as 32 lower-case hex digits:
//   <dir>/cachedb/<md5 org>/<md5 ns>/6b/6bf8db6db66cfb270a51826c5ec961d2
//
// Thread-safety: constant after construction; every method may be called
// from any thread without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spedra::mcache {

inline constexpr std::string_view kPendingLayer = "cachedbpending";
inline constexpr std::string_view kCommittedLayer = "cachedb";
inline constexpr std::string_view kBetaLayer = "cache";

class ItemPaths {
 public:
  // dirSplit is kept as given; paths clamp it to 0..32, so that a bad
  // value handed in directly still gives usable paths.
  ItemPaths(std::string dir, std::string_view orgID, int64_t dirSplit);

  const std::string& Dir() const { return dir_; }
  int64_t DirSplit() const { return dirSplit_; }

  // Segments: dir, layer, MD5(orgID), MD5(ns), the first dirSplit digits
  // of MD5(key), MD5(key).
  std::vector<std::string> pathSegsForPendingLayer(std::string_view ns, std::string_view key) const;
  std::vector<std::string> pathSegsToCommittedLayer(std::string_view ns, std::string_view key) const;
  std::vector<std::string> pathSegsToBetaLayer(std::string_view ns, std::string_view key) const;
  // dir, "cachedbpending", MD5(orgID), MD5(ns): the namespace's directory.
  std::vector<std::string> pathNamespaceSegsForPendingLayer(std::string_view ns) const;
  // Joined with "/", empty segments left out, cleaned.
  static std::string joinSegs(const std::vector<std::string>& segs);

  std::string pendingPath(std::string_view ns, std::string_view key) const;
  std::string committedPath(std::string_view ns, std::string_view key) const;
  std::string betaPath(std::string_view ns, std::string_view key) const;
  // An item's path in every layer, at the cost of one set of digests.
  struct Layers {
    std::string pending;
    std::string committed;
    std::string beta;
  };
  Layers AllLayers(std::string_view ns, std::string_view key) const;
  // (pending, committed), likewise.
  std::pair<std::string, std::string> pendingAndCommittedPaths(std::string_view ns, std::string_view key) const;
  // An item's committed file as one path (committedPath's) and where the
  // part below its namespace's directory begins ("6b/6bf8..."), for an
  // open relative to that directory; one digest and one string.
  struct CommittedItem {
    std::string path;
    size_t rel = 0;
    const char* Rel() const { return path.c_str() + rel; }
    std::string NamespaceDir() const { return path.substr(0, rel - 1); }
  };
  CommittedItem committedItem(std::string_view ns, std::string_view key) const;
  // A layer's directory: dir/<layer>.
  std::string LayerDir(std::string_view layer) const;
  // A namespace's directory in a layer.
  std::string NamespaceDir(std::string_view layer, std::string_view ns) const;

  // Lower-case hex MD5 of the cache key (namespace, NUL, key): the key of
  // the store's in-progress writers.
  static std::string inProgressWritersHash(std::string_view ns, std::string_view key);

 private:
  std::vector<std::string> Segs(std::string_view layer, std::string_view ns, std::string_view key) const;

  std::string dir_;
  // dir_ cleaned, then "/" (empty for "."): what every layer's path starts with.
  std::string prefix_;
  std::string orgDigest_;
  int64_t dirSplit_;
};

}  // namespace spedra::mcache
