/*
 * Walks a tree of commands along the argument list, stores option values through the target
 * pointers in each option, and runs the handler of the last command reached. Run sets up the root
 * and RunCommand recurses once per subcommand, applying that command's defaults before reading its
 * arguments. Parent and Path are filled in on the way down, and help rendering depends on both:
 * Path replaces the placeholder in the help text and Parent leads to the root's colour option.
 * Parse errors go to the error stream and end the run with status 1 before any handler or help.
 */
#include "pkg/mcli/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

#include "pkg/mcli/terminal.h"
#include "pkg/mcli/text.h"
#include "pkg/mtext/ascii.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtext/wrap.h"

namespace spedra::mcli {

namespace {

using mtext::Quote;

// Removes every leading dash, so "-h" gives "h" and "--help" gives "help". The result is a view
// into the argument's text.
std::string_view StripDashes(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return name;
}

// Accepts an optional sign followed by decimal digits only; blanks, an empty text, a lone sign and
// values outside int64_t give nullopt.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  // The magnitude is gathered unsigned because the negative range reaches one further: 2^63 is
  // allowed after a minus sign, but only 2^63 - 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With a limit of 9223372036854775807 and d = 8, the
    // quotient is 922337203685477579, so a v of 922337203685477580 is refused, while d = 7 still
    // lets it through.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // A magnitude of 2^63 does not fit in int64_t, so it can't be cast and negated like the others.
  if (negative) return v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// A boolean option carries either a plain or an optional target, and the null checks pick the one
// that is set. Writing to the optional one is what turns "not given" into an explicit true or
// false.
void SetBool(const Option& opt, bool v) {
  if (opt.bool_target != nullptr) *opt.bool_target = v;
  if (opt.optional_bool_target != nullptr) *opt.optional_bool_target = v;
}

void SetInt(const Option& opt, int64_t v) {
  if (opt.int_target != nullptr) *opt.int_target = v;
  if (opt.optional_int_target != nullptr) *opt.optional_int_target = v;
}

// Where a value comes from, for the wording of its error.
struct ValueSource {
  std::string_view option;  // the option's name as reported
  std::string_view env;     // the variable, "" for the command line
};

// Stores a text value into the option; false (after the message) when it
// does not parse as the option's type.
bool SetValue(const Option& opt, std::string_view value, const ValueSource& src, std::ostream& err) {
  switch (opt.type) {
    // String and duration targets are dereferenced without a null check, so an option of these
    // types must have been given its target, as AddString and AddDuration do.
    case OptionType::kString:
      *opt.string_target = std::string(value);
      return true;
    case OptionType::kInt: {
      const auto v = ParseDecimal(value);
      if (!v) {
        // An empty env selects the command-line wording, which says "int" where the environment
        // wording says "integer". The tests compare these texts exactly.
        if (src.env.empty()) {
          err << fmt::format("invalid int {} for option {}\n", Quote(value), Quote(src.option));
        } else {
          err << fmt::format("invalid integer {} for option {} via ${}\n", Quote(value), Quote(src.option), src.env);
        }
        return false;
      }
      SetInt(opt, *v);
      return true;
    }
    case OptionType::kDuration: {
      const auto v = mtime::ParseDuration(value);
      if (!v) {
        if (src.env.empty()) {
          err << fmt::format("invalid duration {} for option {}\n", Quote(value), Quote(src.option));
        } else {
          err << fmt::format("invalid duration {} for option {} via ${}\n", Quote(value), Quote(src.option), src.env);
        }
        return false;
      }
      *opt.duration_target = *v;
      return true;
    }
    case OptionType::kBool: {
      const auto v = ParseBoolWord(value);
      if (!v) {
        err << fmt::format("invalid boolean {} for option {} via ${}\n", Quote(value), Quote(src.option),
                           src.env.empty() ? std::string_view("(default)") : src.env);
        return false;
      }
      SetBool(opt, *v);
      return true;
    }
  }
  return false;
}

// Splits at commas and keeps empty pieces: "env:A,7" gives "env:A" and "7", while "" gives one
// empty piece, which callers skip. The pieces are views, so the list must outlive them.
std::vector<std::string_view> SplitDefaults(std::string_view list) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // The bound includes the end of the list so that a piece after a trailing comma, or the whole of
  // an empty list, is still produced.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    out.push_back(list.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

// Applies every option's list of defaults; false after a message.
bool ApplyDefaults(const Command& cmd, const Io& io) {
  // The first entry that yields a value ends the search for its option. If none does, the target
  // is not touched and keeps what it held before, such as the initializer of its field.
  for (const Option& opt : cmd.Options()) {
    for (std::string_view entry : SplitDefaults(opt.defaults)) {
      if (entry.empty()) continue;
      if (entry.substr(0, 4) == "env:") {
        const std::string var(entry.substr(4));
        const auto value = io.getenv ? io.getenv(var) : std::nullopt;
        // An unset variable falls through to the next entry, but a set one is final: a value that
        // does not parse fails the run instead of trying the literal behind it.
        if (!value) continue;
        if (!SetValue(opt, *value, {opt.Name(), var}, *io.err)) return false;
        break;
      }
      // The word is special for boolean options only; for a string option it is an ordinary
      // literal.
      if (entry == "terminal" && opt.type == OptionType::kBool) {
        SetBool(opt, io.stdout_terminal);
        break;
      }
      // A literal of the option's type, written by the programmer.
      if (opt.type == OptionType::kBool) {
        const auto v = ParseBoolWord(entry);
        if (!v) {
          *io.err << fmt::format("invalid default {} for option {}\n", Quote(entry), Quote(opt.Name()));
          return false;
        }
        SetBool(opt, *v);
      } else if (!SetValue(opt, entry, {opt.Name(), ""}, *io.err)) {
        return false;
      }
      break;
    }
  }
  return true;
}

// The outcome of matching one argument. The pointer refers to an element of the command's option
// list, so it holds only while no option is added.
struct Resolved {
  const Option* option = nullptr;
  bool negated = false;
  std::string name;  // as matched, or as reported when unknown
};

// Tries an exact name first, then the negated form, then the same two with one more dash. For
// example "-no-flag" fails, is retried as "--no-flag" and comes back as the option "--flag" with
// negated set.
Resolved Resolve(const Command& cmd, std::string_view arg) {
  if (const Option* opt = cmd.FindOption(arg)) return {opt, false, std::string(arg)};
  if (arg.substr(0, 5) == "--no-") {
    const std::string_view base = arg.substr(5);
    for (const Option& opt : cmd.Options()) {
      // Only booleans can be negated, so "--no-name" for a string option ends up unknown.
      if (opt.type != OptionType::kBool) continue;
      for (const auto& n : opt.names) {
        if (StripDashes(n) == base) return {&opt, true, std::string(arg)};
      }
    }
  }
  // The recursion ends because the added dash brings an argument that starts with "-" to "--". The
  // longer spelling is kept as the name, which is why an error about "-persist" mentions
  // "--persist".
  if (arg.substr(0, 2) != "--") return Resolve(cmd, "-" + std::string(arg));
  return {nullptr, false, std::string(arg)};
}

// Describes the list of defaults, not the value in effect: "env:T_COUNT,7" becomes "$T_COUNT, 7".
std::string DefaultsText(std::string_view list) {
  std::string out;
  for (std::string_view entry : SplitDefaults(list)) {
    if (entry.empty()) continue;
    if (!out.empty()) out += ", ";
    if (entry.substr(0, 4) == "env:") {
      out += "$" + std::string(entry.substr(4));
    } else if (entry == "terminal") {
      out += "if terminal";
    } else {
      out += entry;
    }
  }
  return out;
}

// Recognizes the built-in help options by the names the Command constructor gives them, so the two
// must be changed together.
bool IsHelpRow(const Option& o) { return o.bool_target != nullptr && o.names.size() == 3 && o.names[0] == "-?"; }
bool IsAllHelpRow(const Option& o) { return o.names.size() == 1 && o.names[0] == "--all-help"; }

// Follows the parent links to the root and reads the option's target directly, so the flag must
// have been stored before help is rendered. A missing option, an empty optional or another option
// type means no colour.
bool RootColor(const Command& cmd) {
  const Option* color = cmd.Root().FindOption("--color");
  if (color == nullptr) return false;
  if (color->bool_target != nullptr) return *color->bool_target;
  if (color->optional_bool_target != nullptr) return color->optional_bool_target->value_or(false);
  return false;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since it would match at every position and the
// loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// Handles the arguments from index first on for one command. Its defaults are applied even when it
// only passes control to a subcommand, so a bad variable for a parent stops the run before the
// subcommand is looked at.
int RunCommand(Command& cmd, const std::vector<std::string>& args, size_t first, const Io& io) {
  if (!ApplyDefaults(cmd, io)) return 1;
  bool options_done = false;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--" is dropped; a later one is positional. The flag belongs to this call, so
    // a subcommand starts with its options enabled again.
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && arg.size() >= 2 && arg[0] == '-') {
      const Resolved r = Resolve(cmd, arg);
      if (r.option == nullptr) {
        *io.err << fmt::format("unknown option {}\n", Quote(r.name));
        return 1;
      }
      if (r.option->type == OptionType::kBool) {
        SetBool(*r.option, !r.negated);
        continue;
      }
      if (i + 1 >= args.size()) {
        *io.err << fmt::format("no value given for option {}\n", Quote(r.name));
        return 1;
      }
      // The increment consumes the value, so the loop does not read it again as an option or a
      // positional argument.
      if (!SetValue(*r.option, args[++i], {r.name, ""}, *io.err)) return 1;
      continue;
    }
    Command* sub = nullptr;
    // The lookup also applies after "--", which switches off options but not subcommands. Listed
    // names take precedence over hidden ones.
    if (auto it = cmd.Subcommands.find(arg); it != cmd.Subcommands.end()) {
      sub = it->second;
    } else if (auto hit = cmd.HiddenSubcommands.find(arg); hit != cmd.HiddenSubcommands.end()) {
      sub = hit->second;
    }
    if (sub != nullptr) {
      // Help asked for before the subcommand's name is this command's help;
      // what follows belongs to the subcommand and is not parsed here.
      if (cmd.HelpOption || cmd.AllHelpOption) break;
      // These links must be set before the recursive call, because the subcommand's handler and
      // help use the full path and the way to the root.
      sub->Parent = &cmd;
      sub->Path = cmd.Path + " " + arg;
      return RunCommand(*sub, args, i + 1, io);
    }
    cmd.Args.push_back(arg);
  }
  // Checked after the loop, so an unknown option or a bad value is reported even when help was
  // asked for. With both flags set, the short help wins.
  if (cmd.HelpOption) {
    *io.out << RenderHelp(cmd, io) << std::flush;
    return 1;
  }
  if (cmd.AllHelpOption) {
    *io.out << RenderAllHelp(cmd, io) << std::flush;
    return 1;
  }
  const int status = cmd.Func ? cmd.Func(cmd) : 1;
  if (status == 1) *io.out << RenderHelp(cmd, io) << std::flush;
  return status;
}

}  // namespace

