// AsyncWriter: a bounded queue in front of a writer chain. Logging threads
// only copy their line into a pooled item and queue it; one background task
// writes the queued lines, in order, to the inner writer.
//
// ChannelSize 0 is a hand-off: a write returns once the background task has
// taken the line. With DiscardOnFull a full queue drops the line with the
// error "async writer is full" instead of waiting.
//
// When the inner writer is a preparingWriter and the task falls behind (a
// quarter of the queue waiting or in hand; in hand-off mode, any line), logging
// threads prepare their lines before queueing them, which moves work off the
// task until it catches up.
//
// Set the public fields before the first write; they are read once at start.
// Thread safety: WriteEntry, Write, Flush and Close may be called from any
// number of threads; the inner writer sees one call at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/loglib/writer.h"

namespace pd::loglib {

struct flushWaiter;

// One queued line: a private copy of its bytes and its level. A marker item
// (flush set) asks the task to flush the inner writer and report back.
struct asyncWriterItem {
  Severity level = SeverityInfo;
  std::string buf;
  flushWaiter* flush = nullptr;
  preparedLine prep;
};

// The process-wide item pool shared by all asynchronous writers.
asyncWriterItem* newAsyncWriterItem();
// Returns the item to the pool unless its buffer grew beyond
// asyncWriterMaxPooledBuf, in which case it is freed. True when pooled.
bool recycleAsyncWriterItem(asyncWriterItem* it);

extern const Status ErrAsyncWriterFull;    // "async writer is full"
extern const Status ErrAsyncWriterClosed;  // "async writer is closed"

// Buffers above this capacity are freed instead of going back to the pool.
inline constexpr size_t asyncWriterMaxPooledBuf = 65536;

class AsyncWriter : public EntryWriter {
 public:
  std::shared_ptr<EntryWriter> Writer;
  unsigned ChannelSize = 0;
  bool DiscardOnFull = false;

  AsyncWriter() = default;
  AsyncWriter(std::shared_ptr<EntryWriter> w, unsigned channel_size)
      : Writer(std::move(w)), ChannelSize(channel_size) {}
  // Closes the writer (draining the queue) if it was started and not closed.
  ~AsyncWriter() override;

  Status WriteEntry(Severity level, std::string_view line) override;
  // Queues `p` at the info level.
  Status Write(std::string_view p);
  // Like WriteEntry, but takes the bytes by exchanging buffers with a pooled
  // item instead of copying them: *line comes back empty (with the item's
  // former capacity) whatever the result.
  Status WriteOwned(Severity level, std::string* line);
  // Waits until every line queued before the call has been written and the
  // inner writer flushed. Returns the inner writer's flush result.
  Status Flush() override;
  // Writes what is queued, stops the task and closes the inner writer. Runs
  // once; every call returns the first call's result. Writes that arrive
  // after Close has begun are refused with ErrAsyncWriterClosed.
  Status Close() override;

 private:
  void init();
  Status enqueue(asyncWriterItem* it, bool may_discard);
  void push(asyncWriterItem* it);
  void maybePrepare(asyncWriterItem* it);
  void writeLoop();
  bool waitForWork(bool* dirty, Status* last);
  void takeBatch(std::vector<asyncWriterItem*>* batch);

  std::once_flag once_;
  std::atomic<bool> started_{false};
  std::once_flag closeOnce_;
  Status closeErr_;
  std::thread task_;
  Status loopErr_;  // the task's last write error, read after join

  // Queue: a ring of item pointers guarded by mu_.
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable space_;  // signalled when items are taken
  std::vector<asyncWriterItem*> ring_;
  size_t head_ = 0, count_ = 0;
  size_t cap_ = 0;  // max queued items; 0: hand-off
  bool closed_ = false;
  bool consumerSleeping_ = false;
  std::atomic<bool> consumerIdle_{false};  // the task is waiting for work
  int producersWaiting_ = 0;
  std::atomic<uint64_t> pushed_{0};  // items ever queued
  std::atomic<uint64_t> taken_{0};   // items ever taken by the task
  // Items the task has finished with; kept only when lines can be prepared.
  // On a cache line of its own: the task bumps it for every line.
  alignas(64) std::atomic<uint64_t> done_{0};

  preparingWriter* prep_ = nullptr;  // Writer, when it can prepare lines
  uint64_t prepareBacklog_ = 0;      // items waiting or in hand before lines are prepared
};

}  // namespace pd::loglib
