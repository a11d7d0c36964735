/*
 * Turns the text of an access-policy model into a Model that nothing writes to afterwards.
 * ParseModel first collects one raw value per section, then decodes them in a fixed order: the two
 * field lists, the effect, the matcher. The matcher comes last because its parser turns field
 * names into indexes into those lists. It passes through Tokenize into a token list closed by an
 * end marker, and a recursive-descent Parser then builds and type-checks the tree in one pass. The
 * first error ends the work and is returned; no partial Model gets out.
 */
#include "pkg/maccess/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "pkg/maccess/builtins.h"
#include "pkg/mtext/quote.h"

namespace spedra::maccess {
namespace {

// Compares against fixed ASCII characters, so the result does not depend on the locale and bytes
// above 127 are never blank.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and lives no longer than it. A text of blanks only
// gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// The empty check has to come first, since s[0] is read right after it.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || !IsIdentStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), IsIdentChar);
}

// Splits at commas and trims each name, so "nspace, ip, dir" gives three names at indexes 0, 1 and
// 2. Those positions are what Expr::field, eft_field and priority_field refer to. The result holds
// at least one name: an empty value fails as an empty name.
merrors::Result<std::vector<std::string>> ParseFieldList(std::string_view section, std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    std::string_view name = Trim(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    if (!IsIdentifier(name)) {
      return merrors::Failf("model: [{}]: {} is not a field name", section, mtext::Quote(name));
    }
    // Lookups by name stop at the first match, so a second field of the same name could never be
    // reached.
    if (std::find(out.begin(), out.end(), name) != out.end()) {
      return merrors::Failf("model: [{}]: field {} named twice", section, mtext::Quote(name));
    }
    out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals value.size(), which substr still accepts; the name is
    // then empty and the list is refused.
    start = comma + 1;
  }
  return out;
}

// Compares the whole value, stripped of blanks, with four fixed spellings. No expression is
// parsed, so the same two clauses joined by && in the other order are unsupported.
merrors::Result<Effect> ParseEffect(std::string_view value) {
  std::string compact;
  for (char c : value) {
    if (!IsBlank(c)) compact.push_back(c);
  }
  if (compact == "some(where(p.eft==allow))") return Effect::kSomeAllow;
  if (compact == "!some(where(p.eft==deny))") return Effect::kNoDeny;
  if (compact == "some(where(p.eft==allow))&&!some(where(p.eft==deny))") return Effect::kSomeAllowNoDeny;
  if (compact == "priority(p.eft)||deny") return Effect::kPriorityOrDeny;
  return merrors::Failf("model: [policy_effect]: unsupported effect {}", mtext::Quote(Trim(value)));
}

// --- The matcher language ------------------------------------------------------

struct Token {
  enum class Kind { kEnd, kIdent, kText, kLParen, kRParen, kComma, kDot, kNot, kAnd, kOr, kEq, kNe };
  Kind kind = Kind::kEnd;
  // Filled for kIdent and kText only; for kText it is the value with quotes removed and escapes
  // resolved.
  std::string text;
  size_t pos = 0;
};

// Offsets count from the start of the trimmed matcher value, after continued lines were joined, so
// they are not columns in the model file.
merrors::Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  // Captures i by reference, so the message carries the offset reached at the time of the call.
  // For an unterminated text that is the end of the value, not the opening quote.
  auto fail = [&](std::string_view what) { return merrors::Failf("model: [matchers]: {} at offset {}", what, i); };
  while (i < s.size()) {
    const char c = s[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    Token t;
    t.pos = i;
    if (IsIdentStart(c)) {
      size_t j = i;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      t.kind = Token::Kind::kIdent;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (c == '"' || c == '\'') {
      const char quote = c;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i++];
        if (d == quote) {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, except that \n and \t become newline and
        // tab. So "a\"b" gives a"b, while "\d" gives just d: a regular expression in a literal
        // needs its backslashes doubled.
        if (d == '\\') {
          // A backslash as the very last character leaves closed false, so it is reported as
          // unterminated text.
          if (i >= s.size()) break;
          d = s[i++];
          if (d == 'n') d = '\n';
          if (d == 't') d = '\t';
        }
        t.text.push_back(d);
      }
      if (!closed) return fail("unterminated text");
      t.kind = Token::Kind::kText;
    } else if (c == '(' || c == ')' || c == ',' || c == '.') {
      t.kind = c == '('   ? Token::Kind::kLParen
               : c == ')' ? Token::Kind::kRParen
               : c == ',' ? Token::Kind::kComma
                          : Token::Kind::kDot;
      ++i;
    } else if (s.substr(i, 2) == "&&") {
      t.kind = Token::Kind::kAnd;
      i += 2;
    } else if (s.substr(i, 2) == "||") {
      t.kind = Token::Kind::kOr;
      i += 2;
    } else if (s.substr(i, 2) == "==") {
      t.kind = Token::Kind::kEq;
      i += 2;
    } else if (s.substr(i, 2) == "!=") {
      // Must be tested before the single '!', or "a != b" would become kNot followed by a stray
      // '='.
      t.kind = Token::Kind::kNe;
      i += 2;
    } else if (c == '!') {
      t.kind = Token::Kind::kNot;
      ++i;
    } else {
      return fail(fmt::format("unexpected character {}", mtext::Quote(std::string_view(&s[i], 1))));
    }
    out.push_back(std::move(t));
    // Counts real tokens only: 4096 are accepted, and the end marker comes on top of them.
    if (out.size() > kMaxMatcherTokens)
      return merrors::Failf("model: [matchers]: more than {} tokens", kMaxMatcherTokens);
  }
  // The end marker lets the parser look at the current token without a bounds check, and gives
  // errors at the end of the text an offset.
  Token end;
  end.pos = s.size();
  out.push_back(end);
  return out;
}

using ExprPtr = std::unique_ptr<Expr>;

// One method per precedence level, each calling the next tighter one: Or, And, Comparison, Unary,
// Primary. The token list must end in kEnd. The Model is held by reference, so its field lists
// must be filled before Parse and it must outlive the parser.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const Model& model) : tokens_(std::move(tokens)), model_(model) {}

