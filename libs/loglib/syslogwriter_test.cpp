/*
 * Tests the syslog writer against sockets the test binds itself: a Unix datagram or stream socket
 * in a scratch folder, or a UDP socket on loopback. Lines arrive through a Logger built by New or
 * straight from a syslogWriter. expectMessage checks the priority head, then a stamp regex for the
 * local or network form, then the exact tail. The last two tests cover reconnecting after a broken
 * stream and the error when no receiver is bound.
 */
#include "libs/loglib/syslogwriter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "libs/loglib/options.h"
#include "libs/utilz/testing/testfiles.h"

namespace pd::loglib {
namespace {

using pd::testing::ScratchDir;

// A receiving socket of the test's own; closed when the object dies.
class receiver {
 public:
  // Unix socket of `type` bound at `path`.
  receiver(const std::string& path, int type) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa is zeroed and at most size-1 bytes are copied, so sun_path stays terminated.
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  // UDP on 127.0.0.1, any port.
  receiver() {
    // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back for
    // the writer's address.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~receiver() { ::close(fd_); }

  std::string Receive(int fd = -1) {
    char buf[65536];
    // With no fd argument it reads the bound socket; stream tests pass an accepted fd instead. A
    // receive error and end of stream both give an empty string.
    ssize_t n = ::recv(fd < 0 ? fd_ : fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  int Accept() { return ::accept(fd_, nullptr, nullptr); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string pidTag(const std::string& tag) {
  return " " + tag + "[" + std::to_string(::getpid()) + "]: ";
}

// Splits "<P>stamp rest" into the priority head, the stamp matched by `stamp`
// and the rest.
void expectMessage(const std::string& msg, const std::string& head, const std::regex& stamp,
                   const std::string& rest) {
  ASSERT_EQ(msg.substr(0, head.size()), head) << msg;
  std::smatch m;
  std::string tail = msg.substr(head.size());
  // match_continuous makes the stamp start right after the head, so a stamp-like text further in
  // cannot match.
  ASSERT_TRUE(std::regex_search(tail, m, stamp, std::regex_constants::match_continuous)) << msg;
  EXPECT_EQ(tail.substr(m.length(0)), rest);
}

const std::regex kLocalStamp(
    R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d\d:\d\d:\d\d)");
const std::regex kNetStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) 127\.0\.0\.1)");

TEST(SyslogWriter, LocalDatagramMessageLayout) {
  ScratchDir dir;
  receiver rx(dir / "log.sock", SOCK_DGRAM);
  std::shared_ptr<Logger> log;
  ASSERT_TRUE(New("pd-setup",
                  {OptDestination(DstSyslog),
                   OptSyslog("unixgram", dir / "log.sock", "pd-setup", "@cee: ")},
                  &log)
                  .ok());
  log->Wrn().Str("k", "v").Write();
  std::string msg = rx.Receive();
  // The JSON line starts at the first "{" and runs to the end of the message.
  std::string line = msg.substr(msg.find("{"));
  expectMessage(msg, "<4>", kLocalStamp, pidTag("pd-setup") + "@cee: " + line);
  EXPECT_EQ(line.substr(34), R"("level":"warn","service":"pd-setup","k":"v"})"
                             "\n");
  log->Close();
}

TEST(SyslogWriter, UDPMessageLayoutAndPriorities) {
  receiver rx;
  std::shared_ptr<Logger> log;
  ASSERT_TRUE(New("x",
                  {OptDestination(DstSyslog), OptSeverity(SeverityTrace),
                   OptSyslog("udp", "127.0.0.1:" + std::to_string(rx.port()), "tag", "")},
                  &log)
                  .ok());
  const std::pair<Severity, std::string> cases[] = {{SeverityTrace, "<7>"},
                                                    {SeverityDebug, "<7>"},
                                                    {SeverityInfo, "<6>"},
                                                    {SeverityWarning, "<4>"},
                                                    {SeverityError, "<3>"}};
  for (const auto& [sev, head] : cases) {
    // OptSeverity(SeverityTrace) lets trace and debug through, so all five cases are received and
    // checked.
    log->Sev(sev).Write();
    std::string msg = rx.Receive();
    expectMessage(msg, head, kNetStamp, pidTag("tag") + msg.substr(msg.find("{")));
    EXPECT_EQ(msg.back(), '\n');
  }
  log->Close();
}

TEST(SyslogWriter, ReconnectsOnceWhenTheStreamBroke) {
  ScratchDir dir;
  receiver rx(dir / "log.sock", SOCK_STREAM);
  syslogWriter w("unix", dir / "log.sock", "t", "");
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, "{\"n\":1}\n").ok());
  int first = rx.Accept();
  EXPECT_NE(rx.Receive(first).find("{\"n\":1}\n"), std::string::npos);
  ::close(first);  // the receiver restarts
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, "{\"n\":2}\n").ok());
  int second = rx.Accept();
  EXPECT_NE(rx.Receive(second).find("{\"n\":2}\n"), std::string::npos);
  ::close(second);
}

TEST(SyslogWriter, ReceiverDownLosesTheLineAndTheNextOneConnects) {
  ScratchDir dir;
  syslogWriter w("unixgram", dir / "log.sock", "t", "");
  // No socket exists yet, so the dial fails and this line is lost. With "unixgram", no stream
  // fallback is tried.
  Status st = w.WriteEntry(SeverityInfo, "{}\n");
  EXPECT_EQ(st.message(), "dial unixgram " + (dir / "log.sock") + ": no such file or directory");
  receiver rx(dir / "log.sock", SOCK_DGRAM);
  // fd_ stayed -1 after the failed dial, so this write dials again and now reaches the receiver.
  ASSERT_TRUE(w.WriteEntry(SeverityError, "{}\n").ok());
  EXPECT_EQ(rx.Receive().substr(0, 3), "<3>");
}

}  // namespace
}  // namespace pd::loglib
