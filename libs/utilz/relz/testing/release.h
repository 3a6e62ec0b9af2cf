// Test-only fixture pieces for release packages: a signing key made fresh per
// test and helpers that assemble signed (or deliberately broken) package
// files from raw tar entries.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/utilz/filehash.h"
#include "libs/utilz/relz/publish.h"
#include "libs/utilz/relz/relz.h"
#include "libs/utilz/relz/testing/tarball.h"
#include "libs/utilz/testing/testfiles.h"

namespace pd::testing {

inline std::string Sha512Hex(const std::string& data) {
  utilz::Sha512 h;
  h.Update(data);
  return utilz::HexEncode(h.Final());
}

// A signer plus the manifest/signature entries for a given binary.
class ReleaseKit {
 public:
  ReleaseKit() {
    if (!relz::Signer::Generate(&signer_).ok()) throw std::runtime_error("keygen");
  }

  const relz::Signer& signer() const { return *signer_; }
  std::string pub() const { return signer_->PublicKeyB64(); }

  std::string ManifestFor(const std::string& binary, const std::string& version = "1.2.3",
                          const std::string& name = "pd-conn") const {
    relz::Manifest m{name, version, "linux", "amd64", Sha512Hex(binary)};
    return relz::EncodeManifest(m);
  }
  std::string Sign(const std::string& msg) const {
    std::string sig;
    if (!signer_->Sign(msg, &sig).ok()) throw std::runtime_error("sign");
    return sig;
  }

  // The three entries of a good package, in the usual order.
  std::vector<TarEntry> Entries(const std::string& binary, const std::string& version = "1.2.3",
                                const std::string& name = "pd-conn") const {
    std::string manifest = ManifestFor(binary, version, name);
    return {TarEntry{"manifest.json", manifest}, TarEntry{"manifest.sig", Sign(manifest)},
            TarEntry{name, binary}};
  }

  static std::string Pack(const std::vector<TarEntry>& entries) {
    TarBuilder tb;
    for (const auto& e : entries) tb.Add(e);
    return Gzip(tb.Finish());
  }

 private:
  std::unique_ptr<relz::Signer> signer_;
};

// Writes package bytes to a scratch folder and opens them as "pd-conn" with
// TMPDIR pointed at a private folder, so leftovers can be seen.
class PackageFixture : public ::testing::Test {
 protected:
  Status Open(const std::vector<TarEntry>& entries, std::unique_ptr<relz::Package>* out,
              const relz::packageOptions& limits = relz::packageOptions{}) {
    return OpenBytes(ReleaseKit::Pack(entries), out, limits);
  }
  Status OpenBytes(const std::string& bytes, std::unique_ptr<relz::Package>* out,
                   const relz::packageOptions& limits = relz::packageOptions{}) {
    WriteFile(dir_ / "pkg.tar.gz", bytes);
    return relz::openPackageWithLimits(dir_ / "pkg.tar.gz", "pd-conn", limits, out);
  }
  // After a failed open nothing may stay in TMPDIR.
  void ExpectFails(const std::vector<TarEntry>& entries, const std::string& msg,
                   const relz::packageOptions& limits = relz::packageOptions{}) {
    ExpectBytesFail(ReleaseKit::Pack(entries), msg, limits);
  }
  void ExpectBytesFail(const std::string& bytes, const std::string& msg,
                       const relz::packageOptions& limits = relz::packageOptions{}) {
    std::unique_ptr<relz::Package> pkg;
    EXPECT_EQ(OpenBytes(bytes, &pkg, limits).message(), msg);
    EXPECT_EQ(pkg, nullptr);
    EXPECT_TRUE(tmp_.Entries().empty());
  }

  ScratchDir dir_;
  PrivateTmpdir tmp_;
  ReleaseKit kit_;
  const std::string binary_ = std::string(70000, '\x7f') + "ELF-ish body";
};

}  // namespace pd::testing
