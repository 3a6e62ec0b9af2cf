/*
 * Locates the running executable, finds a detached signature file beside it from a short ordered
 * list of names, and checks the executable against that signature under each configured release
 * key in turn. verifySelf runs selfPath and then verifySelfAt, and verifySelfAt calls
 * resolveSidecar, which walks sidecarCandidates and stops at the first entry stat can see or at
 * the first stat error other than ENOENT. A missing sidecar passes unless it is required, while a
 * sidecar that is present must verify under at least one key. Messages name files by base name and
 * point the user at the download page.
 */
#include "installer/selfverify.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "installer/internal.h"
#include "libs/utilz/ed25519sig.h"
#include "libs/utilz/relz/bakedkeys.h"
#include "libs/utilz/relz/keys.h"
#include "version/version.h"

namespace pd::installer {

namespace {

const char* const kDownloadPage = PD_DOWNLOAD_PAGE;

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

bool selfIsRelease() { return version::IsRelease(); }

Status selfPath(std::string* out) {
  std::error_code ec;
  // Reading the link gives the path the kernel recorded; realpath then resolves any symbolic links
  // inside that path.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Errorf("locate own executable: %w", PathError("readlink", "/proc/self/exe", ec.value()));
  }
  char resolved[PATH_MAX];
  if (::realpath(exe.c_str(), resolved) == nullptr) {
    return Errorf("resolve own executable: %w", PathError("lstat", exe.string(), errno));
  }
  *out = resolved;
  return {};
}

// Example: "/d/pd-setup-1.2" yields "/d/pd-setup-1.2.sig", then "/d/pd-setup-1.sig" with the last
// extension cut, then "/d/pd-setup.sig". The dot is searched only in the file name, so a dot in a
// directory such as "/opt/pd-1.2/" never cuts anything.
std::vector<std::string> sidecarCandidates(const std::string& exe) {
  std::vector<std::string> out{exe + ".sig"};
  const std::filesystem::path p(exe);
  const std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    // Removes the last dot and everything after it from the full path; for "pd-setup-1.2" (12
    // chars, dot at 10) it drops 2 characters.
    out.push_back(exe.substr(0, exe.size() - (name.size() - dot)) + ".sig");
  }
  std::filesystem::path fixed = p.parent_path() / "pd-setup.sig";
  std::string fixed_text = fixed.lexically_normal().string();
  bool listed = false;
  // The fixed name is added only when it is not already present, e.g. "/d/pd-setup.bin" already
  // produced "/d/pd-setup.sig" as its second candidate.
  for (const std::string& c : out) listed = listed || c == fixed_text;
  if (!listed) out.push_back(fixed_text);
  return out;
}

Status resolveSidecar(const std::string& exe, std::string* path, bool* found) {
  path->clear();
  *found = false;
  for (const std::string& candidate : sidecarCandidates(exe)) {
    struct stat st {};
    // stat succeeds for any kind of entry, so a directory counts as found; the failure only shows
    // later, when verification tries to read it.
    if (::stat(candidate.c_str(), &st) == 0) {
      *path = candidate;
      *found = true;
      return {};
    }
    // Any error other than ENOENT, such as ENOTDIR when a path component is a file, ends the
    // search instead of skipping to later candidates.
    if (errno != ENOENT) {
      return Errorf("probe signature sidecar %s: %w", candidate,
                    PathError("stat", candidate, errno));
    }
  }
  return {};
}

Status verifySelfAt(const std::string& exe, bool require_sidecar) {
  std::string sidecar;
  bool found = false;
  if (Status s = resolveSidecar(exe, &sidecar, &found); !s.ok()) return s;
  const std::string exe_name = baseName(exe);
  if (!found) {
    if (!require_sidecar) return {};
    return Errorf(
        "%s is not next to its signature file %s, so this installer cannot prove what it is; "
        "download the archive again from %s and extract BOTH files into the same folder before "
        "running it",
        exe_name, exe_name + ".sig", kDownloadPage);
  }
  // A key file in a data directory must never vouch for the installer itself.
  std::vector<std::string> keys = relz::ResolveKeys("", releaseKeysEnv, relz::BakedReleaseKeys);
  if (keys.empty()) {
    return Status::Error(
        "no release public key is configured, so nothing can be verified; this build is broken, "
        "download the installer again");
  }
  // Every pass of the loop sets `last`, so after the loop it holds the final key's failure,
  // whether from parsing the key or from verifying.
  Status last;
  for (const std::string& key : keys) {
    std::unique_ptr<utilz::Ed25519Verifier> verifier;
    // A key that cannot be parsed is skipped, so a later key in the list can still verify.
    if (last = utilz::NewEd25519Verifier(key, &verifier); !last.ok()) continue;
    if (last = verifier->VerifyFile(exe, sidecar); last.ok()) return {};
  }
  return Errorf(
      "the signature %s does not match %s, refusing to run (%w); the two files must come from the "
      "same download, so fetch the archive again from %s",
      baseName(sidecar), exe_name, last, kDownloadPage);
}

Status verifySelf(bool require_sidecar) {
  std::string exe;
  if (Status s = selfPath(&exe); !s.ok()) return s;
  return verifySelfAt(exe, require_sidecar);
}

}  // namespace pd::installer
