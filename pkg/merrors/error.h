// Errors as values.
//
// An Error holds a message, an optional cause and an optional sentinel tag.
// A wrapped error reads "step: cause"; Is() walks the cause chain (and the
// members of an ErrSlice) looking for a sentinel, the way callers test for
// "does not exist" or "key not found" by identity rather than by text.
// Result<T> is the return type of every operation that can fail.
//
// Error is an immutable value: copies share their cause chain, and any
// number of threads may read the same Error at once.
#pragma once

#include <tl/expected.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spedra::merrors {

// A sentinel is compared by address; its text is the message of an error
// made from it. Define them as namespace-scope constants.
struct Sentinel {
  const char* text;
};

class Error;
template <typename T>
class Result;
// The outcome of an operation that returns nothing but can fail.
using Status = Result<void>;

class Error {
 public:
  // An error with a plain message.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The sentinel's own error: its text, tagged with it.
  Error(const Sentinel& s) : message_(s.text), tag_(&s) {}  // NOLINT: implicit on purpose

  // "step: cause", keeping this error as the cause.
  Error Wrap(std::string_view step) const;
  // A message of our own that still carries `cause` for Is(): the text is
  // exactly `message` (Go's %w used in a format that places the cause text).
  static Error WithCause(std::string message, const Error& cause);
  // An error tagged with a sentinel but with its own message.
  static Error Tagged(std::string message, const Sentinel& s);
  // The same, still carrying `cause` for Is(): a failure of a kind of its
  // own that is also a case of a more general one (a time-out waiting for
  // an answer's head is also a deadline exceeded).
  static Error Tagged(std::string message, const Sentinel& s, const Error& cause);
  // An operating-system error: "op path: text" with Go's lower-case errno
  // text ("open /x: no such file or directory"). ENOENT carries
  // ErrNotExist, EEXIST ErrExist, EACCES/EPERM ErrPermission. An empty
  // path gives "op: text".
  static Error Os(std::string_view op, std::string_view path, int errnum);
  // Just the errno text, tagged as above ("no such file or directory").
  static Error Errno(int errnum);

  const std::string& Message() const { return message_; }
  const std::string& String() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  const Sentinel* Tag() const { return tag_; }
  // The errno of an OS error anywhere in the chain, or 0.
  int ErrnoValue() const;
  // Members of an ErrSlice turned into an Error (empty otherwise).
  const std::vector<std::optional<Error>>& Members() const;

  bool operator==(const Error& other) const = delete;

 private:
  friend class ErrSlice;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* tag_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const std::vector<std::optional<Error>>> members_;
};

// The value of an operation that can fail, or its Error. A Result must be
// looked at: dropping one silently is how a failure gets reported as
// success, so the compiler warns about every ignored Result or Status.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // The results of tl::expected's own combinators (map, and_then, ...).
  Result(Base other) : Base(std::move(other)) {}  // NOLINT: implicit on purpose
};

// True when `err`, a cause of it, or a member of an ErrSlice in the chain
// carries the sentinel.
bool Is(const Error& err, const Sentinel& s);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Go's lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

// Unexpected(err) for returning an error from a function of Result<T>.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
template <typename... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// The file-system sentinels, with Go's texts.
inline constexpr Sentinel ErrNotExist{"file does not exist"};
inline constexpr Sentinel ErrExist{"file already exists"};
inline constexpr Sentinel ErrPermission{"permission denied"};
inline constexpr Sentinel ErrClosed{"file already closed"};
inline constexpr Sentinel ErrEOF{"EOF"};
inline constexpr Sentinel ErrUnexpectedEOF{"unexpected EOF"};
inline constexpr Sentinel ErrDeadlineExceeded{"i/o timeout"};

// Several errors reported as one: the members' messages joined by "\n", a
// null member reading "<nil>". String() and ToError() give the same text.
class ErrSlice {
 public:
  ErrSlice() = default;
  explicit ErrSlice(std::vector<std::optional<Error>> members) : members_(std::move(members)) {}

  void Add(std::optional<Error> err) { members_.push_back(std::move(err)); }
  bool Empty() const { return members_.empty(); }
  size_t Size() const { return members_.size(); }
  const std::vector<std::optional<Error>>& Members() const { return members_; }

  std::string String() const;
  Error ToError() const;

 private:
  std::vector<std::optional<Error>> members_;
};

}  // namespace spedra::merrors

template <>
struct fmt::formatter<spedra::merrors::Error> : fmt::formatter<std::string_view> {
  auto format(const spedra::merrors::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