  merrors::Result<ExprPtr> Parse() {
    auto e = Or(0);
    if (!e) return e;
    // The grammar stops at the first token it cannot use, so leftovers such as a second expression
    // or an extra ")" show up only here.
    if (Peek().kind != Token::Kind::kEnd) return Fail("unexpected text");
    if ((*e)->type != Expr::Type::kBool) return Fail("the matcher must give a truth value");
    return e;
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  // Returns the current token and steps past it, but stays on the last one, so pos_ never leaves
  // the list. The reference stays valid because tokens_ is not changed after construction.
  const Token& Next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  // Reports the offset of the next unread token. A type error is found after its operands were
  // read, so its offset lies behind them.
  tl::unexpected<merrors::Error> Fail(std::string_view what) const {
    return merrors::Failf("model: [matchers]: {} at offset {}", what, Peek().pos);
  }

  static ExprPtr Node(Expr::Kind kind, Expr::Type type, std::vector<ExprPtr> args) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->type = type;
    e->args = std::move(args);
    return e;
  }

  // Builds a left-leaning tree: a || b || c becomes (a || b) || c. The loop passes depth on
  // unchanged because a chain does not deepen the parser's recursion; the tree it builds does get
  // one level deeper per operator, which the token limit bounds.
  merrors::Result<ExprPtr> Or(int depth) {
    auto left = And(depth);
    if (!left) return left;
    while (Peek().kind == Token::Kind::kOr) {
      Next();
      auto right = And(depth);
      if (!right) return right;
      if ((*left)->type != Expr::Type::kBool || (*right)->type != Expr::Type::kBool) {
        return Fail("|| takes truth values");
      }
      // The vector is filled by push_back because an initializer list would have to copy the
      // unique_ptrs.
      std::vector<ExprPtr> args;
      args.push_back(std::move(*left));
      args.push_back(std::move(*right));
      left = Node(Expr::Kind::kOr, Expr::Type::kBool, std::move(args));
    }
    return left;
  }

  merrors::Result<ExprPtr> And(int depth) {
    auto left = Comparison(depth);
    if (!left) return left;
    while (Peek().kind == Token::Kind::kAnd) {
      Next();
      auto right = Comparison(depth);
      if (!right) return right;
      if ((*left)->type != Expr::Type::kBool || (*right)->type != Expr::Type::kBool) {
        return Fail("&& takes truth values");
      }
      std::vector<ExprPtr> args;
      args.push_back(std::move(*left));
      args.push_back(std::move(*right));
      left = Node(Expr::Kind::kAnd, Expr::Type::kBool, std::move(args));
    }
    return left;
  }

  // Chains group to the left and a comparison gives a truth value, so r.ip == p.ip == p.dir fails:
  // its second step compares a truth value with a text.
  merrors::Result<ExprPtr> Comparison(int depth) {
    auto left = Unary(depth);
    if (!left) return left;
    while (Peek().kind == Token::Kind::kEq || Peek().kind == Token::Kind::kNe) {
      const bool eq = Next().kind == Token::Kind::kEq;
      auto right = Unary(depth);
      if (!right) return right;
      if ((*left)->type != (*right)->type) return Fail("a comparison takes two texts or two truth values");
      std::vector<ExprPtr> args;
      args.push_back(std::move(*left));
      args.push_back(std::move(*right));
      left = Node(eq ? Expr::Kind::kEq : Expr::Kind::kNe, Expr::Type::kBool, std::move(args));
    }
    return left;
  }

