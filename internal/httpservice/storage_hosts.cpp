/*
 * Keeps the set of known storage hosts in memory and mirrors it to a file. Remember and Allowed,
 * and Load for each host in the file, reduce their input with storageHostOf first, so what is
 * stored and what is looked up have the same form. Every addition raises generation_, and
 * comparing it with saved_generation_ decides whether a snapshot still has to be written.
 */
#include "internal/httpservice/storage_hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/zdxcli/json_text.h"
#include "pkg/mfs/atomic_file.h"
#include "pkg/mfs/read_file.h"
#include "pkg/murl/url.h"

namespace spedra::httpservice {
namespace {

// 169.254.0.0/16 and fe80::/10 (also IPv4-mapped), in any form the
// resolver accepts for a literal address.
bool LinkLocal(std::string hostname) {
  // inet_pton takes no zone, so "fe80::1%eth0" is tested as "fe80::1".
  if (size_t zone = hostname.find('%'); zone != std::string::npos) hostname.resize(zone);
  in_addr v4{};
  if (inet_aton(hostname.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 16) == 0xa9fe;
  in6_addr v6{};
  if (inet_pton(AF_INET6, hostname.c_str(), &v6) != 1) return false;
  // The prefix is 10 bits long, so only the top two bits of the second byte count: fe80 to febf
  // match.
  if (v6.s6_addr[0] == 0xfe && (v6.s6_addr[1] & 0xc0) == 0x80) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 169 && v6.s6_addr[13] == 254;
  return false;
}

}  // namespace

std::string storageHostOf(std::string_view link) {
  auto u = murl::ParseURL(link);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user) return "";
  if (LinkLocal(u->Hostname())) return "";
  std::string host = u->host;
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

std::shared_ptr<StorageHosts> StorageHosts::Open(std::string path, mlog::Logger logger) {
  auto hosts = std::make_shared<StorageHosts>();
  hosts->path_ = std::move(path);
  hosts->logger_ = std::move(logger);
  // Runs before the pointer is handed out, so path_ and logger_ are set while no other thread can
  // see the object.
  hosts->Load();
  return hosts;
}

void StorageHosts::Load() {
  auto text = mfs::ReadFile(path_);
  if (!text) {
    // No file yet is the normal first start and is not logged.
    if (!merrors::Is(text.error(), merrors::ErrNotExist)) {
      logger_.Warn("could not read the storage hosts", {mlog::Err(text.error())});
    }
    return;
  }
  nlohmann::json file = nlohmann::json::parse(*text, nullptr, false);
  const auto projects = file.is_object() ? file.find("projects") : file.end();
  if (file.is_discarded() || !file.is_object() || projects == file.end() || !projects->is_array()) {
    logger_.Warn("could not read the storage hosts", {mlog::String("path", path_)});
    return;
  }
  uint64_t generation = 0;
  {
    msync::MutexLock lock(&mu_);
    for (const auto& entry : *projects) {
      // A malformed entry is skipped alone; the others still load.
      if (!entry.is_object()) continue;
      auto project = entry.find("project");
      auto hosts = entry.find("hosts");
      if (project == entry.end() || !project->is_string() || hosts == entry.end() || !hosts->is_array()) continue;
      for (const auto& host : *hosts) {
        if (!host.is_string()) continue;
        // Taken only as a link of this host would be: nothing the file
        // says opens more than a rewritten link could.
        const std::string checked = storageHostOf("https://" + host.get<std::string>() + "/");
        // The text must already be in its final form: "Store.Test" comes back as "store.test",
        // differs, and is dropped.
        if (!checked.empty() && checked == host.get<std::string>()) {
          (void)AddLocked(project->get<std::string>(), checked);  // the file holds it already
        }
      }
    }
    generation = generation_;
  }
  msync::MutexLock lock(&saveMu_);
  // What was loaded counts as saved. After three hosts from the file both numbers are 3, and the
  // next new host makes 4 and is written.
  saved_generation_ = generation;
}

// hosts_ and projects_ must name the same projects, so both change together here. A host already
// known keeps its place: age runs from when it was added, not from its last use.
bool StorageHosts::AddLocked(std::string_view project, const std::string& host) {
  auto it = hosts_.find(project);
  if (it == hosts_.end()) {
    if (projects_.size() >= kMaxStorageHostProjects) {
      hosts_.erase(projects_.front());
      projects_.pop_front();
    }
    it = hosts_.emplace(std::string(project), std::deque<std::string>()).first;
    projects_.emplace_back(project);
  }
  auto& list = it->second;
  if (std::find(list.begin(), list.end(), host) != list.end()) return false;
  if (list.size() >= kMaxStorageHostsPerProject) list.pop_front();
  list.push_back(host);
  ++generation_;
  return true;
}

std::string StorageHosts::EncodeLocked() const {
  nlohmann::json projects = nlohmann::json::array();
  // Walks projects_ because the map is sorted by name and would lose the age order that eviction
  // after a restart depends on.
  for (const std::string& project : projects_) {
    auto it = hosts_.find(project);
    if (it == hosts_.end()) continue;
    projects.push_back({{"project", project}, {"hosts", it->second}});
  }
  auto text = zdxcli::EncodeValue(nlohmann::json{{"projects", std::move(projects)}});
  return text ? *text + "\n" : std::string();
}

void StorageHosts::Remember(std::string_view project, std::string_view link) {
  const std::string host = storageHostOf(link);
  if (host.empty()) return;
  std::string text;
  uint64_t generation = 0;
  {
    msync::MutexLock lock(&mu_);
    if (!AddLocked(project, host) || path_.empty()) return;
    text = EncodeLocked();
    generation = generation_;
  }
  msync::MutexLock lock(&saveMu_);
  // If snapshot 6 is saved before snapshot 5 gets here, 5 is dropped, as 6 was taken later and
  // includes that change.
  if (generation <= saved_generation_ || text.empty()) return;  // a newer set is on disk already
  if (auto st = mfs::WriteFile(path_, text, 0644); !st) {
    // saved_generation_ stays behind, so the next change writes the full set again.
    logger_.Warn("could not save the storage hosts", {mlog::Err(st.error())});
    return;
  }
  saved_generation_ = generation;
}

bool StorageHosts::Allowed(std::string_view project, std::string_view link) const {
  const std::string host = storageHostOf(link);
  if (host.empty()) return false;
  msync::MutexLock lock(&mu_);
  auto it = hosts_.find(project);
  return it != hosts_.end() && std::find(it->second.begin(), it->second.end(), host) != it->second.end();
}

}  // namespace spedra::httpservice
