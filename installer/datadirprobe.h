// Reading back the data directory the installed service was registered with,
// from the first ExecStart= line of its unit file. Lines are split into words
// as the service manager splits them, so a quoted directory containing
// blanks comes back whole.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pd::installer {

// Splits a unit-file command line into words: white space separates, double
// and single quotes group (also inside a word), backslash escapes the next
// character with C escapes understood. An unterminated quote runs to the end.
std::vector<std::string> splitUnitWords(std::string_view s);

// The value of "--datadir=D" or "--datadir D" in command line `s`; false (and
// an empty `dir`) when the first data-directory option holds no usable value
// or there is none.
bool parseDataDirArg(std::string_view s, std::string* dir);

// The data directory named by the first "ExecStart=" line of unit text `unit`.
bool dataDirFromUnit(std::string_view unit, std::string* dir);

}  // namespace pd::installer
