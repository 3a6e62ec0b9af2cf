/*
 * Carries out the install sequence on one Installer. Install checks for elevation, verifies the
 * installer itself and refuses if the service already exists. It then fetches a release, places
 * the binary, registers and starts the service through Connector commands, waits on the health
 * gate and sets up the uninstaller. Each step is announced through progress before it runs.
 * Failures up to starting the service end the run with their error, while a failed health gate or
 * uninstaller setup only sets Result.Warning. Once the fetch succeeds, the release's cleanup runs
 * when Install returns, on every return path.
 */
#include "installer/install.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "installer/fetch.h"
#include "installer/health.h"
#include "installer/placement.h"
#include "installer/selfverify.h"
#include "libs/utilz/relz/jsondecode.h"
#include "libs/utilz/strutil.h"

namespace pd::installer {

namespace {

// Joins with single spaces and no quoting, so {"svc", "install"} becomes "svc install"; the result
// is used only in messages.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// `version --json` output: one object whose "version" member (any letter
// case) is text.
class versionAnswer final : public relz::JsonStructTarget {
 public:
  explicit versionAnswer(std::string* version)
      : JsonStructTarget("version answer"), version_(version) {}
  // Only a key that JsonKeyMatches accepts as "version" gets a target, which writes the string
  // into version_; every other key gets nullptr.
  std::unique_ptr<relz::JsonTarget> Member(std::string_view key) override {
    if (!relz::JsonKeyMatches(key, "version")) return nullptr;
    return std::make_unique<relz::JsonStringTarget>("string", version_);
  }

