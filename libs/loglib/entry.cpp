/*
 * Builds JSON log lines in per-thread pooled buffers. Each LogEntry method appends a
 * `,"key":value` piece to its entryState's buf. Strings are escaped through a compile-time table,
 * with an SSE2 scan that skips runs needing no escape. Time stamps reuse a per-thread cache of the
 * current second's text. finish closes the object, hands the line to the logger's writeEntry and
 * returns the state to the pool. Most field methods return *this for chaining and write nothing
 * when the entry has no state.
 */
#include "libs/loglib/entry.h"

#include <fmt/format.h>
#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <vector>

#include "libs/loglib/options.h"

namespace pd::loglib {

namespace {

// Replacement text for every byte that cannot go into a JSON string as it is,
// plus the apostrophe and "<" so a line pasted into HTML or a shell stays inert.
struct escapeTable {
  // A length of zero means the byte is copied as is. That covers every byte from 0x80 up, so UTF-8
  // passes through unchanged.
  std::array<uint8_t, 256> len{};
  std::array<std::array<char, 6>, 256> rep{};

  constexpr escapeTable() {
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
      rep[c] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      len[c] = 6;
    }
    set('\t', "\\t");
    set('\n', "\\n");
    set('\r', "\\r");
    set('"', "\\\"");
    set('\\', "\\\\");
    set('\'', "\\u0027");
    set('<', "\\u003c");
  }
  constexpr void set(unsigned char c, const char* s) {
    uint8_t n = 0;
    while (s[n]) {
      rep[c][n] = s[n];
      ++n;
    }
    len[c] = n;
  }
};

constexpr escapeTable kEscape;

// levelName indexes this array directly by the Severity value, so its order must match the enum's
// numbering.
constexpr std::string_view kLevelNames[] = {"info", "trace", "debug", "info", "warn", "error"};

// Per-thread cache of the text of the current second; formatting the date is
// the expensive part of a time stamp.
struct secondCache {
  // INT64_MIN makes the first call on a thread always format. The local flag forces a reformat
  // when the time zone choice changes.
  int64_t sec = INT64_MIN;
  bool local = false;
  char text[20] = {};
};
thread_local secondCache tlsSecond;

void formatSecond(int64_t sec, bool local, char* out) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (local) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  // Writes exactly 19 characters with no terminator; appendLineTime copies just those 19.
  fmt::format_to_n(out, 19, "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A few entry states per thread; a thread rarely has more than one open.
struct statePool {
  std::vector<entryState*> free;
  // Frees the pooled states when the thread exits.
  ~statePool() {
    for (auto* s : free) delete s;
  }
};
thread_local statePool tlsStates;
constexpr size_t kMaxPooledStates = 8;
// States whose buffer grew beyond this are deleted rather than pooled, so one huge line does not
// keep its memory alive in the pool.
constexpr size_t kMaxPooledEntryBuf = 65536;

}  // namespace

// A new state starts with a 512-byte buffer. Pooled states come back with their buffer already
// cleared by releaseEntryState.
entryState* acquireEntryState() {
  auto& f = tlsStates.free;
  if (f.empty()) {
    auto* st = new entryState;
    st->buf.reserve(512);
    return st;
  }
  entryState* st = f.back();
  f.pop_back();
  return st;
}

void releaseEntryState(entryState* st) {
  auto& f = tlsStates.free;
  if (st->buf.capacity() > kMaxPooledEntryBuf || f.size() >= kMaxPooledStates) {
    delete st;
    return;
  }
  st->buf.clear();
  f.push_back(st);
}

std::string_view levelName(Severity level) {
  return (level >= SeverityTrace && level <= SeverityError) ? kLevelNames[level] : "info";
}

// Only the four listed severities pass through; any other value, Info included, becomes
// SeverityInfo.
Severity logSeverityToLogLevel(Severity sev) {
  switch (sev) {
    case SeverityTrace:
    case SeverityDebug:
    case SeverityWarning:
    case SeverityError:
      return sev;
    default:
      return SeverityInfo;
  }
}

namespace {
// Length of the leading run of `s` that needs no escaping.
size_t plainRun(const char* p, const char* end) {
  const char* start = p;
#if defined(__SSE2__)
  // The bytes searched for must be the same ones with a non-zero length in kEscape, or the two
  // paths disagree: controls up to 0x1F, the quote, backslash, apostrophe and "<".
  const __m128i ctl = _mm_set1_epi8(0x1f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i apos = _mm_set1_epi8('\'');
  const __m128i lt = _mm_set1_epi8('<');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // An unsigned minimum with 0x1F equals the byte only when the byte is at most 0x1F.
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v);  // v <= 0x1f
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, apos));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
    // The mask has one bit per byte, and the lowest set bit is the first byte needing an escape.
    // For "ab\"..." that is bit 2, so the run is 2.
    if (int mask = _mm_movemask_epi8(hit)) return (p - start) + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && kEscape.len[static_cast<unsigned char>(*p)] == 0) ++p;
  return p - start;
}

