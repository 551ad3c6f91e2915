/*
 * Pins down the exact bytes that the export helpers produce for control lines, recased names, tear
 * lines and netmail attributes, and which netmail headers are selected. Most text tests wrap a
 * caller-owned array in a ComposedText, let a helper append to it or edit it in place, and compare
 * the bytes up to its length. That length is the shared state: successive appends build on it, and
 * a refused operation must leave it as it was. The tables mix ordinary input with the values on
 * either side of a limit.
 */
#include "scan/export_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/export_settings.h"
#include "scan/netmail_export.h"
#include "store/coding.h"

namespace qx {
namespace {

// The length bounds the text because the array need not hold a NUL after it; the result is a copy,
// so later edits to the array do not alter it.
std::string Text(const ComposedText& t) {
  return std::string(reinterpret_cast<const char*>(t.data), t.length);
}

// Zone, net, node and point are written in decimal one after another and read as one number: 2,
// 250, 1, 0 gives 225010. A point of 0 still adds its digit.
TEST(MsgidSerial, DigitStringOfTheMainAddressXorTheClock) {
  const FidoAddress main{2, 250, 1, 0};
  EXPECT_EQ(AddressDigitValue(main), 225010u);
  EXPECT_EQ(AddressDigitValue(FidoAddress{1, 234, 56, 0}), 1234560u);
  // Twenty digits are read modulo 2^32.
  EXPECT_EQ(AddressDigitValue(FidoAddress{65535, 65535, 65535, 65535}), 4056749407u);
  // 225010 is 0x00036ef2 and 866000000 is 0x339e1c80, which XOR to 0x339d7272. One tick later
  // flips the lowest bit here, so the serial differs.
  EXPECT_EQ(MsgidSerial(AddressDigitValue(main), 866000000), 0x339d7272u);
  EXPECT_EQ(MsgidSerial(AddressDigitValue(main), 866000001), 0x339d7273u);
}

TEST(MsgidText, PointAndNoPointForms) {
  char out[kMsgidTextSize];
  // The formatting call is an argument, so it fills the array before the string constructor copies
  // from it; the returned length sets how much is copied.
  EXPECT_EQ(std::string(out, FormatMsgidText(FidoAddress{1, 234, 56, 3}, 0x339d7272u, out)),
            "1:234/56.3 339d7272");
  EXPECT_EQ(std::string(out, FormatMsgidText(FidoAddress{1, 234, 56, 0}, 0x339d7272u, out)),
            "1:234/56 339d7272");
  EXPECT_EQ(std::string(out, FormatMsgidText(FidoAddress{65535, 65535, 65535, 65535},
                                             0xffffffffu, out)),
            "65535:65535/65535.65535 ffffffff");
  // The longest form takes 32 characters, and a NUL follows that the returned length does not
  // count, so the array needs at least 33 bytes.
  EXPECT_STREQ(out, "65535:65535/65535.65535 ffffffff");
}

TEST(ControlLines, MsgidReplyAndPidLines) {
  uint8_t buffer[128];
  ComposedText out{buffer, sizeof buffer, 0};
  ASSERT_TRUE(AppendMsgidLine(out, "1:2/3 1f", 8));
  ASSERT_TRUE(AppendReplyLine(out, "4:5/6 2e", 8));
  ASSERT_TRUE(AppendPidLine(out));
  // The first literal is made a std::string so that adding the single character appends it; adding
  // it to a bare literal would move the pointer.
  EXPECT_EQ(Text(out), std::string("\x01MSGID: 1:2/3 1f\r\x01REPLY: 4:5/6 2e\r\x01PID: QUERNIX v1.13FW") +
                           kPidLastChar + "\r");
}

TEST(ComposedText, AppendsThatDoNotFitAreLeftOutWhole) {
  uint8_t buffer[12];
  ComposedText out{buffer, sizeof buffer, 0};
  ASSERT_TRUE(out.append("abc"));
  EXPECT_FALSE(AppendMsgidLine(out, "1:2/3 1", 7));  // 17 bytes
  // The refused line leaves no partial prefix behind. With 3 of 12 bytes used, the next nine
  // characters fit exactly, which also shows that no room is kept for a NUL.
  EXPECT_EQ(Text(out), "abc");
  EXPECT_TRUE(out.append("123456789"));
  EXPECT_FALSE(out.append("x"));
  EXPECT_EQ(out.length, 12u);
}

// Both rules lower capitals inside a word and leave a small first letter small. They differ after
// an apostrophe or hyphen, where the recipient rule keeps the capital and the sender rule lowers
// it.
struct NameCase {
  const char* stored;
  const char* sender;     // rule A
  const char* recipient;  // rule B
};

TEST(NameRules, SenderAndRecipientRecasing) {
  const NameCase cases[] = {
      {"JOHN SMITH", "John Smith", "John Smith"},
      {"O'BRIEN", "O'brien", "O'Brien"},
      {"ALL", "All", "All"},
      {"MARY-ANN SMITH", "Mary-ann Smith", "Mary-Ann Smith"},
      {"McDONALD", "Mcdonald", "Mcdonald"},
      // A small letter right after a blank keeps the capital after it.
      {"aBC dEF", "abc def", "abc dEf"},
      {"J", "J", "J"},
      {"", "", ""},
      {"JOHN  SMITH", "John  Smith", "John  Smith"},
  };
  for (const NameCase& c : cases) {
    // Recasing works in place, so each rule gets its own copy of the stored name.
    char a[40], b[40];
    std::snprintf(a, sizeof a, "%s", c.stored);
    std::snprintf(b, sizeof b, "%s", c.stored);
    RecaseSender(a);
    RecaseRecipient(b);
    EXPECT_STREQ(a, c.sender) << c.stored;
    EXPECT_STREQ(b, c.recipient) << c.stored;
  }
}

struct RetearCase {
  const char* name;
  std::string text;
  std::string expected;  // == text when nothing changes
};

// The first asterisk after a tear line decides whether an origin follows. If the test fails, the
// search goes on to a later tear line; after one replacement it stops.
TEST(Retear, ReplacesOnlyATearLineFollowedByAnOrigin) {
  const std::string origin = " * Origin: A BBS (1:234/5)\r";
  const RetearCase cases[] = {
      {"tear then origin", "Hi\r\r--- Renegade 1.0\r" + origin,
       "Hi\r\r--- My BBS\r" + origin},
      {"no origin within 80 positions", "--- x" + std::string(80, 'y') + "\r" + origin,
       "--- x" + std::string(80, 'y') + "\r" + origin},
      {"first asterisk is no origin", "--- a*b\r" + origin, "--- a*b\r" + origin},
      {"second tear line matches", "--- first\r" + std::string(90, '.') + "\r--- old\r" + origin,
       "--- first\r" + std::string(90, '.') + "\r--- My BBS\r" + origin},
      {"only the first match", "--- a\r" + origin + "--- b\r" + origin,
       "--- My BBS\r" + origin + "--- b\r" + origin},
      {"origin cut short at the end", "--- a\r * O", "--- a\r * O"},
      {"no tear line", "Hello\r" + origin, "Hello\r" + origin},
      {"hyphens without blank", "---\r" + origin, "---\r" + origin},
  };
  for (const RetearCase& c : cases) {
    // 512 bytes exceed every case's text and result, so a lack of room cannot be why a text stays
    // unchanged.
    std::vector<uint8_t> buffer(512);
    std::copy(c.text.begin(), c.text.end(), buffer.begin());
    ComposedText out{buffer.data(), buffer.size(), c.text.size()};
    const bool changed = RetearText(out, "My BBS", 6);
    EXPECT_EQ(Text(out), c.expected) << c.name;
    // The return value must report a change exactly when the text differs, so a case whose new
    // tear equals the old one would not suit this table.
    EXPECT_EQ(changed, c.expected != c.text) << c.name;
  }
}

TEST(Retear, AResultThatDoesNotFitLeavesTheText) {
  const std::string text = "--- a\r * Origin: x\r";
  std::vector<uint8_t> buffer(text.begin(), text.end());
  // Three spare bytes: replacing "a" with the 11 characters needs ten more and is refused, while
  // "abcd" needs exactly three. The resize comes before data() is taken because it may move the
  // storage.
  buffer.resize(text.size() + 3);
  ComposedText out{buffer.data(), buffer.size(), text.size()};
  EXPECT_FALSE(RetearText(out, "longer tear", 11));
  EXPECT_EQ(Text(out), text);
  // Growing by exactly the free space fits.
  EXPECT_TRUE(RetearText(out, "abcd", 4));
  EXPECT_EQ(Text(out), "--- abcd\r * Origin: x\r");
}

// This check differs from the one in RetearText: three hyphens suffice without a blank, but a tear
// line at the very start of the text does not count.
TEST(TearLine, FoundOnlyAfterACarriageReturn) {
  const std::pair<std::string, bool> cases[] = {
      {"a\r--- x\r", true}, {"a\r---", true}, {"--- x\r", false},
      {"a\r-- x\r", false}, {"a --- x\r", false}, {"", false},
  };
  for (const auto& [text, found] : cases)
    EXPECT_EQ(HasTearLine(reinterpret_cast<const uint8_t*>(text.data()), text.size()), found)
        << text;
}

// The last two cases split the 16 bits between them: 0x744C is dropped whole, and its complement
// 0x8BB3 passes. A nonzero file-attached byte sets 0x0010 even when the attribute word lacks it.
TEST(NetmailExport, AttributeMapping) {
  const struct {
    uint16_t netAttributes;
    uint8_t fileAttached;
    uint16_t expected;
  } cases[] = {
      {0x0000, 0, 0x0000}, {0x0001, 0, 0x0001}, {0x0002, 0, 0x0002}, {0x0010, 0, 0x0010},
      {0x0000, 2, 0x0010}, {0x0020, 0, 0x0020}, {0x0080, 0, 0x0080}, {0x0100, 0, 0x0100},
      {0x0200, 0, 0x0200}, {0x0800, 0, 0x0800}, {0x8000, 0, 0x8000},
      // Received, sent, orphan, unused, return receipt and audit are dropped.
      {0x744C, 0, 0x0000}, {0xFFFF, 1, 0x8BB3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetmailAttribute(c.netAttributes, c.fileAttached), c.expected) << c.netAttributes;
}

// Both ends of the date window are exclusive. The upper one, 2746080000, is above the signed
// 32-bit range, so treating dates as signed would reject the case just below it.
TEST(NetmailExport, SelectionByStatusDateWindowAndNames) {
  const int64_t clock = 1800000000;
  RenegadeHeader base;
  base.status = 0x20;
  base.date = static_cast<uint32_t>(clock);
  EncodePrefixed(base.fromName3, sizeof base.fromName3, "A");
  EncodePrefixed(base.toName2, sizeof base.toName2, "B");
  // The unchanged header has to be selected; otherwise the cases expecting false could pass for a
  // reason other than their own change.
  EXPECT_TRUE(NetmailSelected(base, clock));

  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(RenegadeHeader&);
    bool selected;
  } cases[] = {
      {"not netmail", [](RenegadeHeader& r) { r.status = 0x40; }, false},
      {"sent", [](RenegadeHeader& r) { r.status |= 0x02; }, false},
      {"deleted", [](RenegadeHeader& r) { r.status |= 0x01; }, false},
      {"held counts for nothing", [](RenegadeHeader& r) { r.status |= 0x04; }, true},
      {"date 0", [](RenegadeHeader& r) { r.date = 0; }, false},
      {"just after the earliest", [](RenegadeHeader& r) { r.date = 1800000000u - 630720000u + 1; }, true},
      {"the earliest itself", [](RenegadeHeader& r) { r.date = 1800000000u - 630720000u; }, false},
      {"just before the latest", [](RenegadeHeader& r) { r.date = 1800000000u + 946080000u - 1; }, true},
      {"the latest itself", [](RenegadeHeader& r) { r.date = 1800000000u + 946080000u; }, false},
      {"no sender", [](RenegadeHeader& r) { r.fromName3[0] = 0; }, false},
      {"no recipient", [](RenegadeHeader& r) { r.toName2[0] = 0; }, false},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so one case's change cannot affect the next.
    RenegadeHeader r = base;
    c.change(r);
    EXPECT_EQ(NetmailSelected(r, clock), c.selected) << c.name;
  }
}

TEST(NetmailExport, AddressLinesAndTearLine) {
  uint8_t buffer[256];
  ComposedText out{buffer, sizeof buffer, 0};
  RenegadeHeader r;
  r.toZone = 1, r.toNet = 2, r.toNode = 3, r.toPoint = 4;
  r.fromZone = 1, r.fromNet = 5, r.fromNode = 6, r.fromPoint = 0;
  ASSERT_TRUE(AppendNetmailAddressLines(out, r));
  // The destination comes before the origin, and neither carries its point there. A nonzero point
  // gets a line of its own, TOPT for the destination and FMPT for the origin; a zero point gets
  // none.
  EXPECT_EQ(Text(out), "\x01INTL 1:2/3 1:5/6\r\x01TOPT 4\r");

  // Resetting the length is enough to start over, as the next append overwrites the old bytes.
  out.length = 0;
  r.toPoint = 0, r.fromPoint = 7;
  ASSERT_TRUE(AppendNetmailAddressLines(out, r));
  // The literal is split because F is a hex digit and would otherwise be read as part of the \x01
  // escape.
  EXPECT_EQ(Text(out), "\x01INTL 1:2/3 1:5/6\r\x01" "FMPT 7\r");

  out.length = 0;
  out.append("Hello\r");
  AppendNetmailTearLine(out);
  // The carriage return right before the hyphens is what lets HasTearLine find this line, so a
  // second call adds nothing.
  EXPECT_EQ(Text(out), std::string("Hello\r\n\r--- QUERNIX v1.13FW ") + kTearSuffix + "\r");
  const size_t length = out.length;
  AppendNetmailTearLine(out);  // the text has one now
  EXPECT_EQ(out.length, length);
}

}  // namespace
}  // namespace qx