// Matches whole words with exact case, so "yes", "tRUE" and an empty text give nullopt, which
// callers must keep apart from false.
std::optional<bool> ParseBoolWord(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

Io ProcessIo() {
  Io io;
  io.out = &std::cout;
  io.err = &std::cerr;
  io.width = TerminalWidth();
  io.stdout_terminal = IsTerminal(STDOUT_FILENO);
  io.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // An unset variable and an empty one must stay distinct, because only the unset one lets the
    // next default be tried.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return io;
}

// Both options point at members of this very object, which is one reason why a command can't be
// copied. They are registered first, and FindOption returns the first match, so a later option
// that reuses one of their names would not be reached by it.
Command::Command() {
  AddBool({"-?", "-h", "--help"}, "Output this help text.", "", &HelpOption);
  AddBool({"--all-help"}, "Output this help text and the help text for all subcommands.", "", &AllHelpOption);
}

// The returned reference points into a vector and is valid only until the next option is added.
Option& Command::Add(Option opt) {
  options_.push_back(std::move(opt));
  return options_.back();
}

Option& Command::AddString(std::initializer_list<std::string> names, std::string help, std::string defaults,
                           std::string* target, bool hidden) {
  // The braces fill the fields in declaration order up to the type, leaving every target null; the
  // next line sets the one that matches.
  Option o{names, std::move(help), std::move(defaults), hidden, OptionType::kString};
  o.string_target = target;
  return Add(std::move(o));
}

Option& Command::AddInt(std::initializer_list<std::string> names, std::string help, std::string defaults,
                        int64_t* target, bool hidden) {
  Option o{names, std::move(help), std::move(defaults), hidden, OptionType::kInt};
  o.int_target = target;
  return Add(std::move(o));
}

Option& Command::AddOptionalInt(std::initializer_list<std::string> names, std::string help, std::string defaults,
                                std::optional<int64_t>* target, bool hidden) {
  Option o{names, std::move(help), std::move(defaults), hidden, OptionType::kInt};
  // Shares its type with AddInt; SetInt tells the two apart by which target is not null.
  o.optional_int_target = target;
  return Add(std::move(o));
}

Option& Command::AddDuration(std::initializer_list<std::string> names, std::string help, std::string defaults,
                             mtime::Duration* target, bool hidden) {
  Option o{names, std::move(help), std::move(defaults), hidden, OptionType::kDuration};
  o.duration_target = target;
  return Add(std::move(o));
}

Option& Command::AddBool(std::initializer_list<std::string> names, std::string help, std::string defaults, bool* target,
                         bool hidden) {
  Option o{names, std::move(help), std::move(defaults), hidden, OptionType::kBool};
  o.bool_target = target;
  return Add(std::move(o));
}

Option& Command::AddOptionalBool(std::initializer_list<std::string> names, std::string help, std::string defaults,
                                 std::optional<bool>* target, bool hidden) {
  Option o{names, std::move(help), std::move(defaults), hidden, OptionType::kBool};
  o.optional_bool_target = target;
  return Add(std::move(o));
}

const Option* Command::FindOption(std::string_view name) const {
  for (const Option& o : options_) {
    if (std::find(o.names.begin(), o.names.end(), name) != o.names.end()) return &o;
  }
  return nullptr;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->Parent != nullptr) c = c->Parent;
  return *c;
}

