// The publishing side of the release format: Ed25519 signing keys, detached
// file signatures, package writing and channel-index updates. Used by the
// pd-release tool and by tests that need genuine releases.
//
// Private keys never leave a Signer except as PKCS#8 PEM written by
// WritePrivateKey; nothing here prints or logs them.
//
// Thread safety: a Signer is immutable after creation and may be shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libs/utilz/relz/relz.h"
#include "libs/utilz/status.h"

namespace pd::relz {

class Signer {
 public:
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // A fresh key from the system's random source.
  static Status Generate(std::unique_ptr<Signer>* out);
  // Reads a PKCS#8 PEM Ed25519 private key file.
  static Status Load(const std::string& path, std::unique_ptr<Signer>* out);

  // Writes the private key as PKCS#8 PEM to a new file with mode 0600;
  // refuses to overwrite anything that exists.
  Status WritePrivateKey(const std::string& path) const;

  // Base64 of the 32 raw public key bytes (one key-list entry).
  std::string PublicKeyB64() const;

  // Pure Ed25519 signature (64 bytes) of `message`.
  Status Sign(std::string_view message, std::string* sig) const;
  // The detached file signature: a signature over the raw SHA-512 digest.
  Status SignFile(const std::string& path, std::string* sig) const;

 private:
  struct Key;
  explicit Signer(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

// Manifest JSON with the members in their usual order, as the packer writes it.
std::string EncodeManifest(const Manifest& m);

// Writes a package to `out`: "manifest.json", "manifest.sig" (a signature of
// the manifest bytes by `signer`) and the binary under `binaryName`, as a
// gzip-compressed POSIX tar. The manifest's digest is computed from the file.
// The package appears under `out` only once complete.
Status WritePackage(const Signer& signer, const std::string& binaryPath,
                    const std::string& binaryName, Manifest m, const std::string& out);

// Files `pkgPath` in the bucket folder `bucketDir`: copies it below
// "<name>/" (name from its manifest), adds its entry at the head of `channel`
// in "<name>/channels.json" (created when missing, other content kept) and
// writes a fresh "channels.sig". The package must verify under `signer`'s key.
// *key receives the object key chosen.
Status AddToIndex(const Signer& signer, const std::string& bucketDir, const std::string& channel,
                  const std::string& pkgPath, std::string* key);

}  // namespace pd::relz