  merrors::Result<ExprPtr> Unary(int depth) {
    // Each way of nesting, by "!", parentheses or call arguments, adds one to depth and comes back
    // through here, so this single check bounds the recursion. Depths 0 to 63 pass.
    if (depth >= kMaxMatcherDepth) return Fail("the matcher is nested too deeply");
    if (Peek().kind == Token::Kind::kNot) {
      Next();
      auto operand = Unary(depth + 1);
      if (!operand) return operand;
      // "!" binds tighter than "==", so !r.dir == p.dir applies "!" to the text r.dir and fails
      // here; !(r.dir == p.dir) is the accepted form.
      if ((*operand)->type != Expr::Type::kBool) return Fail("! takes a truth value");
      std::vector<ExprPtr> args;
      args.push_back(std::move(*operand));
      return Node(Expr::Kind::kNot, Expr::Type::kBool, std::move(args));
    }
    return Primary(depth);
  }

  // Reads a parenthesised expression, a literal, a field or a call, told apart by the first token
  // and, after a name, by whether "." or "(" follows.
  merrors::Result<ExprPtr> Primary(int depth) {
    const Token& t = Peek();
    if (t.kind == Token::Kind::kLParen) {
      Next();
      auto inner = Or(depth + 1);
      if (!inner) return inner;
      if (Peek().kind != Token::Kind::kRParen) return Fail("missing )");
      Next();
      return inner;
    }
    if (t.kind == Token::Kind::kText) {
      auto e = Node(Expr::Kind::kLiteral, Expr::Type::kText, {});
      e->text = Next().text;
      return e;
    }
    if (t.kind != Token::Kind::kIdent) return Fail("expected a value");
    const std::string name = Next().text;
    if (Peek().kind == Token::Kind::kDot) {
      Next();
      if (Peek().kind != Token::Kind::kIdent) return Fail("expected a field name");
      const std::string field = Next().text;
      const std::vector<std::string>* fields = nullptr;
      Expr::Kind kind;
      if (name == "r") {
        fields = &model_.request_fields;
        kind = Expr::Kind::kRequestField;
      } else if (name == "p") {
        fields = &model_.policy_fields;
        kind = Expr::Kind::kPolicyField;
      } else {
        return Fail(fmt::format("unknown value {}", mtext::Quote(name + "." + field)));
      }
      // The name is resolved once, here, so the tree holds only a position: with "r = nspace, ip,
      // dir", r.dir gets field 2.
      auto it = std::find(fields->begin(), fields->end(), field);
      if (it == fields->end()) return Fail(fmt::format("undefined field {}", mtext::Quote(name + "." + field)));
      auto e = Node(kind, Expr::Type::kText, {});
      e->field = static_cast<size_t>(it - fields->begin());
      return e;
    }
    // A bare word is no value: texts need quotes, and there are no words for true or false.
    if (Peek().kind != Token::Kind::kLParen) return Fail(fmt::format("unknown value {}", mtext::Quote(name)));
    const std::optional<size_t> arity = BuiltinArity(name);
    if (!arity) return Fail(fmt::format("unknown function {}", mtext::Quote(name)));
    Next();
    std::vector<ExprPtr> args;
    // An empty argument list gets past the syntax here and is left to the arity check below.
    if (Peek().kind != Token::Kind::kRParen) {
      for (;;) {
        auto arg = Or(depth + 1);
        if (!arg) return arg;
        if ((*arg)->type != Expr::Type::kText) return Fail(fmt::format("{} takes texts", name));
        args.push_back(std::move(*arg));
        if (Peek().kind != Token::Kind::kComma) break;
        // After a comma another argument is required, so a trailing comma fails in Primary with
        // "expected a value".
        Next();
      }
    }
    if (Peek().kind != Token::Kind::kRParen) return Fail("missing )");
    Next();
    if (args.size() != *arity) return Fail(fmt::format("{} takes {} arguments", name, *arity));
    // A call gives a truth value while arguments must be texts, so calls cannot be nested in one
    // another.
    auto e = Node(Expr::Kind::kCall, Expr::Type::kBool, std::move(args));
    e->text = name;
    return e;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  const Model& model_;
};

}  // namespace

