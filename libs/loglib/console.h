// Console-format output and the parsed form of a JSON log line.
//
// consoleWriter turns each JSON line into one text line
// ("<time> INF > service="x" fn="y" \n") and writes it to its inner writer.
// A Formatter replaces that text layout (the W3C formatter is one).
//
// Thread safety: a consoleWriter is called from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/loglib/writer.h"

namespace pd::loglib {

struct ParsedMember {
  std::string key;
  std::string value;  // a JSON string unescaped; any other value as written in the line
  bool is_string = false;
};

// One JSON log line taken apart.
struct ParsedEntry {
  std::string time;     // the "time" member, "" when absent
  std::string level;    // the "level" member, "????" when absent
  std::string message;  // "message", "msg" or "_msg", "" when absent
  // Every other member in line order, except caller, callerfunc, goid and stack.
  std::vector<ParsedMember> members;
};

// Takes apart one line holding a JSON object (a trailing line feed is allowed).
Status parseLine(std::string_view line, ParsedEntry* out);

// Writes the entry to `w` in one WriteEntry call.
using Formatter = std::function<Status(EntryWriter& w, Severity level, const ParsedEntry& e)>;

class consoleWriter : public EntryWriter {
 public:
  // Without a formatter the console text layout is used.
  consoleWriter(std::shared_ptr<EntryWriter> inner, bool color, Formatter formatter = nullptr);
  Status WriteEntry(Severity level, std::string_view line) override;
  Status Flush() override;
  Status Close() override;

 private:
  std::shared_ptr<EntryWriter> inner_;
  bool color_;
  Formatter formatter_;
  ParsedEntry parsed_;  // reused between lines
  std::string out_;
};

// The console text line for one entry.
std::string consoleLine(const ParsedEntry& e, bool color);

}  // namespace pd::loglib
