// signingWriter makes a log tamper-evident: it sits in front of the
// destination writer and appends to every JSON line an HMAC-SHA-256 over that
// line and the MAC of the line before it (see chainmac.h for the format).
// Each file the file writer opens starts a new chain segment with an SOA line
// naming the chain, the segment's sequence number and the previous segment's
// last MAC. Optionally a key per segment is taken from a key function, and a
// checkpoint (ChainAnchor) of each finished segment goes to a sink, so the
// chain head can be kept elsewhere.
//
// Thread safety: all operations may be called from any thread. One lock
// serialises writing, closing and position(); it is always taken before the
// inner writer's own lock. The anchor sink is called after that lock has been
// released, so a sink may log or call position(). markRotated() never waits.
// Prepare() hashes a line with the current key under a lock of its own, so
// logging threads can take on that work without waiting for writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/loglib/chainmac.h"
#include "libs/loglib/writer.h"

namespace pd::loglib {

// A key per chain segment; an empty result keeps the previous segment's key.
using ChainKeyFunc = std::function<std::string(const std::string& chain_id, uint64_t seq)>;
// Receives checkpoints; reports nothing back.
using ChainAnchorSink = std::function<void(const ChainAnchor&)>;

struct signerOptions {
  std::string secret;
  std::string serviceName;  // written unescaped: letters, digits, "-", "_", "." only
  bool useLocalTime = false;
  ChainKeyFunc keyForFile;     // optional
  ChainAnchorSink anchorSink;  // optional
};

class signingWriter : public preparingWriter {
 public:
  signingWriter(std::shared_ptr<EntryWriter> inner, signerOptions opts);

  // Signs one line ending in "}\n" and writes it. Lines shorter than two bytes
  // pass unsigned. After markRotated(), first finishes the segment and writes
  // the next segment's SOA line.
  Status WriteEntry(Severity level, std::string_view line) override;
  // Hashes the line with the current segment's key; WritePrepared then only
  // chains it to the previous MAC, unless the key changed in between.
  bool Prepare(std::string_view line, preparedLine* out) override;
  Status WritePrepared(Severity level, std::string_view line, const preparedLine& prep) override;
  Status Flush() override;
  // Final checkpoint (once); closes the inner writer when it is a file writer.
  // Later writes are still signed and passed on.
  Status Close() override;

  // Starts the first segment: writes its SOA line. A write error is ignored.
  void writeSOAToInner();
  // A new file was opened: the next write starts a new segment.
  void markRotated() { rotated_.store(true, std::memory_order_release); }
  // The chain id and the current segment's sequence number.
  void position(std::string* chain_id, uint64_t* seq);
  // A checkpoint of the current segment when lines were added since the last.
  void RequestAnchor();

 private:
  struct checkpoint {
    bool due = false;
    ChainAnchor anchor;
  };
  Status write(Severity level, std::string_view line, const preparedLine* prep);
  Status writeLocked(Severity level, std::string_view p, const preparedLine* prep, checkpoint* cp);
  void setKeyLocked(std::string_view key);
  checkpoint anchorLocked(bool final);
  void resetChain();
  std::string buildSOALine();
  void report(const checkpoint& cp);

  const std::shared_ptr<EntryWriter> inner_;
  std::atomic<bool> rotated_{false};
  const std::string serviceName_;
  const bool useLocalTime_;
  const ChainKeyFunc keyForFile_;
  const ChainAnchorSink anchorSink_;

  std::mutex mu_;  // guards everything below
  chainHMAC hmac_;
  macBytes prevSig_ = kSegmentStart;
  std::string chainID_;
  uint64_t chainSeq_ = 0;
  std::string prevFileSig_;  // hex; empty in the first segment
  uint64_t lineCount_ = 0;
  uint64_t anchoredThrough_ = 0;
  std::chrono::system_clock::time_point first_, last_;
  bool closed_ = false;
  std::string out_;  // reused line buffer

  // The key as Prepare() sees it: a copy of hmac_'s, changed under both locks.
  std::mutex prepMu_;
  chainHMAC prepKey_;
  uint64_t keyGen_ = 0;  // counts keys set; tags what Prepare() hashed with
};

// 32 lower-case hex digits from 16 random bytes; when the random source fails,
// the first 16 bytes of SHA-256 over serviceName and the current time in
// nanoseconds since 1970 (see fallbackChainID).
std::string newChainID(std::string_view serviceName);
std::string fallbackChainID(std::string_view serviceName, int64_t unixNanos);

}  // namespace pd::loglib
