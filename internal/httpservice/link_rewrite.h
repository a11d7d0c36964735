// The storage-link rewriting of large-file batch answers and upload
// answers, and the JSON text those answers are read from and written back
// as:
//
//   auto tree = parseAnswerJSON(body);             // Go's decoding: numbers as doubles,
//                                                  // invalid UTF-8 as U+FFFD
//   rewriteBatchLinks(*tree, service_url, project);
//   auto text = encodeAnswerJSON(*tree);           // sorted keys, Go's escaping
//
// A link of a batch answer is rewritten only when it has the shape
// scheme://host/segment/<project>/<object>?query and the project is the
// route's; the object (empty, or several segments) becomes one segment of
// the agent's link with each "/" escaped as "%2F", as do the names of an
// upload answer, and the transfer routes unescape it. Every rewritten link
// carries the whole storage link in unpadded URL-safe Base64 as its last
// segment.
//
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::httpservice {

// The agent's link for one storage link of a batch answer, or none when
// the link does not have the shape above. `route` is
// "agent-download-sha256" or "agent-upload-sha256".
std::optional<std::string> rewriteStorageLink(std::string_view service_url, std::string_view route,
                                              std::string_view project_id, std::string_view link);

// Called with each storage link that was rewritten.
using RewrittenLinkFunc = std::function<void(std::string_view link)>;

// Rewrites the "href" of every element's "actions"."download" and
// "actions"."upload" in "objects"; everything else stays.
void rewriteBatchLinks(nlohmann::json& answer, std::string_view service_url, std::string_view project_id,
                       const RewrittenLinkFunc& rewritten = nullptr);

// Rewrites every string member of "signed_urls" to the agent's upload
// route under the member's name.
void rewriteUploadLinks(nlohmann::json& answer, std::string_view service_url, std::string_view project_id,
                        const RewrittenLinkFunc& rewritten = nullptr);

// One JSON value as Go decodes it into generic values: every number a
// double, each byte of invalid UTF-8 inside a string read as U+FFFD, the
// last of duplicate keys winning. Text after the value is an error.
merrors::Result<nlohmann::json> parseAnswerJSON(std::string_view text);

// Compact JSON with keys in ascending byte order, Go's escaping (<, >, &,
// U+2028, U+2029 escaped) and numbers in Go's shortest float form
// (exponents below 1e-6 and from 1e21).
merrors::Result<std::string> encodeAnswerJSON(const nlohmann::json& value);

}  // namespace spedra::httpservice
