// syslogWriter sends each line as one syslog message to a local socket
// (an address beginning with "/") or over the network ("udp", "tcp" and their
// "4"/"6" forms). It connects at the first line and, when a send fails,
// reconnects once and retries.
//
// Thread safety: called from one thread at a time.
#pragma once

#include <string>

#include "libs/loglib/writer.h"

namespace pd::loglib {

class syslogWriter : public EntryWriter {
 public:
  syslogWriter(std::string network, std::string address, std::string tag, std::string marker);
  ~syslogWriter() override;
  Status WriteEntry(Severity level, std::string_view line) override;
  Status Close() override;

 private:
  Status connect();
  void disconnect();
  std::string message(Severity level, std::string_view line) const;

  std::string network_, address_, tag_, marker_;
  int fd_ = -1;
  bool local_ = false;
  std::string host_;  // host part of the connection's local address
};

// Priority digit of a level: 7 trace/debug, 6 info, 4 warn, 3 error.
char syslogPriority(Severity level);

}  // namespace pd::loglib
