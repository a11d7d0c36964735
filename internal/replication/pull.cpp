#include "internal/replication/pull.h"

#include "internal/replication/endpoint.h"
#include "pkg/mtext/quote.h"

namespace spedra::replication {

void PullOnce(const mlog::Logger& log, std::shared_ptr<i15n::I15N> instrm, std::shared_ptr<mcache::Store> store,
              config::RunningConfigPtr agentCfg, const std::vector<std::string>& endpoints, mtime::Duration pullDelay,
              const RetrieverCallback& callback, const herdly::SignalReceiver& stop) {
  // Such an endpoint (one written without the slashes after its scheme,
  // say) fails as a listing of that peer would: a "pull error" line,
  // counted as a key with an error.
  std::vector<std::string> dialled;
  std::vector<merrors::Error> refused;
  for (const std::string& text : endpoints) {
    auto ep = parseProtobufEndpoint(text);
    if (ep && !ValidHostPort(ep->host)) {
      log.Error("skipping endpoint",
                {mlog::String("endpoint", text), mlog::String("error", "the peer must be host:port")});
      refused.push_back(
          merrors::Errorf("endpoint {}: the peer {} is not host:port", mtext::Quote(text), mtext::Quote(ep->host)));
      continue;
    }
    dialled.push_back(text);
  }

  ItemRetrieverConfig rc;
  rc.Instrm = std::move(instrm);
  rc.Cache = std::move(store);
  rc.Endpoints = std::move(dialled);
  rc.AgentCfg = std::move(agentCfg);
  rc.PullDelay = pullDelay;
  rc.Callback = callback;
  for (const merrors::Error& err : refused) callback("", "", "", mtime::Time(), false, 0, err);
  auto retriever = NewItemRetriever(std::move(rc));
  (void)retriever->Init();         // bad endpoints are logged and skipped there
  (void)retriever->RunOnce(stop);  // every item's outcome went to the callback
  (void)retriever->Cleanup();      // closes the peers' connections only
}

}  // namespace spedra::replication
