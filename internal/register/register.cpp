/*
 * Exchanges an invite token for an agent identity, then polls for configuration and certificate.
 * The token's type is checked first, so an unknown one costs no request. The register answer is
 * decoded and written into a clone of the caller's record, and the polling rounds go on filling
 * that same clone. The header callback reads the clone too, which is how the token from the
 * registration reaches later requests through the client built before it was known.
 */
#include "internal/register/register.h"

#include <chrono>
#include <thread>

#include "internal/config/file_update.h"
#include "internal/config/http_client_config.h"
#include "internal/configupdater/config_updater.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/instrumented.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mtext/quote.h"

namespace spedra::register_ {

namespace {

// A null document gives an empty response without an error, and a missing or null member leaves
// its field empty. So {"uuid":"u1","org_id":null} decodes to UUID "u1" and an empty OrgID, while
// {"uuid":7} fails.
merrors::Result<RegistrationResponse> DecodeRegistration(const nlohmann::json& doc) {
  RegistrationResponse r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return merrors::Failf("json.Unmarshal error: json: cannot unmarshal into RegistrationResponse");
  struct {
    const char* name;
    std::string* out;
  } fields[] = {{"uuid", &r.UUID}, {"agent_name", &r.AgentName}, {"org_id", &r.OrgID}, {"org_token", &r.OrgToken}};
  for (const auto& f : fields) {
    const nlohmann::json* v = configupdater::Member(doc, f.name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return merrors::Failf(
          "json.Unmarshal error: json: cannot unmarshal {} into Go struct field RegistrationResponse.{} of type string",
          v->type_name(), f.name);
    }
    *f.out = v->get<std::string>();
  }
  return r;
}

}  // namespace

merrors::Result<config::ConfigPtr> Handle(const config::Config& cfg, const std::string& token,
                                          const std::shared_ptr<i15n::I15N>& instrm, int attempts,
                                          int seconds_between_attempts) {
  // Only the first colon splits: "versa:a:b" has the invite "a:b". Without a colon, substr takes
  // the whole token as the type.
  const size_t colon = token.find(':');
  const std::string type = token.substr(0, colon);
  const std::string invite = colon == std::string::npos ? std::string() : token.substr(colon + 1);
  if (type != "versa") return merrors::Failf("unknown registration type {}", mtext::Quote(type));

  config::ConfigPtr copy = cfg.Clone();
  // CertPEM has to start empty, because a non-empty value is what ends the polling loop below.
  copy->LastUsedHTTPPort = 0;
  copy->CertPEM.clear();
  copy->KeyPEM.clear();

  // The request paths begin with "/": the base loses its trailing ones (an
  // environment's endpoints carry one), so that one "/" joins them.
  std::string base = copy->ZOQServiceURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  mhttp::Context ctx = mhttp::ContextWithURL(mhttp::Context(), base);
  auto bytes_out = instrm->Counter("meta", "bytes_out");
  auto bytes_in = instrm->Counter("meta", "bytes_in");
  ctx = mhttp::ContextWithAddBytesOutFn(ctx, [bytes_out](double n) { bytes_out->Add(n); });
  ctx = mhttp::ContextWithAddBytesInFn(ctx, [bytes_in](double n) { bytes_in->Add(n); });
  ctx = mhttp::ContextWithUniform(ctx, mhttp::AgentUniform());
  ctx = mhttp::ContextWithHTTPLogger(ctx, mhttp::HTTPLogger(*instrm, "meta", "out"));
  ctx = mhttp::ContextWithLogger(ctx, instrm->Logger());
  // Handle runs in one thread and so do the client's attempts: the copy is
  // read here while nothing else changes it.
  ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [copy, invite] {
    mhttp::Header h;
    // An AgentAuth already in the record wins over the invite, even for the register request. The
    // capture shares the record, so a later change to AgentAuth shows here.
    h.Set("Authorization", copy->AgentAuth.empty() ? "OrvaneInviteToken " + invite : copy->AgentAuth);
    h.Set("Content-Type", "application/json");
    return h;
  });
  mhttp::ClientPtr client = mhttp::NewClient(ctx, config::NewServiceClientConfig(*copy));

  nlohmann::json doc;
  auto st = client->AttemptJSON(ctx, "PUT", "/api/v1/spedra/register", std::nullopt, doc, true, false);
  // Request and decoding errors meet in one result, so both get the same prefix.
  merrors::Result<RegistrationResponse> reg =
      st ? DecodeRegistration(doc) : merrors::Result<RegistrationResponse>(merrors::Fail(st.error()));
  if (!reg) return merrors::Failf("unable to register with invite: {}", reg.error().Message());

  copy->VersaEnabled = true;
  copy->AgentID = reg->UUID;
  copy->AgentName = reg->AgentName;
  copy->OrgID = reg->OrgID;
  copy->AgentAuth = reg->OrgToken;

  const mlog::Logger logger = instrm->Logger();
  auto updater = configupdater::NewStandardConfigUpdater({instrm, copy, client, nullptr, configupdater::VersaAgent});
  for (int i = 0; i < attempts; ++i) {
    const bool fetched =
        updater->UpdateWithSpecificCallback([&](const configupdater::ApplyFunc& apply, const std::string&) {
          // The answer must be in the copy before the save compares it with cfg.
          apply(*copy);
          // What the registration changed goes onto the file as it is now.
          auto saved = config::UpdateFile(*copy, [&](config::Config& file) {
            // cfg is the baseline: a field equal in cfg and the copy keeps the file's value.
            config::ApplyChangedFields(cfg, *copy, file);
            return merrors::Status();
          });
          if (!saved) {
            logger.Error("cfg.Save error", {mlog::String("component", "register"), mlog::Err(saved.error())});
          }
        });
    // A round that does not break is followed by the pause, so 3 attempts 10 seconds apart block
    // for at least 30 seconds when no certificate comes.
    if (fetched && !copy->CertPEM.empty()) break;
    std::this_thread::sleep_for(std::chrono::seconds(seconds_between_attempts));
  }
  return copy;
}

}  // namespace spedra::register_
