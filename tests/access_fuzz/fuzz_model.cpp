// The model parser on arbitrary bytes: it either refuses with an error or
// gives a model whose matcher is a truth value over defined fields, and a
// model it accepts checks requests without failing on type.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/maccess/enforcer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto model = spedra::maccess::ParseModel(text);
  if (!model) return 0;
  if ((*model)->matcher == nullptr || (*model)->matcher->type != spedra::maccess::Expr::Type::kBool) std::abort();
  // One rule of the right shape, one request of the right length.
  std::string rule = "p";
  for (size_t i = 0; i < (*model)->policy_fields.size(); ++i)
    rule += i == static_cast<size_t>((*model)->eft_field) ? ", allow" : ", x";
  if ((*model)->priority_field >= 0) {
    rule = "p";
    for (size_t i = 0; i < (*model)->policy_fields.size(); ++i) {
      if (static_cast<int>(i) == (*model)->eft_field)
        rule += ", deny";
      else if (static_cast<int>(i) == (*model)->priority_field)
        rule += ", 1";
      else
        rule += ", *";
    }
  }
  auto e = spedra::maccess::Enforcer::FromText(text, rule + "\n");
  if (!e) std::abort();  // a rule built from the definition must load
  std::vector<std::string_view> request((*model)->request_fields.size(), "10.0.0.1");
  (void)(*e)->Enforce(request);
  return 0;
}
