// Status is the one error type of the project: either OK (no error) or a
// message with an optional wrapped cause. Errors are built from Go-style
// format strings where "%w" inserts a cause's text and keeps the cause
// reachable, so callers can match sentinel values (ErrInvalidSignature,
// ErrAlreadyInstalled, ...) through any depth of wrapping with Is().
//
//   Status s = FetchIndex(...);
//   if (!s.ok()) return Errorf("fetch channel index: %w", s);
//   ...
//   if (Is(s, ErrInvalidSignature)) ...
//
// Sentinels are compared by identity, never by text: two errors with the same
// message are different errors unless one wraps the other.
//
// Thread safety: a Status is immutable once built; copies share the same
// representation and may be read from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace pd {

class Status {
 public:
  // OK: no error.
  Status() = default;

  // A fresh error with the given text and no cause. Each call makes a new
  // identity, so a sentinel is simply a Status built once and kept.
  static Status Error(std::string message);
  // A fresh error carrying an errno value (for IsErrno) and the given text.
  static Status FromErrno(int err, std::string message);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed

  // The full text, causes included ("" for OK).
  const std::string& message() const;
  // The wrapped cause, or OK.
  Status cause() const;
  // The errno recorded in this error or the nearest cause that has one; 0 if none.
  int sys_errno() const;

  // True when this error is `target` or wraps it at any depth.
  bool Is(const Status& target) const;

  // Builds an error with `message` whose cause is `cause` (used by Errorf).
  static Status Wrap(std::string message, Status cause);

  friend bool operator==(const Status& a, const Status& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Status& err, const Status& target) { return err.Is(target); }

// One argument of Sprintf/Errorf. Accepts strings, integers, floating point,
// booleans, Status values and durations; formatting follows the verb:
//   %s %v  plain text      %d  decimal       %q  double-quoted with escapes
//   %w     a Status's text (Errorf keeps it as the cause)   %x  lower-case hex
//   %%     a percent sign
// Unlike printf, a wrong verb never crashes: the value is written plainly.
class FmtArg {
 public:
  enum class Kind { kStr, kInt, kUint, kFloat, kBool, kStatus, kDuration };

  FmtArg(const std::string& s) : kind_(Kind::kStr), str_(s) {}
  FmtArg(std::string_view s) : kind_(Kind::kStr), str_(s) {}
  FmtArg(const char* s) : kind_(Kind::kStr), str_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::kBool), int_(b) {}
  FmtArg(const Status& st) : kind_(Kind::kStatus), status_(&st) {}
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_signed_v<T>,
                                         int> = 0>
  FmtArg(T v) : kind_(Kind::kInt), int_(v) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_unsigned_v<T>,
                                         int> = 0>
  FmtArg(T v) : kind_(Kind::kUint), uint_(v) {}
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  FmtArg(T v) : kind_(Kind::kFloat), float_(v) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const Status* status() const { return status_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  const Status* status_ = nullptr;
};

std::string SprintfList(std::string_view format, std::initializer_list<FmtArg> args);
Status ErrorfList(std::string_view format, std::initializer_list<FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfList(format, {FmtArg(args)...});
}

// Errorf formats like Sprintf; the first "%w" argument that is an error
// becomes the cause of the result.
template <typename... Args>
Status Errorf(std::string_view format, const Args&... args) {
  return ErrorfList(format, {FmtArg(args)...});
}

// Double-quoted string with backslash escapes for quotes, backslashes and
// non-printable bytes ("%q").
std::string Quote(std::string_view s);

// Durations written as "1m0s", "2.5s", "150ms", "0s" ("%v" of a duration).
std::string FormatDuration(std::chrono::nanoseconds d);

// "<op> <path>: <reason>" for a failed system call, with the reason in lower
// case ("open /x: no such file or directory"); keeps `err` for IsErrno.
Status PathError(std::string_view op, std::string_view path, int err);
// "<op>: <reason>" for a failed system call without a path.
Status SysError(std::string_view op, int err);
// strerror text with its first letter in lower case.
std::string ErrnoText(int err);

// True when the error (or a cause) carries errno `err`.
inline bool IsErrno(const Status& s, int err) { return !s.ok() && s.sys_errno() == err; }

}  // namespace pd
