// Go's %T and %v of a generically decoded JSON value (what json.Unmarshal
// into an interface{} yields), for error texts such as
// "cannot parse bool:true as duration".
//   %T: bool, float64, string, []interface {}, map[string]interface {}, <nil>
//   %v: true, 1e+06, text, [a 1 true], map[a:1 b:x], <nil>
// A JSON number always reads as float64, as it does in Go.
//
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace spedra::mtext {

std::string GoTypeName(const nlohmann::json& value);
std::string GoPrint(const nlohmann::json& value);

}  // namespace spedra::mtext
