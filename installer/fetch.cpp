#include "installer/fetch.h"

#include <cstdlib>
#include <memory>

#include "installer/internal.h"
#include "installer/selfverify.h"
#include "libs/utilz/relz/bakedkeys.h"
#include "libs/utilz/relz/fetch.h"
#include "libs/utilz/relz/keys.h"
#include "libs/utilz/relz/relz.h"

namespace pd::installer {

namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

Status fetchLocalPackage(const Config& cfg, const std::vector<std::string>& keys,
                         FetchedRelease* out) {
  const std::string& pkg_path = cfg.PackagePath;
  relz::Manifest manifest;
  if (Status s = relz::VerifyPackageFile(pkg_path, connName, keys, &manifest); !s.ok()) {
    return Errorf("verify package %s: %w", pkg_path, s);
  }
  if (manifest.goos != machineOS || manifest.goarch != machineArch) {
    return Errorf("package %s is built for %s/%s, this machine is %s/%s", pkg_path, manifest.goos,
                  manifest.goarch, machineOS, machineArch);
  }
  std::shared_ptr<relz::Package> pkg;
  if (Status s = relz::OpenPackage(pkg_path, connName, &pkg); !s.ok()) {
    return Errorf("open package %s: %w", pkg_path, s);
  }
  out->binary_path = pkg->BinaryPath();
  out->version = manifest.version;
  out->cleanup = [pkg] { pkg->Close(); };
  return {};
}

Status downloadRelease(const Config& cfg, const std::vector<std::string>& keys,
                       FetchedRelease* out) {
  const std::string base_url = ResolveBaseURL(cfg.BaseURL);
  const std::string channel = cfg.Channel.empty() ? defaultChannel : cfg.Channel;
  relz::FetchedPackage fetched;
  if (Status s = relz::FetchRelease(base_url, connName, channel, machineOS, machineArch,
                                    cfg.PinVersion, keys, maxDownloadBytes, &fetched);
      !s.ok()) {
    return Errorf("fetch %s release: %w", connName, s);
  }
  std::shared_ptr<relz::Package> pkg;
  if (Status s = relz::OpenPackage(fetched.path, connName, &pkg); !s.ok()) {
    fetched.cleanup();
    return Errorf("open downloaded package: %w", s);
  }
  out->binary_path = pkg->BinaryPath();
  out->version = fetched.release.version;
  auto remove_download = fetched.cleanup;
  out->cleanup = [pkg, remove_download] {
    pkg->Close();
    remove_download();
  };
  return {};
}

}  // namespace

std::string ResolveBaseURL(const std::string& flag_value) {
  std::string v = trimSpace(flag_value);
  if (!v.empty()) return v;
  const char* env = std::getenv(baseURLEnv);
  v = trimSpace(env != nullptr ? env : "");
  if (!v.empty()) return v;
  return PD_DEFAULT_BASE_URL;
}

std::vector<std::string> releaseKeys(const std::string& data_dir) {
  return relz::ResolveKeys(data_dir, releaseKeysEnv, relz::BakedReleaseKeys);
}

Status fetchRelease(Installer&, const Config& cfg, const std::string& data_dir,
                    FetchedRelease* out) {
  const std::vector<std::string> keys = releaseKeys(data_dir);
  if (!cfg.PackagePath.empty()) return fetchLocalPackage(cfg, keys, out);
  return downloadRelease(cfg, keys, out);
}

}  // namespace pd::installer
