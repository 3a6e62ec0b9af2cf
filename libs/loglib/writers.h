// Small writers of a chain: a sink that discards, a file-descriptor writer
// for the standard streams, the borrowed wrapper that never closes what it
// wraps, the plain pass-through writer and the fan-out writer.
//
// Thread safety: called from one thread at a time (the asynchronous writer's
// task), except fdWriter, whose single write(2) per line is safe anywhere.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "libs/loglib/writer.h"

namespace pd::loglib {

// Accepts and discards everything.
class discardWriter : public EntryWriter {
 public:
  Status WriteEntry(Severity, std::string_view) override { return {}; }
};

// Writes each line to a file descriptor it does not own.
class fdWriter : public EntryWriter {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  Status WriteEntry(Severity level, std::string_view line) override;

 private:
  int fd_;
};

// Passes lines through; has no close of its own, so closing a chain stops here.
class borrowedWriter : public EntryWriter {
 public:
  explicit borrowedWriter(std::shared_ptr<EntryWriter> w) : w(std::move(w)) {}
  Status WriteEntry(Severity level, std::string_view line) override {
    return w->WriteEntry(level, line);
  }
  Status Flush() override { return w->Flush(); }
  std::shared_ptr<EntryWriter> w;
};

// Standard output (fd 1) or standard error (fd 2), borrowed.
std::shared_ptr<EntryWriter> borrowWriter(int fd);

// Hands each JSON line unchanged to a caller's writer, which it never closes.
class plainWriter : public EntryWriter {
 public:
  explicit plainWriter(std::shared_ptr<EntryWriter> w) : w_(std::move(w)) {}
  Status WriteEntry(Severity level, std::string_view line) override {
    return w_->WriteEntry(level, line);
  }
  Status Flush() override { return w_->Flush(); }

 private:
  std::shared_ptr<EntryWriter> w_;
};

// Hands each line to every writer in order; reports the first failure but
// still offers the line to the writers after it.
class fanOutWriter : public EntryWriter {
 public:
  explicit fanOutWriter(std::vector<std::shared_ptr<EntryWriter>> ws) : ws_(std::move(ws)) {}
  Status WriteEntry(Severity level, std::string_view line) override;
  Status Flush() override;
  Status Close() override;

 private:
  std::vector<std::shared_ptr<EntryWriter>> ws_;
};

}  // namespace pd::loglib
