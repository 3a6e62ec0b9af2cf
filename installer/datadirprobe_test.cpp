/*
 * Table tests for the data-directory probe: each Case gives input text, whether a directory should
 * be found and which one. Cases cover quoting, escapes, blanks, the first option deciding even
 * when empty, and which ExecStart lines count.
 */
#include "installer/datadirprobe.h"

#include <gtest/gtest.h>

namespace pd::installer {
namespace {

struct Case {
  std::string input;
  bool found;
  std::string dir;
};

TEST(ParseDataDirArgTest, FindsTheFirstDataDirectoryOption) {
  // '/srv/it''s here' is two quoted runs with no blank between them, so they join as /srv/its
  // here.
  const Case cases[] = {
      {"/usr/local/bin/pd-conn serve --datadir=/srv/pd", true, "/srv/pd"},
      {"/usr/local/bin/pd-conn serve --datadir /srv/pd --verbose", true, "/srv/pd"},
      {"pd-conn serve --datadir='/srv/pd'", true, "/srv/pd"},
      {"pd-conn serve '--datadir=/srv/pd'", true, "/srv/pd"},
      {"pd-conn serve --datadir=\"/srv/pd\"", true, "/srv/pd"},
      {"pd-conn serve \"--datadir\" \"/srv/pd\"", true, "/srv/pd"},
      {"pd-conn\tserve   --datadir=/srv/pd  ", true, "/srv/pd"},
      // An unquoted blank ends the word, as it does for the service manager.
      {"pd-conn serve --datadir=/srv/my data", true, "/srv/my"},
      // Quotes group words, anywhere in the word; escapes are decoded.
      {"pd-conn serve \"--datadir=/srv/my data\"", true, "/srv/my data"},
      {"pd-conn serve --datadir=\"/srv/my data\" --x", true, "/srv/my data"},
      {"pd-conn serve --datadir '/srv/it''s here'", true, "/srv/its here"},
      {"pd-conn serve --datadir=/srv/my\\sdata", true, "/srv/my data"},
      {"pd-conn serve --datadir=/srv/my\\ data", true, "/srv/my data"},
      {"pd-conn serve --datadir=/srv/\\x41\\102", true, "/srv/AB"},
      {"pd-conn serve --datadir=\"/srv/unterminated", true, "/srv/unterminated"},
      // The first option decides, even when it holds nothing.
      {"pd-conn serve --datadir= --datadir=/srv/pd", false, ""},
      {"pd-conn serve --datadir='' --datadir=/srv/pd", false, ""},
      {"pd-conn serve --datadir=\"\" /srv/pd", false, ""},
      {"pd-conn serve --datadir --verbose /srv/pd", false, ""},
      {"pd-conn serve --datadir '' /srv/pd", false, ""},
      {"pd-conn serve --datadir", false, ""},
      {"pd-conn serve --data-dir=/srv/pd --datadirx=/x", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty value checks that every failure clears the output instead of
    // leaving it.
    std::string dir = "stale";
    EXPECT_EQ(parseDataDirArg(c.input, &dir), c.found) << c.input;
    EXPECT_EQ(dir, c.dir) << c.input;
  }
}

TEST(DataDirFromUnitTest, ReadsOnlyTheFirstExecStartLine) {
  // In the two-ExecStart case the first line has no --datadir and ends the search, so the second
  // line's directory is never used.
  const Case cases[] = {
      {"[Service]\nExecStart=/usr/local/bin/pd-conn serve --datadir=/srv/pd\n", true, "/srv/pd"},
      {"[Service]\r\nExecStart=/usr/local/bin/pd-conn serve --datadir /srv/pd\r\n", true,
       "/srv/pd"},
      {"[Service]\n    ExecStart=pd-conn serve --datadir=/srv/pd", true, "/srv/pd"},
      {"[Service]\nExecStart=pd-conn serve \"--datadir=/srv/my data\"\n", true, "/srv/my data"},
      {"[Service]\nExecStart=pd-conn serve\nExecStart=pd-conn serve --datadir=/srv/pd\n", false,
       ""},
      {"[Service]\nExecStart =pd-conn serve --datadir=/srv/pd\n", false, ""},
      {"[Service]\nexecstart=pd-conn serve --datadir=/srv/pd\n", false, ""},
      {"[Service]\nExecStartPre=pd-conn check --datadir=/srv/pre\n", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string dir = "stale";
    EXPECT_EQ(dataDirFromUnit(c.input, &dir), c.found) << c.input;
    EXPECT_EQ(dir, c.dir) << c.input;
  }
}

TEST(SplitUnitWordsTest, KeepsEmptyQuotedWordsAndDropsATrailingBackslash) {
  // The empty quoted word survives, 'b c'd joins into one word, and the trailing backslash
  // vanishes as a continuation.
  EXPECT_EQ(splitUnitWords("a \"\" 'b c'd \\"), (std::vector<std::string>{"a", "", "b cd"}));
  // Blanks alone give no words at all.
  EXPECT_EQ(splitUnitWords("  "), std::vector<std::string>{});
}

}  // namespace
}  // namespace pd::installer
