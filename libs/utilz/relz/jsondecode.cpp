/*
 * Streams JSON through nlohmann's SAX parser and hands each value to a JsonTarget tree. Sax keeps
 * one Frame per open object or array holding the target it fills: a key asks the object's target
 * for a member target, each array value asks Element, and a null target makes the whole subtree
 * skipped. Type errors are recorded without stopping the parse and only the first is kept, while a
 * syntax error stops it and wins over a type error. Also holds an RFC 3339 date-time check and the
 * key folding used for member names.
 */
#include "libs/utilz/relz/jsondecode.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace pd::relz {

namespace {

// Deeper documents are refused outright: no release document nests beyond a
// handful of levels, and the bound keeps the frame stack small.
constexpr size_t kMaxDepth = 10000;

// The literal appears in the error as written, e.g. "number 1e0".
std::string numberKind(const JsonNumber& n) {
  return "number " + std::string(n.literal.empty() ? std::string_view("") : n.literal);
}

// Drives targets from the parser's events.
class Sax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Sax(JsonTarget* root) : root_(root) {}

  // A syntax error wins over an earlier type error, so a bad type never hides malformed input.
  Status result() const {
    if (!syntaxErr_.ok()) return syntaxErr_;
    return typeErr_;
  }

  // Each value callback returns true so parsing goes on after a type error.
  bool null() override {
    if (JsonTarget* t = scalarTarget()) t->OnNull();
    return true;
  }
  bool boolean(bool v) override {
    if (JsonTarget* t = scalarTarget()) note(t->OnBool(v));
    return true;
  }
  bool number_integer(number_integer_t v) override {
    JsonNumber n{JsonNumber::Kind::kInteger, v, 0, {}};
    std::string lit = std::to_string(v);
    n.literal = lit;
    return number(n);
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonNumber n{JsonNumber::Kind::kUnsigned, 0, v, {}};
    std::string lit = std::to_string(v);
    n.literal = lit;
    return number(n);
  }
  // Integers too big for 64 bits arrive here as floats with their original text, so
  // 99999999999999999999 is reported as written.
  bool number_float(number_float_t, const string_t& s) override {
    return number(JsonNumber{JsonNumber::Kind::kFloat, 0, 0, s});
  }
  bool string(string_t& v) override {
    if (JsonTarget* t = scalarTarget()) note(t->OnString(v));
    return true;
  }
  // Binary values never come from JSON text; accepted and ignored.
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // The next value's target waits in pending; null when this object is skipped or the key is
    // unknown.
    f.pending = f.target != nullptr ? f.target->Member(k) : nullptr;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string msg = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t p = msg.find("] "); !msg.empty() && msg[0] == '[' && p != std::string::npos) {
      msg = msg.substr(p + 2);
    }
    syntaxErr_ = Status::Error("json: " + msg);
    // Returning false stops the parse.
    return false;
  }

 private:
  struct Frame {
    JsonTarget* target;  // null while skipping
    bool array;
    // Keeps the frame's target alive until its container closes.
    std::unique_ptr<JsonTarget> owned;    // the target this frame fills
    std::unique_ptr<JsonTarget> pending;  // objects: target of the next member's value
  };

  void note(Status s) {
    // Only the first type error is kept.
    if (!s.ok() && typeErr_.ok()) typeErr_ = s;
  }

  bool number(const JsonNumber& n) {
    if (JsonTarget* t = scalarTarget()) note(t->OnNumber(n));
    return true;
  }

  // The target of the value that starts now; null when it is skipped.
  std::unique_ptr<JsonTarget> takeTarget(bool* isRoot) {
    *isRoot = stack_.empty();
    if (*isRoot) return nullptr;
    Frame& f = stack_.back();
    // Inside a skipped container every nested value is skipped too.
    if (f.target == nullptr) return nullptr;
    if (f.array) return f.target->Element();
    // Moving pending out leaves it null, so it serves only the value right after its key.
    return std::move(f.pending);
  }

  JsonTarget* scalarTarget() {
    bool isRoot;
    // scratch_ keeps a scalar's target alive through its callback; the next scalar replaces it.
    scratch_ = takeTarget(&isRoot);
    return isRoot ? root_ : scratch_.get();
  }

  bool open(bool array) {
    // Checked before pushing, so at most kMaxDepth containers are open.
    if (stack_.size() >= kMaxDepth) {
      syntaxErr_ = Status::Error("json: exceeded max depth");
      return false;
    }
    bool isRoot;
    std::unique_ptr<JsonTarget> owned = takeTarget(&isRoot);
    JsonTarget* t = isRoot ? root_ : owned.get();
    if (t != nullptr) {
      Status s = array ? t->BeginArray() : t->BeginObject();
      // A container the target cannot take records a type error, and its contents are then skipped
      // while still checked for syntax.
      if (!s.ok()) {
        note(s);
        t = nullptr;
      }
    }
    // Frames are pushed even for skipped containers so each close pops its own.
    stack_.push_back(Frame{t, array, std::move(owned), nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonTarget* root_;
  std::vector<Frame> stack_;
  std::unique_ptr<JsonTarget> scratch_;
  Status syntaxErr_;
  Status typeErr_;
};

// The empty string is not digits.
bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Only called on text isDigits has passed, at most four digits, so stoi does not throw here.
int num(std::string_view s) { return std::stoi(std::string(s)); }

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool validRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return false;
  }
  for (auto [pos, len] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}}) {
    if (!isDigits(s.substr(pos, len))) return false;
  }
  int year = num(s.substr(0, 4)), month = num(s.substr(5, 2)), day = num(s.substr(8, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // 2024-02-29 passes (2024 is a leap year) and 2024-02-30 fails; 1900 is not a leap year, 2000
  // is.
  int maxDay = kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  // Seconds top out at 59, so a leap second of 60 is rejected.
  if (day > maxDay || num(s.substr(11, 2)) > 23 || num(s.substr(14, 2)) > 59 ||
      num(s.substr(17, 2)) > 59) {
    return false;
  }
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    // A fraction needs at least one digit but may have any number.
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return true;
  // Offsets need two-digit hours up to 23 and minutes up to 59, e.g. +05:30.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
         isDigits(zone.substr(1, 2)) && isDigits(zone.substr(4, 2)) &&
         num(zone.substr(1, 2)) <= 23 && num(zone.substr(4, 2)) <= 59;
}

}  // namespace

