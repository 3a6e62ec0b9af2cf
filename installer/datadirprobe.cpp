/*
 * Recovers a data directory from service unit text: dataDirFromUnit finds the first ExecStart=
 * line, parseDataDirArg splits it with splitUnitWords and takes the first --datadir option, and
 * splitUnitWords decodes each backslash escape through appendEscape. Quotes left around fields and
 * values are stripped again, so nested quoting still yields the bare path.
 */
#include "installer/datadirprobe.h"

#include <cctype>

#include "libs/utilz/strutil.h"

namespace pd::installer {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes the escape whose letter is at s[*i] (just after the backslash) and
// leaves *i on its last character. An escape the service manager would
// reject is taken literally rather than failing the whole line.
void appendEscape(std::string_view s, size_t* i, std::string* out) {
  char c = s[*i];
  switch (c) {
    case 'a':
      out->push_back('\a');
      return;
    case 'b':
      out->push_back('\b');
      return;
    case 'f':
      out->push_back('\f');
      return;
    case 'n':
      out->push_back('\n');
      return;
    case 'r':
      out->push_back('\r');
      return;
    case 't':
      out->push_back('\t');
      return;
    case 'v':
      out->push_back('\v');
      return;
    case 's':
      out->push_back(' ');
      return;
    default:
      break;
  }
  // \x takes two hex digits inside the text: \x41 gives 4*16+1 = 65, 'A'. Short or bad input keeps
  // a literal x.
  if (c == 'x' && *i + 2 < s.size() && hexValue(s[*i + 1]) >= 0 && hexValue(s[*i + 2]) >= 0) {
    out->push_back(static_cast<char>(hexValue(s[*i + 1]) * 16 + hexValue(s[*i + 2])));
    *i += 2;
    return;
  }
  // Octal needs exactly three digits, the first 0 to 3 so it fits a byte: \102 gives 1*64+0*8+2 =
  // 66, 'B'.
  if (c >= '0' && c <= '3' && *i + 2 < s.size() && s[*i + 1] >= '0' && s[*i + 1] <= '7' &&
      s[*i + 2] >= '0' && s[*i + 2] <= '7') {
    out->push_back(static_cast<char>((c - '0') * 64 + (s[*i + 1] - '0') * 8 + (s[*i + 2] - '0')));
    *i += 2;
    return;
  }
  // Any other escaped character, a blank or quote included, is kept as itself.
  out->push_back(c);
}

// Drops every quote of either kind from both ends; inner quotes stay.
std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> splitUnitWords(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == 0 && std::isspace(static_cast<unsigned char>(c))) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    if (c == '\\' && i + 1 == s.size()) break;  // a line continuation, not a character
    inWord = true;
    if (c == '\\') {
      // Steps onto the escape letter; appendEscape leaves i on the last character it used, so the
      // loop's ++i moves past it. Escapes are decoded inside quotes too.
      ++i;
      appendEscape(s, &i, &word);
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else {
      word.push_back(c);
    }
  }
  // inWord, not the word's size, decides, so an empty quoted word is kept and an unterminated
  // quote still yields its text.
  if (inWord) words.push_back(std::move(word));
  return words;
}

bool parseDataDirArg(std::string_view s, std::string* dir) {
  dir->clear();
  std::vector<std::string> fields = splitUnitWords(s);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view field = stripQuotes(fields[i]);
    if (field.starts_with("--datadir=")) {
      std::string_view value = stripQuotes(field.substr(10));
      if (value.empty()) return false;
      dir->assign(value);
      return true;
    }
    if (field == "--datadir" && i + 1 < fields.size()) {
      // The first data-directory option decides; a missing value ends the
      // search instead of letting a later option pose as the directory.
      std::string_view value = stripQuotes(fields[i + 1]);
      if (value.empty() || value.starts_with("--")) return false;
      dir->assign(value);
      return true;
    }
  }
  return false;
}

bool dataDirFromUnit(std::string_view unit, std::string* dir) {
  dir->clear();
  constexpr std::string_view kKey = "ExecStart=";
  while (!unit.empty()) {
    size_t nl = unit.find('\n');
    std::string_view line = utilz::TrimSpace(unit.substr(0, nl));
    // Returns on the first ExecStart= line whatever it holds; trimming makes indentation and a
    // trailing \r harmless, but the key match is exact and case-sensitive.
    if (line.starts_with(kKey)) return parseDataDirArg(line.substr(kKey.size()), dir);
    if (nl == std::string_view::npos) break;
    unit.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace pd::installer
