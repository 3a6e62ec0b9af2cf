/*
 * Table test of IsLoopbackHost covering case, surrounding space, trailing dots, brackets,
 * IPv4-mapped forms, zones and names that only nearly match.
 */
#include "libs/utilz/netifaces.h"

#include <gtest/gtest.h>

namespace pd::utilz {
namespace {

TEST(IsLoopbackHostTest, JudgesNamesAndAddresses) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {" localhost ", true},
      {"api.localhost", true},
      {"API.LocalHost.", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"127.0.0.1.", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]", true},
      {"", false},
      {"   ", false},
      {".", false},
      {"localhost..", false},
      {"localhost.example", false},
      {"notlocalhost", false},
      {"[localhost]", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"::1%lo", false},
      {"128.0.0.1", false},
  };
  for (const auto& c : cases) {
    // Streaming the host names the failing case, since the table runs inside one test.
    EXPECT_EQ(IsLoopbackHost(c.host), c.want) << "host " << c.host;
  }
}

}  // namespace
}  // namespace pd::utilz
