// The pd-release command line:
//   pd-release keygen --out KEYFILE
//   pd-release sign-file --key KEYFILE FILE
//   pd-release pack --key KEYFILE --binary PATH --name NAME --version V
//                   --goos OS --goarch ARCH --out PKG
//   pd-release index --key KEYFILE --bucket DIR --channel C PKG
// Private keys are read from and written to files only; nothing prints them.
//
// Thread safety: Run is meant for a process's main thread.
#pragma once

namespace pd::releasetool {

// Parses the arguments and runs one command; returns the exit status.
int Run(int argc, char** argv);

}  // namespace pd::releasetool
