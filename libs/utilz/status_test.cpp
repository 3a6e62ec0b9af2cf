/*
 * Checks Status and the helpers in status.h: OK is empty and false, and Errorf with %w chains
 * causes so Is() finds a sentinel at any depth, while equal text or %v does not. Each Sprintf verb
 * and FormatDuration must give the expected Go-style text. PathError must keep its errno through
 * wrapping.
 */
#include "libs/utilz/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pd {
namespace {

// Built once during static initialisation, so every Is() check below compares against this one
// identity.
const Status ErrSentinel = Status::Error("sentinel");

TEST(StatusTest, OkHasNoMessageAndConvertsToFalse) {
  Status s;
  EXPECT_TRUE(s.ok());
  EXPECT_FALSE(s);
  EXPECT_EQ(s.message(), "");
}

TEST(StatusTest, SentinelMatchesThroughAnyDepthOfWrapping) {
  Status inner = Errorf("verify: %w", ErrSentinel);
  Status outer = Errorf("fetch channel index: %w", inner);
  EXPECT_EQ(outer.message(), "fetch channel index: verify: sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  // Is only looks down the cause chain, so an inner error never matches the outer error that wraps
  // it.
  EXPECT_FALSE(Is(inner, outer));
  // Same text, different identity.
  EXPECT_FALSE(Is(Status::Error("sentinel"), ErrSentinel));
  // %v formats the text but does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", ErrSentinel), ErrSentinel));
}

TEST(StatusTest, FormatsVerbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s/%d", "a", 42), "a/42"},
      {Sprintf("%q", std::string("lan")), "\"lan\""},
      {Sprintf("%q", std::string("a\"b\\c\n\x01")), "\"a\\\"b\\\\c\\n\\x01\""},
      {Sprintf("%q", std::string("caf\xC3\xA9")), "\"caf\xC3\xA9\""},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", Status()), "<nil>"},
      {Sprintf("%d %v", -1, true), "-1 true"},
      {Sprintf("%x", 255u), "ff"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%v", std::chrono::seconds(60)), "1m0s"},
  };
  // Each case is checked on its own so a failure shows both texts. A %s with no argument yields a
  // marker instead of crashing. The first multi-byte case is kept verbatim while the lone high
  // byte is escaped.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StatusTest, DurationsLikeGo) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},           {60s, "1m0s"},          {2s, "2s"},
      {1500ms, "1.5s"},     {150ms, "150ms"},       {3723s, "1h2m3s"},
      {nanoseconds(5), "5ns"}, {nanoseconds(1500), "1.5\xC2\xB5s"}, {-2s, "-2s"},
  };
  // Streaming c.want names the failing case. Below one second the unit shrinks (150ms, 5ns), and a
  // negative duration keeps its leading minus.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(StatusTest, PathErrorsReadLikeSystemErrorsAndKeepErrno) {
  // The strerror text follows the op and path, with its first letter in lower case.
  Status s = PathError("remove", "/etc/x", ENOENT);
  EXPECT_EQ(s.message(), "remove /etc/x: no such file or directory");
  // %w keeps s as the cause, so sys_errno() finds ENOENT one level down and IsErrno matches only
  // that value.
  Status wrapped = Errorf("remove %s: %w", "/etc/x", s);
  EXPECT_TRUE(IsErrno(wrapped, ENOENT));
  EXPECT_FALSE(IsErrno(wrapped, EACCES));
}

}  // namespace
}  // namespace pd
