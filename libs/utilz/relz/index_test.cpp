/*
 * Tests the channel index: the signature must cover the exact bytes, the decoder enforces field
 * types, key folding and duplicate handling, and Select picks releases. Helpers build JSON by
 * string concatenation, and ReleaseKit supplies a key pair and signs documents.
 */
#include "libs/utilz/relz/index.h"

#include <gtest/gtest.h>

#include "libs/utilz/ed25519sig.h"
#include "libs/utilz/relz/testing/release.h"

namespace pd::relz {
namespace {

using pd::testing::ReleaseKit;

// extra is spliced in before the closing brace, so it must begin with a comma.
std::string entry(const std::string& version, const std::string& arch,
                  const std::string& extra = "") {
  return R"({"name":"pd-conn","version":")" + version + R"(","goos":"linux","goarch":")" + arch +
         R"(","key":"pd-conn/)" + version + R"(.tgz","sha512":"ab")" + extra + "}";
}

// head replaces the formatVersion member, letting a test change or drop it.
std::string indexDoc(const std::string& channels,
                     const std::string& head = R"("formatVersion":1)") {
  return "{" + head + R"(,"publishedOn":"2024-05-01T10:00:00Z","channels":{)" + channels + "}}";
}

class VerifyIndexTest : public ::testing::Test {
 protected:
  Status Verify(const std::string& doc, ChannelIndex* out) {
    // Signs exactly the bytes under test with the kit's own key, so only content decides the
    // result.
    return VerifyIndex({kit_.pub()}, doc, kit_.Sign(doc), out);
  }
  ReleaseKit kit_;
};

TEST_F(VerifyIndexTest, SignatureCoversTheExactBytes) {
  std::string doc = indexDoc(R"("stable":[)" + entry("1.0.0", "amd64") + "]");
  ChannelIndex ci;
  ASSERT_TRUE(Verify(doc, &ci).ok());
  EXPECT_EQ(ci.FormatVersion, 1);
  EXPECT_EQ(ci.PublishedOn, "2024-05-01T10:00:00Z");
  ASSERT_EQ(ci.Channels.at("stable").size(), 1u);
  EXPECT_EQ(ci.Channels.at("stable")[0].Key, "pd-conn/1.0.0.tgz");

  std::string sig = kit_.Sign(doc);
  std::string reformatted = doc;
  // The JSON means the same after added whitespace, but the bytes differ, so the old signature
  // must fail.
  reformatted.insert(1, "\n  ");
  Status s = VerifyIndex({kit_.pub()}, reformatted, sig, &ci);
  EXPECT_EQ(s.message(), "channel index signature is not valid: invalid signature");
  // Is sees the signature error through the wrapping added by VerifyIndex.
  EXPECT_TRUE(Is(s, utilz::ErrInvalidSignature));
  // An empty key list is refused rather than treated as accepting anything.
  EXPECT_EQ(VerifyIndex({}, doc, sig, &ci).message(),
            "channel index signature is not valid: no release public key configured; refusing "
            "to verify");
}

TEST_F(VerifyIndexTest, NothingIsParsedBeforeTheSignatureVerifies) {
  ReleaseKit other;
  ChannelIndex ci;
  std::string garbage = "{not json at all";
  // Garbage signed by another key stops at the signature step; signed by the right key, the same
  // text reaches the parser and fails there, which shows the parse only follows a valid signature.
  EXPECT_EQ(VerifyIndex({kit_.pub()}, garbage, other.Sign(garbage), &ci).message(),
            "channel index signature is not valid: invalid signature");
  Status s = Verify(garbage, &ci);
  EXPECT_EQ(s.message().rfind("decode channel index: json: parse error", 0), 0u) << s.message();
}

TEST_F(VerifyIndexTest, FormatVersionMustBeOne) {
  ChannelIndex ci;
  // Version 2 is rejected, a missing or null version reads as 0, and an upper-case key still
  // matches.
  EXPECT_EQ(Verify(indexDoc("", R"("formatVersion":2)"), &ci).message(),
            "channel index format 2 is not supported (want 1)");
  EXPECT_EQ(Verify(indexDoc("", R"("x":0)"), &ci).message(),
            "channel index format 0 is not supported (want 1)");
  EXPECT_EQ(Verify(indexDoc("", R"("formatVersion":null)"), &ci).message(),
            "channel index format 0 is not supported (want 1)");
  EXPECT_TRUE(Verify(indexDoc("", R"("FORMATVERSION":1)"), &ci).ok());
}

