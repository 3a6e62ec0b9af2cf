// The actions behind the pd-setup commands, kept apart from the parser so they
// can run in-process with stand-ins for the run log and the installer.
//
// Thread safety: main thread only; one action runs per process.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "cmd/prompt.h"
#include "installer/installer.h"
#include "libs/loglib/loglib.h"
#include "libs/utilz/status.h"

namespace pd::cmd {

// The option values the parser fills; they live for the whole run.
struct Options {
  bool silent = false;
  // install
  std::string access;
  bool accessSet = false;  // --access was given, whatever its value
  std::string package;
  std::string baseURL;
  std::string channel;
  std::string pinVersion;
  // install and uninstall
  std::string dataDir;
  // uninstall
  bool purge = false;
  bool yes = false;
  // version
  bool json = false;
};

// What the install and uninstall actions reach beyond the command line.
// defaultRuntime() gives the real run log, installer and standard streams.
struct Runtime {
  using RunFunc = std::function<Status(const installer::Config&, installer::Result*)>;
  std::function<std::shared_ptr<loglib::Logger>(std::string* log_dir)> newLogger;
  RunFunc install;
  RunFunc uninstall;
  Console console;
};
Runtime defaultRuntime();

// The console progress printer: "[step/total] message" on `out`.
installer::ProgressFunc progressPrinter(std::FILE* out);

Status installAction(const Options& opts, const Runtime& rt);
Status uninstallAction(const Options& opts, const Runtime& rt);
Status versionAction(const Options& opts, std::FILE* out);

// Runs one installer sequence with a fresh run log: builds the logger, lets
// `run` fill in and use the configuration, and closes the logger so every
// entry is on disk before the process ends. A failure names the log directory
// when there is one.
Status runWithLog(installer::Config cfg, const Runtime& rt, const Runtime::RunFunc& run,
                  installer::Result* result);

}  // namespace pd::cmd
