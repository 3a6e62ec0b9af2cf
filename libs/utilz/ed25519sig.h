// Ed25519 signature checks (pure Ed25519, no context, no pre-hashing) over
// byte strings and over files, plus the strict standard base64 used for keys.
//
// A detached file signature is 64 raw bytes of Ed25519 over the raw 64-byte
// SHA-512 digest of the file; nothing else (no line end, no text encoding)
// is accepted.
//
// Thread safety: every function is stateless; an Ed25519Verifier is immutable
// after construction and may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libs/utilz/status.h"

namespace pd::utilz {

// Every failed signature check returns this very value ("invalid signature").
extern const Status ErrInvalidSignature;

inline constexpr size_t ed25519PublicKeySize = 32;
inline constexpr size_t ed25519SignatureSize = 64;

// Decodes standard base64 with padding. "\r" and "\n" anywhere are skipped;
// any other byte outside the alphabet or misplaced padding fails with
// "illegal base64 data at input byte N" (N counted in the original input).
Status DecodeBase64(std::string_view in, std::string* out);
// Standard base64 with padding.
std::string EncodeBase64(std::string_view in);

// Verifies `sig` as a signature of `message` under the 32 raw bytes of
// `publicKey`. Fails with "invalid ed25519 public key size" for a key of any
// other length and with ErrInvalidSignature for anything that does not verify.
Status Ed25519VerifyBytes(std::string_view publicKey, std::string_view message,
                          std::string_view sig);
// Like Ed25519VerifyBytes with the key given as base64 text; a decoding error
// is returned as it is.
Status Ed25519VerifyBytesB64(std::string_view base64PubKey, std::string_view message,
                             std::string_view sig);

// Checks a detached signature file against a file.
class Ed25519Verifier {
 public:
  virtual ~Ed25519Verifier() = default;
  // Hashes `fname` anew on every call and verifies the content of `sigfname`
  // over the raw digest.
  virtual Status VerifyFile(const std::string& fname, const std::string& sigfname) const = 0;
};

// Decodes the key text; the key's length is checked only when verifying.
Status NewEd25519Verifier(std::string_view base64PubKey, std::unique_ptr<Ed25519Verifier>* out);

}  // namespace pd::utilz
