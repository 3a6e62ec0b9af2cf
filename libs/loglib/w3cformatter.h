// W3C extended log format: access-log tools read these files directly.
//
// A JSON log line is parsed into a parsedEntry (level, message, the other
// members in line order) and rendered either as one record line of twenty
// blank-separated fields taken from well-known members, or, when the entry
// carries a message, as one comment line. Every file starts with the header
// block from w3cHeader. All lines end in CR LF.
//
// Thread safety: every function here is pure apart from reading the clock and
// may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace pd::loglib {

struct parsedMember {
  std::string key;
  std::string value;  // a JSON string unescaped, any other value as written
  bool isString = false;
};

// One JSON log line taken apart. "time", "level", "caller", "callerfunc",
// "goid", "stack" and the message members are not in `members`.
struct parsedEntry {
  std::string level = "????";
  std::string message;  // "message", "msg" or "_msg"
  std::vector<parsedMember> members;

  // The last member with this key, or nullptr.
  const parsedMember* find(std::string_view key) const;
};

// Parses one JSON object line (a trailing line feed is allowed). Returns false
// for anything that is not a JSON object; *out then holds what was read.
bool parseEntryLine(std::string_view line, parsedEntry* out);

// The field encoding: "-" for an empty value, else URL query escaping with
// "%2F" turned back into "/".
std::string w3cFieldOrDash(std::string_view s);
// The quoted encoding: "-" for an empty value, else control-escaped, inner
// double quotes doubled, enclosed in double quotes.
std::string w3cString(std::string_view s);
// CR, LF, TAB as \r \n \t; other bytes below 0x20 and 0x7F as \xNN.
std::string w3cControlEscape(std::string_view s);

// "YYYY-MM-DD hh:mm:ss" in UTC.
std::string w3cTime(std::chrono::system_clock::time_point t);

// The four header directives for a new file of the logger `logName`.
std::string w3cHeader(std::string_view logName, std::chrono::system_clock::time_point now);

// The record or comment line for one entry, formatted at `now`.
std::string w3cLine(const parsedEntry& e, std::chrono::system_clock::time_point now);

}  // namespace pd::loglib
