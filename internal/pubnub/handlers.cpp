/*
 * Acts on decoded notification messages: a message is logged, its fields are checked one at a time
 * for presence and type, and then it leads to a configuration update, a version download or the
 * prefetch of files listed in a project's diff. A message that fails a check is dropped, in some
 * cases with a log line, and nothing is returned to the caller. The grant error handlers made at
 * the end log a failed request and, for two of the three, answer a 401 with a configuration
 * update.
 */
#include "internal/pubnub/handlers.h"

#include <fmt/format.h>

#include "internal/cloudupload/upload_pass.h"
#include "pkg/mtext/float.h"
#include "pkg/mtext/quote.h"
#include "pkg/semver/semver.h"
#include "product.h"

namespace spedra::pubnub {
namespace {

using json = nlohmann::json;

// A decoded value deeper than this prints as "..." (it only ends up in a
// log line, and a hostile message must not exhaust the stack).
constexpr int kMaxPrintDepth = 32;

// With the replace handler, invalid UTF-8 in a string comes out as U+FFFD; the default handler
// would throw.
std::string Dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void AppendSharpV(std::string& out, const json& v, int depth) {
  // The outermost value has depth 0, so containers print down to depth 32 and one at depth 33
  // becomes "...", while a plain value there still prints.
  if (depth > kMaxPrintDepth && (v.is_array() || v.is_object())) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // All three number kinds go through a double, so 2 and 2.0 print alike and integers beyond
      // 2^53 may be rounded.
      out += mtext::FormatFloatG(v.get<double>());
      return;
    case json::value_t::string:
      mtext::AppendQuote(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out += "[]interface {}{";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        AppendSharpV(out, e, depth + 1);
      }
      out += "}";
      return;
    }
    case json::value_t::object: {
      out += "map[string]interface {}{";
      bool first = true;
      // nlohmann::json keeps object keys sorted, so the same value gives the same text whatever
      // order the message had.
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        mtext::AppendQuote(out, key);
        out += ":";
        AppendSharpV(out, e, depth + 1);
      }
      out += "}";
      return;
    }
    default:
      out += "<nil>";
      return;
  }
}

// Go's url.PathEscape.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so the shift and the mask give indexes 0
  // to 15. A slash, 0x2F, splits into 2 and 15 and becomes %2F.
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' ||
                      c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Checks everything first and calls downloadVersion last, so a message with one bad field starts
// nothing.
void UpdateVersion(std::string_view running, const mlog::Logger& logger, const json& payload,
                   const DownloadVersionFn& downloadVersion) {
  const json* data = Member(payload, "data");
  if (data == nullptr || !data->is_object()) {
    logger.Error("update_version notification with no data");
    return;
  }
  const json* latest = Member(*data, "latest_version");
  if (latest == nullptr || !latest->is_string()) {
    logger.Error("update_version notification with no latest_version");
    return;
  }
  const std::string& latest_text = latest->get_ref<const std::string&>();
  // Compared as text before parsing, so a repeat of the running version is ignored even if it is
  // not valid semver.
  if (latest_text == running) {
    logger.Debug("update_version notification with latest_version matching running version; ignoring");
    return;
  }
  // Only a valid version newer than this one is worth a download.
  auto wanted = semver::Parse(latest_text);
  if (!wanted) {
    logger.Error("update_version notification with invalid latest_version",
                 {mlog::String("latest_version", latest_text), mlog::Err(wanted.error())});
    return;
  }
  auto current = semver::Parse(running);
  // A running version that does not parse ends here too, since nothing can be called newer than
  // it. With 1.9.0 running, 1.10.0 goes on and 1.8.5 stops.
  if (!current || *wanted <= *current) {
    logger.Info("update_version notification with latest_version not newer than running version; ignoring",
                {mlog::String("latest_version", latest_text), mlog::String("running_version", std::string(running))});
    return;
  }
  const json* sample = Member(*data, "sample_percentage");
  if (sample == nullptr || !sample->is_number()) {
    logger.Error("update_version notification with no sample_percentage");
    return;
  }
  const json* urls = Member(*data, "download_urls");
  if (urls == nullptr) {
    logger.Error("update_version notification with no download_urls");
    return;
  }
  if (!urls->is_object()) {
    logger.Error("update_version notification with invalid download_urls [not map[string]interface{}]");
    return;
  }
  std::map<std::string, std::string> download_urls;
  for (const auto& [name, value] : urls->items()) {
    // One value that is not a string rejects the whole message, even if the other entries are
    // good; an empty object passes and gives an empty map.
    if (!value.is_string()) {
      logger.Error(fmt::format("update_version notification with invalid download_urls [invalid {}: {}]",
                               mtext::Quote(name), GoSharpV(value)));
      return;
    }
    download_urls[name] = value.get<std::string>();
  }
  downloadVersion(latest_text, sample->get<double>(), download_urls);
}

void LogGrantFailure(const mlog::Logger& logger, const merrors::Error& err, const std::string& prefix,
                     const std::shared_ptr<cloudupload::ConfigUpdateTrigger>& trigger) {
  const mlog::Field field = mlog::String("error", cloudupload::Scrub(err.Message()));
  // A 401 is the one failure answered with a configuration update; others are just logged. The
  // trigger is null when the handler was made without updateConfig.
  if (cloudupload::IsUnauthorized(err)) {
    logger.Error(prefix + ".client.AttemptJSON error; 401, so calling updateConfig", {field});
    if (trigger) (void)trigger->Fire();  // one update at a time is enough
    return;
  }
  logger.Error(prefix + ".client.AttemptJSON error", {field});
}

}  // namespace

