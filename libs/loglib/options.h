// Logger configuration: destinations, options, the configuration record and
// the `logger` that stands behind every Logger.
//
// Options are functions applied in order to a fresh configuration record;
// Reconfigure validates the result, builds a new writer chain for it and
// swaps it in. A failed Reconfigure changes nothing.
//
// Thread safety: a logger may be used from any number of threads. Entries are
// opened against an immutable published chain (one atomic load, no lock);
// Reconfigure holds `mu` exclusively; the cleaner takes `mu` shared to read
// the settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libs/loglib/asyncwriter.h"
#include "libs/loglib/loglib.h"
#include "libs/loglib/signingwriter.h"
#include "libs/loglib/writer.h"

namespace pd::loglib {

enum Destination : int {
  DstDiscard = 0,
  DstStdout = 1,
  DstStderr = 2,
  DstFile = 3,
  DstSyslog = 4,
  DstIOWriter = 5,
  DstRawWriter = 6,
  DstSingleFile = 7,
};

struct FileOptions {
  std::string LogDir;
  int MaxFilesToKeep = 0;
  int64_t MaxSizeInBytes = 0;
  int64_t MaxTotalBytes = 0;
  std::chrono::nanoseconds MaxAge{0};
  bool GzipOnRotation = false;
  bool UseLocalTime = false;
  bool DebugToStderr = false;
  bool RotateDaily = false;
};

using ChainKeyFunc = std::function<std::string(const std::string& chain_id, uint64_t seq)>;
using ChainAnchorSink = std::function<void(const ChainAnchor&)>;

// The configuration record options act on.
struct LoggerConfig {
  std::string logName = "log";
  int bufferSize = 0;
  Severity severity = SeverityInfo;
  Destination dest = DstStderr;
  bool colorOutput = false;
  std::string logDir;
  int maxFilesToKeep = 0;
  int64_t maxSizeInBytes = 0;
  int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{0};
  bool gzipOnRotation = false;
  bool useLocalTime = false;
  bool debugToStderr = false;
  bool formatW3C = false;
  bool rotateDaily = false;
  std::string network;
  std::string address;
  std::string tag;
  std::string marker;
  std::shared_ptr<EntryWriter> customWriter;
  std::shared_ptr<EntryWriter> customMultiWriter;
  std::string singleFilePath;
  std::optional<std::string> chainSecret;
  bool chainRequired = false;
  ChainKeyFunc chainKeyForFile;
  ChainAnchorSink chainAnchorSink;
  std::shared_ptr<signingWriter> signer;  // the live chain signer, if any

  bool signingRequested() const { return chainSecret.has_value() || bool(chainKeyForFile); }
  // Drops a chain-signing request that cannot be honoured, unless it is required.
  void sanitizeOpts();
  // Checks the record and fills defaults; the first failing rule is returned.
  Status validateOpts();
  // Builds the chain signer over `inner` from this record and stores it in `signer`.
  std::shared_ptr<signingWriter> newSigner(std::shared_ptr<EntryWriter> inner);
};

LoggerOption OptDestination(Destination d);
LoggerOption OptSeverity(Severity s);
LoggerOption OptFileOptions(const FileOptions& fo);
LoggerOption OptIOWriter(std::shared_ptr<EntryWriter> w);
LoggerOption OptSingleFile(std::string path);
LoggerOption OptBufferSize(int lines);
LoggerOption OptColorOutput(bool on);
LoggerOption OptFormatW3C(bool on);
LoggerOption OptSyslog(std::string network, std::string address, std::string tag,
                       std::string marker);
LoggerOption OptMultiWriter(std::shared_ptr<EntryWriter> w);
LoggerOption OptChainSecret(std::string secret);
LoggerOption OptChainRequired(bool on);
LoggerOption OptChainKeyForFile(ChainKeyFunc f);
LoggerOption OptChainAnchorSink(ChainAnchorSink f);

// One built writer chain and the settings entries opened on it carry.
// Immutable once published.
struct plogChain {
  std::shared_ptr<AsyncWriter> async;
  Severity level = SeverityInfo;  // the structured logger's level
  bool useLocalTime = false;
  bool rotateDaily = false;
  std::shared_ptr<RotatingFileWriter> fileWriterRef;
  std::string servicePart;  // ,"service":"<name>"
};

struct entryState;

class logger : public Logger {
 public:
  explicit logger(std::string name);
  ~logger() override;

  Status Close() override;
  LogEntry Dbg() override { return open(SeverityDebug); }
  LogEntry Err() override { return open(SeverityError); }
  void Flush() override;
  LogEntry Inf() override { return open(SeverityInfo); }
  Status Reconfigure(const std::vector<LoggerOption>& opts) override;
  LogEntry Sev(Severity sev) override { return open(sev); }
  LogEntry Trc() override { return open(SeverityTrace); }
  LogEntry Wrn() override { return open(SeverityWarning); }

  // The cleaner hook of DstFile loggers; reads the live settings under `mu`.
  void fileCleaner(const std::string& link_path, int backups,
                   const std::vector<DirEntry>& candidates);

  // Whether the live configuration carries a chain signer.
  bool ChainSignatureActive();

  // Finishes a live entry: daily rotation check, then the hand-off to the chain.
  void writeEntry(entryState& st);

  // Guards `cfg`; shared to read settings, exclusive in Reconfigure.
  std::shared_mutex mu;
  LoggerConfig cfg;

 private:
  // The threshold is read without a lock: an entry racing a Reconfigure may be
  // judged by either threshold, and it then writes through the chain it saw.
  LogEntry open(Severity sev) {
    if (sev < threshold_.load(std::memory_order_relaxed)) return LogEntry();
    return newLogEntry(sev);
  }
  LogEntry newLogEntry(Severity sev);
  void rotateIfNewDay(const plogChain& ch);
  std::unique_ptr<plogChain> buildChain(LoggerConfig* fresh);

  std::atomic<int> threshold_{SeverityInfo};
  std::atomic<plogChain*> chain_{nullptr};
  std::atomic<int64_t> currentDay_{0};
  std::mutex chainsMu_;                             // guards chains_
  std::vector<std::unique_ptr<plogChain>> chains_;  // every chain built, kept until destruction
};

// year*10000 + month*100 + day of today, local or UTC.
int64_t dailyRotateKey(bool useLocalTime);

}  // namespace pd::loglib
