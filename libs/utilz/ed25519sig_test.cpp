/*
 * Tests signature checks and base64 handling against fixed vectors and against signatures made by
 * the openssl command line. The byte-string tests run every RFC 8032 vector through both the raw
 * and the base64 key paths. They check that each alteration, each wrong key length and an unusable
 * key give the expected error. The base64 tests trace strict padding and error offsets case by
 * case and round-trip every length up to 69. The file tests make a fresh key per test in a scratch
 * directory, sign files or digests with the tool, and check that only a raw signature over the raw
 * SHA-512 digest verifies.
 */
#include "libs/utilz/ed25519sig.h"

#include <gtest/gtest.h>

#include "libs/utilz/filehash.h"
#include "libs/utilz/testing/testfiles.h"

namespace pd::utilz {
namespace {

using pd::testing::ReadFile;
using pd::testing::ScratchDir;
using pd::testing::Shell;
using pd::testing::Unhex;
using pd::testing::WriteFile;

// Each field is hex text decoded with Unhex, and an empty message is a zero-length message.
struct Rfc8032Vector {
  const char* name;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// Ed25519 test vectors of RFC 8032 section 7.1 (TEST 1, 2, 3 and SHA(abc)).
const Rfc8032Vector kRfc8032[] = {
    {"test1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"sha_abc", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519VerifyBytes, AcceptsRfc8032VectorsAndRejectsAnyAlteration) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    std::string pub = Unhex(v.publicKey), msg = Unhex(v.message), sig = Unhex(v.signature);
    EXPECT_TRUE(Ed25519VerifyBytes(pub, msg, sig).ok());
    // The key is fed through EncodeBase64 into the B64 path, so this also checks that the key
    // round-trips.
    EXPECT_TRUE(Ed25519VerifyBytesB64(EncodeBase64(pub), msg, sig).ok());

    std::string badSig = sig;
    // Flipping one bit of byte 10 must break verification. The cases after it change the message
    // or make the signature 63, 65 or 0 bytes, and those fail on length alone.
    badSig[10] ^= 0x01;
    EXPECT_EQ(Ed25519VerifyBytes(pub, msg, badSig), ErrInvalidSignature);
    EXPECT_EQ(Ed25519VerifyBytes(pub, msg + "x", sig), ErrInvalidSignature);
    EXPECT_EQ(Ed25519VerifyBytes(pub, msg, sig.substr(0, 63)), ErrInvalidSignature);
    EXPECT_EQ(Ed25519VerifyBytes(pub, msg, sig + "\n"), ErrInvalidSignature);
    EXPECT_EQ(Ed25519VerifyBytes(pub, msg, ""), ErrInvalidSignature);
  }
}

TEST(Ed25519VerifyBytes, RejectsKeysThatAreNot32Bytes) {
  const auto& v = kRfc8032[1];
  std::string pub = Unhex(v.publicKey), msg = Unhex(v.message), sig = Unhex(v.signature);
  // Doubling the 32-byte key lets substr produce lengths up to 64. The base64 path decodes these
  // fine and then hits the same size error.
  for (size_t len : {0, 1, 31, 33, 64}) {
    SCOPED_TRACE(len);
    std::string key = (pub + pub).substr(0, len);
    Status s = Ed25519VerifyBytes(key, msg, sig);
    EXPECT_EQ(s.message(), "invalid ed25519 public key size");
    EXPECT_EQ(Ed25519VerifyBytesB64(EncodeBase64(key), msg, sig).message(),
              "invalid ed25519 public key size");
  }
}

TEST(Ed25519VerifyBytes, ANonCurvePointKeyIsAnInvalidSignatureNotACrash) {
  const auto& v = kRfc8032[1];
  // Thirty-two bytes of 0xff pass the size check, so the rejection must come from OpenSSL and
  // still surface as ErrInvalidSignature.
  std::string key(32, '\xff');
  EXPECT_EQ(Ed25519VerifyBytes(key, Unhex(v.message), Unhex(v.signature)), ErrInvalidSignature);
}

struct Base64Case {
  const char* in;
  const char* want;  // hex of the decoded bytes, or nullptr when decoding fails
  // The expected error message, used only when want is nullptr.
  const char* err;
};

TEST(DecodeBase64, StandardAlphabetWithStrictPadding) {
  // The offsets follow decodeQuantum: a space or '-' at byte 4 is outside the alphabet; "Zg" and
  // "Zm9" end inside the first quantum and report 0; "Z===" pads after one symbol; "Zm8=x" has
  // data after padding at byte 4.
  const Base64Case cases[] = {
      {"", "", nullptr},
      {"Zg==", "66", nullptr},
      {"Zm8=", "666f", nullptr},
      {"Zm9v", "666f6f", nullptr},
      {"+/+/", "fbffbf", nullptr},
      {"Zm\r\n9v\n", "666f6f", nullptr},
      {"Zg=\n=", "66", nullptr},
      {"Zm9v Zm9v", nullptr, "illegal base64 data at input byte 4"},
      {"Zm9v-_==", nullptr, "illegal base64 data at input byte 4"},
      {"Zg", nullptr, "illegal base64 data at input byte 0"},
      {"Zm9", nullptr, "illegal base64 data at input byte 0"},
      {"Zg=", nullptr, "illegal base64 data at input byte 3"},
      {"Z===", nullptr, "illegal base64 data at input byte 1"},
      {"=Zg=", nullptr, "illegal base64 data at input byte 0"},
      {"Zg==Zg==", nullptr, "illegal base64 data at input byte 4"},
      {"Zm8=x", nullptr, "illegal base64 data at input byte 4"},
      {"Zg=x", nullptr, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    Status s = DecodeBase64(c.in, &out);
    if (c.want != nullptr) {
      // ASSERT ends the whole test at the first unexpected failure and prints the error.
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(HexEncode(out), c.want);
    } else {
      EXPECT_EQ(s.message(), c.err);
    }
  }
}

TEST(EncodeBase64, RoundTripsEveryLength) {
  std::string data;
  // Lengths 0 to 69 cover all three tail sizes, and i * 37 wraps in char, giving varied byte
  // values.
  for (int i = 0; i < 70; ++i) {
    std::string back;
    ASSERT_TRUE(DecodeBase64(EncodeBase64(data), &back).ok());
    EXPECT_EQ(back, data);
    data.push_back(static_cast<char>(i * 37));
  }
  // Pins the one-byte tail form with its two pads.
  EXPECT_EQ(EncodeBase64("foob"), "Zm9vYg==");
}

TEST(NewEd25519Verifier, KeyTextDecodingFollowsBase64Rules) {
  std::string key = EncodeBase64(Unhex(kRfc8032[0].publicKey));
  std::unique_ptr<Ed25519Verifier> v;
  // The base64 of 32 bytes is 44 symbols. A newline at offset 20 is skipped, while a space there
  // is reported as byte 20 and leaves `none` null.
  EXPECT_TRUE(NewEd25519Verifier(key.substr(0, 20) + "\n" + key.substr(20), &v).ok());
  EXPECT_NE(v, nullptr);
  std::unique_ptr<Ed25519Verifier> none;
  EXPECT_EQ(NewEd25519Verifier(key.substr(0, 20) + " " + key.substr(20), &none).message(),
            "illegal base64 data at input byte 20");
  EXPECT_EQ(none, nullptr);
}

// Signs with the openssl command line so the expected signatures come from a
// tool other than the code under test.
class VerifyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh private key for each test, written to the scratch directory.
    ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out " + dir_ / "key.pem" + " 2>/dev/null"),
              0);
    std::string der;
    ASSERT_EQ(Shell("openssl pkey -in " + dir_ / "key.pem" + " -pubout -outform DER", &der), 0);
    // The DER public key is 44 bytes, and dropping its first 12 leaves the 32 raw key bytes the
    // verifier expects.
    ASSERT_EQ(der.size(), 44u);
    pubB64_ = EncodeBase64(der.substr(12));
  }

