/*
 * Checks the W3C formatter against the fixed clock kNow, so every header and line has a known
 * stamp. lineFor runs JSON through parseLine and then w3cLine, so these tests also show which
 * members the parser keeps. Each test compares against exact expected text.
 */
#include "libs/loglib/w3cformatter.h"

#include <gtest/gtest.h>

namespace pd::loglib {
namespace {

using std::chrono::system_clock;

// 2025-03-04 09:15:02 UTC
const system_clock::time_point kNow = system_clock::from_time_t(1741079702);

std::string lineFor(std::string_view json) {
  ParsedEntry e;
  EXPECT_TRUE(parseLine(json, &e).ok()) << json;
  return w3cLine(e, kNow);
}

TEST(W3CFormatterTest, HeaderBlockIsExact) {
  std::string h = w3cHeader("pd-setup", kNow);
  EXPECT_EQ(h,
            "#pd-setup\r\n"
            "#Version: 1.0\r\n"
            "#Date: 2025-03-04 09:15:02\r\n"
            "#Fields: date time c-ip cs-username s-ip s-port cs-method cs-uri-stem cs-uri-query "
            "sc-status sc-bytes cs-bytes time-taken cs(UserAgent) x-node x-session x-protocol "
            "x-sender x-latency-human x-comment\r\n");
  size_t fields = h.find("#Fields");
  EXPECT_EQ(h.size() - fields, 200u);
}

// Expects eighteen dashes, one per record slot; an unmapped member such as "other" leaves no
// trace.
TEST(W3CFormatterTest, EntryWithoutMappedMembersGivesEighteenDashes) {
  std::string want = "2025-03-04 09:15:02";
  for (int i = 0; i < 18; ++i) want += " -";
  want += "\r\n";
  EXPECT_EQ(lineFor(R"({"time":"2025-03-04 09:15:02.118","level":"info","other":"x"})"), want);
}

// The space in path becomes + and the query is percent-escaped. userAgent has its quotes doubled
// and its newline escaped. service fills the x-sender slot, and of the two comments the second
// wins.
TEST(W3CFormatterTest, RecordLinePutsEveryMemberInItsSlot) {
  std::string json =
      R"({"time":"t","level":"info","service":"pd-conn","clientIp":"10.0.0.1","username":"ann",)"
      R"("serverIp":"10.0.0.2","serverPort":8883,"method":"GET","path":"/a b/c.txt",)"
      R"("queryString":"x=1&y=2","statusCode":200,"srvToCliBytes":512,"cliToSrvBytes":64,)"
      R"("latencyMillisec":12,"userAgent":"say \"hi\"\nnow","nodeId":"n1","sessionId":"s1",)"
      R"("protocol":"HTTP/1.1","latencyHuman":"12ms","comment":"first","comment":"second"})";
  EXPECT_EQ(lineFor(json),
            "2025-03-04 09:15:02 10.0.0.1 ann 10.0.0.2 8883 GET /a+b/c.txt x%3D1%26y%3D2 200 512 "
            "64 12 \"say \"\"hi\"\"\\nnow\" n1 s1 HTTP/1.1 pd-conn \"12ms\" \"second\"\r\n");
}

// A field is the member's value text, so 200 and "200" are written alike.
TEST(W3CFormatterTest, NumericAndStringStatusGiveTheSameField) {
  EXPECT_EQ(lineFor(R"({"statusCode":200})"), lineFor(R"({"statusCode":"200"})"));
}

TEST(W3CFormatterTest, CommentLines) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"time":"t","level":"warn","service":"pd-setup","statusCode":200,"message":"hello"})",
       "# 2025-03-04 09:15:02 warn {service:\"pd-setup\" statusCode:200} > hello\r\n"},
      {R"({"time":"t","level":"error","msg":"line\none"})",
       "# 2025-03-04 09:15:02 error > line\\none\r\n"},
      {R"({"_msg":"no level","k":"a\"b\tc"})",
       "# 2025-03-04 09:15:02 ???? {k:\"a\"b\\tc\"} > no level\r\n"},
      {R"({"level":"info","caller":"x.go:1","stack":[1,2],"message":"m","o":{"a":[1,"}"]}})",
       "# 2025-03-04 09:15:02 info {o:{\"a\":[1,\"}\"]}} > m\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(lineFor(c.json), c.want) << c.json;
}

TEST(W3CFormatterTest, Encodings) {
  EXPECT_EQ(w3cFieldOrDash(""), "-");
  EXPECT_EQ(w3cFieldOrDash("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(w3cFieldOrDash("/a b/c%2F"), "/a+b/c%252F");
  // Each UTF-8 byte, and the lone 0xFF byte, is escaped on its own rather than per character.
  EXPECT_EQ(w3cFieldOrDash("caf\xC3\xA9\xff"), "caf%C3%A9%FF");
  EXPECT_EQ(w3cString(""), "-");
  EXPECT_EQ(w3cString("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(w3cControlEscape("plain \xC3\xA9"), "plain \xC3\xA9");
  // The embedded zero byte needs the explicit length of 8 to stay in the string; it is escaped as
  // \x00.
  EXPECT_EQ(w3cControlEscape(std::string("a\r\n\t\x01\x7f\0z", 8)), "a\\r\\n\\t\\x01\\x7f\\x00z");
}

}  // namespace
}  // namespace pd::loglib