// Default for targets that take no number; subclasses override it.
Status JsonTarget::OnNumber(const JsonNumber& n) { return TypeError(numberKind(n)); }

Status JsonTarget::TypeError(std::string_view what) const {
  return Status::Error("json: cannot decode " + std::string(what) + " into " + desc_);
}

Status JsonIntTarget::OnNumber(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::kInteger:
      *dst_ = n.i;
      return Status();
    case JsonNumber::Kind::kUnsigned:
      // Unsigned values above INT64_MAX and every float, even 1.0, are type errors.
      if (n.u <= static_cast<uint64_t>(INT64_MAX)) {
        *dst_ = static_cast<int64_t>(n.u);
        return Status();
      }
      break;
    case JsonNumber::Kind::kFloat:
      break;
  }
  return TypeError(numberKind(n));
}

Status JsonTimeTarget::OnString(std::string_view s) {
  if (!validRfc3339(s)) {
    return Status::Error("json: cannot decode " + Quote(s) + " as an RFC 3339 date-time");
  }
  // Stores the text unchanged, not normalised.
  dst_->assign(s);
  return Status();
}

// Folds each key character to lower case and compares it with field, which must already be
// lower-case ASCII; the Kelvin sign folds to k and the long s to s, and any other non-ASCII byte
// fails the match.
bool JsonKeyMatches(std::string_view key, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char folded;
    if (c < 0x80) {
      folded = static_cast<char>(std::tolower(c));
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      folded = 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != field[j++]) return false;
  }
  // Both must be used up, so a prefix such as "key" against "keys" does not match.
  return i == key.size() && j == field.size();
}

Status DecodeJson(std::string_view text, JsonTarget* root) {
  Sax sax(root);
  try {
    // strict makes anything after the top-level value a parse error, e.g. {"formatVersion":1} x.
    nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // Any exception thrown during parsing is returned as a json: error instead of propagating.
    return Status::Error(std::string("json: ") + e.what());
  }
  return sax.result();
}

}  // namespace pd::relz
