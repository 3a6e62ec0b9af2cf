/*
 * Exercises the console questions against real file descriptors rather than mocks. pipeConsole
 * feeds a pipe whose write end is already closed, so reads hit end of input right after the given
 * bytes, and it collects the output in an open_memstream buffer. terminal opens a pseudo-terminal,
 * so stdinIsTTY sees a character device and resolveAccess really asks. Each case builds a fresh
 * console, because readAnswer may consume bytes past the line break and each question consumes its
 * input. Tests compare both the exact printed question and the decoded answer or error text.
 */
#include "cmd/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "libs/utilz/testing/testfiles.h"

namespace pd::cmd {
namespace {

// A console whose input is a pipe pre-filled with `input` (closed after it)
// and whose output is collected in memory.
class pipeConsole {
 public:
  // The whole input is written before anything reads, so it must fit in the pipe's buffer. Closing
  // the write end is what makes a read return end of input once the bytes are used up.
  explicit pipeConsole(const std::string& input) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(p[1]);
    con.in = p[0];
    // open_memstream updates buf_ and len_ only on a flush or close, which is why output() flushes
    // first.
    con.out = open_memstream(&buf_, &len_);
  }
  // The stream is closed before buf_ is freed, since fclose may still write into that buffer.
  ~pipeConsole() {
    close(con.in);
    std::fclose(con.out);
    std::free(buf_);
  }
  std::string output() {
    std::fflush(con.out);
    return std::string(buf_, len_);
  }
  Console con;

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
};

// A pseudo-terminal: `in` is its slave side, `master` what the user types on.
struct terminal {
  // Whatever is written to master can be read from in, and in is a character device that
  // stdinIsTTY accepts.
  terminal() { EXPECT_EQ(openpty(&master, &in, nullptr, nullptr, nullptr), 0); }
  ~terminal() {
    close(master);
    close(in);
  }
  int master = -1;
  int in = -1;
};

// /dev/null counts as a terminal here too, while a pipe, a regular file and an invalid descriptor
// do not.
TEST(PromptTest, CharacterDevicesCountAsTerminals) {
  terminal tty;
  EXPECT_TRUE(stdinIsTTY(tty.in));
  int devnull = open("/dev/null", O_RDONLY);
  EXPECT_TRUE(stdinIsTTY(devnull));
  close(devnull);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(stdinIsTTY(p[0]));
  close(p[0]);
  close(p[1]);
  pd::testing::ScratchDir dir;
  pd::testing::WriteFile(dir / "answer", "y\n");
  int file = open((dir / "answer").c_str(), O_RDONLY);
  EXPECT_FALSE(stdinIsTTY(file));
  close(file);
  EXPECT_FALSE(stdinIsTTY(-1));
}

TEST(PromptTest, YesNeedsYOrYesInAnyCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"y\n", true},       {"Y\n", true},           {" yes \n", true}, {"YES\n", true},
      {"\tyEs\r\n", true}, {"ye\n", false},         {"no\n", false},   {"\n", false},
      {"y es\n", false},   {"yes please\n", false},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(input));
    pipeConsole c(input);
    // Starting from the opposite value proves that askYesNo actually writes both true and false.
    bool yes = !want;
    ASSERT_TRUE(askYesNo("Proceed?", &yes, c.con).ok());
    EXPECT_EQ(yes, want);
    // The question ends without a line break, so the answer is typed on the same line.
    EXPECT_EQ(c.output(), "Proceed? [y/N] ");
  }
}

