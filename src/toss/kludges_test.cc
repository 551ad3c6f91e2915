// The control-line reader of the toss (one reader for the Renegade toss, the
// netmail pass and JAM) and the zone and point checks, as tables of cases.

#include "toss/kludges.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store/crc32.h"

namespace {

using qx::KludgeMode;
using qx::KludgeValues;
using qx::StoredMessageHeader;

uint32_t Crc(const std::string& s) { return qx::Crc32Update(s.data(), s.size(), 0xFFFFFFFFu); }

struct Recorder : qx::KludgeSink {
  std::vector<std::string> versions;
  std::vector<std::pair<std::string, qx::KludgeKind>> lines;
  void version(const char* text, size_t length) override { versions.emplace_back(text, length); }
  void controlLine(const uint8_t* line, size_t length, qx::KludgeKind kind) override {
    lines.emplace_back(std::string(reinterpret_cast<const char*>(line), length), kind);
  }
};

struct Read {
  StoredMessageHeader header;
  KludgeValues values;
  Recorder sink;
};

Read ReadText(const std::string& text, KludgeMode mode) {
  Read r;
  r.header.origZone = 7;
  r.header.origNet = 70;
  r.header.origNode = 77;
  r.header.destZone = 8;
  r.header.destNet = 80;
  r.header.destNode = 88;
  qx::readKludges(reinterpret_cast<const uint8_t*>(text.data()), text.size(), mode, &r.header,
                  &r.values, &r.sink);
  return r;
}

constexpr KludgeMode kEcho{true, false};    // Renegade toss with reply linking
constexpr KludgeMode kNetmail{false, true}; // netmail pass
constexpr KludgeMode kJam{true, true};

TEST(Kludges, MsgidTakesZoneLowerCasedTextAndCrc) {
  Read r = ReadText("\x01MSGID: 2:250/1 3A2B4C5D\rHello\r", kEcho);
  EXPECT_EQ(r.header.origZone, 2);
  EXPECT_EQ(std::string(r.values.msgidText), "2:250/1 3a2b4c5d");
  EXPECT_EQ(r.values.msgidLength, 16u);
  EXPECT_EQ(r.values.msgidCrc, Crc("2:250/1 3a2b4c5d"));
  EXPECT_TRUE(r.values.msgidSeen);
  EXPECT_EQ(r.values.bodyStart, 25u);
  EXPECT_EQ(r.values.replyCrc, 0u);
}

TEST(Kludges, IntlToptFmptOnlyInTheirModes) {
  const std::string text =
      "\x01INTL 1:234/5 2:345/6\r\x01MSGID: 3:1/1 1\r\x01TOPT 12\r\x01" "FMPT 34\rBody\r";
  Read net = ReadText(text, kNetmail);
  EXPECT_EQ(net.header.destZone, 1);
  EXPECT_EQ(net.header.destNet, 234);
  EXPECT_EQ(net.header.destNode, 5);
  EXPECT_EQ(net.header.origZone, 2);  // the INTL came first: the MSGID zone is not taken
  EXPECT_EQ(net.header.origNet, 70);
  EXPECT_EQ(net.header.origNode, 77);
  EXPECT_EQ(net.header.destPoint, 12);
  EXPECT_EQ(net.header.origPoint, 34);
  EXPECT_TRUE(net.values.intlSeen && net.values.toptSeen && net.values.fmptSeen);

  Read echo = ReadText(text, kEcho);
  EXPECT_EQ(echo.header.destZone, 8);
  EXPECT_EQ(echo.header.destNet, 80);
  EXPECT_EQ(echo.header.origZone, 3);
  EXPECT_EQ(echo.header.destPoint, 0);
  EXPECT_FALSE(echo.values.intlSeen);
}

TEST(Kludges, ReplyLinesAndTheSink) {
  const std::string text =
      "\n\x01REPLY: 1:2/3 ABCD\r\n\x01REPLYTO 1:2/3 X\r\x01QUERNIX: v9.99\r\x01TZUTC: 0100\rBody";
  Read r = ReadText(text, kJam);
  // A longer keyword that begins with REPLY counts too, its text taken from
  // the same ninth character; the later line wins.
  EXPECT_EQ(std::string(r.values.replyText), " 1:2/3 x");
  EXPECT_EQ(r.values.replyCrc, Crc(" 1:2/3 x"));
  EXPECT_EQ(r.sink.versions, std::vector<std::string>{"v9.99"});
  ASSERT_EQ(r.sink.lines.size(), 4u);
  EXPECT_EQ(r.sink.lines[0], std::make_pair(std::string("\x01REPLY: 1:2/3 ABCD"),
                                            qx::KludgeKind::kReply));
  EXPECT_EQ(r.sink.lines[3].second, qx::KludgeKind::kOther);
  EXPECT_EQ(r.values.bodyStart, text.size() - 4);

  // The netmail pass does not read REPLY lines.
  EXPECT_EQ(ReadText(text, kNetmail).values.replyCrc, 0u);
}

TEST(Kludges, LongAndUnfinishedLines) {
  // A 90-character control line: 78 characters are kept, the 79th is lost,
  // and the rest is the first body line.
  const std::string line90 = "\x01MSGID: " + std::string(82, 'q');
  Read r = ReadText(line90 + "\rBody\r", kEcho);
  EXPECT_EQ(r.values.msgidLength, 70u);
  EXPECT_EQ(r.values.bodyStart, 79u);
  // The text ends inside the control lines: the body starts at its end.
  const std::string open = "\x01MSGID: 1:2/3 1\r\x01PID: X";
  EXPECT_EQ(ReadText(open, kEcho).values.bodyStart, open.size());
  EXPECT_EQ(ReadText("", kEcho).values.bodyStart, 0u);
  // No ':' after the zone, and a zone beyond 16 bits.
  EXPECT_EQ(ReadText("\x01MSGID: 12abc\r", kEcho).header.origZone, 12);
  EXPECT_EQ(ReadText("\x01MSGID: 65537:1/1 1\r", kEcho).header.origZone, 1);
}

// The MSGID and REPLY texts as the reader keeps them: lower-cased from the
// ninth character up to a NUL, and the CRC of what is kept.  Texts of every
// length around the eight-byte steps, with letters next to the range
// ('@', '[', '`', '{'), bytes above 0x7F whose low seven bits are letters,
// and NULs anywhere.
TEST(Kludges, KeptTextsAreLowerCasedWithTheirCrc) {
  std::mt19937 rng(20261225);
  const std::string alphabet = std::string("AZaz@[`{09:/ .MSGIDREPLY\xc1\xda\xe1\x80\xff", 29) +
                               std::string(1, '\0');
  for (int round = 0; round < 3000; ++round) {
    std::string id;
    const size_t length = rng() % 71;  // the line's 78 characters at most
    for (size_t i = 0; i < length; ++i) {
      // One NUL in about 40 texts.
      const size_t limit = rng() % 40 == 0 ? alphabet.size() : alphabet.size() - 1;
      id.push_back(alphabet[rng() % limit]);
    }
    std::string kept = id.substr(0, std::min(id.find('\0'), id.size()));
    for (char& c : kept) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    SCOPED_TRACE(round);
    const Read r = ReadText("\x01MSGID: " + id + "\r\x01REPLY: " + id + "\rBody\r", kEcho);
    ASSERT_EQ(std::string(r.values.msgidText), kept);
    ASSERT_EQ(r.values.msgidLength, kept.size());
    ASSERT_EQ(r.values.msgidCrc, Crc(kept));
    ASSERT_EQ(std::string(r.values.replyText), kept);
    ASSERT_EQ(r.values.replyCrc, Crc(kept));
  }
}

// The reader that copied a byte at a time, kept to check the one that moves
// spans against it.
size_t ReadControlLineByBytes(const uint8_t* text, size_t length, size_t pos, uint8_t* line,
                              size_t* lineLength, size_t* lineStart) {
  size_t stored = 0;
  bool dropLast = false;
  *lineStart = pos;
  while (pos < length) {
    const uint8_t c = text[pos++];
    if (c == '\n' && stored == 0) continue;
    if (stored == 0) *lineStart = pos - 1;
    line[stored++] = c;
    if (c == '\r' || stored == qx::kKludgeLineLength + 1) {
      dropLast = true;
      break;
    }
  }
  if (dropLast) --stored;
  *lineLength = stored;
  if (stored == 0 && !dropLast) *lineStart = length;
  return pos;
}

TEST(Kludges, ControlLinesReadAsByTheByteReader) {
  std::mt19937 rng(251226);
  const std::vector<std::string> parts = {"\x01MSGID: 1:2/3 4", "\r", "\n", "\r\n", "\n\n",
                                          "x", "word ", std::string(40, 'a'), std::string(77, 'b')};
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) text += parts[rng() % parts.size()];
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    size_t pos = 0;
    for (int step = 0; step < 40; ++step) {
      uint8_t a[qx::kKludgeLineLength + 2], b[qx::kKludgeLineLength + 2];
      size_t aLength = 0, aStart = 0, bLength = 0, bStart = 0;
      const size_t aNext = qx::readControlLine(t, text.size(), pos, a, &aLength, &aStart);
      const size_t bNext = ReadControlLineByBytes(t, text.size(), pos, b, &bLength, &bStart);
      ASSERT_EQ(aNext, bNext) << round;
      ASSERT_EQ(aLength, bLength) << round;
      ASSERT_EQ(aStart, bStart) << round;
      ASSERT_EQ(std::string(a, a + aLength), std::string(b, b + bLength)) << round;
      if (aNext == pos) break;
      pos = aNext;
    }
  }
}

