// The pieces of the JAM toss that stand on their own: DateWritten, the
// attribute words, the stored text's end, the control-line subfields and the
// SEEN-BY and PATH subfields.

#include "toss/jam_toss.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/coding.h"

namespace qx {
namespace {

using Subfields = std::vector<std::pair<uint16_t, std::string>>;

// The subfields of a record, decoded from its bytes.
Subfields Decode(const JamRecord& rec) {
  Subfields out;
  const uint8_t* p = rec.subfields();
  const uint8_t* end = p + rec.subfieldLen();
  // A subfield is an eight-byte head, with the id in its first two bytes and the text length in
  // its last four, followed by the text. One with empty text still takes the eight bytes, hence
  // `<=`: a bare FLAGS line comes out as {2003, ""}.
  while (p + 8 <= end) {
    const uint32_t n = DecodeFixed32(p + 4);
    out.emplace_back(DecodeFixed16(p), std::string(reinterpret_cast<const char*>(p + 8), n));
    p += 8 + n;
  }
  return out;
}

// Borrows the string's bytes without copying, so the string must outlive every use of the pointer.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(JamDateWritten, CalendarDatesWithoutTimeZone) {
  // The expected values can be checked by difference: 1 Mar 96 minus 29 Feb 96 is 86400, one leap
  // day, and 09:05:07 adds 9*3600 + 5*60 + 7 = 32707 to midnight of 1 Mar 97. The result for 31
  // Dec 69, read as 2069, exceeds the signed 32-bit range, so the seconds must stay unsigned.
  const std::pair<const char*, uint32_t> cases[] = {
      {"05 Jun 97  17:50:12", 865533012u},
      {"29 Feb 96  00:00:00", 825552000u},
      {"01 Mar 96  00:00:00", 825638400u},
      {"01 Jan 70  00:00:00", 0u},
      {"31 Dec 69  23:59:59", 3155759999u},  // a two-digit year below 70 is 20YY
      {"01 Mar 97  09:05:07", 857207107u},
      // Months by their telling letters; anything else counts as January.
      {"01 Mar 97  00:00:00", 857174400u},
      {"01 May 97  00:00:00", 862444800u},
      {"01 Jul 97  00:00:00", 867715200u},
      {"01 Aug 97  00:00:00", 870393600u},
      {"01 Xyz 97  00:00:00", 852076800u},
      {"15 Jan 97  00:00:00", 853286400u},  // not June: both have the 'n' third
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(JamDateWritten(text), seconds) << text;
}

TEST(JamAttributes, StoredBitsAndFlagsWords) {
  EXPECT_EQ(JamAttributeOf(0x0001 | 0x0002 | 0x0004 | 0x0010 | 0x0040 | 0x0800),
            jam::MSG_PRIVATE | jam::MSG_CRASH | jam::MSG_READ | jam::MSG_FILEATTACH |
                jam::MSG_ORPHAN | jam::MSG_FILEREQUEST);
  // No other stored bit is carried over.
  EXPECT_EQ(JamAttributeOf(0x0008 | 0x0020 | 0x0080 | 0x0100 | 0x0200 | 0x1000 | 0x2000), 0u);
  const std::string flags = "DIR KFS";
  EXPECT_EQ(JamFlagsAttribute(U(flags), flags.size()), jam::MSG_DIRECT | jam::MSG_KILLFILE);
  // Seven words run together without blanks still give seven bits, so the words are found anywhere
  // in the text and not only between blanks.
  const std::string all = "TFSKFSDIRIMMLOKZONA/S";
  EXPECT_EQ(JamFlagsAttribute(U(all), all.size()),
            jam::MSG_TRUNCFILE | jam::MSG_KILLFILE | jam::MSG_DIRECT | jam::MSG_IMMEDIATE |
                jam::MSG_LOCKED | jam::MSG_GATE | jam::MSG_ARCHIVESENT);
  // Matching is case-sensitive: the same words in lower case set no bit.
  const std::string lower = "dir kfs";
  EXPECT_EQ(JamFlagsAttribute(U(lower), lower.size()), 0u);
}

TEST(JamStoredText, FromTheBodyToTheEndOfTheOriginLine) {
  struct Case {
    const char* name;
    std::string text;
    size_t bodyStart;
    std::string stored;
  };
  // In the "last '*' wins" case the last '*' is at index 4 and the next carriage return at 6, so
  // the end is 7 and "tail" is left out. Where the only '*' lies at index 4, before bodyStart 6,
  // it does not count and the text is stored to its end.
  const Case cases[] = {
      {"echomail", "\x01MSGID: 1:2/3 1\rHi\r--- x\r * Origin: o (1:2/3)\rSEEN-BY: 2/3\r", 16,
       "Hi\r--- x\r * Origin: o (1:2/3)\r"},
      {"origin at the very end", "Hi\r * Origin: o", 0, "Hi\r * Origin: o"},
      {"no '*' at all", "Net text\rline 2\r", 0, "Net text\rline 2\r"},
      {"the last '*' wins", "a*b\r*c\rtail\r", 0, "a*b\r*c\r"},
      {"a '*' only in the control lines", "\x01X: *\rbody\r", 6, "body\r"},
      {"nothing after the control lines", "\x01X: y\r", 6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t end = 0;
    JamStoredText(U(c.text), c.text.size(), c.bodyStart, &end);
    // Both are unsigned: an end before bodyStart would wrap in the subtraction below and make
    // substr return the rest of the text, so the test stops here instead.
    ASSERT_GE(end, c.bodyStart);
    EXPECT_EQ(c.text.substr(c.bodyStart, end - c.bodyStart), c.stored);
  }
}

TEST(JamSubfields, ControlLinesAtTheTop) {
  // Filled by hand the way readKludges leaves it, lower-cased and with lengths. The lines below
  // carry the same ids in upper case, so a lower-case result proves that the text came from here
  // and not from the line.
  KludgeValues v;
  std::snprintf(v.msgidText, sizeof v.msgidText, "2:250/1 3a2b4c5d");
  v.msgidLength = 16;
  std::snprintf(v.replyText, sizeof v.replyText, "2:250/1 abcdef01");
  v.replyLength = 16;
  struct Case {
    std::string line;
    KludgeKind kind;
    Subfields expected;
    uint32_t attribute;
  };
  // Lines with a subfield id of their own lose keyword and blank, while id 2000 keeps the whole
  // line after ^A. Keywords must match in full and in case: "VIA" gives 8, but "Via" and "PIDX:"
  // give 2000. The INTL, TOPT, FMPT and version kinds add nothing and still count as success. The
  // literal is split before FLAGS and FMPT because F is a hex digit and "\x01F" would become the
  // single byte 0x1F.
  const Case cases[] = {
      {"\x01MSGID: 2:250/1 3A2B4C5D", KludgeKind::kMsgid, {{4, "2:250/1 3a2b4c5d"}}, 0},
      {"\x01REPLY: 2:250/1 ABCDEF01", KludgeKind::kReply, {{5, "2:250/1 abcdef01"}}, 0},
      {"\x01PID: Editor 1.0", KludgeKind::kOther, {{7, "Editor 1.0"}}, 0},
      {"\x01" "FLAGS DIR KFS", KludgeKind::kOther, {{2003, "DIR KFS"}}, 0x0400 | 0x8000},
      {"\x01TZUTC: 0100", KludgeKind::kOther, {{2000, "TZUTC: 0100"}}, 0},
      {"\x01VIA 1:234/10 @20260101.000000 x", KludgeKind::kOther,
       {{8, "1:234/10 @20260101.000000 x"}}, 0},
      {"\x01Via 1:234/10", KludgeKind::kOther, {{2000, "Via 1:234/10"}}, 0},
      {"\x01PIDX: no", KludgeKind::kOther, {{2000, "PIDX: no"}}, 0},
      {"\x01" "FLAGS", KludgeKind::kOther, {{2003, ""}}, 0},
      {"\x01INTL 1:234/5 2:345/6", KludgeKind::kIntl, {}, 0},
      {"\x01TOPT 3", KludgeKind::kTopt, {}, 0},
      {"\x01" "FMPT 3", KludgeKind::kFmpt, {}, 0},
      {"\x01QUERNIX: v9", KludgeKind::kVersionLine, {}, 0},
  };
  std::vector<uint8_t> buf(1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Every case attaches a new record to the same buffer, and the expected lists rely on it
    // starting empty despite the bytes left by the case before.
    JamRecord rec;
    rec.attach(buf.data(), buf.size());
    // Cleared for each case because the call only ORs bits in; otherwise those of the FLAGS line
    // would show up in the cases after it.
    uint32_t attribute = 0;
    EXPECT_TRUE(AddControlLineSubfield(U(c.line), c.line.size(), c.kind, v, &rec, &attribute));
    EXPECT_EQ(Decode(rec), c.expected);
    EXPECT_EQ(attribute, c.attribute);
  }
}

TEST(JamSubfields, SeenByAndPathAfterTheOrigin) {
  struct Case {
    const char* name;
    std::string tail;  // the text after the origin line's carriage return
    Subfields expected;
  };
  const Case cases[] = {
      {"two SEEN-BY lines and a PATH", "SEEN-BY: 1/2 3/4\rSEEN-BY: 5/6\r\x01PATH: 1/2\r",
       {{2001, "1/2 3/4 5/6"}, {2002, "1/2"}}},
      {"PATH lines join too", "SEEN-BY: 1/2\r\x01PATH: 1/2\r\x01PATH: 3/4\r",
       {{2001, "1/2"}, {2002, "1/2 3/4"}}},
      {"a Via line after PATH is stepped over as its own subfield",
       "SEEN-BY: 1/2\r\x01PATH: 1/2\r\x01Via 1:2/3 x\r\x01VIA 1:2/4 y\r",
       {{2001, "1/2"}, {2002, "1/2"}, {2000, "Via 1:2/3 x"}, {8, "1:2/4 y"}}},
      {"line feeds and no final carriage return", "\nSEEN-BY: 1/2\r\n\x01PATH: 1/2",
       {{2001, "1/2"}, {2002, "1/2"}}},
      {"other text is no part of it", "trailing junk\rSEEN-BY: 1/2\r", {{2001, "1/2"}}},
      {"a keyword alone", "SEEN-BY:\r", {{2001, ""}}},
      {"nothing", "", {}},
  };
  std::vector<uint8_t> buf(1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = " * Origin: x\r" + c.tail;
    JamRecord rec;
    rec.attach(buf.data(), buf.size());
    // 13 is the length of " * Origin: x\r", so the scan starts on the first byte of the tail.
    EXPECT_TRUE(AddSeenByAndPath(U(text), text.size(), 13, &rec));
    EXPECT_EQ(Decode(rec), c.expected);
  }
  // A record that fills up keeps what fitted, whole subfields only.
  std::vector<uint8_t> small(76 + 8 + 3 + 2);
  JamRecord rec;
  rec.attach(small.data(), small.size());
  // The buffer holds the 76-byte fixed header, an eight-byte subfield head, "1/2" and two spare
  // bytes. Joining the second SEEN-BY line needs four more bytes for " 3/4", so it is refused
  // whole, not cut short, and the PATH line after it is left out too.
  const std::string text = "SEEN-BY: 1/2\rSEEN-BY: 3/4\r\x01PATH: 9/9\r";
  EXPECT_FALSE(AddSeenByAndPath(U(text), text.size(), 0, &rec));
  // The parentheses around the list are needed: the preprocessor does not group by braces and
  // would split the macro's arguments at the inner comma.
  EXPECT_EQ(Decode(rec), (Subfields{{2001, "1/2"}}));
}

}  // namespace
}  // namespace qx
