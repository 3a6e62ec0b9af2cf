// The stand-in Connector end to end, as the installer drives it: installed as
// /usr/local/bin/pd-conn inside private mount and network namespaces.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "installer/os_linux.h"
#include "libs/utilz/processes.h"
#include "libs/utilz/testing/privatens.h"
#include "libs/utilz/testing/testfiles.h"

namespace {

using namespace std::chrono_literals;
using pd::testing::Exists;
using pd::testing::InPrivateNamespace;
using pd::testing::ReadFile;
using pd::testing::ScratchDir;
using pd::testing::WriteFile;

// Paths inside the private mount namespace; kUnit is checked to see whether removal took the unit
// file away.
const std::string kConn = "/usr/local/bin/pd-conn";
const std::string kUnit = "/etc/systemd/system/pd-conn.service";

// The HTTP status of a GET, or -1 when no answer came.
long httpStatus(const std::string& url) {
  // Any failure yields -1, whether there is no connection or the server drops a TLS handshake, so
  // https against the plain server gives -1 rather than a status. Proxies are bypassed for every
  // host, and the write callback discards the body.
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return -1;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);  // the certificate is self-signed
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  long status = -1;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

// Each test gets a fresh scratch directory, passed to the binary as PD_STANDIN_DIR, where
// daemon.pid, record and web are read back.
class StandinConnTest : public ::testing::Test {
 protected:
  // PIDs 0 and 1 are skipped, since kill with 0 would signal the test's own process group.
  void TearDown() override {
    // A failed test may leave the daemon behind; it is ours, end it by PID.
    if (Exists(state_ / "daemon.pid")) {
      std::istringstream in(ReadFile(state_ / "daemon.pid"));
      pid_t pid = 0;
      if (in >> pid && pid > 1) kill(pid, SIGKILL);
    }
  }

  // Runs `body` in the namespace with the stand-in installed as pd-conn.
  std::string inNamespace(const std::function<std::string()>& body) {
    // These three directories are private to the namespace, so copying the binary and writing the
    // unit file or data directory leave the host untouched.
    return InPrivateNamespace({"/etc/systemd/system", "/usr/local/bin", "/opt"}, [&] {
      setenv("PD_STANDIN_DIR", state_.path().c_str(), 1);
      std::filesystem::copy_file(PD_BINARY_DIR "/testsupport/standin-conn/pd-conn-standin", kConn);
      return body();
    });
  }

  // Runs pd-conn and reports "code output|error".
  static std::string conn(const std::vector<std::string>& args,
                          std::chrono::nanoseconds timeout = 30s) {
    std::string out;
    int code;
    pd::Status err = pd::utilz::ExecuteCommandEx(timeout, true, kConn, args, &out, &code);
    // A clean run with no output gives "0 |", and a run that exits with status 1 gives "1 |exit
    // status 1".
    return std::to_string(code) + " " + out + "|" + err.message();
  }

  // What the daemon holds open, in descriptor order, sockets unnamed. The
  // connection of a request just answered may still be closing, so a second
  // socket is given two seconds to go away before the reading counts.
  std::string daemonDescriptors() {
    std::string seen = readDescriptors();
    // Two adjacent sockets mean a connection is still open; up to 100 polls of 20 ms make the two
    // seconds.
    for (int i = 0; i < 100 && seen.find("socket socket") != std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      seen = readDescriptors();
    }
    return seen;
  }

  // The map sorts by descriptor number, so a detached daemon reads "/dev/null /dev/null /dev/null
  // socket": the three standard streams followed by the listening socket.
  std::string readDescriptors() {
    std::istringstream in(ReadFile(state_ / "daemon.pid"));
    pid_t pid = 0;
    in >> pid;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    std::map<int, std::string> targets;
    for (const auto& e : std::filesystem::directory_iterator(fdDir)) {
      std::string target = std::filesystem::read_symlink(e.path()).string();
      targets[std::stoi(e.path().filename().string())] =
          target.starts_with("socket:") ? "socket" : target;
    }
    std::string out;
    for (const auto& [fd, target] : targets) out += (out.empty() ? "" : " ") + target;
    return out;
  }

  // Empty when the binary was never run.
  std::string record() { return Exists(state_ / "record") ? ReadFile(state_ / "record") : ""; }

