// The capacity rules of the text clean-up (replaceSpan, which the filters
// share, tab expansion and colour conversion) and the block capacity of the
// line encoder; the line encoder and the tab expansion against their former
// byte-at-a-time forms on random texts.  The conversions themselves are
// proven end to end in tests/toss_echomail_test.cc.

#include "toss/text_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The former byte-at-a-time encoder and tab expansion, kept as they were:
// the span-moving ones must give the same bytes for every text.
namespace qx::former {

bool startsWith(const uint8_t* t, size_t n, size_t p, const char* word) {
  const size_t len = std::strlen(word);
  return p + len <= n && std::memcmp(t + p, word, len) == 0;
}

// Steps over one control line at p: at most 79 characters up to its carriage
// return, then over that carriage return (or the character at the limit).
size_t skipControlLine(const uint8_t* t, size_t n, size_t p) {
  const size_t limit = p + kRenegadeLineLength < n ? p + kRenegadeLineLength : n;
  size_t q = p;
  while (q < limit && t[q] != '\r') ++q;
  if (q < n) ++q;
  return q;
}

// The stripping rules at the start of a line; returns where the line to
// encode begins (n when the rest of the text is dropped).
size_t stripControlLines(const uint8_t* t, size_t n, size_t p, const EncodeRules& rules) {
  const bool kludges = rules.stripAllKludges || (rules.options & kOptStripKludges);
  for (;;) {
    if (kludges) {
      while (p < n && t[p] == 0x01) {
        p = skipControlLine(t, n, p);
        if (p < n && t[p] == '\n') ++p;
      }
    }
    if (rules.options & kOptStripSeenBy) {
      while (p < n && (p == 0 || t[p - 1] == '\r' || t[p - 1] == '\n') &&
             startsWith(t, n, p, "SEEN-BY")) {
        p = skipControlLine(t, n, p);
      }
    }
    if ((rules.options & kOptStripTearOrigin) && p < n &&
        (startsWith(t, n, p, "--- ") || startsWith(t, n, p + 1, "--- "))) {
      // The origin line: " * Origin:" within 80 characters of the tear line.
      const size_t limit = p + 80 < n ? p + 80 : n;
      const void* hit = std::memchr(t + p, '*', limit - p);
      if (hit) {
        const size_t star = static_cast<size_t>(static_cast<const uint8_t*>(hit) - t);
        if (star > 0 && t[star - 1] == ' ' && star + 8 < n && t[star + 1] == ' ' &&
            t[star + 2] == 'O' && t[star + 8] == ':') {
          const void* cr = std::memchr(t + star, '\r', n - star);
          size_t end = cr ? static_cast<size_t>(static_cast<const uint8_t*>(cr) - t) : n;
          if ((rules.options & kOptStripKludges) && (rules.options & kOptStripSeenBy)) {
            p = n;
          } else {
            p = end < n ? end + 1 : n;
          }
        }
      }
    }
    if (kludges && p < n && t[p] == 0x01) continue;
    return p;
  }
}

size_t encodeRenegadeText(const uint8_t* text, size_t length, const EncodeRules& rules,
                          uint8_t* out, size_t outCapacity, bool* cut) {
  if (cut) *cut = false;
  // A NUL ends the text where a line begins or goes on; the stripping rules
  // step over whole control lines and so over a NUL inside one.
  const size_t n = length;
  const bool starHigh = rules.options & kOptStripHigh;
  size_t p = 0;
  size_t o = 0;
  size_t previous = 0;
  bool lastEmpty = false;
  while (p < n && text[p] != 0) {
    p = stripControlLines(text, n, p, rules);
    if (previous == kRenegadeLineLength && p < n && text[p] == ' ') ++p;
    if (p < n && text[p] == '\n') ++p;

    const size_t start = p;
    const size_t limit = start + kRenegadeLineLength < n ? start + kRenegadeLineLength : n;
    while (p < limit && text[p] != '\r' && text[p] != 0) ++p;
    previous = p - start;
    size_t end = p;
    if (previous == kRenegadeLineLength && p < n && text[p] >= 0x21 && text[p] <= 0x7E) {
      size_t b = p;
      while (b > start && text[b - 1] != ' ') --b;
      if (b > start) end = b;  // the line ends with its last blank
    }
    // A line that reached its carriage return (also with exactly 79
    // characters in front of it) consumes it; a wrapped or cut line goes on
    // at its end.
    const bool atReturn = end == p && p < n && text[p] == '\r';

    size_t first = start;
    if (first < end && (text[first] == 0x8D || text[first] == '\n')) ++first;
    size_t count = 0;
    if (starHigh) {
      count = end - first;
    } else {
      for (size_t i = first; i < end; ++i) {
        if (text[i] != 0x8D && text[i] != '\n') ++count;
      }
    }
    if (o + 1 + count > outCapacity) {
      // The block is full: the rest is dropped.  Only a final empty line,
      // which is dropped anyway, is no loss.
      if (cut) {
        size_t after = atReturn ? p + 1 : end;
        if (after < n && text[after] == '\n') ++after;
        after = stripControlLines(text, n, after, rules);
        *cut = count != 0 || (after < n && text[after] != 0);
      }
      break;
    }
    out[o++] = static_cast<uint8_t>(count);
    for (size_t i = first; i < end; ++i) {
      const uint8_t c = text[i];
      if (starHigh) {
        out[o++] = (c == 0x1B || c >= 0x7F) ? static_cast<uint8_t>('*') : c;
      } else if (c != 0x8D && c != '\n') {
        out[o++] = c;
      }
    }
    lastEmpty = count == 0;

    p = end;
    if (atReturn) {
      ++p;
      if (p < n && text[p] == '\n') ++p;
    }
  }
  if (lastEmpty && o > 0) --o;
  return o;
}

size_t expandTabs(uint8_t* s, size_t length, size_t capacity, unsigned tabWidth,
                  uint8_t* scratch, int32_t* found) {
  if (length == 0 || !std::memchr(s, '\t', length)) {
    s[length] = 0;
    return length;
  }
  // `current` follows the length the string has after each replacement, so
  // the capacity test is the one each single replacement would make.
  size_t current = length;
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = s[i];
    if (c == '\t') {
      ++*found;
      if (current + tabWidth < capacity) {
        std::memset(scratch + out, ' ', tabWidth);
        out += tabWidth;
        current = current - 1 + tabWidth;
        continue;
      }
    }
    scratch[out++] = c;
  }
  std::memcpy(s, scratch, out);
  s[out] = 0;
  return out;
}

}  // namespace qx::former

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

