#include "version/version.h"

#include <gtest/gtest.h>

namespace pd::version {
namespace {

TEST(VersionTest, DevelopmentBuildsAreEmptyOrDevVersion) {
  EXPECT_FALSE(IsReleaseVersion(""));
  EXPECT_FALSE(IsReleaseVersion("0.0.0-dev"));
  EXPECT_TRUE(IsReleaseVersion("0.0.0-dev "));
  EXPECT_TRUE(IsReleaseVersion("1.0.1"));
  EXPECT_EQ(IsRelease(), IsReleaseVersion(Version));
}

}  // namespace
}  // namespace pd::version
