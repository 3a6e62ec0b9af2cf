/*
 * Runs the uninstall command. Unless --yes or --silent is given, it prints a warning that depends
 * on --purge and asks on a character-device input for confirmation. Then it passes the data
 * directory and purge choice to rt.uninstall through runWithLog. Declining prints "Nothing was
 * changed." and returns success, and a failure is passed up unchanged.
 */
#include "cmd/commands.h"

namespace pd::cmd {
namespace {

// Asks before anything is removed. *proceed stays false when the user says no.
Status confirmUninstall(const Options& opts, const Console& con, bool* proceed) {
  // Any input that is not a character device fails at once, before the warning is printed. A piped
  // "y" can never confirm.
  if (!stdinIsTTY(con.in)) {
    return Status::Error("no terminal to confirm on; re run with --yes to uninstall");
  }
  std::fputs("This removes the Pendrel Storage Connector service and binary from this machine.\n",
             con.out);
  std::fputs(opts.purge ? "With --purge the data directory is DELETED PERMANENTLY, including the "
                          "local encryption keys and the enrollment identity.\n"
                        : "The data directory is kept, so a reinstall can pick up where the "
                          "Connector left off.\n",
             con.out);
  return askYesNo("Proceed?", proceed, con);
}

}  // namespace

Status uninstallAction(const Options& opts, const Runtime& rt) {
  std::FILE* out = rt.console.out;
  // Either --yes or --silent skips the question entirely.
  if (!opts.yes && !opts.silent) {
    bool proceed = false;
    if (Status s = confirmUninstall(opts, rt.console, &proceed); !s.ok()) return s;
    // Declining is not an error: the command returns success with nothing removed.
    if (!proceed) {
      std::fputs("Nothing was changed.\n", out);
      return {};
    }
  }

  installer::Config cfg;
  cfg.DataDir = opts.dataDir;
  cfg.Purge = opts.purge;
  installer::Result res;
  if (Status s = runWithLog(cfg, rt, rt.uninstall, &res); !s.ok()) return s;

  std::fputs("\nThe Pendrel Storage Connector was removed.\n", out);
  // res.DataDir is printed as the place where the kept data lives.
  if (!opts.purge) {
    std::fprintf(out,
                 "Your data was kept at %s; delete that directory yourself if you no longer "
                 "need it.\n",
                 res.DataDir.c_str());
  }
  if (!res.Warning.empty()) std::fprintf(out, "Note: %s\n", res.Warning.c_str());
  return {};
}

}  // namespace pd::cmd
