// Map: a decoded JSON object with typed getters that pass on the first
// error, so that a chain of reads reports only the first wrongly typed key:
//
//   auto m = mjson::Map::Decode(body);
//   std::optional<merrors::Error> err;
//   std::string target = m->Str("target", "", err);
//   int64_t count = m->Int("count", 0, err);
//   if (err) ...   // the first key that had the wrong type
//
// Numbers decoded from JSON text are 64-bit floats (as a generic decoder
// gives them); an integer value only appears in a map filled in code.
//
// Thread safety: a Map is a plain value; const methods may be called from
// any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/merrors/error.h"

namespace spedra::mjson {

class Map {
 public:
  Map() : value_(nlohmann::json::object()) {}

  // Decodes the first JSON value of `text` (anything after it is ignored).
  // It must be an object, or null, which gives an empty map.
  static merrors::Result<Map> Decode(std::string_view text);

  // Each getter: with a prior error, the default and that error, untouched;
  // a key that is absent gives the default; a value of another kind (null
  // included) gives the default and sets `err`.
  std::string Str(std::string_view name, std::string def, std::optional<merrors::Error>& err) const;
  bool Bool(std::string_view name, bool def, std::optional<merrors::Error>& err) const;
  // A number truncated toward zero; outside the signed 64-bit range it
  // reads as the lowest value.
  int64_t Int(std::string_view name, int64_t def, std::optional<merrors::Error>& err) const;
  double Float64(std::string_view name, double def, std::optional<merrors::Error>& err) const;
  // Duration text ("90s", "1h30m").
  std::chrono::nanoseconds Duration(std::string_view name, std::chrono::nanoseconds def,
                                    std::optional<merrors::Error>& err) const;

  bool Has(std::string_view name) const { return value_.contains(name); }
  const nlohmann::json* Find(std::string_view name) const;
  void Set(std::string_view name, nlohmann::json value) { value_[std::string(name)] = std::move(value); }

  // The object as one line of JSON: keys in byte order, strings with Go's
  // escaping, numbers in their shortest form (3, 2.5).
  std::string JSON() const;
  const nlohmann::json& Value() const { return value_; }

 private:
  explicit Map(nlohmann::json value) : value_(std::move(value)) {}
  nlohmann::json value_;  // always an object
};

// Writes any decoded value as Map::JSON writes an object.
void AppendJSON(std::string& out, const nlohmann::json& value);

}  // namespace spedra::mjson
