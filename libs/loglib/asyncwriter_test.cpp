/*
 * Tests AsyncWriter's hand-off and buffered modes: per-thread ordering, hand-off blocking, discard
 * on full, close, error reporting, flush and item pooling. The gated inner writers hold the
 * background task inside a write until a test opens the gate, so a backlog can be built up at a
 * known point without timing guesses. Lines and levels recorded by the inner writers are checked
 * after Close or Flush, once the task has written everything.
 */
#include "libs/loglib/asyncwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "libs/loglib/testwriter_test.h"

namespace pd::loglib {
namespace {

// An inner writer that holds every line until the gate opens.
class gatedWriter : public recordingWriter {
 public:
  Status WriteEntry(Severity level, std::string_view line) override {
    {
      // Counting and notifying before waiting lets WaitEntered see that the task is stuck here;
      // the lock is dropped before recording so Open is not blocked.
      std::unique_lock l(gateMu);
      ++entered;
      gateCv.notify_all();
      gateCv.wait(l, [&] { return open; });
    }
    return recordingWriter::WriteEntry(level, line);
  }
  void WaitEntered(int n) {
    std::unique_lock l(gateMu);
    gateCv.wait(l, [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard l(gateMu);
    open = true;
    gateCv.notify_all();
  }
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  int entered = 0;
};

// A gated writer that can prepare: Prepare tags a line with its length, and the
// writer records what tag each line arrived with.
class preparingGate : public preparingWriter {
 public:
  // Runs on the logging thread. Tagging with the length means a tag of 0 in WritePrepared marks a
  // line that was not prepared, since recycling resets the tag to 0.
  bool Prepare(std::string_view line, preparedLine* out) override {
    out->tag = line.size();
    std::lock_guard l(gate.gateMu);
    ++prepared;
    gate.gateCv.notify_all();
    return true;
  }
  Status WritePrepared(Severity level, std::string_view line, const preparedLine& p) override {
    // Only the task calls this, so the vector needs no lock as long as it is read after Close.
    tags.push_back(std::string(line) + ":" + std::to_string(p.tag));
    return gate.WriteEntry(level, line);
  }
  Status WriteEntry(Severity level, std::string_view line) override {
    return gate.WriteEntry(level, line);
  }
  bool WaitPrepared(int n) {
    std::unique_lock l(gate.gateMu);
    return gate.gateCv.wait_for(l, std::chrono::seconds(10), [&] { return prepared >= n; });
  }
  gatedWriter gate;
  int prepared = 0;
  std::vector<std::string> tags;  // read after Close
};

TEST(AsyncWriter, LinesArePreparedOnlyWhileTheTaskIsBehind) {
  {
    // A quarter of the queue (2 lines) in hand or waiting turns preparing on.
    auto inner = std::make_shared<preparingGate>();
    AsyncWriter w(inner, 8);
    // Backlog threshold is 8/4 = 2. "a" sees pushed 0 and "bb" pushed 1, both below done 0 + 2, so
    // neither is prepared. While the task sits on "a", "ccc" sees 2 and "dddd" sees 3, so both get
    // tags.
    ASSERT_TRUE(w.Write("a").ok());
    inner->gate.WaitEntered(1);  // the task is stuck on "a"
    for (std::string l : {"bb", "ccc", "dddd"}) ASSERT_TRUE(w.Write(l).ok());
    inner->gate.Open();
    ASSERT_TRUE(w.Close().ok());
    EXPECT_THAT(inner->tags, testing::ElementsAre("a:0", "bb:0", "ccc:3", "dddd:4"));
  }
  {
    // Hand-off: a line that has to wait for the busy task is prepared.
    auto inner = std::make_shared<preparingGate>();
    // With capacity 0 the threshold is 1, so "bb", arriving with pushed 1 and done 0, is prepared.
    AsyncWriter w(inner, 0);
    ASSERT_TRUE(w.Write("a").ok());
    inner->gate.WaitEntered(1);
    auto second = std::async(std::launch::async, [&] { return w.Write("bb"); });
    EXPECT_TRUE(inner->WaitPrepared(1));
    inner->gate.Open();
    EXPECT_TRUE(second.get().ok());
    ASSERT_TRUE(w.Close().ok());
    EXPECT_THAT(inner->tags, testing::ElementsAre("a:0", "bb:2"));
  }
}

TEST(AsyncWriter, KeepsEachThreadsLinesInOrder) {
  // Runs once in hand-off mode and once with a buffer.
  for (unsigned cap : {0u, 64u}) {
    auto rec = std::make_shared<recordingWriter>();
    AsyncWriter w(rec, cap);
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          ASSERT_TRUE(
              w.WriteEntry(SeverityWarning, std::to_string(t) + " " + std::to_string(i)).ok());
        }
      });
    }
    for (auto& t : ts) t.join();
    ASSERT_TRUE(w.Close().ok());
    auto lines = rec->Lines();
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines}) << "capacity " << cap;
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
      int t = std::stoi(l), i = std::stoi(l.substr(l.find(' ') + 1));
      EXPECT_EQ(i, next[t]++) << "capacity " << cap;
    }
    // Checks that the level reaches the inner writer unchanged.
    EXPECT_EQ(rec->levels.front(), SeverityWarning);
  }
}

