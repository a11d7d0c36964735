// The field table of Config: every exported field once, in file order, with
// its kind, member, default, help text and the flags that decide whether it
// takes part in restart reasons, is redacted, or is left out of the file
// when empty. Reading and writing the file, help, `config get/set`, restart
// reasons, redaction and cloning all walk this table.
//
// The table is built once and is immutable; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/config/config.h"

namespace spedra::config {

enum class FieldKind { kString, kInt, kBool, kDuration, kTimeOnly };

using FieldMember = std::variant<std::string Config::*, int64_t Config::*, bool Config::*, mtime::Duration Config::*,
                                 mtime::TimeOnly Config::*>;

// A field's value, typed by kind (same alternative order as FieldMember).
using FieldValue = std::variant<std::string, int64_t, bool, mtime::Duration, mtime::TimeOnly>;

struct FieldDescriptor {
  std::string_view name;
  FieldMember member;
  FieldValue default_value;
  std::string_view help;
  bool restart = true;      // a change yields a restart reason
  bool redacted = false;    // shown as "[redacted]" in a redacted copy
  bool omit_empty = false;  // left out of the file when empty/false

  FieldKind Kind() const { return static_cast<FieldKind>(member.index()); }
  // The bare type name for `config help`: string, int, bool, Duration,
  // TimeOnly.
  std::string_view TypeName() const;

  FieldValue Get(const Config& c) const;
  void Set(Config& c, const FieldValue& v) const;
  // Copies this field from one record to another.
  void Copy(const Config& from, Config& to) const;
  // Whether the stored values are equal (TimeOnly as stored, date included).
  bool Equal(const Config& a, const Config& b) const;
};

// All 95 exported fields in file order.
const std::vector<FieldDescriptor>& Fields();
// The field of exactly this name, or null.
const FieldDescriptor* FindField(std::string_view name);

// The Go-style %v text of a value: text as is, decimal integers, true/false,
// duration text, clock time HH:MM.
std::string PlainText(const FieldValue& v);

}  // namespace spedra::config
