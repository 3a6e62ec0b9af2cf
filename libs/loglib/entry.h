// Internals of a live entry: its pooled line buffer and the JSON encoders
// that append to it.
//
// Thread safety: an entryState belongs to the thread that opened the entry;
// the pool keeps a few states per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/loglib/loglib.h"

namespace pd::loglib {

class logger;
struct plogChain;

struct entryState {
  std::string buf;  // the line so far, "{" onwards
  Severity level = SeverityInfo;
  logger* lg = nullptr;
  const plogChain* chain = nullptr;
};

// Entry states are reused; buffers above 64 KiB are not.
entryState* acquireEntryState();
void releaseEntryState(entryState* st);

// Level name of a severity: trace, debug, info, warn, error; info otherwise.
std::string_view levelName(Severity level);
// The structured logger's level for a severity (1, 2, 4, 5 map to themselves).
Severity logSeverityToLogLevel(Severity sev);

// Appends `s` as a JSON string (quotes included). Every byte below 0x20 is
// escaped, as are '"', '\\', '\'' and '<'; bytes from 0x7F up pass unchanged.
void appendJSONString(std::string* buf, std::string_view s);
// Appends ,"key": with the key encoded like a string value.
void appendKey(std::string* buf, std::string_view key);
// Appends ,"key":"value".
void appendStringField(std::string* buf, std::string_view key, std::string_view value);

// "YYYY-MM-DD HH:MM:SS.mmm" of `t`, in local time or UTC.
void appendLineTime(std::string* buf, std::chrono::system_clock::time_point t, bool local);

}  // namespace pd::loglib
