/*
 * Turns two files on disk into the decision on a request. A reload looks both files up, builds an
 * engine, wraps it in a PolicyCheck and installs it; each failure returns before the install, so
 * the check in force stays. Request threads share that check through a pointer copied under a
 * lock.
 */
#include "internal/pbservice/policy.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "internal/pbservice/service.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::pbservice {
namespace {

// Set once the edit that makes the saved configuration require the policy
// files has been asked for, by any service of the process.
std::atomic<bool> policyRequiredEdited{false};

// The lookup's error, none when the file is there.
std::optional<merrors::Error> Lookup(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  return merrors::Error::Os("stat", path, errno);
}

}  // namespace

// The lambda holds a share of the engine, which so lives as long as any copy of the check;
// `engine` must not be null.
PolicyCheck PolicyCheckOf(std::shared_ptr<const maccess::Enforcer> engine) {
  return [engine = std::move(engine)](std::string_view subject, std::string_view ip,
                                      std::string_view method) -> merrors::Result<bool> {
    return engine->Enforce({subject, ip, method});
  };
}

void ResetPolicyRequiredEditForTesting() { policyRequiredEdited.store(false); }

void AccessCheck::Set(PolicyCheck check) {
  // Built before the lock is taken, so the allocation holds up no request; an empty function
  // becomes null, which Allowed reads as no policy.
  std::shared_ptr<const PolicyCheck> next = check ? std::make_shared<const PolicyCheck>(std::move(check)) : nullptr;
  msync::MutexLock lock(&lock_);
  check_ = std::move(next);
}

bool AccessCheck::Allowed(std::string_view subject, std::string_view ip, std::string_view method) {
  std::shared_ptr<const PolicyCheck> p;
  {
    msync::MutexLock lock(&lock_);
    p = check_;
  }
  // Asked outside the lock: a slow check blocks neither Set nor other requests, and `p` keeps it
  // alive if it is replaced meanwhile.
  if (!p) return true;
  auto verdict = (*p)(subject, ip, method);
  return verdict && *verdict;
}

merrors::Status StandardPBService::reloadPolicy() {
  const std::string modelPath = mfilepath::Join({persistPath, kPolicyModelFile});
  const std::string rulesPath = mfilepath::Join({persistPath, kPolicyRulesFile});
  const std::shared_ptr<const config::Config> cfg = agentCfg->Load();
  const std::optional<merrors::Error> model = Lookup(modelPath);
  const std::optional<merrors::Error> rules = Lookup(rulesPath);
  // Another stat failure, such as a permission error, does not count as missing and falls through
  // to the errors below.
  if (model && rules && merrors::Is(*model, merrors::ErrNotExist) && merrors::Is(*rules, merrors::ErrNotExist)) {
    if (cfg->PolicyRequired) return merrors::Failf("policy required but no policy files found");
    return {};
  }
  if (model)
    return merrors::Fail(merrors::Error::WithCause("error loading policy (model file): " + model->Message(), *model));
  if (rules)
    return merrors::Fail(merrors::Error::WithCause("error loading policy (policy file): " + rules->Message(), *rules));

  auto engine = maccess::Enforcer::Load(modelPath, rulesPath);
  merrors::Status built = engine ? merrors::Status() : merrors::Status(merrors::Fail(engine.error()));
  // The check passes exactly three values, so a model that loads with two fields is still turned
  // down here.
  if (engine && (*engine)->model().request_fields.size() != 3) {
    built = merrors::Failf("{}: the request definition must name three fields (namespace, address, method), not {}",
                           modelPath, (*engine)->model().request_fields.size());
  }
  if (!built) {
    logger.Error("could not interpret policy files",
                 {mlog::String("model conf file", modelPath), mlog::String("policy csv file", rulesPath),
                  mlog::Err(built.error())});
    return built;
  }
  SetPolicy(PolicyCheckOf(std::move(*engine)));
  // The exchange comes last so that the flag is used up only when an edit follows; it returns the
  // old value, so one caller alone sees false.
  if (!cfg->PolicyRequired && configUpdateCallback && !policyRequiredEdited.exchange(true)) {
    configUpdateCallback([](config::Config& c) { c.PolicyRequired = true; }, "");
  }
  return {};
}

}  // namespace spedra::pbservice
