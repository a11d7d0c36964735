// The command-line parser and help renderer: a tree of commands, each with
// typed options bound to fields of its record, parsed from the process
// arguments with these rules:
//
//   - "--name value" for value options (the next argument, whatever it looks
//     like); a boolean's bare name sets it true and "--no-name" false. There
//     is no "--name=value" form.
//   - An argument that names no option and does not begin with "--" is tried
//     again with one more dash ("-persist" is "--persist", "-1" is "--1").
//   - "--" ends the options; an argument shorter than two characters or not
//     beginning with "-" is positional ("-" alone too).
//   - The first positional argument that names a subcommand (listed or
//     hidden) hands every later argument to it; options before it belong to
//     the current command.
//   - Defaults are applied before the arguments are read, so the command
//     line wins and a bad environment value fails even when the option is
//     given: a comma-separated list tried in order, "env:NAME" (taken when
//     the variable is set, even to ""), "terminal" (whether standard output
//     is a terminal) or a literal of the option's type.
//   - "-?", "-h", "--help" print the help and give status 1; "--all-help"
//     adds every listed subcommand's help below a rule; a handler that
//     returns 1 gets its help printed after its own output.
//
// The parser knows nothing of the commands it runs. It reads a bool option
// named "--color" of the root, if there is one, to colour the help.
//
// Usage:
//   struct GetCLI : mcli::Command { bool Names = false; } get;
//   get.AddBool({"--names"}, "Output each field name.", "", &get.Names);
//   get.Func = [](mcli::Command& c) { ...; return 0; };
//   root.AddSubcommand("get", &get);
//   return mcli::Run(root, {argv, argv + argc}, mcli::ProcessIo());
//
// Thread safety: a tree is built and run on one thread; records are filled
// by Run and read by the handler on the same thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mtime/duration.h"

namespace spedra::mcli {

enum class OptionType { kString, kInt, kDuration, kBool };

// One option of a command. Exactly one target pointer is set, matching the
// type; an optional target stays empty until the command line or its
// environment gives a value (tri-state).
struct Option {
  std::vector<std::string> names;  // with their dashes: "-h", "--help"
  std::string help;
  std::string defaults;  // the list of defaults, "" for none
  bool hidden = false;
  OptionType type = OptionType::kBool;

  std::string* string_target = nullptr;
  int64_t* int_target = nullptr;
  std::optional<int64_t>* optional_int_target = nullptr;
  mtime::Duration* duration_target = nullptr;
  bool* bool_target = nullptr;
  std::optional<bool>* optional_bool_target = nullptr;

  // The first name, used in messages ("--persist").
  const std::string& Name() const { return names.front(); }
};

// What the parser writes to and reads from; ProcessIo() gives the process's
// own streams, environment and terminal.
struct Io {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Columns that the help is laid out in.
  int width = 80;
  // What the default "terminal" stands for.
  bool stdout_terminal = false;
  // The environment: the value, or none when the variable is unset.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

Io ProcessIo();

class Command {
 public:
  Command();
  virtual ~Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Long help: Markdown in which "{{.Command}}" stands for the command path
  // as typed ("orvane-spedra cache get").
  std::string Help;
  // One line in the parent's "Subcommands:" list.
  std::string QuickHelp;
  // The handler: returns the exit status; 1 also prints the help. A command
  // without one returns 1.
  std::function<int(Command&)> Func;
  // Set by the parser: the positional arguments, the parent and the path.
  std::vector<std::string> Args;
  Command* Parent = nullptr;
  std::string Path;

  // The help options of every command.
  bool HelpOption = false;
  bool AllHelpOption = false;

  // Subcommands by name; hidden ones run but are never listed.
  std::map<std::string, Command*> Subcommands;
  std::map<std::string, Command*> HiddenSubcommands;

  void AddSubcommand(const std::string& name, Command* cmd) { Subcommands[name] = cmd; }
  void AddHiddenSubcommand(const std::string& name, Command* cmd) { HiddenSubcommands[name] = cmd; }

  // Options; `defaults` is the list of defaults. Hidden options are
  // left out of the help.
  Option& AddString(std::initializer_list<std::string> names, std::string help, std::string defaults,
                    std::string* target, bool hidden = false);
  Option& AddInt(std::initializer_list<std::string> names, std::string help, std::string defaults, int64_t* target,
                 bool hidden = false);
  Option& AddOptionalInt(std::initializer_list<std::string> names, std::string help, std::string defaults,
                         std::optional<int64_t>* target, bool hidden = false);
  Option& AddDuration(std::initializer_list<std::string> names, std::string help, std::string defaults,
                      mtime::Duration* target, bool hidden = false);
  Option& AddBool(std::initializer_list<std::string> names, std::string help, std::string defaults, bool* target,
                  bool hidden = false);
  Option& AddOptionalBool(std::initializer_list<std::string> names, std::string help, std::string defaults,
                          std::optional<bool>* target, bool hidden = false);

  const std::vector<Option>& Options() const { return options_; }
  // The option with this exact name, or null.
  const Option* FindOption(std::string_view name) const;

  // The root of the tree this command was reached through.
  const Command& Root() const;

 private:
  Option& Add(Option opt);
  std::vector<Option> options_;
};

// Parses `args` (the program name first) against the tree under `root`,
// runs the chosen command's handler and returns the exit status.
int Run(Command& root, const std::vector<std::string>& args, const Io& io);

// The rendered help of a command that Run has reached (its Path and Parent
// set): the help text, its options and its subcommands.
std::string RenderHelp(const Command& cmd, const Io& io);
// The help and, recursively, that of every listed subcommand below a rule.
std::string RenderAllHelp(Command& cmd, const Io& io);

// Go's strconv.ParseBool word set.
std::optional<bool> ParseBoolWord(std::string_view s);

}  // namespace spedra::mcli