TEST(DecodeChannelIndex, TypeRules) {
  struct Case {
    std::string doc;
    const char* err;  // nullptr: decodes
  };
  // Ints reject strings, floats, exponents and values beyond 64 bits; wrong shapes name the target
  // they missed; dates need a real calendar day; nulls and unknown nested members decode.
  const Case cases[] = {
      {R"({"formatVersion":"1"})",
       "json: cannot decode string into ChannelIndex field \"formatVersion\" of type int"},
      {R"({"formatVersion":1.0})",
       "json: cannot decode number 1.0 into ChannelIndex field \"formatVersion\" of type int"},
      {R"({"formatVersion":1e0})",
       "json: cannot decode number 1e0 into ChannelIndex field \"formatVersion\" of type int"},
      {R"({"formatVersion":99999999999999999999})",
       "json: cannot decode number 99999999999999999999 into ChannelIndex field "
       "\"formatVersion\" of type int"},
      {R"({"channels":{"stable":[{"version":1}]}})",
       "json: cannot decode number 1 into ChannelRelease field \"version\" of type string"},
      {R"({"channels":{"stable":{"version":"1"}}})",
       "json: cannot decode object into channel of type []ChannelRelease"},
      {R"({"channels":[]})",
       "json: cannot decode array into ChannelIndex field \"channels\" of type map"},
      {R"({"channels":{"stable":["x"]}})",
       "json: cannot decode string into value of type ChannelRelease"},
      {R"([1])", "json: cannot decode array into value of type ChannelIndex"},
      {R"({"publishedOn":"yesterday"})",
       "json: cannot decode \"yesterday\" as an RFC 3339 date-time"},
      {R"({"publishedOn":"2024-02-30T00:00:00Z"})",
       "json: cannot decode \"2024-02-30T00:00:00Z\" as an RFC 3339 date-time"},
      {R"({"publishedOn":"2024-02-29T23:59:59.123456789+05:30"})", nullptr},
      {R"({"publishedOn":"2024-02-29t23:59:59z"})", nullptr},
      {R"({"publishedOn":null,"channels":null,"formatVersion":null})", nullptr},
      {R"({"unknown":{"deep":[[[{"a":1}]]]},"formatVersion":1})", nullptr},
      {"{\"formatVersion\":1} x", "json: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    ChannelIndex ci;
    Status s = decodeChannelIndex(c.doc, &ci);
    if (c.err == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      // Compares only a prefix, so extra detail after the expected text does not fail the case.
      EXPECT_EQ(s.message().substr(0, std::string(c.err).size()), c.err);
    }
  }
}

TEST(DecodeChannelIndex, TypeErrorDoesNotHideALaterSyntaxError) {
  ChannelIndex ci;
  // The string is a type error, but the cut input's parse error is what gets reported.
  Status s = decodeChannelIndex(R"({"formatVersion":"1", )", &ci);
  EXPECT_EQ(s.message().rfind("json: parse error", 0), 0u) << s.message();
}

TEST(DecodeChannelIndex, MemberNamesIgnoreCaseAndTheLastDuplicateWins) {
  ChannelIndex ci;
  // NAME then name leaves "b" (last duplicate wins), "other" is skipped, the second "channels"
  // adds beta without dropping stable, and the Kelvin-sign key folds to "key", which has no
  // top-level field.
  ASSERT_TRUE(
      decodeChannelIndex(R"({"Channels":{"stable":[{"NAME":"a","Version":"1","GOOS":"linux",)"
                         R"("goArch":"amd64","KEY":"k","SHA512":"s","image":"i","IMAGEDIGEST":"d",)"
                         R"("name":"b","other":[]}]},)"
                         R"("channels":{"beta":[]},"\u212aey":"ignored"})",
                         &ci)
          .ok());
  const ChannelRelease& r = ci.Channels.at("stable")[0];
  EXPECT_EQ(r.Name, "b");
  EXPECT_EQ(r.Version, "1");
  EXPECT_EQ(r.Goarch, "amd64");
  EXPECT_EQ(r.Key, "k");
  EXPECT_EQ(r.Image, "i");
  EXPECT_EQ(r.ImageDigest, "d");
  EXPECT_EQ(ci.Channels.count("beta"), 1u);

  // Inside a release, a Kelvin sign folds to k, so the key lands in Key.
  ASSERT_TRUE(decodeChannelIndex(R"({"channels":{"s":[{"\u212aey":"kelvin"}]}})", &ci).ok());
  EXPECT_EQ(ci.Channels.at("s")[0].Key, "kelvin");
}

TEST(Select, FirstMatchingEntryInArrayOrder) {
  ChannelIndex ci;
  // Four stable entries with unknown members "extra" and "key2" ignored, plus an empty channel.
  ASSERT_TRUE(
      decodeChannelIndex(indexDoc(R"("stable":[)" + entry("1.5.0", "arm64") + "," +
                                  entry("1.4.0", "amd64", R"(,"image":"x","extra":1)") + "," +
                                  entry("1.3.9", "amd64") + "," +
                                  entry("1.3.9", "amd64", R"(,"key2":1)") + R"(],"empty":[])"),
                         &ci)
          .ok());
  struct Case {
    std::string channel, goarch, pin;
    std::string wantVersion;  // empty: an error is expected
    std::string err;
  };
  // amd64 without a pin skips the arm64 entry and gets 1.4.0; pins must match whole and exactly
  // ("1.3", "v1.4.0" fail); goarch and channel names are case-sensitive.
  const Case cases[] = {
      {"stable", "amd64", "", "1.4.0", ""},
      {"stable", "amd64", "1.3.9", "1.3.9", ""},
      {"stable", "arm64", "", "1.5.0", ""},
      {"stable", "amd64", "1.3", "", R"(channel "stable" offers no version "1.3" for linux/amd64)"},
      {"stable", "amd64", "v1.4.0", "",
       R"(channel "stable" offers no version "v1.4.0" for linux/amd64)"},
      {"stable", "AMD64", "", "", R"(channel "stable" offers no release for linux/AMD64)"},
      {"Stable", "amd64", "", "", R"(channel "Stable" has no releases)"},
      {"empty", "amd64", "", "", R"(channel "empty" has no releases)"},
      {"nope", "amd64", "", "", R"(channel "nope" has no releases)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.goarch + " " + c.pin);
    const ChannelRelease* r = nullptr;
    Status s = ci.Select(c.channel, "linux", c.goarch, c.pin, &r);
    if (c.wantVersion.empty()) {
      EXPECT_EQ(s.message(), c.err);
    } else {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(r->Version, c.wantVersion);
    }
  }
  // Of two identical entries the first is returned.
  const ChannelRelease* r = nullptr;
  // Entries 2 and 3 are both 1.3.9/amd64; the pointer must be to index 2.
  ASSERT_TRUE(ci.Select("stable", "linux", "amd64", "1.3.9", &r).ok());
  EXPECT_EQ(r, &ci.Channels.at("stable")[2]);
}

}  // namespace
}  // namespace pd::relz
