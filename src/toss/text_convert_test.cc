// The capacity rules of the text clean-up (replaceSpan, which the filters
// share, tab expansion and colour conversion) and the block capacity of the
// line encoder.  The conversions themselves are proven end to end in
// tests/toss_echomail_test.cc.

#include "toss/text_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ReplaceSpan, MadeOnlyBelowTheCapacity) {
  struct Case {
    std::string s;
    size_t position, count;
    std::string replacement;
    size_t capacity;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello", 1, 3, "XY", 10, "hXYo"},
      {"abc", 1, 1, "defgh", 9, "adefghc"},  // 3 + 5 < 9
      {"abc", 1, 1, "defgh", 8, "abc"},      // 3 + 5 reaches 8: unchanged
      {"abc", 2, 10, "Z", 9, "abZ"},         // a span past the end is cut there
      {"abc", 7, 0, "Z", 9, "abcZ"},         // a position past the end appends
      {"abc", 0, 3, "", 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " -> " + c.want);
    std::vector<char> s(c.capacity + 1, '\0');
    c.s.copy(s.data(), c.s.size());
    std::vector<char> scratch(c.capacity + 1);
    const size_t n = qx::replaceSpan(s.data(), c.s.size(), c.position, c.count,
                                     c.replacement.data(), c.replacement.size(), c.capacity,
                                     scratch.data());
    EXPECT_EQ(std::string(s.data(), n), c.want);
    EXPECT_EQ(s[n], '\0');
  }
}

std::string Tabs(const std::string& in, size_t capacity, unsigned width, int32_t* found) {
  std::vector<uint8_t> s(capacity + 1, 0), scratch(capacity + 1);
  in.copy(reinterpret_cast<char*>(s.data()), in.size());
  const size_t n = qx::expandTabs(s.data(), in.size(), capacity, width, scratch.data(), found);
  EXPECT_EQ(s[n], 0);
  return std::string(reinterpret_cast<char*>(s.data()), n);
}

TEST(ExpandTabs, WidthsAndCapacity) {
  int32_t found = 0;
  EXPECT_EQ(Tabs("A\tB", 65535, 255, &found), "A" + std::string(255, ' ') + "B");
  EXPECT_EQ(Tabs("\t\t", 65535, 0, &found), "");
  EXPECT_EQ(found, 3);
  // The first tab fits (5 + 8 < 20), the second would reach 20 and stays.
  found = 0;
  EXPECT_EQ(Tabs("a\tb\tc", 20, 8, &found), "a        b\tc");
  EXPECT_EQ(found, 2);
  // A text near the limit keeps its tab.
  const std::string big = std::string(65526, 'x') + "\t";
  EXPECT_EQ(Tabs(big, 65535, 8, &found), big);
}

std::string Colours(const std::string& in, size_t capacity, int32_t* found) {
  std::vector<uint8_t> s(capacity + 1, 0), scratch(capacity + 1);
  in.copy(reinterpret_cast<char*>(s.data()), in.size());
  const size_t n = qx::convertColours(s.data(), in.size(), capacity, scratch.data(), found);
  EXPECT_EQ(s[n], 0);
  return std::string(reinterpret_cast<char*>(s.data()), n);
}

TEST(ConvertColours, CapacityAndCodesAtTheEnd) {
  int32_t found = 0;
  EXPECT_EQ(Colours("@X1F", 11, &found), "|17|15");     // 4 + 6 < 11
  EXPECT_EQ(Colours("@X1F", 10, &found), "@X1F");       // 4 + 6 reaches 10
  EXPECT_EQ(Colours("@X1F@X1F", 20, &found), "|17|15|17|15");
  EXPECT_EQ(Colours("ab\x03", 36, &found), "ab\x03");
  EXPECT_EQ(Colours("\x03", 36, &found), "\x03");
  EXPECT_EQ(Colours("@0A", 36, &found), "@0A");
  EXPECT_EQ(Colours("`0", 36, &found), "`0");
  EXPECT_EQ(Colours("x`8F", 36, &found), "x|24|15");
  // The pipe codes put in are not read again, even where they would form a
  // code with what follows.
  EXPECT_EQ(Colours("@X0@X1F@", 36, &found), "@X0|17|15@");
  EXPECT_EQ(found, 6);  // a code left for want of room still counts
}

