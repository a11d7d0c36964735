// UpdateFile: the one way to change the saved configuration file.
//
//   auto saved = config::UpdateFile(*cfg, [](config::Config& c) {
//     c.LastUsedIP = ip;
//     return merrors::Status();
//   });
//
// The file has several writers: the dashboard, the agent's own saves (ports,
// address, upstream updates, registration, the legacy password, the policy
// switch) and the command line in other processes. Each of them changes only
// its own fields, so a save must never write back a copy that was loaded
// earlier: UpdateFile loads the file as it is now, applies the writer's
// change to that record and saves it through the safe save (Config::SaveAs),
// all under one process-wide lock and, against other processes, an advisory
// lock on the persist directory. When the file already holds exactly the
// bytes it would write, nothing is written (no needless writes, none at all
// on a full disk).
//
// ApplyChangedFields serves writers that worked on a copy of their own (a
// registration, the agent's start): it carries over only the fields in which
// their copy differs from what they started from.
//
// Thread safety: UpdateFile may be called from any thread; calls are applied
// one at a time. `change` and `publish` run under the lock and must not call
// UpdateFile themselves.
#pragma once

#include <functional>
#include <string_view>

#include "internal/config/config.h"
#include "pkg/merrors/error.h"

namespace spedra::config {

// Changes the freshly loaded record; a failure leaves the file alone.
using FileChange = std::function<merrors::Status(Config& file)>;
// Sees the changed record while the lock is still held, so that what a
// process keeps of its saves follows their order. `saved` tells whether the
// file now holds it (a failed save still leaves the changed record).
using FilePublish = std::function<void(const ConfigPtr& changed, const merrors::Status& saved)>;

// Loads the configuration file of `persist_dir` (GetConfigAs, not a dry
// run), applies `change`, and saves the result unless the file already holds
// exactly those bytes. Returns the record as the file now holds it; fails
// with the load's, the change's or the save's error. `publish`, when given,
// is called once the change is applied, also when the save failed.
merrors::Result<ConfigPtr> UpdateFile(std::string_view persist_dir, std::string_view file_name,
                                      const FileChange& change, const FilePublish& publish = {});

// The same for the file that `like` was loaded from (or pretends to be).
merrors::Result<ConfigPtr> UpdateFile(const Config& like, const FileChange& change, const FilePublish& publish = {});

// Sets in `target` every exported field whose file form differs between
// `before` and `after` to its value in `after`; the others stay as they are.
void ApplyChangedFields(const Config& before, const Config& after, Config& target);

}  // namespace spedra::config
