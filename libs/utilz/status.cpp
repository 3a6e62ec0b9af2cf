#include "libs/utilz/status.h"

#include <fmt/format.h>

#include <cstring>

namespace pd {

struct Status::Rep {
  std::string message;
  Status cause;
  int sys_errno = 0;
};

namespace {
const std::string kEmpty;
}

Status Status::Error(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Status(std::move(rep));
}

Status Status::FromErrno(int err, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->sys_errno = err;
  return Status(std::move(rep));
}

Status Status::Wrap(std::string message, Status cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause);
  return Status(std::move(rep));
}

const std::string& Status::message() const { return rep_ ? rep_->message : kEmpty; }

Status Status::cause() const { return rep_ ? rep_->cause : Status(); }

int Status::sys_errno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->sys_errno != 0) return r->sys_errno;
  }
  return 0;
}

bool Status::Is(const Status& target) const {
  if (target.rep_ == nullptr) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Keep well-formed UTF-8 sequences; escape stray bytes.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len - 1;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v (in units of 10^-prec seconds' fraction) as "<int>[.<frac>]" with
// trailing zeros of the fraction removed.
std::string fracString(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string s = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fracString(u, 3) + "\xC2\xB5s";
    } else {
      out = fracString(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t sub = u % 1000000000ULL;
    std::string s = fracString(secs % 60 * 1000000000ULL + sub, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Status PathError(std::string_view op, std::string_view path, int err) {
  return Status::FromErrno(err, fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

Status SysError(std::string_view op, int err) {
  return Status::FromErrno(err, fmt::format("{}: {}", op, ErrnoText(err)));
}

namespace {

void appendPlain(std::string& out, const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kStr: out.append(a.str()); break;
    case FmtArg::Kind::kInt: out += std::to_string(a.int_value()); break;
    case FmtArg::Kind::kUint: out += std::to_string(a.uint_value()); break;
    case FmtArg::Kind::kFloat: out += fmt::format("{}", a.float_value()); break;
    case FmtArg::Kind::kBool: out += a.int_value() ? "true" : "false"; break;
    case FmtArg::Kind::kStatus:
      out += a.status()->ok() ? std::string("<nil>") : a.status()->message();
      break;
    case FmtArg::Kind::kDuration:
      out += FormatDuration(std::chrono::nanoseconds(a.int_value()));
      break;
  }
}

std::string format(std::string_view f, std::initializer_list<FmtArg> args, Status* cause) {
  std::string out;
  out.reserve(f.size() + 32);
  auto it = args.begin();
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%' || i + 1 == f.size()) {
      // Copy the plain run up to the next directive at once.
      size_t next = f.find('%', i + 1);
      if (next == std::string_view::npos || next + 1 == f.size()) next = f.size();
      out.append(f.substr(i, next - i));
      i = next - 1;
      continue;
    }
    char verb = f[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *it++;
    switch (verb) {
      case 'q':
        if (a.kind() == FmtArg::Kind::kStr) {
          out += Quote(a.str());
        } else {
          std::string plain;
          appendPlain(plain, a);
          out += Quote(plain);
        }
        break;
      case 'x':
        if (a.kind() == FmtArg::Kind::kInt) {
          out += fmt::format("{:x}", a.int_value());
        } else if (a.kind() == FmtArg::Kind::kUint) {
          out += fmt::format("{:x}", a.uint_value());
        } else if (a.kind() == FmtArg::Kind::kStr) {
          for (unsigned char b : a.str()) out += fmt::format("{:02x}", b);
        } else {
          appendPlain(out, a);
        }
        break;
      case 'w':
        if (cause != nullptr && a.kind() == FmtArg::Kind::kStatus && cause->ok()) {
          *cause = *a.status();
        }
        appendPlain(out, a);
        break;
      default:  // s, v, d and anything else: the plain form
        appendPlain(out, a);
        break;
    }
  }
  return out;
}

}  // namespace

std::string SprintfList(std::string_view f, std::initializer_list<FmtArg> args) {
  return format(f, args, nullptr);
}

Status ErrorfList(std::string_view f, std::initializer_list<FmtArg> args) {
  Status cause;
  std::string msg = format(f, args, &cause);
  return Status::Wrap(std::move(msg), std::move(cause));
}

}  // namespace pd
