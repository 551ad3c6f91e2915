// Unit tests of the filter rules: the parser, rule selection by base, the
// matching, and the drop, screen and replace actions on headers and texts.

#include "toss/filters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qx {
namespace {

// ---- Parser ---------------------------------------------------------------

struct RuleCase {
  const char* line;
  uint8_t method;
  const char* searchText;
  uint8_t action;
  int16_t baseNumber;
  uint8_t baseFlags;
  const char* replacement;
};

TEST(FilterParser, AcceptsRules) {
  const std::string thirty(30, 'Q');
  const std::string thirtyLower(30, 'q');
  const std::string line30 = "all,in,from," + thirty + ",drop";
  const std::string r31(31, 'r');
  const std::string repl31 = "all,in,to,x,replace," + r31;
  const RuleCase cases[] = {
      {"all,in,subject,make money fast,drop", kFilterSubject, "make money fast", kFilterDrop, 0,
       kFilterAllBases, ""},
      {"12,in,message,darn,replace,d*rn", kFilterMessage, "darn", kFilterReplace, 12, 0, "d*rn"},
      {"!3,in,all,Some Word,screen", kFilterAll, "some word", kFilterScreen, 3,
       kFilterExceptBase, ""},
      {"ALL,IN,HEADER,x,SCREEN", kFilterHeader, "x", kFilterScreen, 0, kFilterAllBases, ""},
      {"0,in,to,sysop,drop", kFilterTo, "sysop", kFilterDrop, 0, 0, ""},
      // The replacement runs to the end of the line, commas included.
      {"all,in,subject,a,replace,x,y", kFilterSubject, "a", kFilterReplace, 0, kFilterAllBases,
       "x,y"},
      // An empty search string is a valid rule.
      {"all,in,message,,drop", kFilterMessage, "", kFilterDrop, 0, kFilterAllBases, ""},
      // A base field without digits names the netmail pass; '!' alone too.
      {"abc,in,from,x,drop", kFilterFrom, "x", kFilterDrop, 0, 0, ""},
      {"!,in,from,x,drop", kFilterFrom, "x", kFilterDrop, 0, kFilterExceptBase, ""},
      // Leading digits count, as a C library reads a number.
      {"5x,in,from,x,drop", kFilterFrom, "x", kFilterDrop, 5, 0, ""},
      // Bytes above 127 are kept as they are; only A-Z are lower-cased.
      {"all,in,from,\xC4Z\xE9,drop", kFilterFrom, "\xC4z\xE9", kFilterDrop, 0, kFilterAllBases,
       ""},
      // Anything after the word of drop or screen is not looked at.
      {"all,in,from,x,drop,extra", kFilterFrom, "x", kFilterDrop, 0, kFilterAllBases, ""},
      {line30.c_str(), kFilterFrom, thirtyLower.c_str(), kFilterDrop, 0, kFilterAllBases, ""},
      {repl31.c_str(), kFilterTo, "x", kFilterReplace, 0, kFilterAllBases,
       r31.c_str()},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.line);
    FilterRule rule;
    std::string error;
    ASSERT_TRUE(parseFilterRule(c.line, std::strlen(c.line), 20, &rule, &error)) << error;
    EXPECT_EQ(rule.direction, 0);
    EXPECT_EQ(rule.method, c.method);
    EXPECT_STREQ(rule.searchText, c.searchText);
    EXPECT_EQ(rule.action, c.action);
    EXPECT_EQ(rule.baseNumber, c.baseNumber);
    EXPECT_EQ(rule.baseFlags, c.baseFlags);
    EXPECT_STREQ(rule.replacement, c.replacement);
  }
}