  ScratchDir state_;
};

TEST_F(StandinConnTest, InstallsStartsAnswersHealthAndRemovesOverHttp) {
  std::string report = inNamespace([&] {
    std::vector<std::string> r;
    // The space in the data directory checks that the path survives the unit file's quoting and
    // comes back through the installer's hint.
    r.push_back(conn({"svc", "install", "--datadir=/opt/my data"}));
    std::string dir;
    r.push_back(pd::installer::linuxSys().InstalledDataDirHint(&dir) ? dir : "no hint");
    r.push_back(std::filesystem::is_directory("/opt/my data") ? "datadir made" : "no datadir");
    r.push_back(conn({"svc", "start"}));
    r.push_back(std::to_string(httpStatus("http://127.0.0.1:8883/health")));
    r.push_back(daemonDescriptors());
    r.push_back(std::to_string(httpStatus("http://127.0.0.1:8883/")));
    r.push_back(std::to_string(httpStatus("http://127.0.0.1:8883/nope")));
    // https against the plain server must get no answer, and after remove the health route must be
    // gone as well.
    r.push_back(std::to_string(httpStatus("https://127.0.0.1:8883/health")));
    r.push_back(conn({"svc", "remove"}));
    r.push_back(Exists(kUnit) ? "unit kept" : "unit gone");
    r.push_back(std::to_string(httpStatus("http://127.0.0.1:8883/health")));
    std::string joined;
    for (const std::string& s : r) joined += s + "\n";
    return joined;
  });
  EXPECT_EQ(report,
            "0 |\n/opt/my data\ndatadir made\n0 |\n200\n/dev/null /dev/null /dev/null "
            "socket\n200\n404\n-1\n0 |\nunit gone\n-1\n");
  EXPECT_EQ(record(), "svc install --datadir=/opt/my data\nsvc start\nsvc remove\n");
  EXPECT_FALSE(Exists(state_ / "daemon.pid"));
}

TEST_F(StandinConnTest, ServesHttpsWithASelfSignedCertificateAfterConfigWeb) {
  std::string report = inNamespace([&] {
    std::string r = conn({"svc", "install"});
    r += conn({"config", "web", "--bindto", "0.0.0.0:8883", "--tls", "selfsigned"});
    r += conn({"svc", "start"});
    // Once web asks for a self-signed certificate the daemon speaks only https, so the plain
    // request that follows gets -1.
    r += std::to_string(httpStatus("https://127.0.0.1:8883/health")) + " ";
    r += std::to_string(httpStatus("http://127.0.0.1:8883/health")) + " ";
    r += conn({"svc", "remove"});
    return r;
  });
  EXPECT_EQ(report, "0 |0 |0 |200 -1 0 |");
  EXPECT_EQ(ReadFile(state_ / "web"), "bindto=0.0.0.0:8883\ntls=selfsigned\n");
}

TEST_F(StandinConnTest, ObeysTheControlFilesOfATest) {
  struct Case {
    std::string file, content;
    std::vector<std::string> args;
    std::chrono::nanoseconds timeout;
    std::string want;
  } cases[] = {
      {"", "", {"svc", "start"}, 30s, "1 |exit status 1"},  // not installed
      {"", "", {"version", "--json"}, 30s, "0 {\"version\":\"9.9.9-standin\"}\n|"},
      {"version", "2.5.0\n", {"version", "--json"}, 30s, "0 {\"version\":\"2.5.0\"}\n|"},
      {"svc-start.exit", "3", {"svc", "start"}, 30s, "3 |exit status 3"},
      {"svc-install.hang", "", {"svc", "install"}, 300ms, "-1 |signal: killed"},
      {"version.stdout",
       "not json",
       {"version", "--json"},
       30s,
       "0 not json{\"version\":\"2.5.0\"}\n|"},
      {"version.exit", "0", {"version", "--json"}, 30s, "0 not json|"},
      {"", "", {"frobnicate"}, 30s, "2 |exit status 2"},
  };
  // Cases run in order in one state directory and their files are never deleted, so each case
  // inherits the earlier ones: the version file from the third case still feeds the later version
  // cases. The 300 ms limit on the hanging install ends it by signal, which gives code -1.
  for (const Case& c : cases) {
    if (!c.file.empty()) WriteFile(state_ / c.file, c.content);
    EXPECT_EQ(inNamespace([&] { return conn(c.args, c.timeout); }), c.want) << c.args[0];
  }
  // Every invocation is recorded, including the failed, hung and unknown commands.
  EXPECT_EQ(record(),
            "svc start\nversion --json\nversion --json\nsvc start\nsvc install\nversion --json\n"
            "version --json\nfrobnicate\n");
}

}  // namespace