// The clean-up of an imported message follows the switches and leaves the
// text before textStart (the JAM toss's control lines) as it came.
TEST(CleanImportedMessage, SwitchesAndTheUntouchedStart) {
  const std::string kludge = "\x01PID: @X1F\t\r";
  struct Case {
    qx::CleanRules rules;
    size_t textStart;
    std::string text, subject;
    int32_t found;
  } const cases[] = {
      {{true, 2, true}, 0, "\x01PID: |17|15  \ra  b|17|15\r", "Hi |17|15", 5},
      {{true, 2, true}, kludge.size(), kludge + "a  b|17|15\r", "Hi |17|15", 3},
      {{false, 2, true}, 0, "\x01PID: |17|15\t\ra\tb|17|15\r", "Hi |17|15", 3},
      {{true, 3, false}, 0, "\x01PID: @X1F   \ra   b@X1F\r", "Hi @X1F", 2},
      {{false, 8, false}, 999, kludge + "a\tb@X1F\r", "Hi @X1F", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> text(qx::kTextCapacity), scratch(qx::kTextCapacity);
    const std::string in = kludge + "a\tb@X1F\r";
    std::copy(in.begin(), in.end(), text.begin());
    qx::StoredMessageHeader header;
    std::strcpy(header.subject, "Hi @X1F");
    size_t length = in.size();
    int32_t found = 0;
    qx::cleanImportedMessage(c.rules, &header, text.data(), &length, c.textStart, scratch.data(),
                             &found);
    EXPECT_EQ(std::string(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length)),
              c.text);
    EXPECT_EQ(text[length], 0);
    EXPECT_STREQ(header.subject, c.subject.c_str());
    EXPECT_EQ(found, c.found);
  }
}

TEST(EncodeRenegadeText, NeverOutgrowsTheBlockAndTellsWhatWasCut) {
  struct Case {
    std::string text;
    size_t capacity;
    std::string block;
    bool cut;
    uint8_t options = 0;
  } cases[] = {
      // A line that does not fit is dropped with everything after it.
      {"abc\rdefgh\rij\r", 10, "\x03" "abc\x05" "defgh", true},
      {"abc\rdefgh\rij\r", 13, std::string("\x03" "abc\x05" "defgh\x02" "ij"), false},
      // A final empty line is dropped anyway: nothing is lost.
      {"abc\r\r", 4, "\x03" "abc", false},
      // Control lines that the rules strip are no loss either.
      {"abc\r\x01PATH: 1/2\r", 4, "\x03" "abc", false, qx::kOptStripKludges},
      {"abc\rSEEN-BY: 1/2\r", 4, "\x03" "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qx::EncodeRules rules;
    rules.options = c.options;
    std::vector<uint8_t> out(c.capacity + 6, 0xEE);
    bool cut = !c.cut;
    const size_t n = qx::encodeRenegadeText(reinterpret_cast<const uint8_t*>(c.text.data()),
                                            c.text.size(), rules, out.data(), c.capacity, &cut);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), c.block);
    EXPECT_EQ(out[c.capacity], 0xEE);
    EXPECT_EQ(cut, c.cut);
  }
  // An empty text and a text of only a NUL give an empty block.
  const qx::EncodeRules rules;
  std::vector<uint8_t> out(16, 0xEE);
  EXPECT_EQ(qx::encodeRenegadeText(out.data(), 0, rules, out.data() + 8, 8), 0u);
  const uint8_t nul[] = {0, 'x', '\r'};
  EXPECT_EQ(qx::encodeRenegadeText(nul, 3, rules, out.data(), 8), 0u);
}

}  // namespace
