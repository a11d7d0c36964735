/*
 * Produces the README.txt that explains the storage directory to its reader. ReadmeText fills the
 * placeholders of a Markdown template with directory names and the product slug, then renders the
 * result as plain text; GenerateReadmeFile writes that text into the persist directory. An error
 * at any step is returned to the caller.
 */
#include <map>

#include "internal/config/config.h"
#include "internal/config/text_layout.h"
#include "pkg/mfs/atomic_file.h"
#include "pkg/mpath/mfilepath/path.h"
#include "product.h"

namespace spedra::config {

// The text starts right after the opening parenthesis, so the output does not begin with a blank
// line. A closing parenthesis directly followed by a double quote would end the literal early, so
// the text must not contain that pair. Each placeholder name needs a matching key in the map in
// ReadmeText.
const std::string_view ReadmeTemplateFile = R"(# File Structure

This is the storage directory of {{.ProductSlug}}. It holds the executables,
the configuration, the logs, the metrics and the runtime files of the agent.
This file explains what each of them is for. Paths are relative to this
directory.

## Executables

- `{{.BinaryPath}}{{.PathSeparator}}{{.ProductSlug}}{{.BinaryExtension}}`: the
  current executable of the agent.
- `{{.BinaryPath}}{{.PathSeparator}}{{.ProductSlug}}-next{{.BinaryExtension}}`:
  a newer version that has been downloaded. It replaces the current executable
  at the next restart or in the next maintenance window.
- `{{.BinaryPath}}{{.PathSeparator}}{{.ProductSlug}}-previous{{.BinaryExtension}}`:
  the executable that was in use before the last update, kept so that the
  update can be undone.

The help of the run command (`{{.ProductSlug}} run --help`) explains how these
executables are started and replaced.

## Configuration files

- `{{.ProductSlug}}.cfg`: the configuration of the agent. The command
  `{{.ProductSlug}} config help` describes every setting.
- `{{.ProductSlug}}-dashboard.json`: the accounts that may log in to the
  dashboard.

Both files are kept in this directory itself.

## Log files

- `{{.LogPath}}{{.PathSeparator}}{{.ProductSlug}}.run.log`: the log of the run
  monitor, which starts the agent and restarts it when needed.
- `{{.LogPath}}{{.PathSeparator}}{{.ProductSlug}}.log`: the log of the host
  process. Most of the logging is found here.
- `{{.LogPath}}{{.PathSeparator}}{{.ProductSlug}}.stdout.log` and
  `{{.LogPath}}{{.PathSeparator}}{{.ProductSlug}}.stderr.log`: the output that
  the macOS service manager collects from the agent.

## Metrics file

- `{{.RuntimePath}}{{.PathSeparator}}{{.ProductSlug}}.metrics`: the counters of
  the agent, such as request counts and bandwidth, kept across restarts.
  Deleting this file while the agent is stopped resets them.

## Runtime files

- `{{.RuntimePath}}{{.PathSeparator}}{{.ProductSlug}}.pid`: the process id of
  the run command.
- `{{.RuntimePath}}{{.PathSeparator}}{{.ProductSlug}}-wrun.pid`: the process id
  of the tool wrun command.
)";

merrors::Result<std::string> Config::ReadmeText() const {
  // Keys are the placeholder names without braces and dot. If BinaryDir were "bin" and the slug
  // "agent", the entry for the downloaded version would begin with "bin/agent-next". The
  // directories come from the shared constants, so the README follows when one of them changes.
  const std::map<std::string, std::string> values = {
      {"PathSeparator", "/"},
      {"BinaryPath", BinaryDir},
      {"LogPath", LogDir},
      {"RuntimePath", RuntimeDir},
      {"ProductSlug", std::string(ProductSlug)},
      {"BinaryExtension", ""},
  };
  // Substitution comes before rendering, so that line layout works with the real names and not
  // with the longer placeholders.
  auto markdown = ExecuteTemplate("README.txt", ReadmeTemplateFile, values);
  if (!markdown) return merrors::Fail(markdown.error());
  // The width is fixed, unlike that of the command help, because the file is read later and not on
  // the terminal of the moment.
  return RenderMarkdownText(*markdown, 79);
}

// The text is complete before the file is touched, so a template error leaves an existing
// README.txt as it was.
merrors::Status Config::GenerateReadmeFile() const {
  const std::string path = mfilepath::Join({persist_path_, "README.txt"});
  auto text = ReadmeText();
  if (!text) return merrors::Fail(text.error());
  return mfs::WriteFile(path, *text, 0666);
}

}  // namespace spedra::config
