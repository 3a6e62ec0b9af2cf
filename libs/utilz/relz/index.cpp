/*
 * Decodes and verifies the signed channel index. A tree of JsonTarget subclasses mirrors the
 * document: IndexTarget takes the top-level members, ChannelsTarget makes one ReleaseListTarget
 * per channel key, and each array element gets a ReleaseTarget that writes matched string fields
 * into a ChannelRelease. VerifyIndex checks the signature over the raw bytes first, then decodes
 * into a local index and checks the format version, writing to out only when all steps pass.
 * Select scans one channel's releases in array order.
 */
#include "libs/utilz/relz/index.h"

#include <memory>

#include "libs/utilz/relz/jsondecode.h"
#include "libs/utilz/relz/keys.h"

namespace pd::relz {

namespace {

// Text used in type errors, e.g. fieldDesc("ChannelIndex", "channels", "map") gives ChannelIndex
// field "channels" of type map.
std::string fieldDesc(const char* record, const char* field, const char* type) {
  return std::string(record) + " field \"" + field + "\" of type " + type;
}

class ReleaseTarget final : public JsonStructTarget {
 public:
  explicit ReleaseTarget(ChannelRelease* r)
      : JsonStructTarget("value of type ChannelRelease"), r_(r) {}

  std::unique_ptr<JsonTarget> Member(std::string_view key) override {
    struct Field {
      // Keeps the published spelling for error text, while folded is the lower-case form that keys
      // are compared against, so "IMAGEDIGEST" still reaches ImageDigest.
      const char* name;  // as published
      const char* folded;
      std::string ChannelRelease::*member;
    };
    static const Field kFields[] = {
        {"name", "name", &ChannelRelease::Name},
        {"version", "version", &ChannelRelease::Version},
        {"goos", "goos", &ChannelRelease::Goos},
        {"goarch", "goarch", &ChannelRelease::Goarch},
        {"key", "key", &ChannelRelease::Key},
        {"sha512", "sha512", &ChannelRelease::Sha512},
        {"image", "image", &ChannelRelease::Image},
        {"imageDigest", "imagedigest", &ChannelRelease::ImageDigest},
    };
    // Each key is tested against each entry; when two keys hit the same field, the later value
    // overwrites the earlier one.
    for (const auto& f : kFields) {
      if (JsonKeyMatches(key, f.folded)) {
        return std::make_unique<JsonStringTarget>(fieldDesc("ChannelRelease", f.name, "string"),
                                                  &(r_->*f.member));
      }
    }
    // An unknown key gets no target, so the decoder skips its whole value.
    return nullptr;
  }

 private:
  ChannelRelease* r_;
};

class ReleaseListTarget final : public JsonTarget {
 public:
  explicit ReleaseListTarget(std::vector<ChannelRelease>* list)
      : JsonTarget("channel of type []ChannelRelease"), list_(list) {}

  // A null channel value leaves an empty list.
  void OnNull() override { list_->clear(); }
  Status BeginArray() override {
    // Clearing on each array means a repeated channel key keeps only its last list.
    list_->clear();
    return Status();
  }
  std::unique_ptr<JsonTarget> Element() override {
    // Appended in document order, which is the order Select scans.
    list_->emplace_back();
    return std::make_unique<ReleaseTarget>(&list_->back());
  }

 private:
  std::vector<ChannelRelease>* list_;
};

class ChannelsTarget final : public JsonTarget {
 public:
  explicit ChannelsTarget(std::map<std::string, std::vector<ChannelRelease>>* m)
      : JsonTarget(fieldDesc("ChannelIndex", "channels", "map")), m_(m) {}

  void OnNull() override { m_->clear(); }
  // A second "channels" member adds to the channels already read.
  Status BeginObject() override { return Status(); }
  std::unique_ptr<JsonTarget> Member(std::string_view key) override {
    // operator[] creates the channel entry as soon as its key is seen, so "beta":[] still yields a
    // key with no releases.
    return std::make_unique<ReleaseListTarget>(&(*m_)[std::string(key)]);
  }

 private:
  std::map<std::string, std::vector<ChannelRelease>>* m_;
};

class IndexTarget final : public JsonStructTarget {
 public:
  explicit IndexTarget(ChannelIndex* ci)
      : JsonStructTarget("value of type ChannelIndex"), ci_(ci) {}

  std::unique_ptr<JsonTarget> Member(std::string_view key) override {
    // Keys are matched case-insensitively through JsonKeyMatches, so "FORMATVERSION" is accepted.
    if (JsonKeyMatches(key, "formatversion")) {
      return std::make_unique<JsonIntTarget>(fieldDesc("ChannelIndex", "formatVersion", "int"),
                                             &ci_->FormatVersion);
    }
    if (JsonKeyMatches(key, "publishedon")) {
      return std::make_unique<JsonTimeTarget>(fieldDesc("ChannelIndex", "publishedOn", "time"),
                                              &ci_->PublishedOn);
    }
    if (JsonKeyMatches(key, "channels")) return std::make_unique<ChannelsTarget>(&ci_->Channels);
    return nullptr;
  }

 private:
  ChannelIndex* ci_;
};

}  // namespace

Status decodeChannelIndex(std::string_view bytes, ChannelIndex* out) {
  // Decodes into a local so *out is left untouched when decoding fails.
  ChannelIndex ci;
  IndexTarget target(&ci);
  if (Status s = DecodeJson(bytes, &target); !s.ok()) return s;
  *out = std::move(ci);
  return Status();
}

Status VerifyIndex(const std::vector<std::string>& pubs, std::string_view indexBytes,
                   std::string_view sigBytes, ChannelIndex* out) {
  // Runs before any parsing, so unsigned or wrongly signed bytes never reach the JSON decoder.
  if (Status s = verifyWithKeyset(pubs, indexBytes, sigBytes); !s.ok()) {
    return Errorf("channel index signature is not valid: %w", s);
  }
  ChannelIndex ci;
  if (Status s = decodeChannelIndex(indexBytes, &ci); !s.ok()) {
    return Errorf("decode channel index: %w", s);
  }
  // A missing or null formatVersion leaves 0, which fails here.
  if (ci.FormatVersion != IndexFormatVersion) {
    return Errorf("channel index format %d is not supported (want %d)", ci.FormatVersion,
                  IndexFormatVersion);
  }
  *out = std::move(ci);
  return Status();
}

Status ChannelIndex::Select(const std::string& channel, const std::string& goos,
                            const std::string& goarch, const std::string& pinVersion,
                            const ChannelRelease** out) const {
  auto it = Channels.find(channel);
  // An empty channel gets the same error as a missing one; the name is matched case-sensitively.
  if (it == Channels.end() || it->second.empty()) {
    return Errorf("channel %q has no releases", channel);
  }
  for (const auto& r : it->second) {
    // goos and goarch match exactly, an empty pin accepts any version, and the first match in
    // array order wins.
    if (r.Goos == goos && r.Goarch == goarch && (pinVersion.empty() || r.Version == pinVersion)) {
      *out = &r;
      return Status();
    }
  }
  // A pinned request gets an error naming the version it could not find.
  if (!pinVersion.empty()) {
    return Errorf("channel %q offers no version %q for %s/%s", channel, pinVersion, goos, goarch);
  }
  return Errorf("channel %q offers no release for %s/%s", channel, goos, goarch);
}

}  // namespace pd::relz