TEST(AsyncWriter, HandOffReturnsOnlyOnceTheLineWasTaken) {
  auto gate = std::make_shared<gatedWriter>();
  AsyncWriter w(gate, 0);
  ASSERT_TRUE(w.Write("first").ok());  // taken at once; the task then waits in the gate
  gate->WaitEntered(1);
  auto second = std::async(std::launch::async, [&] { return w.Write("second"); });
  // The task is busy with the first line, so nobody takes the second.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate->Open();
  EXPECT_TRUE(second.get().ok());
  EXPECT_TRUE(w.Close().ok());
  EXPECT_THAT(gate->Lines(), testing::ElementsAre("first", "second"));
}

TEST(AsyncWriter, DiscardOnFullDropsTheLine) {
  for (unsigned cap : {0u, 1u}) {
    auto gate = std::make_shared<gatedWriter>();
    AsyncWriter w(gate, cap);
    w.DiscardOnFull = true;
    // Without a buffer a line is only accepted while the task is waiting.
    while (!w.Write("taken").ok()) std::this_thread::yield();
    gate->WaitEntered(1);
    if (cap == 1) {
      ASSERT_TRUE(w.Write("queued").ok());
    }
    Status st = w.Write("dropped");
    EXPECT_TRUE(Is(st, ErrAsyncWriterFull));
    EXPECT_EQ(st.message(), "async writer is full");
    gate->Open();
    EXPECT_TRUE(w.Close().ok());
    auto lines = gate->Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "dropped"), 0) << "capacity " << cap;
    // "taken" plus, with capacity 1, "queued".
    EXPECT_EQ(lines.size(), cap + 1u);
  }
}

TEST(AsyncWriter, CloseRunsOnceAndReportsTheInnerResult) {
  auto rec = std::make_shared<recordingWriter>();
  rec->closeErr = Status::Error("close failed");
  AsyncWriter never(rec, 0);
  // Close starts the task if needed, drains nothing and returns the inner Close error, which a
  // second call repeats without closing again.
  EXPECT_EQ(never.Close().message(), "close failed");
  EXPECT_EQ(never.Close().message(), "close failed");
  EXPECT_EQ(rec->closes, 1);
  EXPECT_TRUE(Is(never.Write("late"), ErrAsyncWriterClosed));
  EXPECT_TRUE(rec->Lines().empty());
}

TEST(AsyncWriter, CloseReportsTheLastLinesError) {
  {
    auto rec = std::make_shared<recordingWriter>();
    AsyncWriter w(rec, 0);
    rec->failNext = Status::Error("disk full");
    ASSERT_TRUE(w.Write("lost").ok());  // the caller never sees the failure
    ASSERT_TRUE(w.Write("kept").ok());
    // The error from "lost" is overwritten by the successful write of "kept", so Close reports
    // success.
    EXPECT_TRUE(w.Close().ok());
    EXPECT_THAT(rec->Lines(), testing::ElementsAre("kept"));
  }
  {
    auto rec = std::make_shared<recordingWriter>();
    AsyncWriter w(rec, 0);
    ASSERT_TRUE(w.Write("kept").ok());
    // Makes sure "kept" is fully written before failNext is set, since a hand-off write returns
    // once the line is taken, not once it is written.
    w.Flush();
    rec->failNext = Status::Error("disk full");
    ASSERT_TRUE(w.Write("lost").ok());
    EXPECT_EQ(w.Close().message(), "disk full");
  }
}

TEST(AsyncWriter, FlushWaitsForQueuedLines) {
  auto rec = std::make_shared<recordingWriter>();
  AsyncWriter w(rec, 1024);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(w.Write("x").ok());
  // The flush marker is queued behind all 500 lines, which fit in 1024 slots, so every line is
  // written when Flush returns.
  EXPECT_TRUE(w.Flush().ok());
  EXPECT_EQ(rec->Lines().size(), 500u);
  w.Close();
}

TEST(AsyncWriter, LargeLinesAreWrittenButTheirBuffersNotPooled) {
  auto rec = std::make_shared<recordingWriter>();
  AsyncWriter w(rec, 0);
  // 70000 exceeds asyncWriterMaxPooledBuf, so this item is freed rather than pooled after writing.
  std::string big(70000, 'b');
  ASSERT_TRUE(w.Write(big).ok());
  w.Close();
  ASSERT_EQ(rec->Lines().size(), 1u);
  EXPECT_EQ(rec->Lines()[0], big);

  asyncWriterItem* small = newAsyncWriterItem();
  small->buf.assign(100, 's');
  EXPECT_TRUE(recycleAsyncWriterItem(small));
  asyncWriterItem* large = newAsyncWriterItem();
  large->buf.assign(asyncWriterMaxPooledBuf + 1, 'l');
  EXPECT_FALSE(recycleAsyncWriterItem(large));
  // May be the pooled small item, whose buffer recycling cleared.
  asyncWriterItem* again = newAsyncWriterItem();  // comes back empty
  EXPECT_TRUE(again->buf.empty());
  recycleAsyncWriterItem(again);
}

}  // namespace
}  // namespace pd::loglib
