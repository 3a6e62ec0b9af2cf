// The pd-setup command line: parses the process arguments and runs one command.
// Thread safety: call once, from the main thread.
#pragma once

namespace pd::cmd {

// Runs the root command over argv[1..]. Returns the process exit status:
// 0 on success, 1 after an error has been reported on standard error.
int Execute(int argc, char** argv);

}  // namespace pd::cmd
