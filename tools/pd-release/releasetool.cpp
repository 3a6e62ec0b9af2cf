#include "tools/pd-release/releasetool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "libs/utilz/relz/publish.h"

namespace pd::releasetool {
namespace {

Status loadSigner(const std::string& keyFile, std::unique_ptr<relz::Signer>* out) {
  return relz::Signer::Load(keyFile, out);
}

Status keygen(const std::string& out) {
  std::unique_ptr<relz::Signer> signer;
  if (Status s = relz::Signer::Generate(&signer); !s.ok()) return s;
  if (Status s = signer->WritePrivateKey(out); !s.ok()) return s;
  std::printf("%s\n", signer->PublicKeyB64().c_str());
  return Status();
}

// Writes FILE.sig through a temporary name so a reader never sees half a
// signature.
Status signFile(const std::string& keyFile, const std::string& file) {
  std::unique_ptr<relz::Signer> signer;
  if (Status s = loadSigner(keyFile, &signer); !s.ok()) return s;
  std::string sig;
  if (Status s = signer->SignFile(file, &sig); !s.ok()) return s;
  std::string target = file + ".sig", tmp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return PathError("create", tmp, errno);
  bool ok = ::write(fd, sig.data(), sig.size()) == static_cast<ssize_t>(sig.size()) &&
            ::fchmod(fd, 0644) == 0;
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return PathError("write", target, err);
  }
  return Status();
}

Status pack(const std::string& keyFile, const std::string& binary, const relz::Manifest& m,
            const std::string& out) {
  std::unique_ptr<relz::Signer> signer;
  if (Status s = loadSigner(keyFile, &signer); !s.ok()) return s;
  return relz::WritePackage(*signer, binary, m.Name, m, out);
}

Status index(const std::string& keyFile, const std::string& bucket, const std::string& channel,
             const std::string& pkg) {
  std::unique_ptr<relz::Signer> signer;
  if (Status s = loadSigner(keyFile, &signer); !s.ok()) return s;
  std::string key;
  if (Status s = relz::AddToIndex(*signer, bucket, channel, pkg, &key); !s.ok()) return s;
  std::printf("%s\n", key.c_str());
  return Status();
}

}  // namespace

int Run(int argc, char** argv) {
  CLI::App app(
      "Makes signing keys, signs files, packs releases and publishes them into a "
      "release bucket folder.",
      "pd-release");
  app.require_subcommand(1);

  std::string out, key, file, binary, bucket, channel, pkg;
  relz::Manifest m;

  auto* kg = app.add_subcommand("keygen",
                                "Write a new Ed25519 private key (PKCS#8 PEM, mode "
                                "0600) and print its public key-list line");
  kg->add_option("--out", out, "private key file to create")->required();

  auto* sf = app.add_subcommand("sign-file", "Write FILE.sig, the detached signature of FILE");
  sf->add_option("--key", key, "private key file")->required();
  sf->add_option("FILE", file, "file to sign")->required();

  auto* pk = app.add_subcommand("pack", "Build a signed release package");
  pk->add_option("--key", key, "private key file")->required();
  pk->add_option("--binary", binary, "program binary to pack")->required();
  pk->add_option("--name", m.Name, "program name (also the binary's entry name)")->required();
  pk->add_option("--version", m.Version, "release version")->required();
  pk->add_option("--goos", m.Goos, "operating system, e.g. linux")->required();
  pk->add_option("--goarch", m.Goarch, "architecture, e.g. amd64")->required();
  pk->add_option("--out", out, "package file to write")->required();

  auto* ix = app.add_subcommand("index",
                                "Copy a package into a bucket folder and put it at the "
                                "head of a channel in the signed index");
  ix->add_option("--key", key, "private key file")->required();
  ix->add_option("--bucket", bucket, "bucket folder")->required();
  ix->add_option("--channel", channel, "channel name")->required();
  ix->add_option("PKG", pkg, "package file")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  Status s;
  if (kg->parsed()) {
    s = keygen(out);
  } else if (sf->parsed()) {
    s = signFile(key, file);
  } else if (pk->parsed()) {
    s = pack(key, binary, m, out);
  } else if (ix->parsed()) {
    s = index(key, bucket, channel, pkg);
  }
  if (!s.ok()) {
    std::fprintf(stderr, "pd-release: %s\n", s.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace pd::releasetool
