// Placeholder until the W3C extended log format lands: console lines, no header.
#include "libs/loglib/w3cformatter.h"

namespace pd::loglib {

Status w3cFormatter(EntryWriter& w, Severity level, const ParsedEntry& a) {
  return w.WriteEntry(level, consoleLine(a, false));
}

std::string w3cHeader(std::string_view) { return ""; }

}  // namespace pd::loglib