int Run(Command& root, const std::vector<std::string>& args, const Io& io) {
  // The walk to the root stops at a null parent, so a command that once hung below another must be
  // detached here.
  root.Parent = nullptr;
  root.Path = args.empty() ? std::string() : args.front();
  return RunCommand(root, args, 1, io);
}

std::string RenderHelp(const Command& cmd, const Io& io) {
  const bool color = RootColor(cmd);
  // The path is inserted before rendering so that lines are wrapped at their real length.
  std::string out = RenderMarkdown(ReplaceAll(cmd.Help, "{{.Command}}", cmd.Path), io.width, color);

  std::vector<const Option*> visible;
  for (const Option& o : cmd.Options()) {
    if (o.hidden) continue;
    // Without listed subcommands this row is left out, although the option is still accepted.
    if (IsAllHelpRow(o) && cmd.Subcommands.empty()) continue;
    visible.push_back(&o);
  }
  // Puts the help row first, "--all-help" last and the rest between them by first name, ignoring
  // dashes and case. Names that compare equal keep the order in which they were added.
  auto rank = [](const Option* o) { return IsHelpRow(*o) ? 0 : IsAllHelpRow(*o) ? 2 : 1; };
  std::stable_sort(visible.begin(), visible.end(), [&](const Option* a, const Option* b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return mtext::ToLowerASCII(StripDashes(a->Name())) < mtext::ToLowerASCII(StripDashes(b->Name()));
  });
  if (!visible.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Option* o : visible) {
      std::string left;
      for (const auto& n : o->names) left += (left.empty() ? "" : " ") + n;
      switch (o->type) {
        case OptionType::kString:
          left += " s";
          break;
        case OptionType::kInt:
          left += " n";
          break;
        case OptionType::kDuration:
          left += " d";
          break;
        case OptionType::kBool:
          break;
      }
      std::string right = o->help;
      if (const std::string d = DefaultsText(o->defaults); !d.empty()) right += " Default: " + d;
      rows.emplace_back(std::move(left), std::move(right));
    }
    out += "\n" + (color ? Bold("Options:") : std::string("Options:")) + "\n" + TwoColumns(rows, io.width);
  }
  if (!cmd.Subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [name, sub] : cmd.Subcommands) rows.emplace_back(name, sub->QuickHelp);
    out += "\n" + (color ? Bold("Subcommands:") : std::string("Subcommands:")) + "\n" + TwoColumns(rows, io.width);
  }
  return out;
}

std::string RenderAllHelp(Command& cmd, const Io& io) {
  std::string out = RenderHelp(cmd, io);
  for (const auto& [name, sub] : cmd.Subcommands) {
    // These subcommands were not reached by the parser, so their parent and path are set here;
    // this is why the command is not const.
    sub->Parent = &cmd;
    sub->Path = cmd.Path + " " + name;
    std::string rule = "---[ " + cmd.Path + " " + name + " ]";
    // Clamped at zero, because a negative number converted to size_t would ask for an enormous
    // rule.
    const size_t target = static_cast<size_t>(std::max(io.width - 1, 0));
    // Pads to one column less than the width: at 80, a 22-column title such as "---[ prog group
    // leaf ]" gets 57 dashes. A longer title is left as it is.
    if (mtext::DisplayWidth(rule) < target) rule.append(target - mtext::DisplayWidth(rule), '-');
    out += "\n\n\n" + rule + "\n\n" + RenderAllHelp(*sub, io);
  }
  return out;
}

}  // namespace spedra::mcli
