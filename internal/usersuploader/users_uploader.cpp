/*
 * Gathers the callers seen by the agent and posts them, pass by pass, as a JSON array to the cloud
 * service. RecordAuthInfo shortens a caller's texts, has KeyOf hash them and stores the sighting
 * in State, where a repeated caller replaces its older entry. Pass takes the whole map, sends the
 * editor count when that is due, posts the list and restores it if the post fails. Recording and
 * passes meet only under data_lock, which is not held during network calls.
 */
#include "internal/usersuploader/users_uploader.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/cloudupload/upload_pass.h"
#include "internal/zdxcli/json_text.h"
#include "internal/zdxcli/senders.h"
#include "pkg/i15n/logger_setup.h"
#include "pkg/mnet/conn.h"
#include "pkg/mnet/our_ip.h"
#include "pkg/msync/mutex.h"
#include "product.h"

namespace spedra::usersuploader {
namespace {

constexpr mtime::Duration kZDXPeriod = mtime::Duration(24LL * 3600 * 1'000'000'000);
constexpr mtime::Duration kZDXResolveTimeout = mtime::Duration(60LL * 1'000'000'000);

// The key is already a hash, so its leading bytes serve as the bucket hash. Equality still
// compares the whole key.
struct KeyHash {
  size_t operator()(const SightingKey& k) const {
    size_t h = 0;
    for (size_t i = 0; i < sizeof(size_t); ++i) h = (h << 8) | k[i];
    return h;
  }
};

using SightingMap = std::unordered_map<SightingKey, UserSighting, KeyHash>;
using EditorSet = std::unordered_set<SightingKey, KeyHash>;

// A shorter text comes back whole. The result points into the caller's text and must not outlive
// it.
std::string_view Cut(std::string_view s) { return s.substr(0, kMaxSightingText); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Everything a pass needs, shared with a pass that a stop left running.
struct State {
  mlog::Logger logger;
  mhttp::ClientPtr service;
  cloudupload::ConfigUpdateTrigger update;
  config::RunningConfigPtr cfg;
  std::function<mtime::Time()> now;
  size_t max_sightings;
  size_t max_editors;
  std::shared_ptr<i15n::Counter> sightings_dropped;
  std::shared_ptr<i15n::Counter> editors_dropped;

  msync::Mutex data_lock;
  SightingMap data SPEDRA_GUARDED_BY(data_lock);
  EditorSet zdx_data SPEDRA_GUARDED_BY(data_lock);

  // Used by passes only, which never overlap.
  mtime::Time zdx_upload_time;

  // Moves members out of the caller's Config, which should not be used for them afterwards.
  State(Config& c, mlog::Logger l)
      : logger(std::move(l)),
        service(std::move(c.ServiceClient)),
        update(std::move(c.UpdateConfig)),
        cfg(std::move(c.AgentCfg)),
        now(c.Now ? std::move(c.Now) : mtime::Now),
        max_sightings(c.MaxSightings),
        max_editors(c.MaxEditors),
        sightings_dropped(c.Instrm->Counter("usersuploader", "sightings_dropped")),
        editors_dropped(c.Instrm->Counter("usersuploader", "editors_dropped")) {}

  void Record(const SightingKey& key, UserSighting sighting) {
    bool sighting_dropped = false;
    bool editor_dropped = false;
    {
      msync::MutexLock lock(&data_lock);
      auto it = data.find(key);
      if (it != data.end()) {
        // A known caller is updated even when the map is full; the limit turns away new callers
        // only.
        it->second = std::move(sighting);
      } else if (data.size() < max_sightings) {
        data.emplace(key, std::move(sighting));
      } else {
        sighting_dropped = true;
      }
      // Kept apart from data because that map is emptied at each pass, whereas this set lasts
      // until the next editor count and so counts an editor once however many passes saw it. With
      // a limit of 2 and A and B present, A is still accepted and C is dropped.
      if (zdx_data.size() < max_editors || zdx_data.count(key) > 0) {
        zdx_data.insert(key);
      } else {
        editor_dropped = true;
      }
    }
    if (sighting_dropped) sightings_dropped->Add(1);
    if (editor_dropped) editors_dropped->Add(1);
  }

  // Puts back what a failed upload took, unless the caller was seen again.
  void Restore(SightingMap&& taken) {
    size_t dropped = 0;
    {
      msync::MutexLock lock(&data_lock);
      for (auto& [key, sighting] : taken) {
        // An entry recorded during the upload is newer than the one taken, so it stays.
        if (data.count(key) > 0) continue;
        if (data.size() >= max_sightings) {
          ++dropped;
          // The loop goes on when the map is full, so that each lost sighting is counted.
          continue;
        }
        data.emplace(key, std::move(sighting));
      }
    }
    if (dropped > 0) sightings_dropped->Add(static_cast<double>(dropped));
  }

  void SendNumEditors(const config::Config& c) {
    const mtime::Time t = now();
    // IsEnvZDXDisable blocks the send unless the environment type is "unittest", in whatever
    // letter case.
    const bool allowed = !zdxcli::IsEnvZDXDisable() || Lower(c.EnvironmentType) == "unittest";
    if (!c.ZDXOptIn || !allowed || !t.After(zdx_upload_time)) return;
    // Due again in a day, whatever this send's outcome.
    zdx_upload_time = t.Add(kZDXPeriod);
    size_t editors;
    {
      // Counting and emptying under one lock puts an editor recorded meanwhile into the next
      // count, neither lost nor counted twice. Unlike the sightings, the set is not put back if
      // the send fails.
      msync::MutexLock lock(&data_lock);
      editors = zdx_data.size();
      zdx_data = EditorSet();
    }
    std::string ip;
    if (auto resolved = mnet::OurIPToReachURL(zdxcli::BaseURL(), kZDXResolveTimeout)) {
      ip = *resolved;
    } else {
      // Not fatal: the count is still sent, with an empty ip.
      logger.Error("Failed to Resolve IP for ZDX events.",
                   {mlog::String("error", cloudupload::Scrub(resolved.error().Message()))});
    }
    auto sent = zdxcli::PostAgentNumEditors("versa", c.OrgID, static_cast<int64_t>(editors), c.AgentID, c.ZDXAgentUUID,
                                            c.EnvironmentType, Version, ip);
    if (!sent) {
      logger.Error("failed to send number of editors to zdx",
                   {mlog::String("error", cloudupload::Scrub(sent.error().Message()))});
      return;
    }
    logger.Debug("Posted Number of Connected Editors Metric to ZDX.");
  }

  void Pass() {
    SightingMap taken;
    {
      msync::MutexLock lock(&data_lock);
      // The swap leaves an empty map behind, so recording threads wait only for this moment and
      // not for the upload.
      taken.swap(data);
    }
    // Loaded again in each pass, so changed organisation or agent ids apply from the next one.
    std::shared_ptr<const config::Config> c = cfg->Load();
    // Comes before the test for an empty map, because the editor count can be due even if nobody
    // was seen since the last pass.
    SendNumEditors(*c);
    if (taken.empty()) {
      logger.Debug("nothing to upload");
      return;
    }
    UserSightings list;
    list.reserve(taken.size());
    // Copied and not moved, as Restore needs the sightings intact if the post fails.
    for (const auto& [key, sighting] : taken) list.push_back(sighting);
    // The map has no useful order; the list goes out oldest first.
    std::sort(list.begin(), list.end(),
              [](const UserSighting& a, const UserSighting& b) { return a.Seen.Before(b.Seen); });
    const std::string target = "/api/v1/orgs/" + c->OrgID + "/spedras/" + c->AgentID + "/users";
    mhttp::Context ctx = cloudupload::UploadContext(
        *service, logger, [](mhttp::Header& h) { h.Set("Content-Type", "application/json"); });
    auto answer = service->Attempt(ctx, "POST", target, "application/json", EncodeSightings(list), true, false);
    if (!answer) {
      cloudupload::LogAttemptFailure(logger, answer.error(), update);
      // The sightings go back for the next pass to try again. After a success they are simply
      // discarded with taken.
      Restore(std::move(taken));
    }
  }
};

class StandardUsersUploader : public UsersUploader {
 public:
  explicit StandardUsersUploader(std::shared_ptr<State> state) : state_(std::move(state)) {}

  merrors::Status Cleanup() override { return {}; }
  merrors::Status Init() override { return {}; }

  void RecordAuthInfo(std::string_view remote_addr, std::string_view x_forwarded_for, const auth::Info& info) override {
    // Cut before the key is made, so texts that differ only beyond the limit count as the same
    // caller.
    remote_addr = Cut(remote_addr);
    x_forwarded_for = Cut(x_forwarded_for);
    const std::string_view org = Cut(info.OrgID);
    const std::string_view project = Cut(info.ProjectID);
    const std::string_view user = Cut(info.UserID);
    auto split = mnet::SplitHostPort(remote_addr);
    // The key takes the host without its port: connections from ports 5001 and 5002 of one host
    // are one sighting, whose recorded address keeps the later port. An address that cannot be
    // split gives an empty host.
    const std::string host = split ? split->first : std::string();
    UserSighting s{std::string(remote_addr), std::string(x_forwarded_for),
                   std::string(org),         std::string(project),
                   std::string(user),        state_->now()};
    state_->Record(KeyOf(host, x_forwarded_for, org, project, user), std::move(s));
  }

  merrors::Status Run(herdly::SignalReceiver signals) override {
    // However the pass ended (or was skipped), the worker ends the same way.
    (void)runner_.Run(signals, [state = state_] { state->Pass(); });
    return {};
  }

 private:
  const std::shared_ptr<State> state_;
  cloudupload::PassRunner runner_;
};

}  // namespace

// Empty texts are left out of an object, but "seen" is always written. An empty list gives "[]".
std::string EncodeSightings(const UserSightings& sightings) {
  std::string out = "[";
  for (size_t i = 0; i < sightings.size(); ++i) {
    const UserSighting& s = sightings[i];
    if (i > 0) out += ',';
    out += zdxcli::ObjectWriter()
               .StringOmitEmpty("remote_addr", s.RemoteAddr)
               .StringOmitEmpty("x_forwarded_for", s.XForwardedFor)
               .StringOmitEmpty("org_id", s.OrgID)
               .StringOmitEmpty("project_id", s.ProjectID)
               .StringOmitEmpty("user_id", s.UserID)
               .String("seen", mtime::FormatRFC3339Nano(s.Seen.Local()))
               .Finish();
  }
  return out + "]";
}

SightingKey KeyOf(std::string_view host, std::string_view x_forwarded_for, std::string_view org_id,
                  std::string_view project_id, std::string_view user_id) {
  using U128 = unsigned __int128;
  const U128 prime = (U128(1) << 88) | 0x13b;
  U128 h = (U128(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
  // Multiplies, then xors, as FNV-1 does. Xor with a zero byte changes nothing, so the closing
  // multiplication alone stands for the separator. It makes the parts "ab", "c" hash differently
  // from "a", "bc", though the joined text is the same.
  auto feed = [&](std::string_view part) {
    for (unsigned char c : part) {
      h *= prime;
      h ^= c;
    }
    h *= prime;  // the zero byte after each part
  };
  for (std::string_view part : {host, x_forwarded_for, org_id, project_id, user_id}) feed(part);
  SightingKey key;
  // Filled from the end, so key[0] holds the highest byte of the hash.
  for (int i = 15; i >= 0; --i) {
    key[i] = static_cast<uint8_t>(h & 0xff);
    h >>= 8;
  }
  return key;
}

// Instrm must be set, since the logger and the drop counters both come from it.
std::shared_ptr<UsersUploader> NewStandardUsersUploader(Config cfg) {
  mlog::Logger logger = cfg.Instrm->Logger().With(
      {mlog::String("component", "usersuploader"), mlog::Uint("subprocess_id", i15n::NewID())});
  return std::make_shared<StandardUsersUploader>(std::make_shared<State>(cfg, std::move(logger)));
}

}  // namespace spedra::usersuploader