merrors::Result<std::shared_ptr<const Model>> ParseModel(std::string_view text) {
  if (text.size() > kMaxPolicyFileBytes) return merrors::Failf("model: larger than {} bytes", kMaxPolicyFileBytes);
  // Maps each section to its one allowed key. The letter also serves as the key into values.
  static const std::map<std::string, char, std::less<>> kSections = {
      {"request_definition", 'r'}, {"policy_definition", 'p'}, {"policy_effect", 'e'}, {"matchers", 'm'}};
  std::map<char, std::string> values;
  std::string section;
  int line_no = 0;
  std::string pending;  // a line continued with a backslash
  size_t start = 0;
  // Runs up to and including text.size(), with size + 1 as the stop value. A text ending in a
  // newline therefore gives one last empty line, which can complete a continued line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == text.npos ? text.npos : end - start);
    start = end == text.npos ? text.size() + 1 : end + 1;
    ++line_no;
    std::string_view line = Trim(raw);
    // Skipping applies only outside a continuation. Within one, a line starting with '#' becomes
    // part of the value and a blank line ends it.
    if (pending.empty() && (line.empty() || line[0] == '#' || line[0] == ';')) continue;
    if (!line.empty() && line.back() == '\\') {
      pending += std::string(line.substr(0, line.size() - 1));
      // Keeps the parts apart: "ip" continued by "dir" reads as "ip dir", not as the single name
      // "ipdir".
      pending.push_back(' ');
      continue;
    }
    // Errors from here on carry the number of the last of the joined lines.
    std::string full = pending + std::string(line);
    pending.clear();
    std::string_view l = Trim(full);
    if (l.empty()) continue;
    if (l.front() == '[') {
      if (l.back() != ']') return merrors::Failf("model line {}: unclosed section header", line_no);
      // A lone "[" has already failed the check for "]", so l has at least two characters and
      // size() - 2 cannot wrap.
      std::string name(Trim(l.substr(1, l.size() - 2)));
      if (name == "role_definition")
        return merrors::Failf("model line {}: role definitions are not supported", line_no);
      if (kSections.find(name) == kSections.end()) {
        return merrors::Failf("model line {}: unknown section {}", line_no, mtext::Quote(name));
      }
      section = name;
      continue;
    }
    if (section.empty()) return merrors::Failf("model line {}: a value outside any section", line_no);
    // Only the first "=" splits, so "m = r.dir == p.dir" keeps its "==" in the value.
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) return merrors::Failf("model line {}: expected key = value", line_no);
    std::string_view key = Trim(l.substr(0, eq));
    const char letter = kSections.find(section)->second;
    if (key != std::string_view(&letter, 1)) {
      return merrors::Failf("model line {}: [{}] takes the key {}, not {}", line_no, section,
                            mtext::Quote(std::string_view(&letter, 1)), mtext::Quote(key));
    }
    // Repeating a section header alone is accepted; a second value for its letter is what fails.
    if (values.count(letter) != 0) return merrors::Failf("model line {}: {} defined twice", line_no, key);
    values[letter] = std::string(Trim(l.substr(eq + 1)));
  }
  // Reached with pending text only when no newline follows the last backslash.
  if (!pending.empty()) return merrors::Failf("model: the last line ends in a backslash");
  // After this loop all four letters are present, so the values[...] lookups below never insert an
  // empty entry. A present but empty value gets through and is refused by its own parser.
  for (const auto& [name, letter] : kSections) {
    if (values.count(letter) == 0) return merrors::Failf("model: missing [{}]", name);
  }
  auto m = std::make_shared<Model>();
  auto r = ParseFieldList("request_definition", values['r']);
  if (!r) return merrors::Fail(r.error());
  m->request_fields = std::move(*r);
  auto p = ParseFieldList("policy_definition", values['p']);
  if (!p) return merrors::Fail(p.error());
  m->policy_fields = std::move(*p);
  // With "p = nspace, ip, dir, eft", eft gets 3 and priority, being absent, gets -1. Names must
  // match exactly, including case.
  auto field_index = [&](std::string_view name) {
    auto it = std::find(m->policy_fields.begin(), m->policy_fields.end(), name);
    return it == m->policy_fields.end() ? -1 : static_cast<int>(it - m->policy_fields.begin());
  };
  m->eft_field = field_index("eft");
  m->priority_field = field_index("priority");
  auto e = ParseEffect(values['e']);
  if (!e) return merrors::Fail(e.error());
  m->effect = *e;
  auto tokens = Tokenize(values['m']);
  if (!tokens) return merrors::Fail(tokens.error());
  // Reads the field lists of *m, so both must be set by now.
  Parser parser(std::move(*tokens), *m);
  auto matcher = parser.Parse();
  if (!matcher) return merrors::Fail(matcher.error());
  m->matcher = std::move(*matcher);
  return std::shared_ptr<const Model>(std::move(m));
}

}  // namespace spedra::maccess
