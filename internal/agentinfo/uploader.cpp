/*
 * Finds the local address used towards the service and sends it upstream when it has changed. Run
 * hands Check to a pass runner, so that a stop can return while a PUT is still under way. Check
 * keeps two addresses, one told to the callback and one accepted by the service, and compares the
 * fresh address with both to decide which steps are due.
 */
#include "internal/agentinfo/uploader.h"

#include <fmt/format.h>

#include "pkg/mnet/our_ip.h"
#include "pkg/mtext/json_string.h"

namespace spedra::agentinfo {

// JSONString supplies the quotes and the escaping, so the format has none around the texts;
// doubled braces stand for single ones.
std::string AgentInfoBody(std::string_view version, std::string_view ip, int64_t port, int64_t port_protobuf) {
  return fmt::format(R"({{"current_version":{},"ip_address":{},"port":{},"port_protobuf":{}}})",
                     mtext::JSONString(version), mtext::JSONString(ip), port, port_protobuf);
}

merrors::Status Uploader::Run(herdly::SignalReceiver signals) {
  std::shared_ptr<Uploader> self = weak_from_this().lock();
  if (!self) return Check();  // not shared: nothing could outlive a cut-short PUT
  // The result and the uploader are held by the lambda too, because a pass that was cut short
  // still writes to them after Run has returned.
  auto result = std::make_shared<merrors::Status>();
  auto outcome = runner_.Run(signals, [self, result] { *result = self->Check(); });
  // A stop is no failure of the uploader; the check ends on its own.
  if (outcome != cloudupload::PassOutcome::kEnded) return {};
  // Read only after the pass has ended; before that the pass could still be writing it.
  return *result;
}

merrors::Status Uploader::Check() {
  // One snapshot serves the whole check, so the ids and ports sent belong together.
  std::shared_ptr<const config::Config> c = cfg->Load();
  const std::string url = mhttp::URLFromContext(client->DefaultContext());
  auto ip = mnet::OurIPToReachURL(url, client->Timeout());
  if (!ip) {
    // The URL may carry a user and password, so log and error get the scrubbed text.
    const std::string shown = cloudupload::Scrub(url);
    const std::string cause = cloudupload::Scrub(ip.error().Message());
    logger.Error("error resolving our ip to reach url", {mlog::String("url", shown), mlog::String("error", cause)});
    return merrors::Fail(
        merrors::Error::WithCause(fmt::format("error resolving our ip to reach url {}: {}", shown, cause), ip.error()));
  }
  if (*ip == reported_ip_) {
    logger.Debug("no change of our ip; not uploading agent info");
    return {};
  }
  // Kept apart from reported_ip_: after a failed PUT the next check sends again without calling
  // the callback twice for one address.
  if (*ip != sent_ip_) {
    sent_ip_ = *ip;
    if (callback) callback(*ip);
  }
  if (!c->VersaEnabled) {
    logger.Debug("versa not enabled; not uploading agent info upstream");
    // Marking the address as reported makes later checks stop at the comparison above.
    reported_ip_ = *ip;
    return {};
  }
  const std::string target = "/api/v1/orgs/" + c->OrgID + "/spedras/" + c->AgentID;
  const std::string body = AgentInfoBody(version, *ip, c->LastUsedHTTPPort, c->LastUsedProtobufPort);
  const mlog::Logger put_logger = logger.With({mlog::String("method", "PUT"), mlog::String("target", target)});
  auto answer = client->Attempt(client->DefaultContext(), "PUT", target, "application/json", body, true, false);
  if (!answer) {
    put_logger.Warn("could not upload agent info",
                    {mlog::String("body", body), mlog::String("error", cloudupload::Scrub(answer.error().Message()))});
    return merrors::Fail(merrors::Error::WithCause(
        "could not upload agent info: " + cloudupload::Scrub(answer.error().Message()), answer.error()));
  }
  reported_ip_ = *ip;
  put_logger.Debug("uploaded agent info", {mlog::String("body", body)});
  return {};
}

}  // namespace spedra::agentinfo
