// W3C extended log format: access-log tools read these files directly.
//
// A JSON log line, taken apart by the console writer into a ParsedEntry
// (level, message, the other members in line order), is rendered either as one record line of
// twenty blank-separated fields taken from well-known members, or, when the entry carries a
// message, as one comment line. Every file starts with the header block from w3cHeader. All lines
// end in CR LF.
//
// Thread safety: every function here is pure apart from reading the clock and
// may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "libs/loglib/console.h"

namespace pd::loglib {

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

// The four header directives for a new file of the logger `logName`,
// dated `now` (the current time when not given).
std::string w3cHeader(std::string_view logName, std::chrono::system_clock::time_point now);
std::string w3cHeader(std::string_view logName);

// The record or comment line for one entry, formatted at `now`. When a key
// occurs more than once, its last occurrence counts.
std::string w3cLine(const ParsedEntry& e, std::chrono::system_clock::time_point now);

// The console writer's formatter for W3C files: one line per entry, written
// to `w` in a single write, stamped with the current time.
Status w3cFormatter(EntryWriter& w, Severity level, const ParsedEntry& a);

}  // namespace pd::loglib
