/*
 * Decodes the JSON answers to grant and diff requests and builds the settings for the three kinds
 * of notification worker. Decoding follows Go's json.Unmarshal: names match regardless of letter
 * case, an absent or null member keeps its default, and a wrong type fails with Go's wording. Both
 * decoders rest on the same small helpers for lookup, texts and type errors. The builders bind the
 * callbacks they are given into the message and error handlers, so whoever runs a configuration
 * needs to know nothing of its kind.
 */
#include "internal/pubnub/spn_config.h"

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "internal/pubnub/handlers.h"
#include "pkg/mtext/go_value.h"
#include "pkg/mtext/json_string.h"

namespace spedra::pubnub {
namespace {

using json = nlohmann::json;

constexpr mtime::Duration kGrantDelay = mtime::Duration(std::chrono::seconds(60));

// Compares byte by byte, so in the default C locale only ASCII letters fold. The casts matter:
// std::tolower is undefined for a negative char, which bytes above 127 can be.
bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member named `key`: the exact name first, else one that differs
// only in letter case.
const json* Field(const json& obj, std::string_view key) {
  // The exact name wins even beside a variant: {"Action":"a","action":"b"} gives "b" for "action".
  // The pointer returned leads into obj and holds only as long as obj lives unchanged.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // The loop does not stop at the first match, so the last variant in the object's order wins.
  // nlohmann::json sorts keys by byte value, so of "ACTION" and "Action" the latter is taken.
  const json* found = nullptr;
  for (const auto& [name, value] : obj.items()) {
    if (FoldEqual(name, key)) found = &value;
  }
  return found;
}

// For {"ttl_minutes":"30"} the text ends in "cannot unmarshal string into Go struct field
// refreshChannelAccessData.ttl_minutes of type int".
merrors::Error TypeError(std::string_view record, std::string_view field, const json& value, std::string_view want) {
  return merrors::Errorf("json.Unmarshal error: json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                         mtext::GoTypeName(value), record, field, want);
}

// Writes to out only when the member is a text. Absent and null both count as success and leave
// out as it was, so a caller cannot tell them from an empty text.
merrors::Status Text(const json& obj, std::string_view record, std::string_view key, std::string& out) {
  const json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return merrors::Fail(TypeError(record, key, *v, "string"));
  out = v->get<std::string>();
  return {};
}

}  // namespace

// Lists the channels in a fixed order, version, config, org_commits, jwt_public_key, and leaves
// out empty names. A grant without channels gives an empty list, and equal names are not merged.
std::vector<std::string> RefreshChannelAccessData::ChannelList() const {
  std::vector<std::string> out;
  for (const std::string* c : {&Channels.Version, &Channels.Config, &Channels.OrgCommits, &Channels.JWTPublicKey}) {
    if (!c->empty()) out.push_back(*c);
  }
  return out;
}

// Copies the members one by one, so the access key cannot slip in; a new member of the grant has
// to be added here by hand to appear.
std::string RefreshChannelAccessData::JSONWithoutAccessKey() const {
  json j;
  j["subscribe_key"] = SubscribeKey;
  j["ttl_minutes"] = TTLMinutes;
  j["channels"] = {{"version", Channels.Version},
                   {"config", Channels.Config},
                   {"org_commits", Channels.OrgCommits},
                   {"jwt_public_key", Channels.JWTPublicKey}};
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Stops at the first member of a wrong type and returns its error, never a half-filled grant.
// Success does not mean that a key or a channel is present, since missing members just stay empty,
// and a null document gives an empty grant.
merrors::Result<RefreshChannelAccessData> DecodeGrant(const json& doc) {
  RefreshChannelAccessData g;
  if (doc.is_null()) return g;
  if (!doc.is_object()) {
    return merrors::Failf(
        "json.Unmarshal error: json: cannot unmarshal {} into Go value of type "
        "pubnub.refreshChannelAccessData",
        mtext::GoTypeName(doc));
  }
  constexpr std::string_view kRecord = "refreshChannelAccessData";
  if (auto st = Text(doc, kRecord, "access_key", g.AccessKey); !st) return merrors::Fail(st.error());
  if (auto st = Text(doc, kRecord, "subscribe_key", g.SubscribeKey); !st) return merrors::Fail(st.error());
  if (const json* ttl = Field(doc, "ttl_minutes"); ttl != nullptr && !ttl->is_null()) {
    // Accepts signed and unsigned integers; 30.0 is refused as well, because it is parsed as a
    // floating-point number.
    if (!ttl->is_number_integer()) return merrors::Fail(TypeError(kRecord, "ttl_minutes", *ttl, "int"));
    // A number such as 9223372036854775808 is held as unsigned and would turn negative as int64_t,
    // so it is capped at INT64_MAX. Negative values pass unchanged.
    g.TTLMinutes = ttl->is_number_unsigned() && ttl->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                       ? INT64_MAX
                       : ttl->get<int64_t>();
  }
  if (const json* ch = Field(doc, "channels"); ch != nullptr && !ch->is_null()) {
    if (!ch->is_object()) return merrors::Fail(TypeError(kRecord, "channels", *ch, "struct"));
    constexpr std::string_view kChannels = "refreshChannelAccessData.channels";
    if (auto st = Text(*ch, kChannels, "version", g.Channels.Version); !st) return merrors::Fail(st.error());
    if (auto st = Text(*ch, kChannels, "config", g.Channels.Config); !st) return merrors::Fail(st.error());
    if (auto st = Text(*ch, kChannels, "org_commits", g.Channels.OrgCommits); !st) return merrors::Fail(st.error());
    if (auto st = Text(*ch, kChannels, "jwt_public_key", g.Channels.JWTPublicKey); !st) {
      return merrors::Fail(st.error());
    }
  }
  return g;
}

// A null document and a missing or null "diff" are an empty list, not an error. One entry of a
// wrong type fails the whole document, including the entries already read.
merrors::Result<VersaDiffData> DecodeDiff(const json& doc) {
  VersaDiffData out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return merrors::Failf("json.Unmarshal error: json: cannot unmarshal {} into Go value of type pubnub.versaDiffData",
                          mtext::GoTypeName(doc));
  }
  const json* list = Field(doc, "diff");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return merrors::Fail(TypeError("versaDiffData", "diff", *list, "[]pubnub.diff"));
  for (const json& e : *list) {
    Diff d;
    // A null entry keeps its place as an empty Diff, so the result has one element for each
    // element of the array.
    if (e.is_null()) {
      out.Diffs.push_back(d);
      continue;
    }
    if (!e.is_object()) return merrors::Fail(TypeError("versaDiffData", "diff", e, "pubnub.diff"));
    if (auto st = Text(e, "diff", "action", d.Action); !st) return merrors::Fail(st.error());
    if (auto st = Text(e, "diff", "download", d.Download); !st) return merrors::Fail(st.error());
    out.Diffs.push_back(std::move(d));
  }
  return out;
}

// The only one of the three builders that sets a request body: the organisation goes there and not
// into the endpoint. The message handler shares ownership of the prefetcher, which therefore lives
// at least as long as the configuration.
SPNConfig NewVersaPNConfig(const std::string& org_id, mhttp::ClientPtr versa_client, UpdateConfigFn update_config,
                           std::shared_ptr<prefetcher::Prefetcher> prefetcher) {
  SPNConfig c;
  c.AuthRequired = true;
  c.Delay = kGrantDelay;
  c.Client = std::move(versa_client);
  c.CompName = "pubnubVersa";
  c.RetrievingHistory = false;
  c.ServiceEndpoint = "/api/refresh_channel_access";
  // JSONString supplies the quotes around the id, so "o1" gives {"org_id":"o1"}.
  c.ServiceRequestBody = "{\"org_id\":" + mtext::JSONString(org_id) + "}";
  c.HandleJSONError = NewVersaGrantErrorHandler(std::move(update_config));
  c.HandleMessage = [prefetcher = std::move(prefetcher)](const mlog::Logger& logger, const mhttp::ClientPtr& client,
                                                         const json& payload) {
    handlePNVersaMessage(logger, client, payload, prefetcher);
  };
  return c;
}

// Takes the agent id before the organisation id, while the endpoint names them the other way
// round: agent "a1" of "o1" gives /api/v1/orgs/o1/spedras/a1/refresh_channel_access.
SPNConfig NewVersaSpedraPNConfig(const std::string& agent_id, const std::string& org_id,
                                 mhttp::ClientPtr service_client, UpdateConfigFn update_config,
                                 DownloadVersionFn download_version) {
  SPNConfig c;
  c.AuthRequired = true;
  c.Delay = kGrantDelay;
  c.Client = std::move(service_client);
  c.CompName = "pubnubVersaSpedra";
  c.RetrievingHistory = false;
  c.ServiceEndpoint = fmt::format("/api/v1/orgs/{}/spedras/{}/refresh_channel_access", org_id, agent_id);
  // Has to copy update_config and come before the next statement, which moves it into the message
  // handler. The other way round, the error handler would get a moved-from function.
  c.HandleJSONError = NewSpedraGrantErrorHandler(update_config);
  c.HandleMessage = [update_config = std::move(update_config), download_version = std::move(download_version)](
                        const mlog::Logger& logger, const mhttp::ClientPtr&, const json& payload) {
    handlePNSpedraMessage(logger, payload, update_config, download_version);
  };
  return c;
}

// Differs from the other two in asking for no authorization and in retrieving history. Its error
// handler takes no callback, so a 401 starts no update here, yet an "update_config" message still
// does.
SPNConfig NewSpedraVersionPNConfig(mhttp::ClientPtr service_client, UpdateConfigFn update_config,
                                   DownloadVersionFn download_version) {
  SPNConfig c;
  c.AuthRequired = false;
  c.Delay = kGrantDelay;
  c.Client = std::move(service_client);
  c.CompName = "pubnubVersionOnly";
  c.RetrievingHistory = true;
  c.ServiceEndpoint = "/api/v1/spedra/refresh_channel_access";
  c.HandleJSONError = NewVersionGrantErrorHandler();
  c.HandleMessage = [update_config = std::move(update_config), download_version = std::move(download_version)](
                        const mlog::Logger& logger, const mhttp::ClientPtr&, const json& payload) {
    handlePNSpedraMessage(logger, payload, update_config, download_version);
  };
  return c;
}

}  // namespace spedra::pubnub
