/*
 * Converts the service's JSON documents into plain records, all or nothing: the first member of a
 * wrong type ends the decode with an error and no partial record is returned. Each field goes
 * through the same steps, a lookup by name, a type check and a write to the output. An absent or
 * null member skips the write, so the field keeps its default. Error texts follow the wording of
 * Go's JSON package.
 */
#include <fmt/format.h>

#include "internal/configupdater/config_updater.h"
#include "pkg/mtext/go_value.h"

namespace spedra::configupdater {

namespace {

using json = nlohmann::json;

// Compares byte by byte, so "IP_ADDRESS" equals "ip_address". The size check keeps the index
// within both texts, and the casts are needed because std::tolower is undefined for negative char
// values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// For a text given as the port, the message names the field as "RemoteAgentConfig.port of type
// int".
merrors::Error TypeError(std::string_view record, std::string_view field, const json& value, std::string_view want) {
  return merrors::Errorf("json.Unmarshal error: json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                         mtext::GoTypeName(value), record, field, want);
}

// Success does not mean that a value was found: for an absent or null member, as on failure, `out`
// is left untouched. The readers for the other types keep the same contract.
merrors::Status Text(const json& doc, std::string_view record, std::string_view name, std::string& out) {
  const json* v = Member(doc, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return merrors::Fail(TypeError(record, name, *v, "string"));
  out = v->get<std::string>();
  return {};
}

merrors::Status Bool(const json& doc, std::string_view record, std::string_view name, bool& out) {
  const json* v = Member(doc, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return merrors::Fail(TypeError(record, name, *v, "bool"));
  out = v->get<bool>();
  return {};
}

merrors::Status Int(const json& doc, std::string_view record, std::string_view name, int64_t& out) {
  const json* v = Member(doc, name);
  if (v == nullptr || v->is_null()) return {};
  // The parser stores non-negative integers as unsigned, so 8443 takes the second test and passes.
  // 9223372036854775808 is one above INT64_MAX and would turn negative in the conversion, so it
  // fails. A number written as 80.0 is a float and is refused although it is whole.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX})) {
    return merrors::Fail(TypeError(record, name, *v, "int"));
  }
  out = v->get<int64_t>();
  return {};
}

// Leaves the parsing to the duration type, which takes text such as "20m" as well as a nanosecond
// count. Its error is wrapped to carry the same prefix as the other readers' errors.
merrors::Status Dur(const json& doc, std::string_view name, mtime::Duration& out) {
  const json* v = Member(doc, name);
  if (v == nullptr || v->is_null()) return {};
  auto st = out.UnmarshalJSON(*v);
  if (!st) return merrors::Fail(st.error().Wrap("json.Unmarshal error"));
  return {};
}

// For a document that is no object at all, such as an array, where there is no field to name.
merrors::Status NotObject(const json& doc, std::string_view type) {
  return merrors::Failf("json.Unmarshal error: json: cannot unmarshal {} into Go value of type configupdater.{}",
                        mtext::GoTypeName(doc), type);
}

}  // namespace

// An exact match wins over other spellings. Otherwise "last" means key order, because the JSON
// object keeps its keys sorted: of "PORT" and "Port", the latter wins wherever it stood in the
// answer. The pointer refers into `doc` and is valid only while that lives unchanged.
const json* Member(const json& doc, std::string_view name) {
  if (!doc.is_object()) return nullptr;
  if (auto it = doc.find(name); it != doc.end()) return &*it;
  const json* found = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

merrors::Result<RemoteAgentConfig> DecodeRemoteAgentConfig(const json& doc) {
  RemoteAgentConfig c;
  // A null document counts as an empty one: it succeeds with every field at its default, as {}
  // does.
  if (doc.is_null()) return c;
  if (!doc.is_object()) return merrors::Fail(NotObject(doc, "RemoteAgentConfig").error());
  constexpr std::string_view r = "RemoteAgentConfig";
  // Reused for each field in turn and checked at once, so with several bad members the error tells
  // of the first in this order, not in the document's order.
  merrors::Status st;
  if (st = Bool(doc, r, "enabled", c.Enabled); !st) return merrors::Fail(st.error());
  if (st = Text(doc, r, "org_token", c.OrgToken); !st) return merrors::Fail(st.error());
  if (st = Text(doc, r, "jwt_public_key", c.JWTPublicKey); !st) return merrors::Fail(st.error());
  if (st = Text(doc, r, "cache_directory", c.CacheDirectory); !st) return merrors::Fail(st.error());
  if (st = Text(doc, r, "upstream_versa_endpoint", c.UpstreamVersaEndpoint); !st) return merrors::Fail(st.error());
  if (st = Dur(doc, "metric_report_interval", c.MetricReportInterval); !st) return merrors::Fail(st.error());
  if (st = Dur(doc, "config_query_interval", c.ConfigQueryInterval); !st) return merrors::Fail(st.error());
  if (st = Text(doc, r, "hostname", c.Hostname); !st) return merrors::Fail(st.error());
  if (st = Text(doc, r, "certificate", c.Certificate); !st) return merrors::Fail(st.error());
  if (st = Text(doc, r, "csr_private_key", c.CSRPrivateKey); !st) return merrors::Fail(st.error());
  if (st = Text(doc, r, "latest_version", c.LatestVersion); !st) return merrors::Fail(st.error());
  if (st = Text(doc, r, "ip_address", c.IPAddress); !st) return merrors::Fail(st.error());
  if (st = Int(doc, r, "port", c.Port); !st) return merrors::Fail(st.error());
  if (st = Int(doc, r, "port_protobuf", c.PortProtobuf); !st) return merrors::Fail(st.error());
  // The nested object is optional as a whole and in each part; without it both the start time and
  // the duration keep their defaults. Anything else that is not an object fails the whole decode.
  if (const json* mp = Member(doc, "maintenance_period"); mp != nullptr && !mp->is_null()) {
    if (!mp->is_object()) return merrors::Fail(TypeError(r, "maintenance_period", *mp, "struct"));
    if (const json* start = Member(*mp, "utc_start_time"); start != nullptr && !start->is_null()) {
      if (st = c.MaintenancePeriod.UTCStartTime.UnmarshalJSON(*start); !st) {
        return merrors::Fail(st.error().Wrap("json.Unmarshal error"));
      }
    }
    // Despite the member's name, text such as "2h" is accepted too, since the common duration
    // reader handles it.
    if (st = Dur(*mp, "duration_ns", c.MaintenancePeriod.DurationNS); !st) return merrors::Fail(st.error());
  }
  return c;
}

// Checks only the JSON shape. Whether the texts are valid Base64 and the key fits the certificate
// is left to the code that saves the pair.
merrors::Result<ServiceCertificate> DecodeServiceCertificate(const json& doc) {
  ServiceCertificate c;
  if (doc.is_null()) return c;
  if (!doc.is_object()) return merrors::Fail(NotObject(doc, "ServiceCertificate").error());
  constexpr std::string_view r = "ServiceCertificate";
  if (const json* list = Member(doc, "certificate_bytes"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return merrors::Fail(TypeError(r, "certificate_bytes", *list, "[]string"));
    for (const json& e : *list) {
      // A null element becomes an empty text instead of being dropped, so later entries keep their
      // positions: ["A", null, "B"] gives three entries. An element of another type fails the
      // whole list.
      if (e.is_null()) {
        c.CertificateBytes.emplace_back();
        continue;
      }
      if (!e.is_string()) return merrors::Fail(TypeError(r, "certificate_bytes", e, "string"));
      c.CertificateBytes.push_back(e.get<std::string>());
    }
  }
  if (auto st = Text(doc, r, "csr_private_key", c.CSRPrivateKey); !st) return merrors::Fail(st.error());
  return c;
}

// A missing key is a success with empty text, so callers cannot tell it from a key sent as "".
merrors::Result<std::string> DecodeJWTPublicKeyResponse(const json& doc) {
  std::string key;
  if (doc.is_null()) return key;
  if (!doc.is_object()) return merrors::Fail(NotObject(doc, "JWTPublicKeyResponse").error());
  if (auto st = Text(doc, "JWTPublicKeyResponse", "jwt_public_key", key); !st) return merrors::Fail(st.error());
  return key;
}

}  // namespace spedra::configupdater
