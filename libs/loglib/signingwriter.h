// Placeholder until the chain-signing writer lands: the surface the logger's
// configuration calls. The real writer appends an HMAC chain to every line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "libs/loglib/writer.h"

namespace pd::loglib {

// A checkpoint of the log chain.
struct ChainAnchor {
  std::string ChainID;
  uint64_t Seq = 0;
  uint64_t LineCount = 0;
  std::string ChainMAC;
  std::chrono::system_clock::time_point First;
  std::chrono::system_clock::time_point Last;
  bool Final = false;
};

class signingWriter : public EntryWriter {
 public:
  explicit signingWriter(std::shared_ptr<EntryWriter> inner) : inner_(std::move(inner)) {}
  Status WriteEntry(Severity level, std::string_view line) override;
  Status Flush() override;
  Status Close() override;
  // Starts the first segment: writes its start line to the inner writer.
  void writeSOAToInner();
  // Tells the signer a new file was opened; never blocks.
  void markRotated() { rotated_.store(true); }
  // The live chain id and segment number.
  void position(std::string* chain_id, uint64_t* seq);

 private:
  std::shared_ptr<EntryWriter> inner_;
  std::atomic<bool> rotated_{false};
};

}  // namespace pd::loglib
