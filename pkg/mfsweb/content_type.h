// The media type of a served file by its name's extension (compared
// without regard to letter case): the web app's own kinds (HTML, scripts
// and modules, style sheets, JSON and source maps, the manifest, images,
// icons, fonts, text). "" for an extension not in the table; the file
// server then sends application/octet-stream rather than guessing from
// the bytes. A pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace spedra::mfsweb {

std::string TypeByExtension(std::string_view name);

}  // namespace spedra::mfsweb
