// The installer's log directory and file logger. Every case runs in a forked
// child inside a private mount namespace (tmpfs over /tmp), so TMPDIR, the
// working directory and /tmp can be changed freely.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "installer/logger.h"
#include "libs/utilz/testing/privatens.h"
#include "libs/utilz/testing/testfiles.h"

namespace pd::installer {
namespace {

using pd::testing::InPrivateNamespace;
using pd::testing::ReadFile;
using pd::testing::ScratchDir;
using pd::testing::WriteFile;

// `over_tmp` puts an empty tmpfs over /tmp (scratch folders live there, so
// only the case that needs /tmp itself asks for it).
std::string inNamespace(const std::function<std::string()>& body, bool over_tmp = false) {
  // Only /tmp is ever mounted over; the other cases work beneath their scratch folders on the real
  // file system.
  std::vector<std::string> mounts;
  if (over_tmp) mounts.push_back("/tmp");
  return InPrivateNamespace(mounts, [&] {
    ::umask(022);
    return body();
  });
}

// Returns the permission bits as four octal digits, or "missing"; it uses lstat, so a link reports
// its own entry rather than its target.
std::string modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

TEST(LogDir, DefaultsToTmpWhenTmpdirIsUnsetOrEmpty) {
  // Covers both ways TMPDIR can fail to name a base, absent and present but empty; each must fall
  // back to /tmp.
  for (const char* tmpdir : {static_cast<const char*>(nullptr), ""}) {
    std::string report = inNamespace(
        [&] {
          if (tmpdir) {
            setenv("TMPDIR", tmpdir, 1);
          } else {
            unsetenv("TMPDIR");
          }
          std::string dir = logDir();
          return dir + " " + modeOf(dir);
        },
        true);
    // 0755 is the mode logDir asks for, unchanged by the 022 umask that inNamespace sets.
    EXPECT_EQ(report, "/tmp/pd-setup-logs 0755");
  }
}

TEST(LogDir, JoinsTmpdirWithoutTrailingSlashAndCreatesMissingFolders) {
  ScratchDir scratch;
  std::string report = inNamespace([&] {
    // The trailing slash and the two missing levels check that the join is normalised without a
    // double or trailing slash and that every parent is created.
    setenv("TMPDIR", (scratch / "a/b/").c_str(), 1);
    std::string dir = logDir();
    return dir + " " + modeOf(dir);
  });
  EXPECT_EQ(report, scratch / "a/b/pd-setup-logs" + " 0755");
}

TEST(LogDir, UnusableEntryFallsBackToCurrentDirectory) {
  struct Case {
    std::string name;
    std::function<void(const std::string& candidate, const std::string& root)> prepare;
  };
  // Each case spoils the TMPDIR candidate in one way that creation or usableLogDir rejects, so
  // logDir must move on to the working-directory candidate.
  const std::vector<Case> cases = {
      {"plain file", [](const std::string& c, const std::string&) { WriteFile(c, "x"); }},
      {"symbolic link",
       [](const std::string& c, const std::string& root) {
         ::mkdir((root + "/real").c_str(), 0755);
         ::symlink((root + "/real").c_str(), c.c_str());
       }},
      {"world-writable",
       [](const std::string& c, const std::string&) {
         ::mkdir(c.c_str(), 0755), ::chmod(c.c_str(), 0777);
       }},
      {"group-writable",
       [](const std::string& c, const std::string&) {
         ::mkdir(c.c_str(), 0755), ::chmod(c.c_str(), 0775);
       }},
      {"other owner",
       [](const std::string& c, const std::string&) {
         ::mkdir(c.c_str(), 0755);
         (void)::chown(c.c_str(), 65534, 65534);
       }},
      {"folder above is a file",
       [](const std::string&, const std::string& root) { WriteFile(root + "/tmp", "x"); }},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    std::string report = inNamespace([&] {
      ::mkdir((scratch / "tmp").c_str(), 0755);
      ::mkdir((scratch / "cwd").c_str(), 0755);
      // This case needs the TMPDIR base itself to be a file, so the folder just made is removed
      // before prepare writes a file in its place.
      if (c.name == "folder above is a file") ::rmdir((scratch / "tmp").c_str());
      c.prepare(scratch / "tmp/pd-setup-logs", scratch.path());
      setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
      // The body returns text because its result crosses back from the child as a string.
      if (::chdir((scratch / "cwd").c_str()) != 0) return std::string("chdir failed");
      std::string dir = logDir();
      // The mode is read at the fallback path itself, which proves the directory was created and
      // not merely named.
      return dir + " " + modeOf(scratch / "cwd/pd-setup-logs");
    });
    // The relative answer shows that logDir returns the working-directory candidate without making
    // it absolute.
    EXPECT_EQ(report, "pd-setup-logs 0755") << c.name;
  }
}

TEST(NewFileLogger, NoUsableDirectoryGivesDiscardingLoggerAndEmptyPath) {
  ScratchDir scratch;
  std::string report = inNamespace([&] {
    // Both candidates are blocked by plain files, so neither can be created as a directory and
    // logDir must give up.
    WriteFile(scratch / "tmp", "not a folder");
    WriteFile(scratch / "pd-setup-logs", "not a folder either");
    setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
    if (::chdir(scratch.path().c_str()) != 0) return std::string("chdir failed");
    std::string dir = "unset";
    auto log = NewFileLogger(&dir);
    // Writing to the discarding logger must succeed silently, the same as a real one.
    log->Err().Svc("installer").Comment("lost").Write();
    // dir was preset to "unset" to show that NewFileLogger clears it, and logDir is called again
    // to show the empty answer is stable.
    return "[" + logDir() + "][" + dir + "] " + (log->Close().ok() ? "closed" : "close failed");
  });
  EXPECT_EQ(report, "[][] closed");
}

// Reads back the run's log: link target and the lines of the file it names.
std::string describeRun(const std::string& dir) {
  std::string out;
  char target[256] = {};
  // The run's file is reached through the pd-setup.jsonl link, whose target must be a timestamped
  // name in the same directory.
  ssize_t n = ::readlink((dir + "/pd-setup.jsonl").c_str(), target, sizeof target - 1);
  if (n <= 0) return "no link";
  std::string t(target, static_cast<size_t>(n));
  static const std::regex name(R"(^pd-setup\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.jsonl$)");
  out += std::regex_match(t, name) ? "link ok;" : "bad link " + t + ";";
  std::istringstream in(ReadFile(dir + "/" + t));
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions yields a discarded value on bad input, which is reported in the
    // text instead of aborting the child.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) return out + " unparsable: " + line;
    out +=
        " " + j.value("level", "?") + "/" + j.value("service", "?") + "/" + j.value("comment", "?");
  }
  return out + " mode " + modeOf(dir + "/" + t);
}

TEST(NewFileLogger, WritesInfoAndAboveIntoTheLogDirectory) {
  ScratchDir scratch;
  std::string report = inNamespace([&] {
    setenv("TMPDIR", scratch.path().c_str(), 1);
    std::string dir;
    auto log = NewFileLogger(&dir);
    // Trace and debug lie below the info severity that NewFileLogger sets, so only the last three
    // entries should reach the file.
    log->Trc().Comment("trace").Write();
    log->Dbg().Comment("debug").Write();
    log->Inf().Svc("installer").Comment("info").Write();
    log->Wrn().Comment("warn").Write();
    log->Err().Comment("error").Write();
    Status st = log->Close();
    return dir + " " + (st.ok() ? "" : st.message()) + describeRun(dir);
  });
  // Entries written without Svc still carry service pd-setup, the name the logger was created
  // with.
  EXPECT_EQ(report, scratch / "pd-setup-logs" +
                        " link ok; info/pd-setup/info warn/pd-setup/warn error/pd-setup/error "
                        "mode 0644");
}

}  // namespace
}  // namespace pd::installer
