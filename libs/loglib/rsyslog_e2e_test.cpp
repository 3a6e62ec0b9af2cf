// A real syslog daemon receives our messages: rsyslogd runs in a private
// mount and network namespace with a configuration of the test's own that
// listens on a socket in a scratch folder and writes what it gets to a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "libs/loglib/options.h"
#include "libs/utilz/testing/privatens.h"
#include "libs/utilz/testing/testfiles.h"

// The process environment, which posix_spawn passes on to the daemon.
extern char** environ;

namespace pd::loglib {
namespace {

using pd::testing::Exists;
using pd::testing::ReadFile;
using pd::testing::ScratchDir;
using pd::testing::WriteFile;

// Polls `done` every 20 ms for up to 10 seconds.
template <typename Pred>
bool waitUntil(Pred done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the final sleep, so a condition met during that sleep still counts.
  return done();
}

TEST(Rsyslog, ReceivesOurLine) {
  // The test needs the daemon binary and is skipped, not failed, when it is absent.
  if (::access("/usr/sbin/rsyslogd", X_OK) != 0) GTEST_SKIP() << "rsyslogd not installed";
  ScratchDir dir;
  std::string report = pd::testing::InPrivateNamespace({}, [&]() -> std::string {
    // The configuration turns off the system log socket, listens only on log.sock in the scratch
    // folder and writes each message to out.log as the tag, "|" and the message text. The lambda
    // returns that file's content or an error text.
    WriteFile(dir / "rsyslog.conf",
              "global(workDirectory=\"" + dir.path() +
                  "\")\n"
                  "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                  "input(type=\"imuxsock\" Socket=\"" +
                  (dir / "log.sock") +
                  "\")\n"
                  "template(name=\"raw\" type=\"string\" string=\"%syslogtag%|%msg%\\n\")\n"
                  "*.* action(type=\"omfile\" file=\"" +
                  (dir / "out.log") + "\" template=\"raw\")\n");
    std::string conf = dir / "rsyslog.conf", pidfile = dir / "rsyslogd.pid";
    // -n keeps rsyslogd in the foreground, so pid is the daemon itself and the SIGTERM below
    // reaches it. -f names the configuration and -i the pid file.
    const char* argv[] = {"/usr/sbin/rsyslogd", "-n",   "-f", conf.c_str(), "-i",
                          pidfile.c_str(),      nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      return "spawn failed";
    }
    std::string out;
    // The socket appearing shows the daemon is ready to receive.
    if (waitUntil([&] { return Exists(dir / "log.sock"); })) {
      std::shared_ptr<Logger> log;
      Status st = New("pd-setup",
                      {OptDestination(DstSyslog),
                       OptSyslog("unixgram", dir / "log.sock", "pd-setup", "@cee: ")},
                      &log);
      if (!st.ok()) return st.message();
      log->Err().Svc("installer").Str("k", "v").Write();
      log->Close();
      // The daemon writes to its file asynchronously, so the file is polled until the entry shows
      // up.
      bool got = waitUntil([&] {
        return Exists(dir / "out.log") &&
               ReadFile(dir / "out.log").find("\"k\":\"v\"") != std::string::npos;
      });
      out = got ? ReadFile(dir / "out.log") : "nothing received";
    } else {
      out = "daemon did not start";
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return out;
  });
  std::string tag = "pd-setup[";
  // The report must begin with the tag "pd-setup[". This check also fails, printing the text, when
  // one of the error strings came back instead.
  ASSERT_EQ(report.rfind(tag, 0), 0u) << report;
  std::string msg = report.substr(report.find('|') + 1);
  // The 16 characters are a leading space, the "@cee: " prefix given to OptSyslog and the opening
  // {"time":" of the JSON entry.
  EXPECT_EQ(msg.substr(0, 16), " @cee: {\"time\":\"") << report;
  EXPECT_NE(msg.find(R"(","level":"error","service":"pd-setup","subsystem":"installer","k":"v"})"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace pd::loglib
