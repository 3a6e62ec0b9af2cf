// Running a program as a child process: no shell, a deadline that kills it,
// standard output captured in full. The installer drives the Connector binary
// and the service manager through these.
//
// The child starts in its program's directory (the caller's for a bare name
// found through PATH), with a copy of the caller's environment, standard input
// from /dev/null, standard error discarded and no other inherited descriptor.
//
// Thread safety: stateless; any number of threads may run commands at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "libs/utilz/status.h"

namespace pd::utilz {

// The time-out ExecuteCommandNoHWND applies.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{30};

// Runs `command` with arguments `arg` and waits until it ends or `timeout`
// has passed, then kills it with SIGKILL. `hide` asks for no window and means
// nothing here. Fills `output` (what the child wrote to standard output
// before it ended) and `exit_code` (0..255, or -1 after a signal or a failed
// start); either may be null. The error is OK for exit status 0, else
// "exit status N", "signal: NAME" ("signal: killed" after the time-out) or
// the start error, which names the program.
//
// Output written by a process that outlives the child (a daemon it left
// behind holding the same pipe) is not waited for.
Status ExecuteCommandEx(std::chrono::nanoseconds timeout, bool hide, const std::string& command,
                        const std::vector<std::string>& arg, std::string* output, int* exit_code);

// ExecuteCommandEx with the default time-out and `hide` set.
Status ExecuteCommandNoHWND(const std::string& command, const std::vector<std::string>& arg,
                            std::string* output, int* exit_code);

// Lower-case name of a signal as process status texts give it ("killed",
// "segmentation fault"); "signal N" for one without a name.
std::string SignalName(int sig);

}  // namespace pd::utilz