// Appends the pieces with one size change; each piece is copied as it is.
void appendPieces(std::string* buf, std::initializer_list<std::string_view> pieces) {
  // One resize and then plain copies. No piece may view *buf itself, because the resize can move
  // its storage.
  size_t n = buf->size(), add = 0;
  for (auto p : pieces) add += p.size();
  buf->resize(n + add);
  char* d = buf->data() + n;
  for (auto p : pieces) {
    std::memcpy(d, p.data(), p.size());
    d += p.size();
  }
}

// The escaped body of a JSON string, quotes excluded.
void appendEscaped(std::string* buf, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  // Alternates a run of plain bytes with one escaped byte until the input is used up.
  while (p < end) {
    size_t run = plainRun(p, end);
    buf->append(p, run);
    p += run;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    buf->append(kEscape.rep[c].data(), kEscape.len[c]);
  }
}

bool plain(std::string_view s) { return plainRun(s.data(), s.data() + s.size()) == s.size(); }
}  // namespace

void appendJSONString(std::string* buf, std::string_view s) {
  if (plain(s)) return appendPieces(buf, {"\"", s, "\""});
  buf->append(1, '"');
  appendEscaped(buf, s);
  buf->append(1, '"');
}

void appendKey(std::string* buf, std::string_view key) {
  // Every key is written with a leading comma, so the buffer must already hold the opening brace
  // and a first member.
  if (plain(key)) return appendPieces(buf, {",\"", key, "\":"});
  buf->append(1, ',');
  appendJSONString(buf, key);
  buf->append(1, ':');
}

void appendStringField(std::string* buf, std::string_view key, std::string_view value) {
  if (plain(key) && plain(value)) return appendPieces(buf, {",\"", key, "\":\"", value, "\""});
  appendKey(buf, key);
  appendJSONString(buf, value);
}

void appendLineTime(std::string* buf, std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Floor division, so times before the epoch still get a milliseconds part from 0 to 999. With ms
  // = -1, sec = (-1 - 999) / 1000 = -1 and milli = 999. With ms = 1234 the tail is ".234".
  int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int milli = static_cast<int>(ms - sec * 1000);
  secondCache& c = tlsSecond;
  if (c.sec != sec || c.local != local) {
    formatSecond(sec, local, c.text);
    c.sec = sec;
    c.local = local;
  }
  char tail[4] = {'.', char('0' + milli / 100), char('0' + milli / 10 % 10),
                  char('0' + milli % 10)};
  // 19 cached characters plus 4 for the milliseconds make 23 per stamp.
  buf->append(c.text, 19);
  buf->append(tail, 4);
}

// ---- LogEntry ---------------------------------------------------------------

LogEntry& LogEntry::operator=(LogEntry&& o) noexcept {
  if (this != &o) {
    // The entry's current state goes back to the pool before it takes the other entry's state,
    // which is left empty.
    if (state_) release();
    state_ = o.state_;
    o.state_ = nullptr;
  }
  return *this;
}

void LogEntry::release() {
  releaseEntryState(state_);
  state_ = nullptr;
}

void LogEntry::str(std::string_view key, std::string_view value) {
  appendStringField(&state_->buf, key, value);
}

