/*
 * Builds errors that link to their causes through shared, constant copies, and searches those
 * links. Wrapping adds a new outer error with its own text, while the sentinel tag and the errno
 * stay on the inner one. Lookups therefore start at the outermost error and follow the causes
 * inward.
 */
#include "pkg/merrors/error.h"

#include <cerrno>
#include <cstring>

namespace spedra::merrors {

namespace {
// The vector is never freed, so the returned reference stays valid even while static objects are
// being destroyed at exit.
const std::vector<std::optional<Error>>& NoMembers() {
  static const auto* empty = new std::vector<std::optional<Error>>();
  return *empty;
}

const Sentinel* TagForErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return &ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return &ErrExist;
    case EACCES:
    case EPERM:
      return &ErrPermission;
    default:
      return nullptr;
  }
}
}  // namespace

Error Error::Wrap(std::string_view step) const {
  Error e(fmt::format("{}: {}", step, message_));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Tagged(std::string message, const Sentinel& s) {
  Error e(std::move(message));
  e.tag_ = &s;
  return e;
}

Error Error::Tagged(std::string message, const Sentinel& s, const Error& cause) {
  Error e = WithCause(std::move(message), cause);
  e.tag_ = &s;
  return e;
}

Error Error::Errno(int errnum) {
  Error e(ErrnoText(errnum));
  e.tag_ = TagForErrno(errnum);
  e.errno_ = errnum;
  return e;
}

Error Error::Os(std::string_view op, std::string_view path, int errnum) {
  // The outer error gets only the composed text. The errno and its tag live on this inner one,
  // where Is() and ErrnoValue() find them through the cause.
  Error inner = Errno(errnum);
  std::string message =
      path.empty() ? fmt::format("{}: {}", op, inner.message_) : fmt::format("{} {}: {}", op, path, inner.message_);
  return WithCause(std::move(message), inner);
}

int Error::ErrnoValue() const {
  // The outermost nonzero errno wins. Members of a slice are not visited here, unlike in Is().
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

const std::vector<std::optional<Error>>& Error::Members() const { return members_ ? *members_ : NoMembers(); }

bool Is(const Error& err, const Sentinel& s) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Tag() == &s) return true;
    // Each member can have a cause chain and members of its own, hence the recursion; null members
    // are skipped.
    for (const auto& m : e->Members()) {
      if (m && Is(*m, s)) return true;
    }
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out = text != nullptr ? text : fmt::format("errno {}", errnum);
  // Only a lone leading capital is lowered: "No such file" becomes "no such file", while a text
  // that opens with two capitals, as an acronym does, stays as it is.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

std::string ErrSlice::String() const {
  std::string out;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += '\n';
    out += members_[i] ? members_[i]->Message() : std::string("<nil>");
  }
  return out;
}

Error ErrSlice::ToError() const {
  Error e(String());
  // The members are copied, so a later Add() on the slice does not change the Error.
  e.members_ = std::make_shared<const std::vector<std::optional<Error>>>(members_);
  return e;
}

}  // namespace spedra::merrors
