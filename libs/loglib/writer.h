// Writers at the end of a logger's chain.
//
// EntryWriter is the one interface every link of a writer chain implements:
// it takes one finished line (a JSON object plus its line feed, or whatever an
// earlier link made of it) together with the line's level. A line is written
// whole or reported failed. Writers that gather lines push them out on
// Flush(); writers that own a resource release it on Close(). Writers that
// borrow a resource (standard streams, a caller's writer) keep it open.
//
// RotatingFileWriter writes lines into time-stamped files next to a symbolic
// link that always names the current file, starts a new file when a size
// limit is passed or on request, and after every opening hands the list of
// older files to a cleaner.
//
// Thread safety: RotatingFileWriter is safe for concurrent use (one lock
// serialises writes and rotations; SetHeaderHook and RotateNow may be called
// from any thread). Other EntryWriter implementations are called from one
// thread at a time (the asynchronous writer's task) unless they say otherwise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/loglib/loglib.h"
#include "libs/utilz/status.h"

namespace pd::loglib {

class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  // Writes one line. `level` is the line's level (SeverityTrace..SeverityError).
  virtual Status WriteEntry(Severity level, std::string_view line) = 0;
  // Pushes out lines gathered so far. Called when the queue in front runs dry.
  virtual Status Flush() { return {}; }
  // Releases what the writer owns, after pushing out what it gathered.
  virtual Status Close() { return {}; }
};

// Room for the part of a line's work that a preparingWriter did ahead of time.
// Fixed size, so pooled queue items carry it without allocating.
struct preparedLine {
  alignas(16) unsigned char state[128];
  uint64_t tag = 0;  // 0: nothing prepared
};

// A writer that can do part of a line's work on the logging thread, before the
// line is queued, so costly hashing runs beside the asynchronous writer's task
// rather than inside it. WritePrepared has WriteEntry's contract and gives the
// same bytes whether the line was prepared, not prepared (tag 0) or prepared
// with state that went stale in between.
//
// Thread safety: Prepare may be called from any thread, concurrently with
// everything else.
class preparingWriter : public EntryWriter {
 public:
  // False when nothing was prepared; `out` is then left with tag 0.
  virtual bool Prepare(std::string_view line, preparedLine* out) = 0;
  virtual Status WritePrepared(Severity level, std::string_view line, const preparedLine& prep) = 0;
};

// One log file as listed for the cleaner.
struct DirEntry {
  std::string name;  // base name
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime;
};

// Bytes written at the start of every newly opened file; `path` is the file's
// path. Returning "" writes nothing (a hook may just take note of the opening).
using HeaderHook = std::function<std::string(const std::string& path)>;

// Called after every opening with the link's path, the backup count and the
// candidate files ordered by modification time (whole seconds), oldest first.
// Runs on the writer's background task, never in a thread that logs.
using CleanerHook = std::function<void(const std::string& link_path, int backups,
                                       const std::vector<DirEntry>& candidates)>;

struct FileWriterOptions {
  std::string link_name;  // path of the current-file link; file names derive from it
  mode_t mode = 0644;     // before the process's umask
  int64_t max_size = 0;   // rotate once more bytes than this went to the file; 0: never
  int backups = 0;        // older files to keep (handed to the cleaner)
  bool local_time = false;
  HeaderHook header;    // optional
  CleanerHook cleaner;  // optional; without it all but the newest backups+1 files are deleted
  // Clock for file-name stamps; tests replace it.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingFileWriter : public EntryWriter {
 public:
  static std::shared_ptr<RotatingFileWriter> Make(FileWriterOptions opts);
  ~RotatingFileWriter() override;

  // Appends the line to the current file, opening the first file on the first
  // write, and rotates afterwards when the size limit has been passed.
  Status WriteEntry(Severity level, std::string_view line) override;
  Status Flush() override;
  // Closes the current file and waits for the link/ownership/clean-up work
  // started by earlier openings. A later write opens a file again.
  Status Close() override;

  // Opens the file named for the current time now and makes it current.
  Status RotateNow();
  // Replaces the header hook; takes effect at the next opening.
  void SetHeaderHook(HeaderHook hook);

  // Path of the file being written, or "" before the first opening.
  std::string CurrentPath() const;
  const std::string& LinkName() const;

 private:
  struct Impl;
  explicit RotatingFileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The plain count rule: deletes the oldest candidates so that at most
// `backups` + 1 remain, never the file the link names. Errors are ignored.
void removeOldFiles(const std::string& link_path, int backups,
                    const std::vector<DirEntry>& candidates);

// Creates `dir` and missing folders above it with `mode` (before the umask).
// An existing directory is fine; an existing non-directory fails.
Status makeDirs(const std::string& dir, mode_t mode);

// Name of the file opened at `t`: the link name with the stamp
// YYYY-MM-DDTHH-MM-SS inserted before its extension.
std::string fileNameFor(std::string_view link_name, std::chrono::system_clock::time_point t,
                        bool local_time);

}  // namespace pd::loglib
