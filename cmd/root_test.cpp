// The command line as a user meets it: the built pd-setup runs as a child and
// its exact output and exit status are compared. Only paths that end before
// the installer touches the machine run here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/child_testutil.h"
#include "version/version.h"

namespace pd::cmd {
namespace {

using child::runPdSetup;
using child::Stdin;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The arguments exclude the program name. out and err must match exactly.
struct ExactCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

const std::string kConflict =
    "Error: --package installs from a local file; it cannot be combined with --base-url, "
    "--channel, or --version\n";
const std::string kVersion(version::Version);
// The version line and the JSON name linux/amd64, so these expectations hold only for a build for
// that platform.
const std::string kVersionLine = "pd-setup " + kVersion + " linux/amd64\n";
// The keys come in alphabetical order with no spaces.
const std::string kVersionJSON =
    "{\"arch\":\"amd64\",\"os\":\"linux\",\"version\":\"" + kVersion + "\"}\n";

// Mirrors suggestionBlock plus fail: for "instal" the message ends in "\tinstall\n" and fail adds
// "\n", which gives the blank line after the list.
std::string unknown(const std::string& word, const std::string& suggestions) {
  std::string s = "Error: unknown command \"" + word + "\" for \"pd-setup\"\n";
  if (!suggestions.empty()) s += "\nDid you mean this?\n" + suggestions + "\n";
  return s + "Run 'pd-setup --help' for usage.\n";
}

// "-S frobnicate" shows that leading flags are skipped when the command word is found. "a\"b"
// shows the quote escaped in the message.
TEST(CommandLineTest, PrintsExactTextsAndStatus) {
  const std::vector<ExactCase> cases = {
      // Unknown commands: suggestions by edit distance (any case) or prefix.
      {{"instal"}, "", unknown("instal", "\tinstall\n"), 1},
      {{"Version"}, "", unknown("Version", "\tversion\n"), 1},
      {{"UNINSTAL"}, "", unknown("UNINSTAL", "\tuninstall\n"), 1},
      {{"unin"}, "", unknown("unin", "\tuninstall\n"), 1},
      {{"hepl"}, "", unknown("hepl", "\thelp\n"), 1},
      {{"xyz"}, "", unknown("xyz", ""), 1},
      {{"-S", "frobnicate", "--json"}, "", unknown("frobnicate", ""), 1},
      {{"a\"b"},
       "",
       "Error: unknown command \"a\\\"b\" for \"pd-setup\"\n"
       "Run 'pd-setup --help' for usage.\n",
       1},
      // The conflict test counts values, not flags, and comes first.
      {{"install", "--package", "p.tgz", "--version", "2.0.0", "--access", "lan"},
       "",
       kConflict,
       1},
      {{"install", "--package=p.tgz", "--base-url", "https://x"}, "", kConflict, 1},
      {{"install", "--channel", "beta", "--package", "p.tgz"}, "", kConflict, 1},
      {{"install", "--package", "p.tgz", "--channel", "", "--base-url=", "--version=", "--access",
        "lan"},
       "",
       "Error: --access must be \"local\" or \"network\", got \"lan\"\n",
       1},
      // --access is exact: no case folding, no trimming, empty is wrong.
      {{"install", "--access", "Network"},
       "",
       "Error: --access must be \"local\" or \"network\", got \"Network\"\n",
       1},
      {{"install", "--access", " local"},
       "",
       "Error: --access must be \"local\" or \"network\", got \" local\"\n",
       1},
      {{"install", "--access", ""},
       "",
       "Error: --access must be \"local\" or \"network\", got \"\"\n",
       1},
      {{"install", "-S", "--access="},
       "",
       "Error: --access must be \"local\" or \"network\", got \"\"\n",
       1},
      // The version command, with persistent --silent and ignored extra words.
      {{"version"}, kVersionLine, "", 0},
      {{"version", "extra", "words"}, kVersionLine, "", 0},
      {{"version", "install"}, kVersionLine, "", 0},
      {{"-S", "version"}, kVersionLine, "", 0},
      {{"version", "--silent"}, kVersionLine, "", 0},
      {{"version", "--json"}, kVersionJSON, "", 0},
      {{"version", "--json", "-S", "x"}, kVersionJSON, "", 0},
  };
  // Each case runs the built binary as a separate child process.
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    child::ChildResult r = runPdSetup(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Each case must print exactly one line on stderr, with no usage text. "--version" fails at the
// root because only install defines it, and "--yes=maybe" fails because a flag takes no value.
TEST(CommandLineTest, FlagErrorsAreOneErrorLineWithoutUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"-x"},
      {"install", "--bogus"},
      {"install", "--access"},
      {"install", "--channel"},
      {"uninstall", "--datadir"},
      {"uninstall", "--yes=maybe"},
      {"version", "--json=nope"},
      {"version", "--purge"},
      {"--silent=sometimes", "version"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    child::ChildResult r = runPdSetup(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Error: "));
    // One newline means one line: no usage or help text is appended.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(CommandLineTest, HelpGoesToStandardOutputWithStatusZero) {
  const std::string rootLong =
      "pd-setup installs the Pendrel Storage Connector as a system service and removes it again.";
  const std::string installLong =
      "install downloads the current Storage Connector release (or reads a local package file "
      "with\n--package)";
  const std::string uninstallLong =
      "uninstall stops and removes the Storage Connector service and deletes the installed "
      "binary.";
  // "-S" alone selects no command and prints root help. "help nothing" still exits 0. A --help
  // before an unknown flag wins over it.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{},
       {rootLong, "Install the Storage Connector and start it as a system service",
        "Remove the Storage Connector service and binary", "Print the installer version",
        "no prompts; assume defaults for every question"}},
      {{"-S"}, {rootLong}},
      {{"--help"}, {rootLong}},
      {{"help"}, {rootLong}},
      {{"help", "nothing"}, {rootLong}},
      {{"-h"}, {rootLong}},
      {{"help", "install"}, {installLong}},
      {{"install", "--help", "--bogus-after-help"}, {installLong}},
      {{"install", "-h"},
       {"--access", "--datadir", "--package", "--base-url", "--channel", "--version",
        "admin UI access: \"local\" (this machine only, plain http on loopback) or \"network\" "
        "(all interfaces, https with a self signed certificate)",
        "custom data directory for the Connector (default: the platform standard path)",
        "install from a local signed package file instead of downloading (air gapped mode)",
        "release download root (default: the official release bucket, or PD_SETUP_BASE_URL)",
        "release channel (default: stable)",
        "install this exact Connector version instead of the channel's current release",
        "no prompts; assume defaults for every question"}},
      {{"uninstall", "--help"},
       {uninstallLong,
        "also delete the data directory (configuration, keys, identity); cannot be undone",
        "the Connector data directory, when it was installed with a custom one",
        "do not ask for confirmation", "no prompts; assume defaults for every question"}},
      {{"help", "version"}, {"Print the installer version", "print as JSON"}},
  };
  for (const auto& [args, wants] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    child::ChildResult r = runPdSetup(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const std::string& want : wants) EXPECT_THAT(r.out, HasSubstr(want));
  }
}

// The trailing space keeps a flag from matching elsewhere: install's long help contains
// "--package)" before the flag list, and only "--package " marks the listed flag.
TEST(CommandLineTest, InstallFlagsAreListedInRegistrationOrder) {
  child::ChildResult r = runPdSetup({"install", "--help"});
  size_t last = 0;
  for (const char* flag :
       {"--access ", "--datadir ", "--package ", "--base-url ", "--channel ", "--version "}) {
    size_t at = r.out.find(flag);
    ASSERT_NE(at, std::string::npos) << flag;
    EXPECT_GT(at, last) << flag;
    last = at;
  }
  r = runPdSetup({"uninstall", "--help"});
  last = 0;
  for (const char* flag : {"--purge ", "--datadir ", "--yes "}) {
    size_t at = r.out.find(flag);
    ASSERT_NE(at, std::string::npos) << flag;
    EXPECT_GT(at, last) << flag;
    last = at;
  }
}

// The "y\n" waiting on the pipe is never read. The terminal check comes before any question is
// printed, so stdout stays empty.
TEST(ConsoleQuestionTest, UninstallWithoutTerminalRefusesToAsk) {
  child::ChildResult r = runPdSetup({"uninstall", "--purge"}, Stdin::kPipe, "y\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no terminal to confirm on; re run with --yes to uninstall\n");
  EXPECT_EQ(r.status, 1);
}

// /dev/null passes the character-device test, so the question is printed, and the first read then
// returns end of input.
TEST(ConsoleQuestionTest, EndOfInputOnACharacterDeviceFailsTheQuestion) {
  child::ChildResult r = runPdSetup({"uninstall"}, Stdin::kDevNull);
  EXPECT_EQ(r.out,
            "This removes the Pendrel Storage Connector service and binary from this machine.\n"
            "The data directory is kept, so a reinstall can pick up where the Connector left "
            "off.\nProceed? [y/N] ");
  EXPECT_EQ(r.err, "Error: read answer: EOF\n");
  EXPECT_EQ(r.status, 1);

  // install without --access or -S asks too, and fails the same way.
  r = runPdSetup({"install"}, Stdin::kDevNull);
  EXPECT_EQ(r.out,
            "How should the Connector's Admin UI be reachable?\n"
            "  1) This machine only: plain http on 127.0.0.1 (default)\n"
            "  2) From the network: https on all interfaces with a self signed certificate\n"
            "Choose 1 or 2 [1] ");
  EXPECT_EQ(r.err, "Error: read answer: EOF\n");
  EXPECT_EQ(r.status, 1);
}

// The answers are typed on a terminal, so a plain "no" or an empty line declines and still exits
// 0.
TEST(ConsoleQuestionTest, TerminalAnswersDecide) {
  const std::string purgeWarning =
      "This removes the Pendrel Storage Connector service and binary from this machine.\n"
      "With --purge the data directory is DELETED PERMANENTLY, including the local encryption "
      "keys and the enrollment identity.\nProceed? [y/N] ";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"uninstall", "--purge"}, "no\n", purgeWarning + "Nothing was changed.\n", "", 0},
      {{"uninstall", "--purge"}, "\n", purgeWarning + "Nothing was changed.\n", "", 0},
      // "y" typed, then end of input without a line break.
      {{"uninstall", "--purge"}, "y\x04\x04", purgeWarning, "Error: read answer: EOF\n", 1},
      {{"install", "--channel", "beta"},
       "3\n",
       "How should the Connector's Admin UI be reachable?\n"
       "  1) This machine only: plain http on 127.0.0.1 (default)\n"
       "  2) From the network: https on all interfaces with a self signed certificate\n"
       "Choose 1 or 2 [1] ",
       "Error: answer must be 1 or 2\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.input));
    child::ChildResult r = runPdSetup(c.args, Stdin::kTerminal, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
}  // namespace pd::cmd