TEST(PromptTest, AccessAnswerIsOneOrTwo) {
  const std::string question =
      "How should the Connector's Admin UI be reachable?\n"
      "  1) This machine only: plain http on 127.0.0.1 (default)\n"
      "  2) From the network: https on all interfaces with a self signed certificate\n"
      "Choose 1 or 2 [1] ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n", "local"},    {"1\n", "local"},     {" 1\n", "local"},
      {"2\n", "network"}, {" 2 \n", "network"}, {"02\n", ""},
      {"two\n", ""},      {"network\n", ""},    {"3\n", ""},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(input));
    pipeConsole c(input);
    // The placeholder value shows whether a successful call really overwrote mode.
    installer::AccessMode mode = "unset";
    Status s = askAccessMode(&mode, c.con);
    EXPECT_EQ(c.output(), question);
    // An empty want marks an expected failure. "02" fails as well, so the answer is compared as
    // text and not parsed as a number.
    if (want.empty()) {
      EXPECT_EQ(s.message(), "answer must be 1 or 2");
    } else {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(mode, want);
    }
  }
}

TEST(PromptTest, EndOfInputBeforeALineBreakFails) {
  // "y" and "2" without a line break still fail. Each question gets its own pipe because the first
  // question consumes its input.
  for (const std::string input : {"", "y", "2"}) {
    pipeConsole c(input);
    bool yes = true;
    EXPECT_EQ(askYesNo("Proceed?", &yes, c.con).message(), "read answer: EOF");
    installer::AccessMode mode;
    pipeConsole c2(input);
    EXPECT_EQ(askAccessMode(&mode, c2.con).message(), "read answer: EOF");
  }
  std::string answer;
  // The error names /dev/stdin whatever descriptor was passed.
  EXPECT_EQ(readAnswer(-1, &answer).message(), "read answer: read /dev/stdin: bad file descriptor");
}

TEST(PromptTest, AnswerIsTheFirstLineOnly) {
  // Longer than the read buffer, and followed by a second line that is ignored.
  std::string longLine(5000, 'x');
  // 5000 bytes exceed the 4096-byte read buffer, so readAnswer must read more than once. The two
  // spaces on each side are trimmed.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string input = "  " + longLine + "  \nsecond\n";
  ASSERT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(p[1]);
  std::string answer;
  ASSERT_TRUE(readAnswer(p[0], &answer).ok());
  EXPECT_EQ(answer, longLine);
  close(p[0]);
}

TEST(PromptTest, ResolveAccessTakesFlagThenSilenceThenTerminal) {
  struct Case {
    bool flagSet;
    std::string value;
    bool silent;
    std::string want;  // a mode, or "Error: ..." text
  };
  const std::vector<Case> cases = {
      {true, "local", true, "local"},
      {true, "network", false, "network"},
      {true, "", true, "--access must be \"local\" or \"network\", got \"\""},
      {true, "lan", false, "--access must be \"local\" or \"network\", got \"lan\""},
      {true, "LOCAL", false, "--access must be \"local\" or \"network\", got \"LOCAL\""},
      {false, "", true, "local"},
      {false, "network", true, "local"},  // a value without the flag is no choice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Every console holds "2\n", which would pick network if read. The local results and the empty
    // output prove that no question was asked.
    pipeConsole con("2\n");
    installer::AccessMode mode;
    Status s = resolveAccess(c.flagSet, c.value, c.silent, &mode, con.con);
    EXPECT_EQ(s.ok() ? mode : s.message(), c.want);
    EXPECT_EQ(con.output(), "");
  }

  // A pipe is no terminal: local without a question.
  pipeConsole piped("2\n");
  installer::AccessMode mode;
  ASSERT_TRUE(resolveAccess(false, "", false, &mode, piped.con).ok());
  EXPECT_EQ(mode, "local");
  EXPECT_EQ(piped.output(), "");

  // On a terminal the user is asked.
  terminal tty;
  // The answer is typed on master before the call, so it is waiting when resolveAccess reads.
  // Output goes to another console's memory stream.
  ASSERT_EQ(write(tty.master, "2\n", 2), 2);
  pipeConsole out("");
  Console con{tty.in, out.con.out};
  ASSERT_TRUE(resolveAccess(false, "", false, &mode, con).ok());
  EXPECT_EQ(mode, "network");
  EXPECT_NE(out.output().find("Choose 1 or 2 [1] "), std::string::npos);
}

}  // namespace
}  // namespace pd::cmd
