// loglib: structured JSON-lines logging.
//
// A Logger opens an entry at a severity; the caller chains fields onto the
// LogEntry and Write() turns it into exactly one JSON line that travels down
// the logger's writer chain (asynchronous writer, then a file, a standard
// stream, syslog or a caller's writer):
//
//   log->Inf().Svc("installer").Fn("progress").Str("step", "3/8")
//       .Comment("Downloading").Write();
//
// Entries below the logger's threshold are do-nothing entries: no clock
// reading, no formatting, no allocation.
//
// Thread safety: a Logger may be used from any number of threads at once.
// A LogEntry belongs to the thread that opened it and is written once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/utilz/status.h"

namespace pd::loglib {

enum Severity : int {
  SeverityNone = 0,
  SeverityTrace = 1,
  SeverityDebug = 2,
  SeverityInfo = 3,
  SeverityWarning = 4,
  SeverityError = 5,
};

class logger;       // the record behind every Logger (options.h)
struct entryState;  // an entry's line buffer under construction (entry.h)

// The chained entry builder. A default-constructed or below-threshold entry
// ignores every call; the checks for that are inline so a disabled entry
// costs no call into the library.
class LogEntry {
 public:
  LogEntry() = default;
  LogEntry(LogEntry&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }
  LogEntry& operator=(LogEntry&& o) noexcept;
  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;
  ~LogEntry() {
    if (state_) release();
  }

  LogEntry& Any(std::string_view key, const nlohmann::json& value);
  LogEntry& Anys(const nlohmann::json& members);
  LogEntry& Array(std::string_view key, const nlohmann::json& members);
  LogEntry& Bool(std::string_view key, bool value);
  LogEntry& Bytes(std::string_view key, std::string_view bytes);
  LogEntry& CliIP(std::string_view ip);
  LogEntry& CliIPs(std::string_view ip);
  LogEntry& CliPort(int port);
  // printf-style text in "comment"; nothing is written for an empty format.
  template <typename... Args>
  LogEntry& Comment(std::string_view format, const Args&... args) {
    if (state_ && !format.empty()) str("comment", Sprintf(format, args...));
    return *this;
  }
  LogEntry& Dur(std::string_view key, std::chrono::nanoseconds d);
  LogEntry& DurHuman(std::string_view key, std::chrono::nanoseconds d);
  // "error" with the error's text; nothing for OK.
  LogEntry& Error(const Status& err) {
    if (state_ && !err.ok()) str("error", err.message());
    return *this;
  }
  LogEntry& Fields(const nlohmann::json& members);
  LogEntry& Fn(std::string_view name) {
    if (state_) str("fn", name);
    return *this;
  }
  LogEntry& FromFunc(bool on);
  LogEntry& Func(bool on);
  LogEntry& Hex(std::string_view key, std::string_view bytes);
  LogEntry& Lath(std::chrono::system_clock::time_point t);
  LogEntry& Latm(std::chrono::system_clock::time_point t);
  LogEntry& Latmh(std::chrono::system_clock::time_point t);
  LogEntry& Lats(std::chrono::system_clock::time_point t);
  LogEntry& Latsh(std::chrono::system_clock::time_point t);
  LogEntry& Mtd(std::string_view method);
  template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  LogEntry& Num(std::string_view key, T value) {
    if (state_) {
      if constexpr (std::is_floating_point_v<T>) {
        numFloat(key, static_cast<double>(value));
      } else if constexpr (std::is_signed_v<T>) {
        numInt(key, static_cast<int64_t>(value));
      } else {
        numUint(key, static_cast<uint64_t>(value));
      }
    }
    return *this;
  }
  LogEntry& Proto(std::string_view proto);
  LogEntry& Sess(std::string_view session);
  LogEntry& SrvIP(std::string_view ip);
  LogEntry& SrvIPs(std::string_view ip);
  LogEntry& SrvPort(int port);
  LogEntry& Stack();
  LogEntry& Status(int code);
  LogEntry& Str(std::string_view key, std::string_view value) {
    if (state_) str(key, value);
    return *this;
  }
  // Like Str, but writes nothing for an empty value.
  LogEntry& StrOpt(std::string_view key, std::string_view value) {
    if (state_ && !value.empty()) str(key, value);
    return *this;
  }
  template <typename... Args>
  LogEntry& Strf(std::string_view key, std::string_view format, const Args&... args) {
    if (state_) str(key, Sprintf(format, args...));
    return *this;
  }
  LogEntry& Strs(std::string_view key, const std::vector<std::string>& values);
  LogEntry& Struct(std::string_view key, const nlohmann::json& value);
  LogEntry& Svc(std::string_view name) {
    if (state_) str("subsystem", name);
    return *this;
  }
  LogEntry& Tag(std::string_view tag);
  LogEntry& Time(std::string_view key, std::chrono::system_clock::time_point t);
  LogEntry& TypeOf(std::string_view key, std::string_view type_name);
  LogEntry& User(std::string_view user);

  // Finishes the line and hands it to the writer chain. Never reports errors.
  void Write() {
    if (state_) finish();
  }

  // False for a do-nothing entry.
  bool live() const { return state_ != nullptr; }

 private:
  friend class logger;
  explicit LogEntry(entryState* st) : state_(st) {}
  void str(std::string_view key, std::string_view value);
  void numInt(std::string_view key, int64_t v);
  void numUint(std::string_view key, uint64_t v);
  void numFloat(std::string_view key, double v);
  void finish();
  void release();
  entryState* state_ = nullptr;
};

struct LoggerConfig;  // the configuration record options act on (options.h)
using LoggerOption = std::function<void(LoggerConfig&)>;

// The logging facade.
class Logger {
 public:
  virtual ~Logger() = default;
  // Writes every queued line, closes the writer chain (files included) and
  // returns the chain's last error. Lines written afterwards are dropped.
  virtual Status Close() = 0;
  virtual LogEntry Dbg() = 0;
  virtual LogEntry Err() = 0;
  // Waits until every line written so far has reached its destination.
  virtual void Flush() = 0;
  virtual LogEntry Inf() = 0;
  virtual Status Reconfigure(const std::vector<LoggerOption>& opts) = 0;
  virtual LogEntry Sev(Severity sev) = 0;
  virtual LogEntry Trc() = 0;
  virtual LogEntry Wrn() = 0;
};

// New builds a logger named after `name` (cleaned by sanitizeSoftwareName)
// and configures it with `opts`. On error *out is left empty.
Status New(std::string_view name, const std::vector<LoggerOption>& opts,
           std::shared_ptr<Logger>* out);

// A logger that formats every line and throws it away.
std::shared_ptr<Logger> NewDiscard();

// Keeps only A-Z a-z 0-9 - _ . of `name`.
std::string sanitizeSoftwareName(std::string_view name);

}  // namespace pd::loglib
