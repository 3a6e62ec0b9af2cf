/*
 * Produces a verified Connector binary for the installer: fetchRelease resolves release keys for
 * the data directory, then either checks and opens a local package or downloads and opens the
 * channel's release. Both paths fill FetchedRelease with the binary path, version and a cleanup
 * function that closes the package and, after a download, removes the fetched file.
 */
#include "installer/fetch.h"

#include <cstdlib>
#include <functional>
#include <memory>

#include "installer/internal.h"
#include "installer/selfverify.h"
#include "libs/utilz/relz/bakedkeys.h"
#include "libs/utilz/relz/fetch.h"
#include "libs/utilz/relz/keys.h"
#include "libs/utilz/relz/relz.h"
#include "libs/utilz/strutil.h"

namespace pd::installer {

namespace {

Status fetchLocalPackage(const Config& cfg, const std::vector<std::string>& keys,
                         FetchedRelease* out) {
  const std::string& pkg_path = cfg.PackagePath;
  relz::Manifest manifest;
  // The package is verified against the keys before it is opened, and its OS and architecture must
  // match exactly, letter case included.
  if (Status s = relz::VerifyPackageFile(pkg_path, connName, keys, &manifest); !s.ok()) {
    return Errorf("verify package %s: %w", pkg_path, s);
  }
  if (manifest.Goos != machineOS || manifest.Goarch != machineArch) {
    return Errorf("package %s is built for %s/%s, this machine is %s/%s", pkg_path, manifest.Goos,
                  manifest.Goarch, machineOS, machineArch);
  }
  std::unique_ptr<relz::Package> opened;
  if (Status s = relz::OpenPackage(pkg_path, connName, &opened); !s.ok()) {
    return Errorf("open package %s: %w", pkg_path, s);
  }
  // Shared so the cleanup closure owns the package and keeps it open after this function returns.
  std::shared_ptr<relz::Package> pkg = std::move(opened);
  out->binary_path = pkg->BinaryPath();
  out->version = manifest.Version;
  out->cleanup = [pkg] { pkg->Close(); };
  return {};
}

Status downloadRelease(const Config& cfg, const std::vector<std::string>& keys,
                       FetchedRelease* out) {
  const std::string base_url = ResolveBaseURL(cfg.BaseURL);
  // An empty channel means "stable".
  const std::string channel = cfg.Channel.empty() ? defaultChannel : cfg.Channel;
  std::string pkg_path;
  relz::ChannelRelease rel;
  std::function<void()> remove_download;
  if (Status s =
          relz::FetchRelease(base_url, connName, channel, machineOS, machineArch, cfg.PinVersion,
                             keys, maxDownloadBytes, &pkg_path, &rel, &remove_download);
      !s.ok()) {
    return Errorf("fetch %s release: %w", connName, s);
  }
  std::unique_ptr<relz::Package> opened;
  if (Status s = relz::OpenPackage(pkg_path, connName, &opened); !s.ok()) {
    // No cleanup is handed out on failure, so the downloaded file is removed here.
    remove_download();
    return Errorf("open downloaded package: %w", s);
  }
  std::shared_ptr<relz::Package> pkg = std::move(opened);
  out->binary_path = pkg->BinaryPath();
  out->version = rel.Version;
  out->cleanup = [pkg, remove_download] {
    pkg->Close();
    remove_download();
  };
  return {};
}

}  // namespace

std::string ResolveBaseURL(const std::string& flag_value) {
  std::string v(utilz::TrimSpace(flag_value));
  if (!v.empty()) return v;
  const char* env = std::getenv(baseURLEnv);
  v = utilz::TrimSpace(env != nullptr ? env : "");
  if (!v.empty()) return v;
  return PD_DEFAULT_BASE_URL;
}

std::vector<std::string> releaseKeys(const std::string& data_dir) {
  return relz::ResolveKeys(data_dir, releaseKeysEnv, relz::BakedReleaseKeys);
}

Status fetchRelease(Installer&, const Config& cfg, const std::string& data_dir,
                    FetchedRelease* out) {
  // Keys are resolved once, before the choice, so either source is checked against the same set.
  const std::vector<std::string> keys = releaseKeys(data_dir);
  if (!cfg.PackagePath.empty()) return fetchLocalPackage(cfg, keys, out);
  return downloadRelease(cfg, keys, out);
}

}  // namespace pd::installer