std::string GoSharpV(const json& value) {
  std::string out;
  AppendSharpV(out, value, 0);
  return out;
}

std::string DiffTarget(std::string_view project_id) {
  // Escaping keeps the id inside one path segment: "a/b" becomes a%2Fb and cannot add a segment of
  // its own.
  return fmt::format("/api/projects/{}/branches/master/revisions/HEAD/diff", PathEscape(project_id));
}

void handlePNSpedraMessageAt(std::string_view running_version, const mlog::Logger& logger, const json& payload,
                             const UpdateConfigFn& updateConfig, const DownloadVersionFn& downloadVersion) {
  if (!payload.is_null()) logger.Debug("received", {mlog::Raw("message", Dump(payload))});
  if (!payload.is_object()) return;
  const json* action = Member(payload, "action");
  // The type check must come before the next line, since get_ref throws on a value of another
  // type.
  if (action == nullptr || !action->is_string()) return;
  const std::string& a = action->get_ref<const std::string&>();
  if (a == "update_config" || a == "update_jwt_public_key") {
    if (updateConfig) (void)updateConfig();  // its result means nothing here
    return;
  }
  // An update_version without a callback is ignored before its fields are checked, so it logs no
  // errors. Other actions have no effect.
  if (a == "update_version" && downloadVersion) UpdateVersion(running_version, logger, payload, downloadVersion);
}

void handlePNSpedraMessage(const mlog::Logger& logger, const json& payload, const UpdateConfigFn& updateConfig,
                           const DownloadVersionFn& downloadVersion) {
  handlePNSpedraMessageAt(Version, logger, payload, updateConfig, downloadVersion);
}

void handlePNVersaMessage(const mlog::Logger& logger, const mhttp::ClientPtr& client, const json& payload,
                          const std::shared_ptr<prefetcher::Prefetcher>& prefetcher) {
  if (!payload.is_null()) logger.Debug("received", {mlog::Raw("message", Dump(payload))});
  if (!payload.is_object()) return;
  const json* action = Member(payload, "action");
  if (action == nullptr || !action->is_string() || action->get_ref<const std::string&>() != "create") return;
  const json* project = Member(payload, "project_id");
  if (project == nullptr || !project->is_string() || project->get_ref<const std::string&>().empty()) {
    logger.Error("received 'create' but no 'project_id'", {mlog::Raw("message", Dump(payload))});
    return;
  }
  const std::string& project_id = project->get_ref<const std::string&>();
  logger.Debug("received 'create'; prefetching", {mlog::String("project_id", project_id)});
  json answer;
  auto st =
      client->AttemptJSON(client->DefaultContext(), "GET", DiffTarget(project_id), std::nullopt, answer, true, false);
  // Joins the two ways to fail, the request and the decoding of its answer, so that both end in
  // the same log line.
  std::optional<merrors::Error> failure;
  VersaDiffData diffs;
  if (!st) {
    failure = st.error();
  } else if (auto decoded = DecodeDiff(answer); !decoded) {
    failure = decoded.error();
  } else {
    diffs = std::move(*decoded);
  }
  if (failure) {
    logger.Error(
        "received 'create'; prefetching; failed diff call",
        {mlog::String("project_id", project_id), mlog::String("error", cloudupload::Scrub(failure->Message()))});
    return;
  }
  // Checked after the diff call, so a failing call is logged even when there is no prefetcher.
  if (!prefetcher) return;
  for (const auto& d : diffs.Diffs) {
    if (d.Action == "added" && !d.Download.empty()) prefetcher->Prefetch(d.Download);
  }
}

HandleJSONErrorFn NewVersaGrantErrorHandler(UpdateConfigFn updateConfig) {
  // The trigger is made once per handler and shared by copies of the returned function, so grant
  // failures seen by any copy go through the same one.
  auto trigger = updateConfig ? std::make_shared<cloudupload::ConfigUpdateTrigger>(std::move(updateConfig)) : nullptr;
  return [trigger](const mlog::Logger& logger, const merrors::Error& err) {
    LogGrantFailure(logger, err, "pubnubVersa", trigger);
  };
}

HandleJSONErrorFn NewSpedraGrantErrorHandler(UpdateConfigFn updateConfig) {
  auto trigger = updateConfig ? std::make_shared<cloudupload::ConfigUpdateTrigger>(std::move(updateConfig)) : nullptr;
  return [trigger](const mlog::Logger& logger, const merrors::Error& err) {
    LogGrantFailure(logger, err, "pubnubVersaSpedra", trigger);
  };
}

HandleJSONErrorFn NewVersionGrantErrorHandler() {
  // Has no updateConfig to call, so even a 401 is only logged.
  return [](const mlog::Logger& logger, const merrors::Error& err) {
    logger.Error("pubnubVersionOnly.client.AttemptJSON error",
                 {mlog::String("error", cloudupload::Scrub(err.Message()))});
  };
}

}  // namespace spedra::pubnub
