/*
 * Implements Installer::Uninstall: check for root, verify itself, resolve the data directory,
 * check the purge target, then remove the service, the binary and its .prev copy, delete or keep
 * the data directory, and unregister and delete the uninstaller. Every failure before the last
 * step returns an error. In the last step, failures only become a warning on Result, and the first
 * warning is kept. removeTree walks the data directory depth first with nftw, and removeEntry
 * hands errors back through a thread-local Status.
 */
#include "installer/uninstall.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "installer/install.h"
#include "installer/os_posix.h"
#include "installer/selfverify.h"

namespace pd::installer {

namespace {

// nftw offers no context pointer; the walk runs on one thread at a time.
thread_local Status removeTreeError;

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
  // With FTW_DEPTH, a directory arrives as FTW_DP only after its children, so rmdir finds it
  // empty; an entry that is already gone (ENOENT) counts as removed.
  int rc = (type == FTW_DP || type == FTW_D) ? ::rmdir(path) : ::unlink(path);
  if (rc != 0 && errno != ENOENT) {
    removeTreeError = PathError(type == FTW_DP || type == FTW_D ? "rmdir" : "unlink", path, errno);
    // A nonzero return stops nftw, and nftw passes that value back, which the caller checks.
    return 1;
  }
  return 0;
}

// Deletes `dir` and everything below it without following links; a missing
// directory counts as deleted.
Status removeTree(const std::string& dir) {
  struct stat st {};
  // A missing directory returns success here, before nftw would fail on it.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return PathError("lstat", dir, errno);
  }
  // Resets the error so a stale one from an earlier walk on this thread is not reported.
  removeTreeError = Status();
  // nftw keeps up to 16 descriptors open; FTW_PHYS makes a symbolic link get unlinked rather than
  // its target walked.
  if (::nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    if (!removeTreeError.ok()) return removeTreeError;
    // nftw failed by itself rather than through removeEntry, so errno describes the walk.
    return PathError("walk", dir, errno);
  }
  return {};
}

}  // namespace

Status checkPurgeTarget(const std::string& dir) {
  // lexically_normal turns "//" and "/srv/.." into "/", so both are refused as the root; "" and
  // "data" are not absolute.
  std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  if (!p.is_absolute() || p == p.root_path()) {
    return Errorf("refusing to delete data directory %q: it must be an absolute path below \"/\"",
                  dir);
  }
  return {};
}

Status removeService(Installer& inst, const std::string& target) {
  if (!inst.sys->ServiceExists()) return {};
  struct stat st {};
  // If the binary is present, it removes the service itself; if that fails, a warning is logged
  // and direct cleanup runs. A stat error other than ENOENT aborts without direct cleanup.
  if (::stat(target.c_str(), &st) == 0) {
    Status s = runConnStep(inst, target, {"svc", "remove"});
    if (s.ok()) return {};
    inst.log->Wrn()
        .Svc("installer")
        .Fn("removeService")
        .Error(s)
        .Comment("svc remove through the binary failed, cleaning up directly")
        .Write();
  } else if (errno != ENOENT) {
    return Errorf("probe %s: %w", target, PathError("stat", target, errno));
  }
  if (Status s = inst.sys->DirectServiceCleanup(); !s.ok()) return Errorf("remove service: %w", s);
  return {};
}

Status Installer::Uninstall(Result* out) {
  if (Status s = sys->RequireElevated(); !s.ok()) return s;
  // The sidecar is required only for release builds, and the configuration can still make it
  // optional.
  if (Status s = selfVerify(selfIsRelease() && !cfg.SidecarOptional); !s.ok()) return s;

  // The hint comes from the unit file, which removing the service deletes.
  const std::string data_dir = resolveDataDir();
  const std::string target = sys->InstallTarget();
  // A malformed unit file or argument must never aim the purge at the wrong
  // tree; refuse before anything is touched.
  if (cfg.Purge) {
    if (Status s = checkPurgeTarget(data_dir); !s.ok()) return s;
  }

  progress(1, uninstallSteps, "Stopping and removing the service");
  if (Status s = removeService(*this, target); !s.ok()) return s;

  progress(2, uninstallSteps, "Removing the Storage Connector binary");
  // .prev is removed even when the binary is absent; the first failure stops the run and names the
  // path.
  for (const std::string& path : {target, target + ".prev"}) {
    if (Status s = removeIfExists(path); !s.ok()) return Errorf("remove %s: %w", path, s);
  }

  Result res;
  res.DataDir = data_dir;
  if (cfg.Purge) {
    progress(3, uninstallSteps, "Deleting the data directory");
    if (Status s = removeTree(data_dir); !s.ok()) {
      return Errorf("delete data directory %s: %w", data_dir, s);
    }
  } else {
    progress(3, uninstallSteps, "Keeping the data directory");
  }

  progress(4, uninstallSteps, "Removing the uninstaller");
  // From here on, failures only warn, because the service, the binary and the data have already
  // been handled.
  if (Status s = sys->UnregisterUninstaller(); !s.ok()) {
    log->Wrn()
        .Svc("installer")
        .Fn("Uninstall")
        .Error(s)
        .Comment("unregister uninstaller failed")
        .Write();
    res.Warning = Sprintf("the uninstaller could not be unregistered: %v", s);
  }
  const std::string uninstaller = sys->UninstallerPath();
  if (Status s = sys->RemoveSelfArtifacts({uninstaller, uninstaller + ".sig"}); !s.ok()) {
    log->Wrn()
        .Svc("installer")
        .Fn("Uninstall")
        .Error(s)
        .Comment("uninstaller self removal failed")
        .Write();
    // When unregistering already set a warning, that first warning is kept and this one is only
    // logged.
    if (res.Warning.empty()) {
      res.Warning =
          Sprintf("the uninstaller files could not be removed: %v; delete them manually", s);
    }
  }
  *out = std::move(res);
  return {};
}

}  // namespace pd::installer
