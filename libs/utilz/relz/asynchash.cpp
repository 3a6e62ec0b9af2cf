/*
 * Implements the helper-thread side of AsyncSha512. The constructor puts all four 512 KiB buffers
 * on the free list and starts run(). Update copies into a free buffer and moves it to filled_;
 * run() hashes it and moves it back. All of this happens under mu_, with one condition variable
 * for every wait. closing_ tells run() to stop once filled_ is empty, after which it publishes
 * digest_ and finished_ for Final.
 */
#include "libs/utilz/relz/asynchash.h"

#include <cstring>

#include "libs/utilz/filehash.h"

namespace pd::relz {

namespace {
constexpr size_t kBuffers = 4;
// At most 4 × 512 KiB = 2 MiB is buffered; Update blocks once all four are queued.
constexpr size_t kBufferSize = 512 * 1024;
}  // namespace

AsyncSha512::AsyncSha512() : buffers_(kBuffers) {
  for (size_t i = 0; i < kBuffers; ++i) {
    buffers_[i].data.resize(kBufferSize);
    free_.push_back(i);
  }
  // Started last, after the buffers and free list are ready.
  worker_ = std::thread([this] { run(); });
}

AsyncSha512::~AsyncSha512() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting closing_ here too lets a worker that was never told to finish drain the queue and
    // exit, so join returns.
    closing_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void AsyncSha512::Update(const char* p, size_t n) {
  while (n > 0) {
    size_t idx;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Woken by run() returning a buffer; the one shared condition variable is why every change
      // uses notify_all.
      cv_.wait(lock, [this] { return !free_.empty(); });
      idx = free_.back();
      free_.pop_back();
    }
    // The buffer belongs to this thread until it is queued.
    Buffer& b = buffers_[idx];
    // Large inputs are split into buffer-sized pieces: n = 1,100,000 gives 524,288, 524,288 and
    // 51,424. An Update with n = 0 queues nothing.
    b.len = std::min(n, b.data.size());
    std::memcpy(b.data.data(), p, b.len);
    p += b.len;
    n -= b.len;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // filled_ is FIFO, so bytes are hashed in the order Update received them.
      filled_.push_back(idx);
    }
    cv_.notify_all();
  }
}

std::string AsyncSha512::Final() {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  cv_.notify_all();
  // finished_ is set only after run() has hashed every queued buffer.
  cv_.wait(lock, [this] { return finished_; });
  return digest_;
}

void AsyncSha512::run() {
  utilz::Sha512 h;
  for (;;) {
    size_t idx;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return !filled_.empty() || closing_; });
      // filled_ is tested before closing_, so buffers queued before closing are still hashed.
      if (filled_.empty()) break;  // closing and drained
      idx = filled_.front();
      filled_.pop_front();
    }
    // Hashing runs without the lock, so Update can fill other buffers meanwhile; this buffer is in
    // neither list, so nobody else touches it.
    h.Update(buffers_[idx].data.data(), buffers_[idx].len);
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(idx);
    }
    cv_.notify_all();
  }
  std::string digest = h.Final();
  {
    std::lock_guard<std::mutex> lock(mu_);
    digest_ = std::move(digest);
    finished_ = true;
  }
  // Wakes Final, which waits for finished_.
  cv_.notify_all();
}

}  // namespace pd::relz
