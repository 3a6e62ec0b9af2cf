// SHA-512 computed on a helper thread while the caller moves the same bytes
// elsewhere (to disk, say), so hashing overlaps decompression or network
// reads instead of running after them. Bytes are copied into a small ring of
// buffers; Update blocks only when the hasher falls that far behind, so
// memory stays fixed whatever the input size.
//
// Thread safety: one producer thread calls Update and Final; the helper
// thread is private to the object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pd::relz {

class AsyncSha512 {
 public:
  AsyncSha512();
  ~AsyncSha512();
  AsyncSha512(const AsyncSha512&) = delete;
  AsyncSha512& operator=(const AsyncSha512&) = delete;

  void Update(const char* p, size_t n);
  // Waits for the queued bytes and returns the 64 raw digest bytes. Call once.
  std::string Final();

 private:
  struct Buffer {
    std::vector<char> data;
    size_t len = 0;
  };
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Buffer> buffers_;
  std::vector<size_t> free_;   // indexes of empty buffers
  std::deque<size_t> filled_;  // indexes waiting to be hashed, in order
  bool closing_ = false;
  bool finished_ = false;
  std::string digest_;
  std::thread worker_;
};

}  // namespace pd::relz
