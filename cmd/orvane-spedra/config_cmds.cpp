// The configuration commands: `config get`, `config help`, `config set` and
// their hidden older forms `tool config-get`, `tool config-help`,
// `tool config-set` and `tool diag-enable`.
#include <iostream>
#include <sstream>

#include "cmd/orvane-spedra/common.h"
#include "internal/config/config.h"
#include "internal/config/fields.h"
#include "internal/config/file_update.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mcli/command.h"
#include "pkg/mcli/terminal.h"

namespace spedra::orvane_spedra {

namespace {

struct ConfigGetCLI : mcli::Command {
  PersistOptions persist;
  bool Default = false;
  bool Base64 = false;
  bool IgnoreMissing = false;
  bool NewLines = true;
  bool Names = false;
};

struct ConfigHelpCLI : mcli::Command {
  PersistOptions persist;
};

struct ConfigSetCLI : mcli::Command {
  PersistOptions persist;
};

// Has no switches for names or new lines: the older form joins its values with blanks and ends
// without a newline.
struct DeprecatedToolConfigGetCLI : mcli::Command {
  PersistOptions persist;
  bool Default = false;
  bool EncodeBase64 = false;
  bool IgnoreMissing = false;
};

struct DeprecatedToolConfigHelpCLI : mcli::Command {
  PersistOptions persist;
};

struct DeprecatedToolConfigSetCLI : mcli::Command {
  PersistOptions persist;
};

struct DeprecatedDiagEnableCLI : mcli::Command {
  PersistOptions persist;
};

// Handlers receive only the mcli::Command base, so they take arguments from cmd but read options
// from these objects, whose fields the flags are bound to. Each handler must use the object it is
// registered with. The command tree is given their addresses, hence the static storage.
ConfigGetCLI configGetCLI;
ConfigHelpCLI configHelpCLI;
ConfigSetCLI configSetCLI;
DeprecatedToolConfigGetCLI deprecatedToolConfigGetCLI;
DeprecatedToolConfigHelpCLI deprecatedToolConfigHelpCLI;
DeprecatedToolConfigSetCLI deprecatedToolConfigSetCLI;
DeprecatedDiagEnableCLI deprecatedDiagEnableCLI;

// Base64 of a value; an empty value is sent as one zero byte, so that a
// caller splitting the output on blanks still sees an entry.
std::string EncodeValue(const std::string& v) { return mbase64::StdEncode(v.empty() ? std::string(1, '\0') : v); }

void WriteOut(const std::string& text) {
  // The flush forces the write now, so that a full disk or a similar failure shows in the stream
  // state tested next. Without it the command could return 0 although its output was lost.
  std::cout << text << std::flush;
  if (!std::cout) errexit(merrors::Error("write error: standard output"));
}

void WriteFieldTable(const config::Config& cfg, const std::vector<std::string>& names) {
  // The table is built in memory first, so an error from HelpAtWidth ends the command before any
  // part of the table is printed.
  std::ostringstream table;
  errexit(cfg.HelpAtWidth(table, names, mcli::TerminalWidth()));
  WriteOut(table.str());
}

int ConfigGetFunc(mcli::Command& cmd) {
  if (cmd.Args.empty()) return 1;
  const config::ConfigPtr defaults = config::DefaultConfig().Clone();
  // Starting from the defaults covers two cases below without further code: --default, which skips
  // the file, and a missing file that --ignore-missing allows.
  config::ConfigPtr cfg = defaults;
  if (!configGetCLI.Default) {
    auto loaded = config::GetConfig(configGetCLI.persist.Persist);
    if (loaded) {
      cfg = *loaded;
    } else if (!(configGetCLI.IgnoreMissing && merrors::Is(loaded.error(), merrors::ErrNotExist))) {
      errexit(merrors::Error::WithCause("GetConfig error: " + loaded.error().Message(), loaded.error()));
    }
  }
  // Values are collected first and printed at the end, so an unknown name late in the list leaves
  // no partial output.
  std::vector<std::string> entries;
  for (const auto& name : cmd.Args) {
    // Three sources are tried in order: the loaded configuration, then the special name "persist",
    // then the defaults. A field the configuration can answer never reaches the other two.
    auto value = cfg->StringValueOfField(name);
    if (!value) {
      if (name == "persist") {
        // This is the option's value as given, not made absolute: with the default it prints ".".
        value = configGetCLI.persist.Persist;
      } else {
        // For a name that is no field this lookup fails too, and its error is the one reported.
        value = defaults->StringValueOfField(name);
        if (!value) errexit(value.error());
      }
    }
    // Only the value is encoded; the name is put in front afterwards and stays readable. With
    // --base64 and --names, a field X holding "on" prints as "X b24=", and one holding nothing as
    // "X AA==".
    std::string entry = configGetCLI.Base64 ? EncodeValue(*value) : *value;
    if (configGetCLI.Names) entry.insert(0, name + ' ');
    entries.push_back(std::move(entry));
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The separator goes between entries, and line mode adds one more newline after the last.
    // Values a and b thus print as two complete lines, or as "a b" with no newline at the end
    // under --no-new-lines.
    if (i > 0) out += configGetCLI.NewLines ? "\n" : " ";
    out += entries[i];
  }
  if (configGetCLI.NewLines) out += "\n";
  WriteOut(out);
  return 0;
}

int ConfigHelpFunc(mcli::Command& cmd) {
  auto cfg = config::GetConfig(configHelpCLI.persist.Persist);
  if (!cfg) errexit(cfg.error());
  // The arguments are passed on as field names; with none, the list is empty and the table covers
  // all fields.
  WriteFieldTable(**cfg, cmd.Args);
  return 0;
}

// Sets one field on the file as it is now: a running agent may save its own
// fields at any time, and keeps this one.
void SetField(const std::string& persist, const std::string& name, const std::string& value) {
  // The change is made inside the callback, on the configuration UpdateFile hands it, and the
  // status of CLISet is the callback's result. A name or value that CLISet rejects is therefore
  // returned as an error rather than ignored.
  auto saved = config::UpdateFile(persist, config::DefaultFileName(),
                                  [&](config::Config& cfg) { return cfg.CLISet(name, value); });
  if (!saved) errexit(saved.error());
}

int ConfigSetFunc(mcli::Command& cmd) {
  // A name and at least one word of value are needed; to store an empty value, an empty argument
  // has to be passed.
  if (cmd.Args.size() < 2) return 1;
  std::string value;
  // Words after the name are joined with single blanks, so "set X a b" stores "a b". Wider gaps
  // survive only when the value is quoted as one argument.
  for (size_t i = 1; i < cmd.Args.size(); ++i) {
    if (i > 1) value += ' ';
    value += cmd.Args[i];
  }
  SetField(configSetCLI.persist.Persist, cmd.Args[0], value);
  return 0;
}

// The older tool's own reader: the same texts, another error for a name
// that is no field.
merrors::Result<std::string> getConfigValue(const config::Config& cfg, const std::string& name) {
  // Checked first, so that an unknown name gets this fixed text instead of the error from
  // StringValueOfField.
  if (config::FindField(name) == nullptr) return merrors::Failf("config value is invalid");
  return cfg.StringValueOfField(name);
}

int DeprecatedToolConfigGetFunc(mcli::Command& cmd) {
  if (cmd.Args.empty()) return 1;
  const auto& opts = deprecatedToolConfigGetCLI;
  // Starts out null and is dereferenced in the loop below. Each branch must set it or end in
  // errexit, which does not return.
  config::ConfigPtr cfg;
  if (opts.Default) {
    cfg = config::NewConfig();
  } else {
    auto loaded = config::GetConfig(opts.persist.Persist);
    if (loaded) {
      cfg = *loaded;
    } else if (opts.IgnoreMissing && merrors::Is(loaded.error(), merrors::ErrNotExist)) {
      cfg = config::DefaultConfig().Clone();
    } else {
      errexit(merrors::Error::WithCause("GetConfig error: " + loaded.error().Message(), loaded.error()));
    }
  }
  std::string out;
  for (size_t i = 0; i < cmd.Args.size(); ++i) {
    const std::string& name = cmd.Args[i];
    // Unlike `config get`, a field that fails here is not looked up in the defaults.
    auto value = getConfigValue(*cfg, name);
    if (!value) {
      // "persist" is answered from the option only after the lookup has failed; every other
      // failing name ends the command before any output.
      if (name != "persist") errexit(value.error());
      value = opts.persist.Persist;
    }
    // Values are separated by one blank and no newline follows the last. An unencoded empty value
    // leaves nothing between its blanks, while --encodeBase64 gives it an entry, "AA==".
    if (i > 0) out += ' ';
    out += opts.EncodeBase64 ? EncodeValue(*value) : *value;
  }
  WriteOut(out);
  return 0;
}

int DeprecatedToolConfigHelpFunc(mcli::Command& cmd) {
  // Takes no field names, unlike `config help`; the empty list passed below selects the whole
  // table.
  if (!cmd.Args.empty()) return 1;
  auto cfg = config::GetConfig(deprecatedToolConfigHelpCLI.persist.Persist);
  if (!cfg) errexit(cfg.error());
  WriteFieldTable(**cfg, {});
  return 0;
}

int DeprecatedToolConfigSetFunc(mcli::Command& cmd) {
  // Exactly two arguments: a value with blanks must be quoted here, where `config set` would join
  // the words.
  if (cmd.Args.size() != 2) return 1;
  SetField(deprecatedToolConfigSetCLI.persist.Persist, cmd.Args[0], cmd.Args[1]);
  return 0;
}

int DeprecatedDiagEnableFunc(mcli::Command& cmd) {
  // Only the first word is read; further arguments are accepted and ignored.
  if (cmd.Args.empty()) return 1;
  // A configuration that does not load ends the command here, before any update is tried.
  auto cfg = config::GetConfig(deprecatedDiagEnableCLI.persist.Persist);
  if (!cfg) errexit(merrors::Error::WithCause("GetConfig error: " + cfg.error().Message(), cfg.error()));
  // Anything but a true word opts out, unreadable words included.
  const bool opt_in = mcli::ParseBoolWord(cmd.Args[0]).value_or(false);
  // Sets one field on the configuration passed to the callback instead of writing back the copy
  // loaded above, so the other fields keep what the file holds now. "maybe" is no boolean word, so
  // it stores false just as a plain false word does.
  auto saved = config::UpdateFile(**cfg, [opt_in](config::Config& file) {
    file.ZDXOptIn = opt_in;
    return merrors::Status();
  });
  if (!saved) {
    errexit(merrors::Error::WithCause("Failed to save config file: " + saved.error().Message(), saved.error()));
  }
  WriteOut("Config updated.\n");
  return 0;
}

}  // namespace

void RegisterConfigCommands(const Groups& g) {
  g.config->AddSubcommand("get", &configGetCLI);
  configGetCLI.QuickHelp = "Get configuration values.";
  configGetCLI.Help =
      "\n{{.Command}} <config_value_name> [config_value_name] ...\n\n"
      "Outputs the value for each config_value_name, retrieved from the\n"
      "orvane-spedra.cfg file stored in the --persist directory, or the current\n"
      "working directory by default.\n\n"
      "You may also use the --default option to output the default value for a\n"
      "configuration item, ignoring any existing config file.\n\n"
      "There is one special case name, \"persist\", that is not stored on the\n"
      "orvane-spedra.cfg file but is available to output the directory where the\n"
      "orvane-spedra.cfg is (or would be) located.\n";
  // PersistOptions is a member and not a base, so the command is passed in explicitly: the flag is
  // added to this command and bound to this command's own field.
  configGetCLI.persist.Register(configGetCLI);
  configGetCLI.AddBool({"--default"}, "Output default values instead of what is stored in the configuration file.", "",
                       &configGetCLI.Default);
  configGetCLI.AddBool({"--base64"}, "Base64 encode each value.", "", &configGetCLI.Base64);
  configGetCLI.AddBool({"--ignore-missing"}, "Ignore a missing orvane-spedra.cfg file or persist directory.", "",
                       &configGetCLI.IgnoreMissing);
  // The "true" here matches the initialiser of NewLines; keep the two equal. Line output is the
  // normal form, and the flag is mostly of use in its --no-new-lines form.
  configGetCLI.AddBool({"--new-lines"}, "Output a new line after each value; use --no-new-lines to suppress.", "true",
                       &configGetCLI.NewLines);
  configGetCLI.AddBool({"--names"}, "Output each field name as well as its value.", "", &configGetCLI.Names);
  configGetCLI.Func = ConfigGetFunc;

  g.config->AddSubcommand("help", &configHelpCLI);
  configHelpCLI.QuickHelp = "Output detailed information about config fields.";
  configHelpCLI.Help =
      "\n{{.Command}} [field-name] ...\n\n"
      "Returns detailed information about the configuration fields named, or all\n"
      "fields if none were named.\n";
  configHelpCLI.persist.Register(configHelpCLI);
  configHelpCLI.Func = ConfigHelpFunc;

  g.config->AddSubcommand("set", &configSetCLI);
  configSetCLI.QuickHelp = "Set configuration values.";
  configSetCLI.Help =
      "\n{{.Command}} <name> <value>\n\n"
      "Updates the value of a configuration item to the value given.  \n"
      "For example: {{.Command}} CacheNoAccessTimes true  \n\n"
      "If you need to specify a value that starts with a minus sign, you'll need to\n"
      "use the Unix standard double-dash syntax to tell the command line parser you\n"
      "will have no further options. This is probably clearer with examples:\n\n"
      "    {{.Command}} CacheMaxPending -1\n\n"
      "That fails with: unknown option \"--1\"  \n"
      "So, to work around that you'd use the double-dash syntax:\n\n"
      "    {{.Command}} CacheMaxPending -- -1\n";
  configSetCLI.persist.Register(configSetCLI);
  configSetCLI.Func = ConfigSetFunc;

  // The `tool` forms are added as hidden subcommands and have their own option objects, so a flag
  // added to a `config` command does not appear here by itself.
  g.tool->AddHiddenSubcommand("config-get", &deprecatedToolConfigGetCLI);
  deprecatedToolConfigGetCLI.QuickHelp = "Get the configuration value from provided config file or the default one.";
  deprecatedToolConfigGetCLI.Help =
      "\n{{.Command}} <config_value_name> [<config_value_name>...]\n\n"
      "Returns the value(s) for configuration(s) <config_value_name> provided in the config file.  \n"
      "If <persist> path is not provided, it will find configuration file in the current directory.  \n"
      "If the config file does not exist or <default> flag is provided, the default configuration will be "
      "used.  \n";
  deprecatedToolConfigGetCLI.persist.Register(deprecatedToolConfigGetCLI);
  deprecatedToolConfigGetCLI.AddBool({"--default"}, "Use default values for configuration instead.", "",
                                     &deprecatedToolConfigGetCLI.Default);
  // The older spelling of --base64. It is bound to a field of its own, but both commands encode
  // through EncodeValue, so a change there affects both outputs.
  deprecatedToolConfigGetCLI.AddBool({"--encodeBase64"}, "Enable base64 encoding for values.", "",
                                     &deprecatedToolConfigGetCLI.EncodeBase64);
  deprecatedToolConfigGetCLI.AddBool({"--ignore-missing"},
                                     "Ignore any errors about a missing config or persist directory.", "",
                                     &deprecatedToolConfigGetCLI.IgnoreMissing);
  deprecatedToolConfigGetCLI.Func = DeprecatedToolConfigGetFunc;

  g.tool->AddHiddenSubcommand("config-help", &deprecatedToolConfigHelpCLI);
  deprecatedToolConfigHelpCLI.QuickHelp = "Output detailed information about the config fields.";
  deprecatedToolConfigHelpCLI.Help = "\n{{.Command}}\n\nReturns detailed information about the configuration fields.\n";
  deprecatedToolConfigHelpCLI.persist.Register(deprecatedToolConfigHelpCLI);
  deprecatedToolConfigHelpCLI.Func = DeprecatedToolConfigHelpFunc;

  g.tool->AddHiddenSubcommand("config-set", &deprecatedToolConfigSetCLI);
  deprecatedToolConfigSetCLI.QuickHelp = "Set a configuration value.";
  deprecatedToolConfigSetCLI.Help =
      "\n{{.Command}} <name> <value>\n\n"
      "Updates the value of a configuration item to the value given.  \n"
      "For example: config-set CacheNoAccessTimes true  \n";
  deprecatedToolConfigSetCLI.persist.Register(deprecatedToolConfigSetCLI);
  deprecatedToolConfigSetCLI.Func = DeprecatedToolConfigSetFunc;

  g.tool->AddHiddenSubcommand("diag-enable", &deprecatedDiagEnableCLI);
  deprecatedDiagEnableCLI.QuickHelp = "Enable or disable sending diagnostics to Orvane.";
  deprecatedDiagEnableCLI.Help =
      "\n{{.Command}} tool diag-enable <T/F>\n\nOpt in/out of sending diagnostics to Orvane\n";
  deprecatedDiagEnableCLI.persist.Register(deprecatedDiagEnableCLI);
  deprecatedDiagEnableCLI.Func = DeprecatedDiagEnableFunc;
}

}  // namespace spedra::orvane_spedra
