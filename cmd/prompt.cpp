/*
 * Console questions for the command actions. Each question prints its text, flushes, and reads one
 * line straight from the input descriptor with readAnswer, which trims surrounding white space.
 * resolveAccess prefers the --access flag. It falls back to local when silent or when the input is
 * not a character device, and asks only otherwise.
 */
#include "cmd/prompt.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

namespace pd::cmd {
namespace {

const Status errEOF = Status::Error("EOF");

constexpr size_t kAnswerBufferSize = 4096;

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string toLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void prompt(const Console& con, const std::string& text) {
  std::fputs(text.c_str(), con.out);
  // The answer is read straight from the descriptor, so the question must be
  // on screen before the read blocks.
  std::fflush(con.out);
}

}  // namespace

// Checks only that `fd` is a character device; a failed fstat counts as no terminal.
bool stdinIsTTY(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

// Reads chunks until one holds a newline, keeps the text up to it and drops anything after it in
// that chunk. For example, "  Yes\nmore" gives "Yes". End of input before any newline returns an
// error wrapping errEOF, even when some text was already read.
Status readAnswer(int fd, std::string* answer) {
  auto buf = std::make_unique<char[]>(kAnswerBufferSize);
  std::string line;
  for (;;) {
    ssize_t n = read(fd, buf.get(), kAnswerBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read answer: %w", PathError("read", "/dev/stdin", errno));
    }
    if (n == 0) return Errorf("read answer: %w", errEOF);
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    size_t nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      break;
    }
    line.append(chunk);
  }
  *answer = trimSpace(line);
  return {};
}

Status askYesNo(const std::string& question, bool* yes, const Console& con) {
  prompt(con, question + " [y/N] ");
  std::string answer;
  if (Status s = readAnswer(con.in, &answer); !s.ok()) return s;
  // Lowercasing lets "Y" and "YES" match; anything else, including an empty answer or "yess",
  // leaves *yes false.
  answer = toLower(answer);
  *yes = answer == "y" || answer == "yes";
  return {};
}

Status askAccessMode(installer::AccessMode* mode, const Console& con) {
  prompt(con,
         "How should the Connector's Admin UI be reachable?\n"
         "  1) This machine only: plain http on 127.0.0.1 (default)\n"
         "  2) From the network: https on all interfaces with a self signed certificate\n"
         "Choose 1 or 2 [1] ");
  std::string answer;
  if (Status s = readAnswer(con.in, &answer); !s.ok()) return s;
  if (answer.empty() || answer == "1") {
    *mode = installer::kAccessLocal;
    return {};
  }
  if (answer == "2") {
    *mode = installer::kAccessNetwork;
    return {};
  }
  // No default retry: any other answer, such as "3" or "local", ends the action with this error.
  return Status::Error("answer must be 1 or 2");
}

Status resolveAccess(bool flagSet, const std::string& access, bool silent,
                     installer::AccessMode* mode, const Console& con) {
  if (flagSet) {
    if (access != installer::kAccessLocal && access != installer::kAccessNetwork) {
      return Errorf("--access must be %q or %q, got %q", installer::kAccessLocal,
                    installer::kAccessNetwork, access);
    }
    *mode = access;
    return {};
  }
  // A set flag wins even when silent; without it, silent and non-terminal runs never block on a
  // question.
  if (silent || !stdinIsTTY(con.in)) {
    *mode = installer::kAccessLocal;
    return {};
  }
  return askAccessMode(mode, con);
}

}  // namespace pd::cmd