// Texts made of what the encoder and the tab expansion look at: line ends,
// soft returns, line feeds, NULs, blanks, tabs, high and escape bytes,
// control lines, SEEN-BY, tear and origin lines, long runs without a blank.
std::string RandomText(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "a", "word", " ", "  ", "\r", "\r\n", "\n", "\x8d", "" /* a NUL */, "\t",
      "\x1b", "\x7f", "\xff", "\x01PATH: 1/2\r", "\x01", "SEEN-BY: 1/2 3\r", "SEEN-BY",
      "--- Tear\r", " --- x", " * Origin: Here (1:2/3)\r", " * O", ":", "*",
  };
  static const std::string kNul(1, '\0');
  std::string t;
  const int pieces = static_cast<int>(rng() % 60);
  for (int i = 0; i < pieces; ++i) {
    const auto k = static_cast<unsigned>(rng() % (sizeof kPieces / sizeof kPieces[0] + 2));
    if (k == 8) {
      t += kNul;
    } else if (k >= sizeof kPieces / sizeof kPieces[0]) {
      t.append(70 + rng() % 30, static_cast<char>('b' + k % 2));  // around the 79 limit
    } else {
      t += kPieces[k];
    }
  }
  return t;
}

std::string Escaped(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

TEST(EncodeRenegadeText, SameBytesAsTheByteAtATimeEncoder) {
  std::mt19937 rng(20261225);
  const uint8_t optionBits[] = {qx::kOptStripHigh, qx::kOptStripKludges, qx::kOptStripSeenBy,
                                qx::kOptStripTearOrigin};
  for (int round = 0; round < 20000; ++round) {
    const std::string text = RandomText(rng);
    qx::EncodeRules rules;
    for (uint8_t bit : optionBits) {
      if (rng() % 2) rules.options |= bit;
    }
    rules.stripAllKludges = rng() % 4 == 0;
    const size_t capacity = rng() % 3 == 0 ? rng() % 160 : 65535;
    std::vector<uint8_t> now(capacity + 8, 0xEE), before(capacity + 8, 0xEE);
    bool cutNow = false, cutBefore = true;
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = qx::encodeRenegadeText(t, text.size(), rules, now.data(), capacity, &cutNow);
    const size_t m =
        qx::former::encodeRenegadeText(t, text.size(), rules, before.data(), capacity, &cutBefore);
    ASSERT_EQ(now, before) << Escaped(text) << " options " << int{rules.options} << " all "
                           << rules.stripAllKludges << " capacity " << capacity;
    ASSERT_EQ(n, m) << Escaped(text);
    ASSERT_EQ(cutNow, cutBefore) << Escaped(text);
  }
}

TEST(ExpandTabs, SameBytesAsTheByteAtATimeExpansion) {
  std::mt19937 rng(1225);
  for (int round = 0; round < 5000; ++round) {
    const std::string text = RandomText(rng);
    const auto width = static_cast<unsigned>(rng() % 10);
    // Capacities around the text's length, where tabs start to stay.
    const size_t capacity = text.size() + 1 + rng() % 40;
    std::vector<uint8_t> a(capacity + 1, 0), b(capacity + 1, 0), scratch(capacity + 1);
    text.copy(reinterpret_cast<char*>(a.data()), text.size());
    text.copy(reinterpret_cast<char*>(b.data()), text.size());
    int32_t foundNow = 0, foundBefore = 0;
    const size_t n = qx::expandTabs(a.data(), text.size(), capacity, width, scratch.data(), &foundNow);
    const size_t m =
        qx::former::expandTabs(b.data(), text.size(), capacity, width, scratch.data(), &foundBefore);
    ASSERT_EQ(n, m) << Escaped(text);
    ASSERT_EQ(a, b) << Escaped(text);
    ASSERT_EQ(foundNow, foundBefore);
  }
}

}  // namespace
