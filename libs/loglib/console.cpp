/*
 * Converts a JSON log line into console text. A small cursor scanner takes one JSON object apart
 * into ParsedEntry: time, level and message are pulled out, the caller, callerfunc, goid and stack
 * members are dropped, and every other member is kept in line order. Strings are unescaped and
 * other values keep their raw text. consoleLine renders "<time> LVL > key=value ... message",
 * optionally with terminal colours. consoleWriter parses each line into a reused ParsedEntry, then
 * uses either the Formatter or the console layout and forwards the result to the inner writer. A
 * line that does not parse is passed through unchanged.
 */
#include "libs/loglib/console.h"

#include <cstdlib>

namespace pd::loglib {

namespace {

// A cursor over one line that never copies the input. eat and peek skip whitespace first, so
// callers never have to.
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

  // A JSON string at the cursor, unescaped.
  bool str(std::string* out) {
    out->clear();
    if (!eat('"')) return false;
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
          uint32_t cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            uint32_t lo;
            if (!hex4(&lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          appendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Any non-string value at the cursor, exactly as written.
  bool raw(std::string* out) {
    skipSpace();
    size_t start = i_;
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        std::string ignored;
        if (!str(&ignored)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
      ++i_;
    }
    size_t end = i_;
    while (end > start && (s_[end - 1] == ' ' || s_[end - 1] == '\t')) --end;
    if (end == start) return false;
    out->assign(s_.substr(start, end - start));
    return true;
  }

 private:
  // Needs four characters and accepts hex digits in either case.
  bool hex4(uint32_t* out) {
    if (i_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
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
    *out = v;
    return true;
  }
  // Encodes in one to four bytes by range. For example, 0xE9 becomes 0xC3 0xA9.
  static void appendUTF8(std::string* out, uint32_t cp) {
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

bool skippedKey(std::string_view k) {
  return k == "caller" || k == "callerfunc" || k == "goid" || k == "stack";
}

std::string_view shortLevel(std::string_view level) {
  if (level == "trace") return "TRC";
  if (level == "debug") return "DBG";
  if (level == "info") return "INF";
  if (level == "warn") return "WRN";
  if (level == "error") return "ERR";
  return "???";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";

// Levels not listed get a sequence of their own, so unknown levels still stand out.
std::string_view levelColor(std::string_view level) {
  if (level == "trace") return "\x1b[35m";
  if (level == "debug") return "\x1b[33m";
  if (level == "info") return "\x1b[32m";
  if (level == "warn") return "\x1b[31m";
  if (level == "error") return "\x1b[1m\x1b[31m";
  return "\x1b[1m";
}

// When colour is off only the text is written, so the plain and coloured layouts differ only in
// the escape sequences.
void colored(std::string* out, bool on, std::string_view color, std::string_view text) {
  if (on) out->append(color);
  out->append(text);
  if (on) out->append(kReset);
}

}  // namespace

Status parseLine(std::string_view line, ParsedEntry* out) {
  // Clears every field first, because consoleWriter reuses one ParsedEntry and a line without time
  // or message must not keep the previous line's values.
  out->time.clear();
  out->level = "????";
  out->message.clear();
  out->members.clear();
  lineScanner sc(line);
  if (!sc.eat('{')) return Status::Error("log line is not a JSON object");
  if (sc.eat('}')) return {};
  ParsedMember m;
  do {
    if (!sc.str(&m.key) || !sc.eat(':')) return Status::Error("malformed JSON log line");
    // The first character decides the kind of value: a quote means a string that gets unescaped,
    // anything else is kept as written.
    m.is_string = sc.peek('"');
    bool ok = m.is_string ? sc.str(&m.value) : sc.raw(&m.value);
    if (!ok) return Status::Error("malformed JSON log line");
    // When a key repeats, the later value replaces the earlier one.
    if (m.key == "time") {
      out->time = m.value;
    } else if (m.key == "level") {
      out->level = m.value;
    } else if (m.key == "message" || m.key == "msg" || m.key == "_msg") {
      out->message = m.value;
    } else if (!skippedKey(m.key)) {
      out->members.push_back(m);
    }
  } while (sc.eat(','));
  if (!sc.eat('}')) return Status::Error("malformed JSON log line");
  return {};
}

// For example, time "t", level "info", a member n=3 and message "hi" give "t INF > n=3 hi" plus a
// line feed. String members are shown through Quote.
std::string consoleLine(const ParsedEntry& e, bool color) {
  std::string out;
  out.reserve(256);
  colored(&out, color, kGrey, e.time);
  out.push_back(' ');
  colored(&out, color, levelColor(e.level), shortLevel(e.level));
  out.append(" >");
  for (const auto& m : e.members) {
    out.push_back(' ');
    colored(&out, color, kCyan, m.key + "=");
    std::string value = m.is_string ? Quote(m.value) : m.value;
    // An "error" member is shown in red only with colour on and only when its value is not the
    // literal null.
    bool red = color && m.key == "error" && value != "null";
    if (red) {
      colored(&out, true, kRed, value);
    } else {
      out.append(value);
    }
  }
  out.push_back(' ');
  out.append(e.message);
  out.push_back('\n');
  return out;
}

consoleWriter::consoleWriter(std::shared_ptr<EntryWriter> inner, bool color, Formatter formatter)
    : inner_(std::move(inner)), color_(color), formatter_(std::move(formatter)) {}

Status consoleWriter::WriteEntry(Severity level, std::string_view line) {
  if (Status st = parseLine(line, &parsed_); !st.ok()) {
    // Not ours to judge: pass what cannot be parsed through unchanged.
    return inner_->WriteEntry(level, line);
  }
  // The formatter receives the inner writer and is expected to make the write itself; the console
  // layout is skipped.
  if (formatter_) return formatter_(*inner_, level, parsed_);
  // out_ is a member, so its storage is reused from one line to the next.
  out_ = consoleLine(parsed_, color_);
  return inner_->WriteEntry(level, out_);
}

Status consoleWriter::Flush() { return inner_->Flush(); }
Status consoleWriter::Close() { return inner_->Close(); }

}  // namespace pd::loglib
