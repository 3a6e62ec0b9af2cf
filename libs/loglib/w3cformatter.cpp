/*
 * Renders parsed JSON log entries as W3C extended log lines and builds the file header. w3cLine
 * produces a comment line when the entry has a message and a record line otherwise. Record fields
 * go through w3cFieldOrDash or w3cString, both of which write a dash for an empty value. Stamps
 * come from w3cTime in UTC, truncated to whole seconds.
 */
#include "libs/loglib/w3cformatter.h"

#include <fmt/format.h>

#include <ctime>

namespace pd::loglib {

namespace {

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Searches from the end so a repeated key yields its last value; for example, "comment" given
// twice keeps the second.
const ParsedMember* lastMember(const ParsedEntry& e, std::string_view key) {
  for (auto it = e.members.rbegin(); it != e.members.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string w3cControlEscape(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && s[i] != 0x7F) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Other control bytes become two lowercase hex digits, e.g. byte 0x01 gives \x01.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string w3cFieldOrDash(std::string_view s) {
  if (s.empty()) return "-";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Letters, digits and -_.~ pass through unchanged. Everything else is percent-escaped, so
  // "x=1&y=2" becomes "x%3D1%26y%3D2".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else if (c == '/') {
      out.push_back('/');  // "%2F" is turned back into "/"
    } else {
      out.push_back('%');
      // Uppercase hex of the high then the low nibble, so byte 0xE9 gives %E9.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string w3cString(std::string_view s) {
  if (s.empty()) return "-";
  // Control escaping runs before quote doubling. For example, a"b becomes "a""b" inside the
  // enclosing quotes.
  std::string esc = w3cControlEscape(s);
  std::string out = "\"";
  for (char c : esc) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string w3cTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string w3cHeader(std::string_view logName, std::chrono::system_clock::time_point now) {
  return fmt::format(
      "#{}\r\n#Version: 1.0\r\n#Date: {}\r\n#Fields: date time c-ip cs-username s-ip s-port "
      "cs-method cs-uri-stem cs-uri-query sc-status sc-bytes cs-bytes time-taken cs(UserAgent) "
      "x-node x-session x-protocol x-sender x-latency-human x-comment\r\n",
      logName, w3cTime(now));
}

std::string w3cHeader(std::string_view logName) {
  return w3cHeader(logName, std::chrono::system_clock::now());
}

std::string w3cLine(const ParsedEntry& e, std::chrono::system_clock::time_point now) {
  std::string when = w3cTime(now);
  // A comment line lists every member in line order as key:value, then the control-escaped message
  // after ">". String values are quoted, but any quotes inside them are left as is.
  if (!e.message.empty()) {
    std::string list;
    for (const ParsedMember& m : e.members) {
      if (m.is_string) {
        list += fmt::format("{}:\"{}\" ", w3cControlEscape(m.key), w3cControlEscape(m.value));
      } else {
        list += fmt::format("{}:{} ", w3cControlEscape(m.key), w3cControlEscape(m.value));
      }
    }
    // Drops the space left after the last member. With no members at all, the braces are left out.
    list = trimSpace(list);
    std::string msg = w3cControlEscape(e.message);
    if (list.empty()) return fmt::format("# {} {} > {}\r\n", when, e.level, msg);
    return fmt::format("# {} {} {{{}}} > {}\r\n", when, e.level, list, msg);
  }

  enum encoding { kField, kQuoted };
  struct slot {
    const char* key;
    encoding enc;
  };
  // Eighteen slots, in the order of the #Fields directive after date and time. A missing member
  // gives an empty view and so a dash.
  static constexpr slot kSlots[] = {
      {"clientIp", kField},      {"username", kField},        {"serverIp", kField},
      {"serverPort", kField},    {"method", kField},          {"path", kField},
      {"queryString", kField},   {"statusCode", kField},      {"srvToCliBytes", kField},
      {"cliToSrvBytes", kField}, {"latencyMillisec", kField}, {"userAgent", kQuoted},
      {"nodeId", kField},        {"sessionId", kField},       {"protocol", kField},
      {"service", kField},       {"latencyHuman", kQuoted},   {"comment", kQuoted},
  };
  std::string out = when;
  for (const slot& s : kSlots) {
    const ParsedMember* m = lastMember(e, s.key);
    std::string_view v = m ? std::string_view(m->value) : std::string_view();
    out.push_back(' ');
    out += s.enc == kField ? w3cFieldOrDash(v) : w3cString(v);
  }
  out += "\r\n";
  return out;
}

Status w3cFormatter(EntryWriter& w, Severity level, const ParsedEntry& a) {
  return w.WriteEntry(level, w3cLine(a, std::chrono::system_clock::now()));
}

}  // namespace pd::loglib