// The reader's lines and body start against a loop over readControlLine:
// a line whose first byte is not ^A ends the control lines, whatever
// follows it.
TEST(Kludges, BodyStartsWhereTheLineByLineReaderSaysItDoes) {
  std::mt19937 rng(1225);
  const std::vector<std::string> parts = {"\x01MSGID: 1:2/3 4", "\x01PID: x", "\x01", "\r", "\n",
                                          "\r\n", "Body", std::string(90, 'b'), "\x01" + std::string(85, 'k')};
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 10);
    for (int k = 0; k < count; ++k) text += parts[rng() % parts.size()];
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    std::vector<std::string> lines;
    size_t pos = 0, body = 0;
    for (;;) {
      uint8_t line[qx::kKludgeLineLength + 2];
      size_t lineLength = 0, lineStart = 0;
      const size_t next = qx::readControlLine(t, text.size(), pos, line, &lineLength, &lineStart);
      if (next == pos && lineLength == 0) {
        body = text.size();
        break;
      }
      pos = next;
      if (lineLength == 0 || line[0] != 0x01) {
        body = lineStart;
        break;
      }
      lines.emplace_back(reinterpret_cast<const char*>(line), lineLength);
    }
    const Read r = ReadText(text, kEcho);
    ASSERT_EQ(r.values.bodyStart, body) << round;
    ASSERT_EQ(r.sink.lines.size(), lines.size()) << round;
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(r.sink.lines[i].first, lines[i]) << round;
  }
}