TEST(FilterParser, RefusesRulesWithTheirMessage) {
  const std::string line31 = "all,in,from," + std::string(31, 'a') + ",drop";
  const std::string repl32 = "all,in,to,x,replace," + std::string(32, 'r');
  struct {
    std::string line;
    const char* error;
  } const cases[] = {
      {"", "Error!  Unrecognized type \"\" found in QUERNIX.CFG!"},
      {"all, in,from,x,drop", "Error!  Unrecognized type \" in\" found in QUERNIX.CFG!"},
      {"all,out,from,x,drop", "Error!  Unrecognized type \"out\" found in QUERNIX.CFG!"},
      {"all", "Error!  Unrecognized type \"\" found in QUERNIX.CFG!"},
      {"all,in", "Error!  Unrecognized method \"\" found in QUERNIX.CFG!"},
      {"all,in,body,x,drop", "Error!  Unrecognized method \"body\" found in QUERNIX.CFG!"},
      {"all,in,from,x", "Error!  Unrecognized action \"\" found in QUERNIX.CFG!"},
      {"all,in,from,x,kill", "Error!  Unrecognized action \"kill\" found in QUERNIX.CFG!"},
      {"all,in,from,x,drop ", "Error!  Unrecognized action \"drop \" found in QUERNIX.CFG!"},
      {"all,in,from,x,\xE9", "Error!  Unrecognized action \"\xE9\" found in QUERNIX.CFG!"},
      {line31, "Error!  String found in QUERNIX.CFG is too long (>32)"},
      {"all,in,from,x,replace", "Error!  Missing replacement string for filter!"},
      {"all,in,from,x,replace,", "Error!  Missing replacement string for filter!"},
      {repl32, "Error!  Replacement string found in QUERNIX.CFG is too long (>31)"},
      {"21,in,from,x,drop", "Error!  Invalid base #21 found in QUERNIX.CFG!"},
      {"!21,in,from,x,drop", "Error!  Invalid base #21 found in QUERNIX.CFG!"},
      {"-1,in,from,x,drop", "Error!  Invalid base #-1 found in QUERNIX.CFG!"},
      // A number beyond any int is held at the largest one, never wrapped
      // (65557 would otherwise become area 21, 65536 the netmail pass).
      {"65536,in,from,x,drop", "Error!  Invalid base #65536 found in QUERNIX.CFG!"},
      {"99999999999999999999,in,from,x,drop",
       "Error!  Invalid base #2147483647 found in QUERNIX.CFG!"},
      {"-99999999999999999999,in,from,x,drop",
       "Error!  Invalid base #-2147483647 found in QUERNIX.CFG!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FilterRule rule;
    std::string error;
    EXPECT_FALSE(parseFilterRule(c.line.data(), c.line.size(), 20, &rule, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(FilterParser, ConfigLinesCommentsAndLineEnds) {
  // CR, CR LF and a lone LF end lines; ';' lines are comments; the last line
  // needs no line end.
  const std::string config =
      "; a comment, with commas,,\r\n"
      "all,in,from,one,drop\r"
      "2,in,to,two,screen\r\n"
      "!2,in,subject,three,replace,3\n"
      ";last comment\r\n"
      "all,in,message,four,drop";
  std::vector<FilterRule> rules;
  std::string error;
  ASSERT_TRUE(parseFilterConfig(reinterpret_cast<const uint8_t*>(config.data()), config.size(),
                                2, &rules, &error))
      << error;
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_STREQ(rules[0].searchText, "one");
  EXPECT_STREQ(rules[1].searchText, "two");
  EXPECT_STREQ(rules[2].replacement, "3");
  EXPECT_STREQ(rules[3].searchText, "four");

  // A blank line among the rules is a rule, and a bad one.
  const std::string blank = "all,in,from,one,drop\r\n\r\nall,in,to,two,drop\r\n";
  EXPECT_FALSE(parseFilterConfig(reinterpret_cast<const uint8_t*>(blank.data()), blank.size(),
                                 2, &rules, &error));
  EXPECT_EQ(error, "Error!  Unrecognized type \"\" found in QUERNIX.CFG!");

  // An empty file, and one of comments only, hold no rules.
  for (const std::string& none : {std::string(), std::string(";x\r\n;y")}) {
    EXPECT_TRUE(parseFilterConfig(reinterpret_cast<const uint8_t*>(none.data()), none.size(), 2,
                                  &rules, &error));
    EXPECT_TRUE(rules.empty());
  }
}

// ---- Selection by base and matching -----------------------------------------

TEST(FilterSelection, RuleAppliesByBase) {
  struct {
    const char* line;
    bool area0, area3, area4;
  } const cases[] = {
      {"all,in,from,x,drop", true, true, true},
      {"3,in,from,x,drop", false, true, false},
      {"!3,in,from,x,drop", true, false, true},  // the netmail pass included
      {"0,in,from,x,drop", true, false, false},  // the netmail pass only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FilterRule rule;
    std::string error;
    ASSERT_TRUE(parseFilterRule(c.line, std::strlen(c.line), 5, &rule, &error));
    EXPECT_EQ(filterRuleApplies(rule, 0), c.area0);
    EXPECT_EQ(filterRuleApplies(rule, 3), c.area3);
    EXPECT_EQ(filterRuleApplies(rule, 4), c.area4);
  }
  // Area numbers above 32767 are compared as the unsigned numbers they are.
  std::string line = "40000,in,from,x,drop";
  FilterRule rule;
  std::string error;
  ASSERT_TRUE(parseFilterRule(line.data(), line.size(), 40000, &rule, &error));
  EXPECT_TRUE(filterRuleApplies(rule, 40000));
  EXPECT_FALSE(filterRuleApplies(rule, 0));
}

TEST(FilterMatch, FindsFirstMatchFoldingUpperCase) {
  struct {
    const char* text;
    size_t start;
    const char* search;
    size_t expected;
  } const cases[] = {
      {"Make MONEY now", 0, "money", 5},
      {"money money", 1, "money", 6},
      {"mone", 0, "money", kNoFilterMatch},
      {"abc", 0, "", 0},
      {"abc", 3, "", 3},  // an empty string matches at the end too
      {"abc", 4, "", kNoFilterMatch},
      {"abc", 7, "a", kNoFilterMatch},
      {"ab", 0, "abc", kNoFilterMatch},
      // Only the text's upper-case letters fold; a search byte is never
      // compared with anything but its own value or an A-Z letter.
      {"[x]", 0, "{x}", kNoFilterMatch},
      {"\xC9t\xE9", 0, "\xE9", 2},
      {"xxAbC", 0, "abc", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(findFilterMatch(c.text, std::strlen(c.text), c.start, c.search,
                              std::strlen(c.search)),
              c.expected);
  }
}

// ---- Actions --------------------------------------------------------------

class FilterActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(textBuffer.tryAllocate(2 * kBlock));
    ASSERT_TRUE(outputBuffer.tryAllocate(2 * kBlock));
  }

  void rules(const std::string& config) {
    std::string error;
    ASSERT_TRUE(parseFilterConfig(reinterpret_cast<const uint8_t*>(config.data()), config.size(),
                                  kAreaCount, &filters, &error))
        << error;
  }

  StoredMessageHeader header(const char* from, const char* to, const char* subject) {
    StoredMessageHeader h;
    std::strncpy(h.fromUserName, from, msg::kNameWidth);
    std::strncpy(h.toUserName, to, msg::kNameWidth);
    std::strncpy(h.subject, subject, msg::kSubjectWidth);
    return h;
  }

  // Puts the text into the text buffer and runs the text filters on it.
  bool filterText(const std::string& text, std::string* out) {
    uint8_t* buf = textBuffer.data();
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    size_t length = text.size();
    bool dropped = applyTextFilters(scope(), buf, &length, outputBuffer.data(), outputBuffer.size());
    out->assign(reinterpret_cast<char*>(buf), length);
    EXPECT_EQ(buf[length], 0);
    return dropped;
  }

  FilterScope scope() { return FilterScope{&filters, area, &filtered}; }

  static constexpr uint16_t kAreaCount = 5;
  std::vector<FilterRule> filters;
  uint16_t area = 0;
  int32_t filtered = 0;
  Buffer textBuffer, outputBuffer;
};

TEST_F(FilterActions, ScreenMasksEveryMatch) {
  rules("all,in,subject,money,screen\r\n");
  StoredMessageHeader h = header("Joe", "All", "Make MONEY now");
  EXPECT_FALSE(applyHeaderFilters(scope(), &h));
  EXPECT_STREQ(h.subject, "Make ***** now");
  EXPECT_EQ(filtered, 1);

  // After each match the search goes on one position further, so a match
  // that the masking itself makes at the next position is masked too.
  filtered = 0;
  rules("all,in,from,*a,screen\r\n");
  h = header("*aa", "", "");
  EXPECT_FALSE(applyHeaderFilters(scope(), &h));
  EXPECT_STREQ(h.fromUserName, "***");
  EXPECT_EQ(filtered, 2);
}

TEST_F(FilterActions, DropStopsAtTheFirstMatch) {
  rules("all,in,from,spammer,drop\r\nall,in,header,big,drop\r\n");
  StoredMessageHeader h = header("Big Spammer", "All", "big deal");
  EXPECT_TRUE(applyHeaderFilters(scope(), &h));
  EXPECT_EQ(filtered, 1);

  std::string out;
  rules("all,in,message,spam,drop\r\nall,in,all,spam,drop\r\n");
  EXPECT_TRUE(filterText("buy SPAM\r", &out));
  EXPECT_EQ(filtered, 2);
}

TEST_F(FilterActions, MethodSelectsTheFields) {
  // header: all three fields, in the order sender, recipient, subject.
  rules("all,in,header,x,screen\r\n");
  StoredMessageHeader h = header("xa", "bx", "cxc");
  std::string out;
  EXPECT_FALSE(applyHeaderFilters(scope(), &h));
  EXPECT_STREQ(h.fromUserName, "*a");
  EXPECT_STREQ(h.toUserName, "b*");
  EXPECT_STREQ(h.subject, "c*c");
  // A header rule leaves the text alone, a message rule the header.
  EXPECT_FALSE(filterText("x\r", &out));
  EXPECT_EQ(out, "x\r");
  rules("all,in,message,x,screen\r\n");
  h = header("x", "x", "x");
  EXPECT_FALSE(applyHeaderFilters(scope(), &h));
  EXPECT_STREQ(h.fromUserName, "x");
  EXPECT_FALSE(filterText("x\rX\r", &out));
  EXPECT_EQ(out, "*\r*\r");
  // all: header and text.
  rules("all,in,all,x,screen\r\n");
  h = header("x", "-", "-");
  EXPECT_FALSE(applyHeaderFilters(scope(), &h));
  EXPECT_STREQ(h.fromUserName, "*");
  EXPECT_FALSE(filterText("-x-", &out));
  EXPECT_EQ(out, "-*-");
}

TEST_F(FilterActions, RulesFollowTheCurrentArea) {
  rules("3,in,message,x,drop\r\n!3,in,message,y,drop\r\n");
  std::string out;
  struct {
    uint16_t area;
    bool xDropped, yDropped;
  } const cases[] = {{0, false, true}, {3, true, false}, {4, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area);
    area = c.area;
    EXPECT_EQ(filterText("x", &out), c.xDropped);
    EXPECT_EQ(filterText("y", &out), c.yDropped);
  }
}

TEST_F(FilterActions, EmptySearchStringEndsItsSearch) {
  // With drop every message is dropped, an empty text and empty fields too.
  rules("all,in,all,,drop\r\n");
  StoredMessageHeader h = header("", "", "");
  EXPECT_TRUE(applyHeaderFilters(scope(), &h));
  std::string out;
  EXPECT_TRUE(filterText("", &out));

  // Screen matches at every position, end included, and changes nothing.
  filtered = 0;
  rules("all,in,all,,screen\r\n");
  h = header("ab", "", "abcd");
  EXPECT_FALSE(applyHeaderFilters(scope(), &h));
  EXPECT_STREQ(h.fromUserName, "ab");
  EXPECT_EQ(filtered, 3 + 1 + 5);
  filtered = 0;
  EXPECT_FALSE(filterText("abc", &out));
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(filtered, 4);
}

TEST_F(FilterActions, ReplaceMovesOnPastTheReplacement) {
  rules("all,in,subject,darn,replace,d*rn\r\n");
  StoredMessageHeader h = header("", "", "darn it, DARN");
  EXPECT_FALSE(applyHeaderFilters(scope(), &h));
  EXPECT_STREQ(h.subject, "d*rn it, d*rn");
  EXPECT_EQ(filtered, 2);

  // A replacement that holds the search text is not searched again.
  std::string out;
  filtered = 0;
  rules("all,in,message,a,replace,aa\r\n");
  EXPECT_FALSE(filterText("a-a", &out));
  EXPECT_EQ(out, "aa-aa");
  EXPECT_EQ(filtered, 2);

  // The replacement may carry commas.
  rules("all,in,message,z,replace,x,y\r\n");
  EXPECT_FALSE(filterText("1z2", &out));
  EXPECT_EQ(out, "1x,y2");
}

TEST_F(FilterActions, ReplaceThatDoesNotFitStillCounts) {
  // The subject's capacity is 72 counting the NUL.
  rules("all,in,subject,a,replace,bbbb\r\n");
  const std::string fits(67, 'a');  // 67 + 4 < 72
  StoredMessageHeader h = header("", "", fits.c_str());
  EXPECT_FALSE(applyHeaderFilters(scope(), &h));
  EXPECT_EQ(std::string(h.subject).substr(0, 5), "bbbba");

  filtered = 0;
  const std::string tooLong = std::string(68, 'c') + "a";  // 69 + 4 >= 72
  h = header("", "", tooLong.c_str());
  EXPECT_FALSE(applyHeaderFilters(scope(), &h));
  EXPECT_EQ(std::string(h.subject), tooLong);
  EXPECT_EQ(filtered, 1);

  // A name (capacity 36) that fills its whole field is never made longer.
  const std::string fullName(36, 'a');
  rules("all,in,from,a,replace,b\r\n");
  h = header(fullName.c_str(), "", "");
  EXPECT_FALSE(applyHeaderFilters(scope(), &h));
  EXPECT_EQ(std::string(h.fromUserName), fullName);
}

TEST_F(FilterActions, EmptySearchReplaceFillsToCapacityAndEnds) {
  // Every position matches; each replacement moves the search past itself,
  // so the text grows to its capacity and the search then runs out.
  rules("all,in,message,,replace,x\r\n");
  std::string out;
  EXPECT_FALSE(filterText("ab", &out));
  ASSERT_EQ(out.size(), kFilterTextCapacity - 1);
  EXPECT_EQ(out, std::string(kFilterTextCapacity - 3, 'x') + "ab");
  EXPECT_EQ(filtered, static_cast<int32_t>(kFilterTextCapacity));

  // A subject grows while length + 2 stays below 72: 35 insertions, then
  // one refused match before the search passes the end.
  filtered = 0;
  rules("all,in,subject,,replace,yz\r\n");
  StoredMessageHeader h = header("", "", "s");
  EXPECT_FALSE(applyHeaderFilters(scope(), &h));
  std::string expected;
  for (int i = 0; i < 35; ++i) expected += "yz";
  EXPECT_EQ(std::string(h.subject), expected + "s");
  EXPECT_EQ(filtered, 36);
}

TEST_F(FilterActions, TextWithNulBytesIsFilteredByLength) {
  rules("all,in,message,bad,screen\r\n");
  std::string out;
  EXPECT_FALSE(filterText(std::string("x\0bad", 5), &out));
  EXPECT_EQ(out, std::string("x\0***", 5));
}

}  // namespace
}  // namespace qx
