/*
 * Runs the install command in a fixed order. It rejects --package combined with a download source,
 * then settles the access mode from the flag or by asking. It copies the options into an installer
 * configuration and runs it through runWithLog, which creates and closes the run log. Only then
 * does it print the result text. Flag errors return before any run log is made.
 */
#include "cmd/commands.h"

namespace pd::cmd {

Status installAction(const Options& opts, const Runtime& rt) {
  // An empty --package leaves the other three free. Because this check runs before resolveAccess,
  // its message wins when both the combination and --access are wrong.
  if (!opts.package.empty() &&
      (!opts.baseURL.empty() || !opts.channel.empty() || !opts.pinVersion.empty())) {
    return Status::Error(
        "--package installs from a local file; it cannot be combined with --base-url, "
        "--channel, or --version");
  }
  installer::AccessMode access;
  if (Status s = resolveAccess(opts.accessSet, opts.access, opts.silent, &access, rt.console);
      !s.ok()) {
    return s;
  }

  installer::Config cfg;
  cfg.BaseURL = opts.baseURL;
  cfg.Channel = opts.channel;
  cfg.PinVersion = opts.pinVersion;
  cfg.PackagePath = opts.package;
  cfg.DataDir = opts.dataDir;
  cfg.Access = access;
  installer::Result res;
  // The printout below runs only on success; a failure returns runWithLog's message, which may
  // already name the log directory.
  if (Status s = runWithLog(cfg, rt, rt.install, &res); !s.ok()) return s;

  std::FILE* out = rt.console.out;
  std::fprintf(out, "\nThe Pendrel Storage Connector %s is installed and running.\n",
               res.Version.c_str());
  std::fprintf(out, "Data directory: %s\n\n", res.DataDir.c_str());
  if (!res.Warning.empty()) std::fprintf(out, "Note: %s\n\n", res.Warning.c_str());
  std::fputs(
      "Open the setup wizard in a browser to create the first administrator and enroll this "
      "Connector:\n",
      out);
  for (const std::string& url : res.URLs) std::fprintf(out, "  %s\n", url.c_str());
  // `access` is the resolved mode, so an interactive answer of 2 also adds the certificate notice,
  // not only --access network.
  if (access == installer::kAccessNetwork) {
    std::fputs(
        "\nThe certificate is self signed, so the browser shows a warning on first contact; "
        "that is expected.\n",
        out);
  }
  std::fputs("\nFor air gapped enrollment from the command line, see: pd-conn enroll --help\n",
             out);
  return {};
}

}  // namespace pd::cmd
