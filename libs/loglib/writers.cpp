/*
 * Writes lines to file descriptors and fans lines out to several writers. borrowWriter wraps the
 * descriptor writer so that closing a chain never closes the descriptor. fanOutWriter runs each
 * call on all of its writers in order and keeps the first failure.
 */
#include "libs/loglib/writers.h"

#include <errno.h>
#include <unistd.h>

namespace pd::loglib {

Status fdWriter::WriteEntry(Severity, std::string_view line) {
  while (!line.empty()) {
    // A short write leaves the rest of the line for the next pass, and EINTR retries without
    // losing bytes.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", errno);
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<EntryWriter> borrowWriter(int fd) {
  return std::make_shared<borrowedWriter>(std::make_shared<fdWriter>(fd));
}

namespace {
// Applies `op` to every writer; the first failure is the result.
template <typename Op>
Status forEach(const std::vector<std::shared_ptr<EntryWriter>>& ws, Op op) {
  Status first;
  for (auto& w : ws) {
    Status st = op(*w);
    // A default Status is ok, so the first non-ok result is the one kept.
    if (first.ok()) first = st;
  }
  return first;
}
}  // namespace

Status fanOutWriter::WriteEntry(Severity level, std::string_view line) {
  return forEach(ws_, [&](EntryWriter& w) { return w.WriteEntry(level, line); });
}
Status fanOutWriter::Flush() {
  return forEach(ws_, [](EntryWriter& w) { return w.Flush(); });
}
Status fanOutWriter::Close() {
  return forEach(ws_, [](EntryWriter& w) { return w.Close(); });
}

}  // namespace pd::loglib