  // Signs the bytes of `msgFile` into `sigFile`.
  void SignRaw(const std::string& msgFile, const std::string& sigFile) {
    // -rawin makes the tool sign the input bytes directly, as pure Ed25519 needs.
    ASSERT_EQ(Shell("openssl pkeyutl -sign -rawin -inkey " + dir_ / "key.pem" + " -in " + msgFile +
                    " -out " + sigFile),
              0);
  }
  // The detached file signature: a signature over the raw SHA-512 digest.
  void SignDigest(const std::string& file, const std::string& sigFile) {
    // The binary digest is 64 raw bytes, the exact message that a detached signature covers.
    ASSERT_EQ(Shell("openssl dgst -sha512 -binary " + file + " > " + dir_ / "digest"), 0);
    SignRaw(dir_ / "digest", sigFile);
  }

  Status Verify(const std::string& file, const std::string& sig) {
    std::unique_ptr<Ed25519Verifier> v;
    // A new verifier for each call, so each check decodes the key again.
    Status s = NewEd25519Verifier(pubB64_, &v);
    if (!s.ok()) return s;
    return v->VerifyFile(file, sig);
  }

  ScratchDir dir_;
  std::string pubB64_;
};

TEST_F(VerifyFileTest, AcceptsOnlyRawSignatureOverRawDigest) {
  std::string file = dir_ / "prog";
  // 100004 bytes take more than three 32 KiB reads, so hashing crosses chunk boundaries.
  WriteFile(file, std::string(100000, 'p') + "tail");
  SignDigest(file, dir_ / "good.sig");
  EXPECT_TRUE(Verify(file, dir_ / "good.sig").ok());

  std::string good = ReadFile(dir_ / "good.sig");
  // Each variant keeps the key but breaks the format: a trailing newline (65 bytes), base64 or hex
  // text, a signature over the whole file, or a signature over the hex digest text.
  WriteFile(dir_ / "nl.sig", good + "\n");
  WriteFile(dir_ / "b64.sig", EncodeBase64(good));
  WriteFile(dir_ / "hex.sig", HexEncode(good));
  SignRaw(file, dir_ / "overfile.sig");
  // cut keeps the 128 hex characters of the digest and tr drops the newline, leaving the digest as
  // plain text.
  ASSERT_EQ(Shell("openssl dgst -sha512 -r " + file + " | cut -c1-128 | tr -d '\\n' > " +
                  dir_ / "hexdigest"),
            0);
  SignRaw(dir_ / "hexdigest", dir_ / "overhex.sig");
  for (const char* name : {"nl.sig", "b64.sig", "hex.sig", "overfile.sig", "overhex.sig"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Verify(file, dir_ / name), ErrInvalidSignature);
  }

  // One extra byte with the old signature must fail, because VerifyFile hashes again on every
  // call.
  WriteFile(file, std::string(100000, 'p') + "tail!");
  EXPECT_EQ(Verify(file, dir_ / "good.sig"), ErrInvalidSignature);
}

TEST_F(VerifyFileTest, EmptyFileIsHashedLikeAnyOther) {
  std::string file = dir_ / "empty";
  WriteFile(file, "");
  // An empty file still has a 64-byte digest to sign.
  SignDigest(file, dir_ / "empty.sig");
  EXPECT_TRUE(Verify(file, dir_ / "empty.sig").ok());
}

TEST_F(VerifyFileTest, MissingFilesAndBadKeysReportTheirOwnErrors) {
  std::string file = dir_ / "prog";
  WriteFile(file, "program");
  SignDigest(file, dir_ / "prog.sig");

  // Hashing runs first, so a missing data file carries the SHA-512 prefix, while a missing
  // signature file gives the bare open error.
  Status s = Verify(dir_ / "missing", dir_ / "prog.sig");
  EXPECT_EQ(s.message(), "SHA-512 of " + dir_ / "missing" + " with error: open " +
                             dir_ / "missing" + ": no such file or directory");
  EXPECT_EQ(Verify(file, dir_ / "nosig").message(),
            "open " + dir_ / "nosig" + ": no such file or directory");

  for (size_t len : {31, 33}) {
    std::unique_ptr<Ed25519Verifier> v;
    // Keys of 31 and 33 bytes decode and construct fine; their length is rejected only when
    // verifying.
    ASSERT_TRUE(NewEd25519Verifier(EncodeBase64(std::string(len, 'k')), &v).ok());
    EXPECT_EQ(v->VerifyFile(file, dir_ / "prog.sig").message(), "invalid ed25519 public key size");
  }
}

}  // namespace
}  // namespace pd::utilz