TEST(ZoneChecks, Table) {
  struct Case {
    const char* name;
    int16_t destZone, origZone, destPoint, origPoint;
    bool intl, topt, fmpt, noAssumption;
    int16_t wantDest, wantOrig, wantOrigPoint;
    bool zoneDoubtful, pointDoubtful;
  };
  const Case cases[] = {
      {"dest 0 from orig", 0, 2, 0, 0, false, false, false, false, 2, 2, 0, false, false},
      {"dest 0 kept with -Z", 0, 2, 0, 0, false, false, false, true, 0, 2, 0, false, false},
      {"neither plausible", 5000, 6000, 0, 0, false, false, false, false, 0, 0, 0, true, false},
      {"close high zones", 1001, 1003, 0, 0, false, false, false, false, 1001, 1003, 0, false,
       false},
      {"far high zone, no INTL", 1200, 2, 0, 0, false, false, false, false, 2, 2, 0, false, false},
      {"far high zone, INTL", 1200, 2, 0, 0, true, false, false, false, 1200, 2, 0, false, false},
      {"point with TOPT", 1, 1, 2000, 0, false, true, false, false, 1, 1, 0, false, false},
      {"point without TOPT", 1, 1, 2000, 0, false, false, false, false, 1, 1, 0, false, true},
      {"negative point", 1, 1, -1, 0, false, true, false, false, 1, 1, 0, false, true},
      {"orig point with FMPT", 1, 1, 0, 2000, false, false, true, false, 1, 1, 2000, false,
       false},
      {"orig point cleared", 1, 1, 0, 2000, false, false, false, false, 1, 1, 0, false, false},
      {"negative orig point", 1, 1, 0, -5, false, false, true, false, 1, 1, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredMessageHeader h;
    h.destZone = static_cast<uint16_t>(c.destZone);
    h.origZone = static_cast<uint16_t>(c.origZone);
    h.destPoint = static_cast<uint16_t>(c.destPoint);
    h.origPoint = static_cast<uint16_t>(c.origPoint);
    KludgeValues v;
    v.intlSeen = c.intl;
    v.toptSeen = c.topt;
    v.fmptSeen = c.fmpt;
    qx::checkZonesAndPoints(&h, &v, c.noAssumption);
    EXPECT_EQ(static_cast<int16_t>(h.destZone), c.wantDest);
    EXPECT_EQ(static_cast<int16_t>(h.origZone), c.wantOrig);
    EXPECT_EQ(static_cast<int16_t>(h.origPoint), c.wantOrigPoint);
    EXPECT_EQ(v.zoneDoubtful, c.zoneDoubtful);
    EXPECT_EQ(v.destPointDoubtful, c.pointDoubtful);
  }
}

}  // namespace
