#include "internal/config/codec.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "internal/config/fields.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtext/quote.h"

namespace spedra::config {

namespace {

using json = nlohmann::json;

// Replaces every byte that is not part of valid UTF-8 by U+FFFD, as the Go
// decoder does inside strings (outside strings such a byte is a syntax error
// either way).
std::string SanitizeUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    }
    bool ok = n != 0 && i + n <= in.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        ok = false;
      }
    }
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at in[i], or -1.
int EscapedUnit(std::string_view in, size_t i) {
  if (i + 6 > in.size() || in[i] != '\\' || in[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(in[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Replaces "\uXXXX" escapes of unpaired UTF-16 surrogates inside strings by
// "\ufffd", as the Go decoder reads them (nlohmann refuses them). The text
// keeps its length, so error positions stay right.
std::string ReplaceLoneSurrogates(std::string in) {
  bool in_string = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = EscapedUnit(in, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // skip the escaped character (the quote of \" included)
      continue;
    }
    const int next = EscapedUnit(in, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a valid pair
      continue;
    }
    in.replace(i, 6, "\\ufffd");
    i += 5;
  }
  return in;
}

// A key folded for case-insensitive matching: ASCII letters lower-cased;
// U+0130 and U+0131 fold to "i", U+017F (long s) to "s" and U+212A (Kelvin
// sign) to "k", as Go's decoder folds them.
std::string FoldName(std::string_view k) {
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(k[i]);
    const std::string_view rest = k.substr(i);
    if (rest.substr(0, 2) == "\xC4\xB0" || rest.substr(0, 2) == "\xC4\xB1") {
      out += 'i';
      ++i;
    } else if (rest.substr(0, 2) == "\xC5\xBF") {
      out += 's';
      ++i;
    } else if (rest.substr(0, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(std::tolower(c));
    }
  }
  return out;
}

// Go's quoteChar: a character in single quotes for syntax error texts.
std::string QuoteChar(char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string q = mtext::Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The Go decoder's wording for a syntax error that nlohmann reported.
std::string SyntaxErrorText(std::string_view text, size_t position, const std::string& what) {
  if (position == 0 || position > text.size()) return "unexpected EOF";
  const char c = text[position - 1];
  auto has = [&what](std::string_view s) { return what.find(s) != std::string::npos; };
  std::string context;
  if (has("invalid string")) {
    context = has("escape") || has("\\u") ? "in string escape code" : "in string literal";
  } else if (has("invalid number")) {
    context = "in numeric literal";
  } else if (has("expected ':'")) {
    context = "after object key";
  } else if (has("while parsing object key")) {
    context = "looking for beginning of object key string";
  } else if (has("while parsing object")) {
    context = "after object key:value pair";
  } else if (has("while parsing array")) {
    context = "after array element";
  } else {
    context = "looking for beginning of value";
  }
  return "invalid character " + QuoteChar(c) + " " + context;
}

// Levels of a captured container value that are kept (see Open).
constexpr size_t kMaxCapturedDepth = 32;

class ConfigSax final : public nlohmann::json_sax<json> {
 public:
  explicit ConfigSax(Config& c) : config_(c) {}

  // The first error the Go decoder would report, syntax errors aside.
  std::optional<std::string> Error() const {
    if (hard_error_) return hard_error_;
    return soft_error_;
  }
  std::optional<std::string> syntax_error;
  bool saw_top_null = false;

  bool null() override { return Scalar(json(nullptr), "null"); }
  bool boolean(bool v) override { return Scalar(json(v), "bool"); }
  bool number_integer(number_integer_t v) override { return Number(json(v), v, true, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    bool fits = v <= static_cast<number_unsigned_t>(INT64_MAX);
    return Number(json(v), fits ? static_cast<int64_t>(v) : 0, fits, std::to_string(v));
  }
  bool number_float(number_float_t v, const string_t& raw) override { return Number(json(v), 0, false, raw); }
  bool string(string_t& v) override { return Scalar(json(v), "string"); }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override { return Open(json::object(), "object"); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(json::array(), "array"); }
  bool end_array() override { return Close(); }

  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (!capture_.empty()) {
      capture_key_ = k;
      return true;
    }
    // A member of the top-level object.
    field_ = Match(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_error_position = position;
    syntax_error = ex.what();
    return false;
  }
  size_t syntax_error_position = 0;

 private:
  // Exact name first, else the first field whose name folds the same way
  // (ASCII case, and the four non-ASCII letters that fold to ASCII ones).
  static const FieldDescriptor* Match(std::string_view k) {
    if (const FieldDescriptor* d = FindField(k)) return d;
    const std::string folded = FoldName(k);
    for (const auto& d : Fields()) {
      if (d.name.size() <= folded.size() && FoldName(d.name) == folded) return &d;
    }
    return nullptr;
  }

  static std::string TypeError(std::string_view what, const FieldDescriptor& d) {
    return "json: cannot unmarshal " + std::string(what) + " into Go struct field Config." + std::string(d.name) +
           " of type " + std::string(d.TypeName());
  }

  void Soft(std::string e) {
    if (!soft_error_) soft_error_ = std::move(e);
  }

  // The value of a top-level member is complete; store it.
  void StoreGeneric(const json& v) {
    const FieldDescriptor* d = field_;
    field_ = nullptr;
    if (d == nullptr || v.is_null()) return;
    merrors::Status st;
    if (d->Kind() == FieldKind::kDuration) {
      auto m = std::get<mtime::Duration Config::*>(d->member);
      st = (config_.*m).UnmarshalJSON(v);
    } else {
      auto m = std::get<mtime::TimeOnly Config::*>(d->member);
      st = (config_.*m).UnmarshalJSON(v);
    }
    if (!st && !hard_error_) hard_error_ = st.error().Message();
  }

  bool CapturingField() const {
    return field_ != nullptr && (field_->Kind() == FieldKind::kDuration || field_->Kind() == FieldKind::kTimeOnly);
  }

  // Adds a complete value to the value being captured.
  void AddCaptured(json v) {
    json& top = *capture_.back();
    if (top.is_object()) {
      top[capture_key_] = std::move(v);
    } else {
      top.push_back(std::move(v));
    }
  }

  bool Scalar(json v, std::string_view what) {
    if (skip_depth_ > 0) return true;
    if (!capture_.empty()) {
      AddCaptured(std::move(v));
      return true;
    }
    if (depth_ == 0) {
      // The whole document is a scalar.
      if (v.is_null()) {
        saw_top_null = true;
      } else {
        Soft("json: cannot unmarshal " + std::string(what) + " into Go value of type config.Config");
      }
      return true;
    }
    if (depth_ != 1) return true;
    if (field_ == nullptr) return true;
    if (CapturingField()) {
      StoreGeneric(v);
      return true;
    }
    const FieldDescriptor* d = field_;
    field_ = nullptr;
    if (v.is_null()) return true;
    switch (d->Kind()) {
      case FieldKind::kString:
        if (v.is_string()) {
          config_.*std::get<std::string Config::*>(d->member) = v.get<std::string>();
        } else {
          Soft(TypeError(what, *d));
        }
        break;
      case FieldKind::kBool:
        if (v.is_boolean()) {
          config_.*std::get<bool Config::*>(d->member) = v.get<bool>();
        } else {
          Soft(TypeError(what, *d));
        }
        break;
      case FieldKind::kInt:
        Soft(TypeError(what, *d));
        break;
      default:
        break;
    }
    return true;
  }

  bool Number(json v, int64_t as_int, bool is_int, const std::string& raw) {
    if (skip_depth_ > 0 || !capture_.empty() || depth_ != 1 || field_ == nullptr || CapturingField()) {
      return Scalar(std::move(v), "number");
    }
    const FieldDescriptor* d = field_;
    if (d->Kind() != FieldKind::kInt) return Scalar(std::move(v), "number");
    field_ = nullptr;
    if (is_int) {
      config_.*std::get<int64_t Config::*>(d->member) = as_int;
    } else {
      Soft(TypeError("number " + raw, *d));
    }
    return true;
  }

  bool Open(json container, std::string_view what) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (!capture_.empty()) {
      // A duration or clock time is never a container, so the value only
      // feeds an error text; keeping just its outer levels stops a deeply
      // nested file from recursing that deep when the text is made.
      if (capture_.size() >= kMaxCapturedDepth) {
        skip_depth_ = 1;
        return true;
      }
      json& top = *capture_.back();
      json* slot;
      if (top.is_object()) {
        top[capture_key_] = std::move(container);
        slot = &top[capture_key_];
      } else {
        top.push_back(std::move(container));
        slot = &top.back();
      }
      capture_.push_back(slot);
      return true;
    }
    if (depth_ == 0) {
      if (container.is_object()) {
        depth_ = 1;
        return true;
      }
      Soft("json: cannot unmarshal array into Go value of type config.Config");
      skip_depth_ = 1;
      return true;
    }
    // A container as the value of a top-level member.
    if (CapturingField()) {
      captured_ = std::move(container);
      capture_.push_back(&captured_);
      return true;
    }
    if (field_ != nullptr) Soft(TypeError(what, *field_));
    field_ = nullptr;
    skip_depth_ = 1;
    return true;
  }

  bool Close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (!capture_.empty()) {
      capture_.pop_back();
      if (capture_.empty()) StoreGeneric(captured_);
      return true;
    }
    depth_ = 0;  // the top-level object ended
    return true;
  }

  Config& config_;
  int depth_ = 0;                           // 1 inside the top-level object
  int skip_depth_ = 0;                      // > 0 while skipping a value nobody wants
  const FieldDescriptor* field_ = nullptr;  // target of the next value
  json captured_;
  std::vector<json*> capture_;  // open containers of a captured value
  std::string capture_key_;
  std::optional<std::string> soft_error_;  // first type mismatch
  std::optional<std::string> hard_error_;  // first duration/clock parse error
};

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

void AppendIndentedMember(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ",\n";
  first = false;
  out += "    ";
  mtext::AppendJSONString(out, key);
  out += ": ";
}

}  // namespace

merrors::Result<DecodeOutcome> DecodeConfigJSON(std::string_view text, Config& c) {
  if (IsBlank(text)) return DecodeOutcome::kEmpty;
  const std::string clean = ReplaceLoneSurrogates(SanitizeUTF8(text));
  ConfigSax sax(c);
  const bool ok = json::sax_parse(clean, &sax, json::input_format_t::json, /*strict=*/false);
  if (!ok || sax.syntax_error) {
    return merrors::Fail(
        merrors::Error(SyntaxErrorText(clean, sax.syntax_error_position, sax.syntax_error.value_or(""))));
  }
  if (auto e = sax.Error()) return merrors::Fail(merrors::Error(*e));
  return DecodeOutcome::kDecoded;
}

std::string EncodeConfigJSON(const Config& c) {
  std::string out = "{\n";
  bool first = true;
  for (const auto& d : Fields()) {
    FieldValue v = d.Get(c);
    if (d.omit_empty) {
      if (const auto* s = std::get_if<std::string>(&v); s != nullptr && s->empty()) continue;
      if (const auto* b = std::get_if<bool>(&v); b != nullptr && !*b) continue;
    }
    AppendIndentedMember(out, first, d.name);
    switch (d.Kind()) {
      case FieldKind::kString:
        mtext::AppendJSONString(out, std::get<std::string>(v));
        break;
      case FieldKind::kInt:
        out += std::to_string(std::get<int64_t>(v));
        break;
      case FieldKind::kBool:
        out += std::get<bool>(v) ? "true" : "false";
        break;
      case FieldKind::kDuration:
        mtext::AppendJSONString(out, std::get<mtime::Duration>(v).String());
        break;
      case FieldKind::kTimeOnly:
        mtext::AppendJSONString(out, std::get<mtime::TimeOnly>(v).String());
        break;
    }
  }
  out += "\n}\n";
  return out;
}

}  // namespace spedra::config
