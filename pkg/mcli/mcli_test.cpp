/*
 * Runs the parser over a small command tree with in-memory streams and a made-up environment, then
 * compares status, output, error text and the bound fields. RunTree supplies the program name and
 * captures both streams, while the leaf's handler records its path and arguments so that a test
 * can tell whether it ran. A fresh tree is built for each run of it, because parsed values and
 * positional arguments stay in the commands. The last tests call the Markdown and two-column
 * renderers directly with small widths.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "pkg/mcli/command.h"
#include "pkg/mcli/text.h"

namespace spedra::mcli {
namespace {

// A small tree with every option type: root > group > leaf, plus a hidden
// leaf under the group.
struct Tree {
  // Holds one bound field per option type, including both optional kinds. Timeout has no
  // initializer here and gets its value from the option's default.
  struct Leaf : Command {
    std::string Persist;
    std::string Name;
    int64_t Count = 0;
    mtime::Duration Timeout;
    bool Flag = false;
    bool On = false;
    std::optional<bool> Debug;
    std::optional<int64_t> Port;
    bool Secret = false;
  };
  Command root;
  bool color = false;
  Command group;
  Leaf leaf;
  Command hidden;
  // Stays empty when parsing fails or help is printed instead, which is how the error tests prove
  // that no handler was called.
  std::string ran;  // path of the handler that ran, with its arguments
  int leaf_status = 0;

  // The options hold addresses of this object's fields and the handlers capture this, so the tree
  // must stay where it was built.
  Tree() {
    root.Help = "\n{{.Command}} <subcommand>\n";
    root.AddBool({"--color"}, "Colour.", "", &color);
    // Returning 1 makes the parser print the help, so a root or group named without a known
    // subcommand explains itself.
    root.Func = [](Command&) { return 1; };
    root.AddSubcommand("group", &group);
    group.QuickHelp = "A group.";
    group.Help = "\n{{.Command}} <subcommand>\n";
    group.Func = [](Command&) { return 1; };
    group.AddSubcommand("leaf", &leaf);
    group.AddHiddenSubcommand("hidden", &hidden);
    leaf.QuickHelp = "A leaf.";
    leaf.Help = "\n{{.Command}} [args]\n\nDoes things.\n";
    // The environment comes first and the literal "." is used only when the variable is unset.
    leaf.AddString({"--persist"}, "Where.", "env:T_PERSIST,.", &leaf.Persist);
    leaf.AddString({"--name"}, "A name.", "", &leaf.Name);
    leaf.AddInt({"--count"}, "How many.", "env:T_COUNT,7", &leaf.Count);
    leaf.AddDuration({"--timeout"}, "How long.", "env:T_TIMEOUT,10s", &leaf.Timeout);
    // Sorted and reported under its first name, though either name sets the field.
    leaf.AddBool({"--flag", "--alias"}, "A flag.", "env:T_FLAG", &leaf.Flag);
    leaf.AddBool({"--on"}, "On by default.", "true", &leaf.On);
    // Has no literal behind the variable, so the field stays empty when neither source gives a
    // value.
    leaf.AddOptionalBool({"--debug"}, "Tri-state.", "env:T_DEBUG", &leaf.Debug);
    leaf.AddOptionalInt({"--port"}, "Tri-state int.", "env:T_PORT", &leaf.Port);
    leaf.AddBool({"--secret"}, "Hidden.", "", &leaf.Secret, true);
    leaf.Func = [this](Command& c) {
      ran = c.Path;
      for (const auto& a : c.Args) ran += "|" + a;
      // Chosen by the test: 1 asks for the help after the handler, while other values are passed
      // through without it.
      return leaf_status;
    };
    hidden.Func = [this](Command& c) {
      ran = c.Path;
      return 0;
    };
  }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Takes the arguments without the program name and by value, since it inserts "prog" in front.
// That name becomes the root's path, so the expected texts start with it.
Outcome RunTree(Tree& t, std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  std::ostringstream out;
  std::ostringstream err;
  Io io;
  io.out = &out;
  io.err = &err;
  io.width = 80;
  // The map is captured by copy. A name that is missing from it counts as unset, while one mapped
  // to "" counts as set.
  io.getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  args.insert(args.begin(), "prog");
  const int status = mcli::Run(t.root, args, io);
  return {status, out.str(), err.str()};
}

// Compares messages byte for byte, including the spelling of an option after the retry with a
// second dash. Each case fails before a handler or the help can write anything.
TEST(Parser, ErrorsHaveExactTextsAndStatusOneWithoutHelp) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The 20-digit count is refused at its 19th digit: by then the value is 999999999999999999,
  // above the 922337203685477579 that still leaves room for another 9. The name option is a
  // string, so its "--no-" form is unknown.
  const Case cases[] = {
      {{"group", "leaf", "--persist"}, {}, "no value given for option \"--persist\"\n"},
      {{"group", "leaf", "-persist"}, {}, "no value given for option \"--persist\"\n"},
      {{"group", "leaf", "--persist=/x"}, {}, "unknown option \"--persist=/x\"\n"},
      {{"group", "leaf", "-1"}, {}, "unknown option \"--1\"\n"},
      {{"group", "leaf", "-x"}, {}, "unknown option \"--x\"\n"},
      {{"group", "leaf", "--no-name"}, {}, "unknown option \"--no-name\"\n"},
      {{"group", "leaf", "--count", "ten"}, {}, "invalid int \"ten\" for option \"--count\"\n"},
      {{"group", "leaf", "--count", "1.5"}, {}, "invalid int \"1.5\" for option \"--count\"\n"},
      {{"group", "leaf", "--count", "99999999999999999999"},
       {},
       "invalid int \"99999999999999999999\" for option \"--count\"\n"},
      {{"group", "leaf", "-count", "x"}, {}, "invalid int \"x\" for option \"--count\"\n"},
      {{"group", "leaf", "--timeout", "10"}, {}, "invalid duration \"10\" for option \"--timeout\"\n"},
      {{"group", "leaf", "--port", "\x01"}, {}, "invalid int \"\\x01\" for option \"--port\"\n"},
      // Environment values are checked before any argument, even one that
      // sets the same option.
      {{"group", "leaf", "--flag"},
       {{"T_FLAG", "maybe"}},
       "invalid boolean \"maybe\" for option \"--flag\" via $T_FLAG\n"},
      {{"group", "leaf"}, {{"T_FLAG", ""}}, "invalid boolean \"\" for option \"--flag\" via $T_FLAG\n"},
      {{"group", "leaf", "--count", "3"},
       {{"T_COUNT", "x"}},
       "invalid integer \"x\" for option \"--count\" via $T_COUNT\n"},
      {{"group", "leaf"}, {{"T_TIMEOUT", "5"}}, "invalid duration \"5\" for option \"--timeout\" via $T_TIMEOUT\n"},
      {{"group", "leaf"}, {{"T_PORT", " 1"}}, "invalid integer \" 1\" for option \"--port\" via $T_PORT\n"},
      // Options before the subcommand belong to the group, which has none.
      {{"group", "--flag", "leaf"}, {}, "unknown option \"--flag\"\n"},
  };
  for (const auto& c : cases) {
    // Adds the arguments to a failure message, as all the cases share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    const Outcome o = RunTree(t, c.args, c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(t.ran, "");
  }
}

// Each block builds its own tree, so values stored by one run can't satisfy the checks of the
// next.
TEST(Parser, ValuesDefaultsAndPositionals) {
  {
    Tree t;
    const Outcome o = RunTree(t, {"group", "leaf"});
    EXPECT_EQ(o.status, 0);
    // With an empty environment the literals behind the variables apply, and the two optional
    // fields stay empty.
    EXPECT_EQ(t.leaf.Persist, ".");
    EXPECT_EQ(t.leaf.Count, 7);
    EXPECT_EQ(t.leaf.Timeout, mtime::Duration(std::chrono::seconds(10)));
    EXPECT_FALSE(t.leaf.Flag);
    EXPECT_TRUE(t.leaf.On);
    EXPECT_FALSE(t.leaf.Debug.has_value());
    EXPECT_FALSE(t.leaf.Port.has_value());
  }
  {
    // An empty variable counts as set.
    Tree t;
    // The empty path must not fall back to ".". A debug value of "0" gives an optional that holds
    // false, which differs from an empty one.
    RunTree(t, {"group", "leaf"}, {{"T_PERSIST", ""}, {"T_FLAG", "T"}, {"T_DEBUG", "0"}, {"T_PORT", "-3"}});
    EXPECT_EQ(t.leaf.Persist, "");
    EXPECT_TRUE(t.leaf.Flag);
    ASSERT_TRUE(t.leaf.Debug.has_value());
    EXPECT_FALSE(*t.leaf.Debug);
    EXPECT_EQ(t.leaf.Port, -3);
  }
  {
    // The command line wins over the environment.
    Tree t;
    // The variables are stored first and then overwritten by the arguments, so "--no-flag" turns
    // the true from the environment back to false.
    RunTree(t, {"group", "leaf", "--persist", "/p", "--no-flag", "--debug", "--port", "8"},
            {{"T_PERSIST", "/env"}, {"T_FLAG", "true"}, {"T_DEBUG", "false"}});
    EXPECT_EQ(t.leaf.Persist, "/p");
    EXPECT_FALSE(t.leaf.Flag);
    EXPECT_EQ(t.leaf.Debug, true);
    EXPECT_EQ(t.leaf.Port, 8);
  }
  {
    Tree t;
    // Negation must reach the optional target as an explicit false and must also undo a literal
    // default of true.
    RunTree(t, {"group", "leaf", "--no-debug", "--no-on", "--alias"});
    EXPECT_EQ(t.leaf.Debug, false);
    EXPECT_FALSE(t.leaf.On);
    EXPECT_TRUE(t.leaf.Flag);
  }
  {
    // A value option takes the next argument whatever it looks like; one
    // dash is retried as two; "-" alone and "--" handling.
    Tree t;
    const Outcome o =
        RunTree(t, {"group", "leaf", "--name", "--flag", "-", "a", "-count", "-5", "--", "-1", "--flag", "leaf"});
    // Streams the parser's message so that a failure shows which argument was refused.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(t.leaf.Name, "--flag");
    EXPECT_FALSE(t.leaf.Flag);
    EXPECT_EQ(t.leaf.Count, -5);
    // The first "--" is dropped, and what follows is positional even when it looks like an option.
    // The last word names the leaf itself, but the leaf has no subcommands, so it is an argument
    // too.
    EXPECT_EQ(t.ran, "prog group leaf|-|a|-1|--flag|leaf");
  }
  {
    Tree t;
    // A hidden option is parsed like the others, and 1m30s comes to 90 seconds.
    RunTree(t, {"group", "leaf", "--secret", "--timeout", "1m30s"});
    EXPECT_TRUE(t.leaf.Secret);
    EXPECT_EQ(t.leaf.Timeout, mtime::Duration(std::chrono::seconds(90)));
  }
  {
    Tree t;
    const Outcome o = RunTree(t, {"group", "hidden"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(t.ran, "prog group hidden");
  }
}

TEST(Parser, HelpAndStatuses) {
  // Rows are ordered by first name, so "--flag --alias" sorts under "flag". The hidden option is
  // missing, and so is "--all-help", since the leaf lists no subcommands.
  const std::string leaf_help =
      "\nprog group leaf [args]\n\nDoes things.\n\nOptions:\n"
      "  -? -h --help    Output this help text.\n"
      "  --count n       How many. Default: $T_COUNT, 7\n"
      "  --debug         Tri-state. Default: $T_DEBUG\n"
      "  --flag --alias  A flag. Default: $T_FLAG\n"
      "  --name s        A name.\n"
      "  --on            On by default. Default: true\n"
      "  --persist s     Where. Default: $T_PERSIST, .\n"
      "  --port n        Tri-state int. Default: $T_PORT\n"
      "  --timeout d     How long. Default: $T_TIMEOUT, 10s\n";
  // The hidden subcommand does not appear, but the listed one is enough to make the "--all-help"
  // row show.
  const std::string group_help =
      "\nprog group <subcommand>\n\nOptions:\n"
      "  -? -h --help  Output this help text.\n"
      "  --all-help    Output this help text and the help text for all subcommands.\n"
      "\nSubcommands:\n"
      "  leaf  A leaf.\n";
  struct Case {
    std::vector<std::string> args;
    int leaf_status;
    int status;
    std::string out;
  };
  // Help requested before the subcommand's name is the group's own: parsing stops at "leaf", so
  // the "--flag" behind it, unknown to the group, causes no error. A status of 2 prints nothing,
  // whereas 1 prints the help even though the handler ran.
  const Case cases[] = {
      {{"group", "leaf", "-h"}, 0, 1, leaf_help},
      {{"group", "leaf", "-?", "x"}, 0, 1, leaf_help},
      {{"group", "leaf", "--help"}, 0, 1, leaf_help},
      {{"group", "leaf", "-help"}, 0, 1, leaf_help},
      {{"group", "leaf", "--all-help"}, 0, 1, leaf_help},
      {{"group", "leaf"}, 1, 1, leaf_help},
      {{"group", "leaf"}, 2, 2, ""},
      {{"group"}, 0, 1, group_help},
      {{"group", "nosuch"}, 0, 1, group_help},
      {{"group", "-h", "leaf"}, 0, 1, group_help},
      {{"group", "-h", "leaf", "--flag"}, 0, 1, group_help},
      {{"group", "--all-help"},
       0,
       1,
       group_help + "\n\n\n---[ prog group leaf ]" + std::string(79 - 22, '-') + "\n\n" + leaf_help},
  };
  // The status the handler would return is set before the run; in the cases that ask for help it
  // is 0, so the expected 1 must come from the parser.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    t.leaf_status = c.leaf_status;
    const Outcome o = RunTree(t, c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

// The colour flag must stand before "group", because the group has no such option and would reject
// it. The group's help still finds it by way of the root.
TEST(Parser, ColorFromTheRootOption) {
  Tree t;
  const Outcome o = RunTree(t, {"--color", "group", "-h"});
  EXPECT_NE(o.out.find("\x1b[1mOptions:\x1b[0m"), std::string::npos) << o.out;
  Tree plain;
  // No escape character may appear at all when the flag is not given.
  EXPECT_EQ(RunTree(plain, {"group", "-h"}).out.find('\x1b'), std::string::npos);
}

// Runs one root three times with the same field, so each run must write it again. No environment
// function is set, which the parser tolerates.
TEST(Parser, TerminalDefault) {
  bool on = false;
  Command root;
  root.AddBool({"--color"}, "c", "terminal", &on);
  root.Func = [](Command&) { return 0; };
  std::ostringstream out, err;
  Io io;
  io.out = &out;
  io.err = &err;
  io.stdout_terminal = true;
  EXPECT_EQ(mcli::Run(root, {"prog"}, io), 0);
  EXPECT_TRUE(on);
  io.stdout_terminal = false;
  EXPECT_EQ(mcli::Run(root, {"prog"}, io), 0);
  EXPECT_FALSE(on);
  // The default first stores false for a non-terminal, then the argument replaces it with true.
  EXPECT_EQ(mcli::Run(root, {"prog", "--color"}, io), 0);
  EXPECT_TRUE(on);
}

// Two blanks at a line's end keep the break while a plain newline joins the lines, and an indented
// block keeps its inner spacing. In the last check, width 12 leaves 11 columns, which "aaa bbb
// ccc" fills exactly.
TEST(Markdown, BreaksHeadingsAndIndentedBlocks) {
  const std::string md =
      "\nusage line\n\nA paragraph that is joined\nacross lines.  \nAfter a hard break.\n\n"
      "# Heading\n\n    indented   stays\n    as is\n\nlast";
  EXPECT_EQ(RenderMarkdown(md, 80, false),
            "\nusage line\n\nA paragraph that is joined across lines.\nAfter a hard break.\n\nHeading\n\n"
            "    indented   stays\n    as is\n\nlast\n");
  // With colour on, the heading is wrapped in the bold escape sequences instead of being printed
  // plain.
  EXPECT_EQ(RenderMarkdown("# Title\n", 80, true), "\x1b[1mTitle\x1b[0m\n");
  // Wrapped at the width less one; a long word stands alone unbroken.
  EXPECT_EQ(RenderMarkdown("aaa bbb ccc /a/very/long/path/name ddd", 12, false),
            "aaa bbb ccc\n/a/very/long/path/name\nddd\n");
}

// The left column is as wide as its longest fitting cell, framed by two blanks on each side. With
// "--bb s" at 6 columns the text starts after 10, and wrapped lines are indented to match. In the
// second table the limit is 16 of 40 columns, so the 27-column cell moves its text below and does
// not widen the column for "-a".
TEST(Text, TwoColumnsWrapsTheRightColumn) {
  // At width 30, "one two three four" takes 18 columns behind the 10 of the left side, and adding
  // " five" would run past the edge.
  EXPECT_EQ(TwoColumns({{"-a", "one two three four five six"}, {"--bb s", "x"}}, 30),
            "  -a      one two three four\n          five six\n  --bb s  x\n");
  // A left cell wider than two fifths of the width puts its text below.
  EXPECT_EQ(TwoColumns({{"-a", "x"}, {"--a-very-long-option-name s", "text"}}, 40),
            "  -a  x\n  --a-very-long-option-name s\n      text\n");
}

}  // namespace
}  // namespace spedra::mcli