 private:
  std::string* version_;
};

// The installed version the Connector reports; "" for anything but the
// expected answer.
std::string parseVersionJSON(const std::string& output) {
  std::string version;
  versionAnswer answer(&version);
  // Whitespace around the output is trimmed before decoding. Any decode failure (trailing text, a
  // number, an array) yields "", as does an empty version string; the caller treats "" as no
  // version known.
  if (!relz::DecodeJson(utilz::TrimSpace(output), &answer).ok()) return "";
  return version;
}

// The running executable as the system reports it, links resolved when that
// works; "" when it cannot be found.
std::string runningExecutable() {
  std::error_code ec;
  // /proc/self/exe links to the running binary; realpath then resolves any remaining links so that
  // the comparison with the uninstaller path matches the same file reached through linked
  // directories.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  char resolved[PATH_MAX];
  if (::realpath(exe.c_str(), resolved) == nullptr) return exe.string();
  return resolved;
}

// Runs `fn` when the scope ends.
template <typename F>
class Deferred {
 public:
  explicit Deferred(F fn) : fn_(std::move(fn)) {}
  // fn runs in the destructor, so it runs on every return path; copying is deleted so the same
  // function cannot run twice.
  ~Deferred() { fn_(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  F fn_;
};

}  // namespace

Status runConnStep(Installer& inst, const std::string& bin, const std::vector<std::string>& args) {
  RunResult r = inst.sys->RunConn(bin, args);
  // There are two failure kinds. A failed run wraps r.err with %w so callers can still match it. A
  // nonzero exit instead puts the trimmed output into the message, e.g. exit code 2 with "  no
  // systemd here\n" ends in "exit code 2: no systemd here".
  if (!r.err.ok()) return Errorf("run %s %s: %w", connName, joinArgs(args), r.err);
  if (r.exit_code != 0) {
    return Errorf("%s %s failed with exit code %d: %s", connName, joinArgs(args), r.exit_code,
                  utilz::TrimSpace(r.output));
  }
  return {};
}

Status alreadyInstalledError(Installer& inst, const std::string& target) {
  // Only a zero-exit `version --json` with parseable output adds a part such as " (version
  // 1.2.3)"; otherwise the refusal names no version, but it still wraps ErrAlreadyInstalled.
  RunResult r = inst.sys->RunConn(target, {"version", "--json"});
  std::string installed;
  if (r.err.ok() && r.exit_code == 0) {
    std::string v = parseVersionJSON(r.output);
    if (!v.empty()) installed = " (version " + v + ")";
  }
  return Errorf(
      "%w%s: to update it, run \"%s update apply\" or use the Admin UI; to reinstall from "
      "scratch, run \"pd-setup uninstall\" first",
      ErrAlreadyInstalled, installed, connName);
}

Status installUninstaller(Installer& inst, const std::string& conn_version) {
  const std::string dest = inst.sys->UninstallerPath();
  // Installing again from the installed uninstaller must not copy a file
  // onto itself.
  if (runningExecutable() != dest) {
    if (Status s = copySelfTo(dest); !s.ok()) return s;
  }
  // Registration happens even when the copy was skipped, so a reinstall from the uninstaller path
  // still records conn_version.
  if (Status s = inst.sys->RegisterUninstaller(dest, conn_version); !s.ok()) {
    return Errorf("register uninstaller: %w", s);
  }
  return {};
}

Status Installer::Install(Result* out) {
  if (Status s = sys->RequireElevated(); !s.ok()) return s;

  progress(1, installSteps, "Verifying installer integrity");
  // The sidecar is required only for a release build whose configuration does not mark it
  // optional.
  if (Status s = selfVerify(selfIsRelease() && !cfg.SidecarOptional); !s.ok()) return s;

  progress(2, installSteps, "Checking for an existing installation");
  const std::string target = sys->InstallTarget();
  // This check comes before the data directory and the download, so an existing install is refused
  // without fetching anything.
  if (sys->ServiceExists()) return alreadyInstalledError(*this, target);

  // Unlike resolveDataDir, this does not consult the installed-data-dir hint; an explicit DataDir
  // is used, otherwise the platform's standard directory.
  const std::string data_dir = cfg.DataDir.empty() ? sys->StandardDataDir() : cfg.DataDir;

  progress(3, installSteps, "Downloading and verifying the Storage Connector");
  FetchedRelease fetched;
  if (Status s = fetch(cfg, data_dir, &fetched); !s.ok()) return s;
  // The cleanup is registered only after fetch succeeded, so a failed fetch triggers none; any
  // failure after this point still runs it once on return.
  Deferred cleanup([&fetched] {
    if (fetched.cleanup) fetched.cleanup();
  });

  progress(4, installSteps, "Installing the Storage Connector binary");
  if (Status s = placeBinary(fetched.binary_path, target); !s.ok()) return s;

  progress(5, installSteps, "Registering the system service");
  std::vector<std::string> register_args{"svc", "install"};
  std::vector<std::string> web_args{"config",       "web",   "--bindto",
                                    "0.0.0.0:8883", "--tls", "selfsigned"};
  // --datadir is passed only when a directory was configured explicitly, and then to both
  // commands.
  if (!cfg.DataDir.empty()) {
    register_args.push_back("--datadir=" + cfg.DataDir);
    web_args.push_back("--datadir=" + cfg.DataDir);
  }
  if (Status s = runConnStep(*this, target, register_args); !s.ok()) return s;
  // config web runs only in network mode. It binds all interfaces on port 8883 with self-signed
  // TLS, which matches the https URLs that wizardURLs gives for that mode.
  if (cfg.Access == kAccessNetwork) {
    if (Status s = runConnStep(*this, target, web_args); !s.ok()) return s;
  }

  progress(6, installSteps, "Starting the service");
  if (Status s = runConnStep(*this, target, {"svc", "start"}); !s.ok()) return s;

  progress(7, installSteps, "Waiting for the Admin UI to answer");
  Result res;
  res.Version = fetched.version;
  res.DataDir = data_dir;
  // The URLs are computed before the gate so that the warning can point at the first one.
  res.URLs = wizardURLs(cfg.Access);
  // A failed gate is logged and turned into a warning; Install still goes on to step 8 and returns
  // success.
  if (Status s = waitHealthy(*this, cfg.Access); !s.ok()) {
    log->Wrn()
        .Svc("installer")
        .Fn("Install")
        .Error(s)
        .Comment("health gate did not pass; the service is installed and enabled")
        .Write();
    res.Warning = Sprintf(
        "the service started but the Admin UI did not answer yet (%v); give it a minute, then "
        "open %s, and check the service log if it stays unreachable",
        s, res.URLs.front());
  }

  progress(8, installSteps, "Installing the uninstaller");
  if (Status s = installUninstaller(*this, fetched.version); !s.ok()) {
    log->Wrn()
        .Svc("installer")
        .Fn("Install")
        .Error(s)
        .Comment("uninstaller installation failed")
        .Write();
    // A health-gate warning takes precedence; if one is already set, the uninstaller failure
    // appears only in the log.
    if (res.Warning.empty()) {
      res.Warning = Sprintf(
          "the Connector is installed and running, but the uninstaller could not be set up: %v", s);
    }
  }
  *out = std::move(res);
  // Success is returned whenever the service was started, even when res.Warning is set.
  return {};
}

}  // namespace pd::installer
