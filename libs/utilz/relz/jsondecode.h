// Streaming JSON decoding into fixed record shapes, with the rules the release
// documents rely on: member names match field names without regard to letter
// case, unknown members are skipped without being stored, null leaves a field
// as it is, a value of the wrong JSON type is an error (the first such error
// is reported once the whole document has parsed; a syntax error anywhere
// wins over it), and for a member given twice the last one counts.
//
// Each record type describes itself by a Target: the destination of one JSON
// value. Memory use is that of the decoded records, not of the document.
//
// Thread safety: a Target belongs to one decoding run on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utilz/status.h"

namespace pd::relz {

struct JsonNumber {
  enum class Kind { kInteger, kUnsigned, kFloat } kind;
  int64_t i = 0;
  uint64_t u = 0;
  std::string_view literal;  // the text as written in the document
};

// Where one JSON value goes. The defaults reject every kind of value except
// null; subclasses accept what their field type takes.
class JsonTarget {
 public:
  explicit JsonTarget(std::string desc) : desc_(std::move(desc)) {}
  virtual ~JsonTarget() = default;

  virtual Status OnString(std::string_view) { return TypeError("string"); }
  virtual Status OnNumber(const JsonNumber& n);
  virtual Status OnBool(bool) { return TypeError("bool"); }
  virtual void OnNull() {}

  // Objects: BeginObject accepts or rejects; Member gives the target of one
  // member, or null to skip it.
  virtual Status BeginObject() { return TypeError("object"); }
  virtual std::unique_ptr<JsonTarget> Member(std::string_view) { return nullptr; }
  // Arrays: BeginArray accepts or rejects; Element gives the next element's target.
  virtual Status BeginArray() { return TypeError("array"); }
  virtual std::unique_ptr<JsonTarget> Element() { return nullptr; }

  // "json: cannot decode <what> into <desc>"
  Status TypeError(std::string_view what) const;

 private:
  std::string desc_;
};

class JsonStringTarget : public JsonTarget {
 public:
  JsonStringTarget(std::string desc, std::string* dst) : JsonTarget(std::move(desc)), dst_(dst) {}
  Status OnString(std::string_view s) override {
    dst_->assign(s);
    return Status();
  }

 private:
  std::string* dst_;
};

class JsonIntTarget : public JsonTarget {
 public:
  JsonIntTarget(std::string desc, int64_t* dst) : JsonTarget(std::move(desc)), dst_(dst) {}
  Status OnNumber(const JsonNumber& n) override;

 private:
  int64_t* dst_;
};

// An RFC 3339 date-time text ("2024-05-01T10:00:00Z", "...+02:00", fractional
// seconds allowed); kept as written.
class JsonTimeTarget : public JsonTarget {
 public:
  JsonTimeTarget(std::string desc, std::string* dst) : JsonTarget(std::move(desc)), dst_(dst) {}
  Status OnString(std::string_view s) override;

 private:
  std::string* dst_;
};

// An object with fixed members: subclasses map a folded member name to a target.
class JsonStructTarget : public JsonTarget {
 public:
  using JsonTarget::JsonTarget;
  Status BeginObject() override { return Status(); }
};

// True when `key` names `field` (given in lower case) regardless of letter
// case, including the two non-ASCII letters that fold to "k" and "s".
bool JsonKeyMatches(std::string_view key, std::string_view field);

// Decodes `text` (exactly one JSON value, nothing after it) into `root`.
Status DecodeJson(std::string_view text, JsonTarget* root);

}  // namespace pd::relz
