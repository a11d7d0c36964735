// The rules parser on arbitrary bytes, under the model `policy init`
// writes; rules it accepts are asked about requests.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/maccess/enforcer.h"

namespace {
constexpr std::string_view kModel =
    "[request_definition]\nr = nspace, ip, dir\n[policy_definition]\np = nspace, ip, dir, eft\n"
    "[policy_effect]\ne = priority(p.eft) || deny\n[matchers]\n"
    "m = keyMatch(r.nspace,p.nspace) && (keyMatch(r.ip,p.ip) || ipMatch(r.ip,p.ip)) && r.dir == p.dir "
    "|| globMatch(r.nspace, p.nspace) && keyMatch2(r.nspace, p.ip) && regexMatch(r.dir, p.nspace)\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static auto model = spedra::maccess::ParseModel(kModel);
  if (!model) std::abort();
  auto rules = spedra::maccess::ParseRules(**model, text);
  if (!rules) return 0;
  for (const auto& r : *rules) {
    if (r.fields.size() != 4) std::abort();
  }
  auto e = spedra::maccess::Enforcer::FromText(kModel, text);
  if (!e) std::abort();  // the same text must load the same way
  for (std::string_view ip : {"127.0.0.1", "::ffff:10.1.2.3", "fe80::1%eth0", "bogus"}) {
    (void)(*e)->Enforce({"team-a", ip, "get"});
  }
  return 0;
}
