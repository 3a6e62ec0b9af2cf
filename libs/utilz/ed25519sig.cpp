/*
 * Decodes and encodes standard padded base64, and checks Ed25519 signatures through OpenSSL's EVP
 * interface. DecodeBase64 walks the input one four-symbol quantum at a time through decodeQuantum,
 * and the two share a running position and a done flag. Ed25519VerifyBytes checks lengths first
 * and maps every library failure to the single ErrInvalidSignature value; the base64 entry points
 * decode the key and then call it. FileVerifier keeps the decoded key and on each call hashes the
 * file, reads the signature file and verifies the signature over the raw digest.
 */
#include "libs/utilz/ed25519sig.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include "libs/utilz/filehash.h"

namespace pd::utilz {

const Status ErrInvalidSignature = Status::Error("invalid signature");

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kInvalid = 0xff;

// Every byte maps to kInvalid except the 64 alphabet characters, which map to their 6-bit values,
// for example 'A' to 0 and '/' to 63; '=' and line breaks stay invalid and are handled separately.
constexpr std::array<unsigned char, 256> makeDecodeMap() {
  std::array<unsigned char, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return m;
}
constexpr auto kDecodeMap = makeDecodeMap();

Status corrupt(size_t pos) {
  return Errorf("illegal base64 data at input byte %d", static_cast<uint64_t>(pos));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

size_t skipLineBreaks(std::string_view in, size_t i) {
  while (i < in.size() && isLineBreak(in[i])) ++i;
  return i;
}

// Decodes one quantum of up to four symbols starting at *pos, appending its
// bytes to out. Sets *done at the end of the input or after padding.
Status decodeQuantum(std::string_view in, size_t* pos, std::string* out, bool* done) {
  // Unfilled slots stay zero, so a padded quantum still combines into one 24-bit value.
  unsigned char sym[4] = {0, 0, 0, 0};
  size_t si = *pos;
  int len = 4;
  for (int j = 0; j < 4; ++j) {
    // Input that ends on a quantum boundary (j == 0, possibly after trailing line breaks) finishes
    // cleanly; input that ends inside a quantum fails, so "Zg" reports byte 0.
    if (si == in.size()) {
      if (j == 0) {
        *done = true;
        *pos = si;
        return Status();
      }
      // Input ended inside a quantum: padding is mandatory.
      return corrupt(si - static_cast<size_t>(j));
    }
    char c = in[si++];
    unsigned char v = kDecodeMap[static_cast<unsigned char>(c)];
    if (v != kInvalid) {
      sym[j] = v;
      continue;
    }
    if (isLineBreak(c)) {
      // Undoes the loop's increment so the next symbol fills the same slot.
      --j;
      continue;
    }
    if (c != '=') return corrupt(si - 1);
    // Padding: only after two or three symbols, and then nothing may follow
    // except line breaks.
    if (j < 2) return corrupt(si - 1);
    // After two symbols a second '=' must follow, possibly after line breaks; "Zg=" fails at byte
    // 3 (the end of input) and "Zg=x" fails at byte 2.
    if (j == 2) {
      si = skipLineBreaks(in, si);
      if (si == in.size()) return corrupt(in.size());
      if (in[si] != '=') return corrupt(si - 1);
      ++si;
    }
    // Padding ends the input, so "Zg==Zg==" fails at byte 4.
    si = skipLineBreaks(in, si);
    if (si < in.size()) return corrupt(si);
    // len counts real symbols, and j symbols carry j-1 whole bytes: two symbols give one byte and
    // three give two.
    len = j;
    *done = true;
    break;
  }
  // Packs four 6-bit symbols big-endian into 24 bits; "Zm9v" (25, 38, 61, 47) gives 0x666f6f.
  uint32_t val = uint32_t{sym[0]} << 18 | uint32_t{sym[1]} << 12 | uint32_t{sym[2]} << 6 | sym[3];
  char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                   static_cast<char>(val)};
  // A full quantum (len 4) appends three bytes, and a padded one appends one or two.
  out->append(bytes, static_cast<size_t>(len - 1));
  *pos = si;
  return Status();
}

class FileVerifier final : public Ed25519Verifier {
 public:
  explicit FileVerifier(std::string pubKey) : pubKey_(std::move(pubKey)) {}

  // Hashing comes before reading the signature, so a missing data file is reported even when the
  // signature file is also missing.
  Status VerifyFile(const std::string& fname, const std::string& sigfname) const override {
    std::string digest;
    if (Status s = FileSHA512(fname, &digest); !s.ok()) return s;
    std::string sig;
    if (Status s = ReadFileToString(sigfname, &sig); !s.ok()) return s;
    // The key's length is first checked here, not at construction.
    return Ed25519VerifyBytes(pubKey_, digest, sig);
  }

 private:
  const std::string pubKey_;
};

}  // namespace

Status DecodeBase64(std::string_view in, std::string* out) {
  std::string decoded;
  // Upper bound: each four symbols yield at most three bytes, with three spare bytes for a short
  // tail.
  decoded.reserve(in.size() / 4 * 3 + 3);
  size_t pos = 0;
  bool done = false;
  // The output is assigned only on success, so a failing decode leaves *out unchanged.
  while (!done) {
    if (Status s = decodeQuantum(in, &pos, &decoded, &done); !s.ok()) return s;
  }
  *out = std::move(decoded);
  return Status();
}

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full three-byte group becomes four symbols, taking 6 bits at a time from the top.
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<unsigned char>(in[i])} << 16 |
                 uint32_t{static_cast<unsigned char>(in[i + 1])} << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  size_t rest = in.size() - i;
  // One leftover byte gives two symbols and "==", and two leftover bytes give three symbols and
  // "="; for example "foob" ends in "Yg==".
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<unsigned char>(in[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Status Ed25519VerifyBytes(std::string_view publicKey, std::string_view message,
                          std::string_view sig) {
  // The key size is checked before the signature, so a bad key together with a bad signature
  // reports the key error.
  if (publicKey.size() != ed25519PublicKeySize) {
    return Status::Error("invalid ed25519 public key size");
  }
  // A wrong-length signature (one with a trailing newline, a truncated one or an empty one) fails
  // before OpenSSL is called.
  if (sig.size() != ed25519SignatureSize) return ErrInvalidSignature;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size());
  if (pkey == nullptr) {
    ERR_clear_error();
    return ErrInvalidSignature;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signs the message itself, so initialisation takes no digest and verification is
  // one-shot over the whole message.
  bool ok =
      ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Both objects are freed before returning, on the failing path as well as the passing one.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // A failed check leaves entries on the thread's error queue; they must not
  // surface later in an unrelated TLS or crypto call.
  if (!ok) ERR_clear_error();
  return ok ? Status() : ErrInvalidSignature;
}

Status Ed25519VerifyBytesB64(std::string_view base64PubKey, std::string_view message,
                             std::string_view sig) {
  std::string key;
  if (Status s = DecodeBase64(base64PubKey, &key); !s.ok()) return s;
  return Ed25519VerifyBytes(key, message, sig);
}

// Only decoding can fail here, and *out is set only on success.
Status NewEd25519Verifier(std::string_view base64PubKey, std::unique_ptr<Ed25519Verifier>* out) {
  std::string key;
  if (Status s = DecodeBase64(base64PubKey, &key); !s.ok()) return s;
  *out = std::make_unique<FileVerifier>(std::move(key));
  return Status();
}

}  // namespace pd::utilz