void LogEntry::numInt(std::string_view key, int64_t v) {
  appendKey(&state_->buf, key);
  fmt::format_to(std::back_inserter(state_->buf), "{}", v);
}

void LogEntry::numUint(std::string_view key, uint64_t v) {
  appendKey(&state_->buf, key);
  fmt::format_to(std::back_inserter(state_->buf), "{}", v);
}

void LogEntry::numFloat(std::string_view key, double v) {
  if (std::isnan(v)) {
    str(key, "NaN");  // JSON has no literal for these
  } else if (std::isinf(v)) {
    str(key, v > 0 ? "+Inf" : "-Inf");
  } else {
    appendKey(&state_->buf, key);
    // fmt writes the shortest form that reads back as the same double.
    fmt::format_to(std::back_inserter(state_->buf), "{}", v);
  }
}

namespace {
void appendJSONValue(std::string* buf, const nlohmann::json& v) {
  // Compact output with non-ASCII kept as is. Invalid UTF-8 is replaced instead of throwing.
  buf->append(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
}  // namespace

LogEntry& LogEntry::Any(std::string_view key, const nlohmann::json& value) {
  if (state_) {
    appendKey(&state_->buf, key);
    appendJSONValue(&state_->buf, value);
  }
  return *this;
}

LogEntry& LogEntry::Anys(const nlohmann::json& members) {
  if (state_ && members.is_object()) {
    // Keys follow the json object's own iteration order, not the order in which they were
    // inserted.
    for (auto it = members.begin(); it != members.end(); ++it) Any(it.key(), it.value());
  }
  return *this;
}

LogEntry& LogEntry::Array(std::string_view key, const nlohmann::json& members) {
  if (!state_) return *this;
  // An array is written as it is. An object contributes only its values, so {"a":1,"b":2} gives
  // [1,2], and a scalar becomes a one-element array.
  if (members.is_array()) return Any(key, members);
  nlohmann::json arr = nlohmann::json::array();
  if (members.is_object()) {
    for (const auto& v : members) arr.push_back(v);
  } else {
    arr.push_back(members);
  }
  return Any(key, arr);
}

LogEntry& LogEntry::Bool(std::string_view key, bool value) {
  if (state_) {
    appendKey(&state_->buf, key);
    state_->buf.append(value ? "true" : "false");
  }
  return *this;
}

LogEntry& LogEntry::Bytes(std::string_view key, std::string_view bytes) { return Str(key, bytes); }
LogEntry& LogEntry::CliIP(std::string_view ip) { return Str("clientIp", ip); }
LogEntry& LogEntry::CliIPs(std::string_view ip) { return Str("clientIp", ip); }
LogEntry& LogEntry::CliPort(int port) { return Num("clientPort", port); }

LogEntry& LogEntry::Dur(std::string_view key, std::chrono::nanoseconds d) {
  // 1,500,000 ns gives 1.5.
  return Num(key, static_cast<double>(d.count()) / 1e6);  // milliseconds
}

LogEntry& LogEntry::DurHuman(std::string_view key, std::chrono::nanoseconds d) {
  if (state_) str(key, FormatDuration(d));
  return *this;
}

LogEntry& LogEntry::Fields(const nlohmann::json& members) {
  if (!state_) return *this;
  if (members.is_object()) return Anys(members);
  if (members.is_array()) {
    // key, value, key, value ...
    for (size_t i = 0; i + 1 < members.size(); i += 2) {
      if (!members[i].is_string()) continue;
      Any(members[i].get_ref<const std::string&>(), members[i + 1]);
    }
  }
  return *this;
}

// This library records no caller information; the two switches are accepted
// for interface compatibility and change nothing.
LogEntry& LogEntry::FromFunc(bool) { return *this; }
LogEntry& LogEntry::Func(bool) { return *this; }

LogEntry& LogEntry::Hex(std::string_view key, std::string_view bytes) {
  if (!state_) return *this;
  static constexpr char digits[] = "0123456789abcdef";
  std::string h;
  h.reserve(bytes.size() * 2);
  // Two lowercase digits per byte, high nibble first, so bytes 0x01 0xFF give "01ff".
  for (unsigned char c : bytes) {
    h.push_back(digits[c >> 4]);
    h.push_back(digits[c & 15]);
  }
  return Str(key, h);
}

namespace {
std::chrono::nanoseconds since(std::chrono::system_clock::time_point t) {
  return std::chrono::system_clock::now() - t;
}
int64_t millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

LogEntry& LogEntry::Lath(std::chrono::system_clock::time_point t) {
  return DurHuman("latencyHuman", since(t));
}
LogEntry& LogEntry::Latm(std::chrono::system_clock::time_point t) {
  return Num("latencyMillisec", millis(since(t)));
}
LogEntry& LogEntry::Latmh(std::chrono::system_clock::time_point t) {
  // The duration is measured once, so both latency fields show the same value.
  auto d = since(t);
  return Num("latencyMillisec", millis(d)).DurHuman("latencyHuman", d);
}
LogEntry& LogEntry::Lats(std::chrono::system_clock::time_point t) {
  return Num("latencySec", static_cast<double>(since(t).count()) / 1e9);
}
LogEntry& LogEntry::Latsh(std::chrono::system_clock::time_point t) {
  auto d = since(t);
  return Num("latencySec", static_cast<double>(d.count()) / 1e9).DurHuman("latencyHuman", d);
}

LogEntry& LogEntry::Mtd(std::string_view method) { return Str("method", method); }
LogEntry& LogEntry::Proto(std::string_view proto) { return Str("protocol", proto); }
LogEntry& LogEntry::Sess(std::string_view session) { return Str("sessionId", session); }
LogEntry& LogEntry::SrvIP(std::string_view ip) { return Str("serverIp", ip); }
LogEntry& LogEntry::SrvIPs(std::string_view ip) { return Str("serverIp", ip); }
LogEntry& LogEntry::SrvPort(int port) { return Num("serverPort", port); }
// No stack traces are collected.
LogEntry& LogEntry::Stack() { return *this; }
LogEntry& LogEntry::Status(int code) { return Num("statusCode", code); }

LogEntry& LogEntry::Strs(std::string_view key, const std::vector<std::string>& values) {
  if (!state_) return *this;
  appendKey(&state_->buf, key);
  // An empty vector gives [].
  state_->buf.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) state_->buf.push_back(',');
    appendJSONString(&state_->buf, values[i]);
  }
  state_->buf.push_back(']');
  return *this;
}

LogEntry& LogEntry::Struct(std::string_view key, const nlohmann::json& value) {
  return Any(key, value);
}
LogEntry& LogEntry::Tag(std::string_view tag) { return Str("tag", tag); }

LogEntry& LogEntry::Time(std::string_view key, std::chrono::system_clock::time_point t) {
  if (!state_) return *this;
  appendKey(&state_->buf, key);
  state_->buf.push_back('"');
  // Follows the entry's chain setting for local time or UTC.
  appendLineTime(&state_->buf, t, state_->chain->useLocalTime);
  state_->buf.push_back('"');
  return *this;
}

LogEntry& LogEntry::TypeOf(std::string_view key, std::string_view type_name) {
  return Str(key, type_name);
}
LogEntry& LogEntry::User(std::string_view user) { return Str("username", user); }

void LogEntry::finish() {
  entryState* st = state_;
  // state_ is cleared before the write, so the entry counts as finished even when writeEntry
  // throws; finish must only run while a state is held.
  state_ = nullptr;
  try {
    // Closes the object that the field methods left open, ending the line with its line feed.
    st->buf.append("}\n");
    st->lg->writeEntry(*st);
  } catch (const std::exception& e) {
    std::printf("Recovered in writeEntry, further defer will unlock mutex %s\n", e.what());
    std::fflush(stdout);
  } catch (...) {
    std::printf("Recovered in writeEntry, further defer will unlock mutex unknown fault\n");
    std::fflush(stdout);
  }
  // Reached on success and after a caught exception alike, so the state always goes back to the
  // pool.
  releaseEntryState(st);
}

}  // namespace pd::loglib
