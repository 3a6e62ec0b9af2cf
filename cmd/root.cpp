#include "cmd/root.h"

#include <cstdio>

namespace pd::cmd {

int Execute(int, char**) {
  std::fputs("Error: the command line is not built yet\n", stderr);
  return 1;
}

}  // namespace pd::cmd
