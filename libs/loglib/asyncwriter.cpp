#include "libs/loglib/asyncwriter.h"

#include <algorithm>
#include <chrono>

namespace pd::loglib {

const Status ErrAsyncWriterFull = Status::Error("async writer is full");
const Status ErrAsyncWriterClosed = Status::Error("async writer is closed");

struct flushWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status result;
};

// ---- item pool --------------------------------------------------------------

namespace {

// Items move between a per-thread cache and a shared store in batches, so the
// shared lock is taken once per batch rather than once per line.
struct sharedItems {
  std::mutex mu;
  std::vector<asyncWriterItem*> items;
};
sharedItems& shared() {
  static auto* s = new sharedItems;  // never destroyed: threads may outlive statics
  return *s;
}
constexpr size_t kLocalMax = 256;
constexpr size_t kBatch = 64;
constexpr size_t kSharedMax = 1 << 16;

struct localItems {
  std::vector<asyncWriterItem*> items;
  ~localItems() {
    auto& s = shared();
    std::lock_guard lock(s.mu);
    for (auto* it : items) {
      if (s.items.size() < kSharedMax) {
        s.items.push_back(it);
      } else {
        delete it;
      }
    }
  }
};
thread_local localItems tlsItems;

// Briefly busy-waits for `ready`, so a hand-off between threads that are both
// running does not cost a sleep and a wake-up. Gives up after `budget`.
template <typename Pred>
bool spinFor(Pred ready, std::chrono::nanoseconds budget) {
  for (int i = 0; i < 256; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Still not there: let the other side have the core while we keep looking.
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < budget) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

constexpr std::chrono::microseconds kProducerSpin{20};
constexpr std::chrono::microseconds kConsumerSpin{20};

}  // namespace

asyncWriterItem* newAsyncWriterItem() {
  auto& l = tlsItems.items;
  if (l.empty()) {
    auto& s = shared();
    std::lock_guard lock(s.mu);
    size_t n = std::min(kBatch, s.items.size());
    l.insert(l.end(), s.items.end() - n, s.items.end());
    s.items.resize(s.items.size() - n);
  }
  if (l.empty()) return new asyncWriterItem;
  asyncWriterItem* it = l.back();
  l.pop_back();
  return it;
}

bool recycleAsyncWriterItem(asyncWriterItem* it) {
  if (it->buf.capacity() > asyncWriterMaxPooledBuf) {
    delete it;
    return false;
  }
  it->buf.clear();
  it->flush = nullptr;
  it->prep.tag = 0;
  auto& l = tlsItems.items;
  l.push_back(it);
  if (l.size() > kLocalMax) {
    auto& s = shared();
    std::lock_guard lock(s.mu);
    size_t n = kLocalMax / 2;
    for (size_t i = l.size() - n; i < l.size(); ++i) {
      if (s.items.size() < kSharedMax) {
        s.items.push_back(l[i]);
      } else {
        delete l[i];
      }
    }
    l.resize(l.size() - n);
  }
  return true;
}

// ---- AsyncWriter ------------------------------------------------------------

AsyncWriter::~AsyncWriter() {
  if (started_.load()) Close();
}

void AsyncWriter::init() {
  std::call_once(once_, [this] {
    cap_ = ChannelSize;
    ring_.resize(std::max<size_t>(cap_, 16));
    prep_ = dynamic_cast<preparingWriter*>(Writer.get());
    prepareBacklog_ = std::max<size_t>(cap_ / 4, 1);
    started_.store(true);
    task_ = std::thread([this] { writeLoop(); });
  });
}

Status AsyncWriter::WriteEntry(Severity level, std::string_view line) {
  init();
  asyncWriterItem* it = newAsyncWriterItem();
  it->level = level;
  it->buf.assign(line.data(), line.size());
  maybePrepare(it);
  return enqueue(it, true);
}

Status AsyncWriter::WriteOwned(Severity level, std::string* line) {
  init();
  asyncWriterItem* it = newAsyncWriterItem();
  it->level = level;
  it->buf.swap(*line);
  line->clear();
  maybePrepare(it);
  return enqueue(it, true);
}

// Only while the task is behind: then it alone limits throughput, and work a
// logging thread takes on is work the task no longer waits for. In hand-off
// mode the task is behind when it is still busy with an earlier line, which
// the logging thread would otherwise wait for idly.
void AsyncWriter::maybePrepare(asyncWriterItem* it) {
  if (prep_ == nullptr) return;
  uint64_t done = done_.load(std::memory_order_acquire);
  uint64_t pushed = pushed_.load(std::memory_order_acquire);
  if (pushed < done + prepareBacklog_) return;
  prep_->Prepare(it->buf, &it->prep);
}

Status AsyncWriter::Write(std::string_view p) { return WriteEntry(SeverityInfo, p); }

// With mu_ held and room in the ring (the ring grows only in hand-off mode,
// where the number of waiting items is bounded by the number of producers).
void AsyncWriter::push(asyncWriterItem* it) {
  if (count_ == ring_.size()) {
    std::vector<asyncWriterItem*> bigger(ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = it;
  ++count_;
  pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

Status AsyncWriter::enqueue(asyncWriterItem* it, bool may_discard) {
  std::unique_lock lk(mu_);
  if (closed_) {
    lk.unlock();
    recycleAsyncWriterItem(it);
    return ErrAsyncWriterClosed;
  }
  bool discard = may_discard && DiscardOnFull;
  if (cap_ > 0) {
    if (count_ >= cap_) {
      if (discard) {
        lk.unlock();
        recycleAsyncWriterItem(it);
        return ErrAsyncWriterFull;
      }
      ++producersWaiting_;
      space_.wait(lk, [&] { return count_ < cap_ || closed_; });
      --producersWaiting_;
      if (closed_) {
        lk.unlock();
        recycleAsyncWriterItem(it);
        return ErrAsyncWriterClosed;
      }
    }
    push(it);
    bool wake = consumerSleeping_;
    lk.unlock();
    if (wake) notEmpty_.notify_one();
    return {};
  }

  // Hand-off: the line must be taken by the task before the call returns.
  if (discard && (count_ > 0 || !consumerIdle_.load())) {
    lk.unlock();
    recycleAsyncWriterItem(it);
    return ErrAsyncWriterFull;
  }
  push(it);
  uint64_t ticket = pushed_.load(std::memory_order_relaxed);
  bool wake = consumerSleeping_;
  lk.unlock();
  if (wake) notEmpty_.notify_one();
  auto taken = [&] { return taken_.load(std::memory_order_acquire) >= ticket; };
  if (spinFor(taken, kProducerSpin)) return {};
  lk.lock();
  ++producersWaiting_;
  space_.wait(lk, taken);
  --producersWaiting_;
  return {};
}

void AsyncWriter::takeBatch(std::vector<asyncWriterItem*>* batch) {
  std::unique_lock lk(mu_);
  // Everything waiting is taken at once. In hand-off mode that is at most one
  // line per producer, and each producer is released by one wake-up.
  size_t n = count_;
  for (size_t i = 0; i < n; ++i) {
    batch->push_back(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
  }
  count_ -= n;
  taken_.store(taken_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  bool wake = producersWaiting_ > 0;
  lk.unlock();
  if (wake) space_.notify_all();
}

// Waits until there is something to take; false once closed and drained.
// Before sleeping, the inner writer is flushed so an idle logger has
// everything in its destination.
bool AsyncWriter::waitForWork(bool* dirty, Status* last) {
  uint64_t seen = taken_.load(std::memory_order_relaxed);
  auto arrived = [&] { return pushed_.load(std::memory_order_acquire) != seen; };
  if (arrived()) return true;
  consumerIdle_.store(true);
  bool got = spinFor(arrived, kConsumerSpin);
  if (!got && *dirty) {
    *dirty = false;
    if (Status st = Writer->Flush(); !st.ok()) *last = st;
  }
  std::unique_lock lk(mu_);
  while (count_ == 0 && !closed_) {
    consumerSleeping_ = true;
    notEmpty_.wait(lk);
    consumerSleeping_ = false;
  }
  consumerIdle_.store(false);
  return count_ > 0;
}

void AsyncWriter::writeLoop() {
  Status last;
  bool dirty = false;
  std::vector<asyncWriterItem*> batch;
  batch.reserve(std::max<size_t>(cap_, 1));
  // Logging threads read the count for every line, so with a long queue it is
  // published every few lines rather than pulling its cache line each time.
  uint64_t finished = 0;
  const uint64_t publishEvery = cap_ >= 64 ? 16 : 1;
  auto finishedOne = [&] {
    if (prep_ && ++finished % publishEvery == 0) {
      done_.store(finished, std::memory_order_release);
    }
  };
  while (waitForWork(&dirty, &last)) {
    takeBatch(&batch);
    for (asyncWriterItem* it : batch) {
      if (flushWaiter* w = it->flush) {
        Status st = Writer->Flush();
        if (!st.ok()) last = st;
        dirty = false;
        recycleAsyncWriterItem(it);
        std::lock_guard lock(w->mu);
        w->result = st;
        w->done = true;
        w->cv.notify_all();
        finishedOne();
        continue;
      }
      last = prep_ ? prep_->WritePrepared(it->level, it->buf, it->prep)
                   : Writer->WriteEntry(it->level, it->buf);
      dirty = true;
      recycleAsyncWriterItem(it);
      finishedOne();
    }
    batch.clear();
    if (prep_) done_.store(finished, std::memory_order_release);
  }
  if (dirty) {
    if (Status st = Writer->Flush(); !st.ok()) last = st;
  }
  loopErr_ = last;
}

Status AsyncWriter::Flush() {
  init();
  flushWaiter w;
  asyncWriterItem* it = newAsyncWriterItem();
  it->flush = &w;
  if (Status st = enqueue(it, false); !st.ok()) return st;
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&] { return w.done; });
  return w.result;
}

Status AsyncWriter::Close() {
  std::call_once(closeOnce_, [this] {
    init();
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    space_.notify_all();
    task_.join();
    Status st = loopErr_;
    if (Writer) {
      if (Status ce = Writer->Close(); !ce.ok()) st = ce;
    }
    closeErr_ = st;
  });
  return closeErr_;
}

}  // namespace pd::loglib
