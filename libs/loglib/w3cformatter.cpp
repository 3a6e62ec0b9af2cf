#include "libs/loglib/w3cformatter.h"

#include <fmt/format.h>

#include <ctime>

namespace pd::loglib {

namespace {

// A JSON text scanner over one line. It keeps duplicate keys and the exact
// text of non-string values, which a general JSON parser would not.
class lineScanner {
 public:
  explicit lineScanner(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool eat(char c) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skipSpace();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool atEnd() {
    skipSpace();
    return i_ == s_.size();
  }

  // Reads a string starting at its opening quote into *out, unescaped.
  // Bytes that are not valid UTF-8 pass through unchanged.
  bool readString(std::string* out) {
    if (!eat('"')) return false;
    out->clear();
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          unsigned cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            unsigned lo;
            if (hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
            }
          }
          appendUTF8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Reads a non-string value and returns its text exactly as written.
  bool readRaw(std::string* out) {
    skipSpace();
    size_t start = i_;
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        std::string ignored;
        if (!readString(&ignored)) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++i_;
    }
    size_t end = i_;
    while (end > start && (s_[end - 1] == ' ' || s_[end - 1] == '\t')) --end;
    if (end == start || depth != 0) return false;
    out->assign(s_.substr(start, end - start));
    return true;
  }

 private:
  bool hex4(unsigned* out) {
    if (i_ + 4 > s_.size()) return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    i_ += 4;
    *out = v;
    return true;
  }

  static void appendUTF8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool droppedKey(std::string_view k) {
  return k == "time" || k == "caller" || k == "callerfunc" || k == "goid" || k == "stack";
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

const parsedMember* parsedEntry::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

bool parseEntryLine(std::string_view line, parsedEntry* out) {
  *out = parsedEntry{};
  lineScanner sc(line);
  if (!sc.eat('{')) return false;
  if (sc.eat('}')) return sc.atEnd();
  bool haveLevel = false;
  do {
    parsedMember m;
    if (!sc.readString(&m.key) || !sc.eat(':')) return false;
    if (sc.peek('"')) {
      if (!sc.readString(&m.value)) return false;
      m.isString = true;
    } else if (!sc.readRaw(&m.value)) {
      return false;
    }
    if (m.key == "level") {
      out->level = m.value;
      haveLevel = true;
    } else if (m.key == "message" || m.key == "msg" || m.key == "_msg") {
      out->message = std::move(m.value);
    } else if (!droppedKey(m.key)) {
      out->members.push_back(std::move(m));
    }
  } while (sc.eat(','));
  if (!haveLevel) out->level = "????";
  return sc.eat('}') && sc.atEnd();
}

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
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string w3cString(std::string_view s) {
  if (s.empty()) return "-";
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

std::string w3cLine(const parsedEntry& e, std::chrono::system_clock::time_point now) {
  std::string when = w3cTime(now);
  if (!e.message.empty()) {
    std::string list;
    for (const parsedMember& m : e.members) {
      if (m.isString) {
        list += fmt::format("{}:\"{}\" ", w3cControlEscape(m.key), w3cControlEscape(m.value));
      } else {
        list += fmt::format("{}:{} ", w3cControlEscape(m.key), w3cControlEscape(m.value));
      }
    }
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
    const parsedMember* m = e.find(s.key);
    std::string_view v = m ? std::string_view(m->value) : std::string_view();
    out.push_back(' ');
    out += s.enc == kField ? w3cFieldOrDash(v) : w3cString(v);
  }
  out += "\r\n";
  return out;
}

}  // namespace pd::loglib
