// End-to-end tests of the echomail toss: the real binary imports stored
// messages of a fixture installation into Renegade bases, and the tests read
// the bases, HI_WATER.MRK, the screen and the log it leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fault_env.h"
#include "support/installation.h"
#include "support/store_fixture.h"
#include "support/sweep.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qxtest::BaseContents;
using qxtest::BaseMsg;
using qxtest::Installation;
using qxtest::MakeHeader;
using qxtest::StoredMsg;
using qxtest::Subjects;
using qxtest::SummaryLine;

StoredMsg Message(const std::string& subject, const std::string& text = "Hello\r") {
  return qxtest::InboundMsg("Joe Sender", subject, text);
}

// One line of a Renegade text block: its length byte and its characters.
std::string L(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }

// The raw text block of a message of the base.
std::string Block(const BaseContents& b, size_t record) {
  const qx::RenegadeHeader& h = b.messages.at(record).header;
  if (h.textPointer == 0 || h.textPointer - 1 + h.textLength > b.dat.size()) return "<outside>";
  return b.dat.substr(h.textPointer - 1, h.textLength);
}

class Toss : public ::testing::Test {
 protected:
  BaseContents base(const std::string& stem) {
    return qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\" + stem));
  }
  std::string baseStem(const std::string& stem) { return inst.hostPath("C:\\RG\\MSGS\\" + stem); }

  Installation inst;
};

// Which messages are taken: an unbroken run of numbers from the lowest file
// above the high-water mark, or at or above the first number without one,
// whether or not the first number's file or the one after the mark is
// there.  Each case is its own installation; the runs go in parallel.
TEST(TossSequence, UnbrokenRunFromTheLowestFileAboveTheMark) {
  struct Case {
    std::string name;
    std::vector<uint32_t> files;
    std::optional<std::string> markBytes;  // HI_WATER.MRK as written
    std::vector<std::string> imported;     // subjects, in base order
    std::optional<uint32_t> mark;          // HI_WATER.MRK after the run
    std::string option = "-X";             // one more argument
    std::string text1 = std::string(40, 'x') + "\r";  // text of 1.MSG
    uint16_t attribute1 = 0;                            // attribute of 1.MSG
  };
  const std::string noecho = "NOECHO placeholder\r";
  auto mark = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  const std::vector<Case> cases = {
      {"2 to 6", {2, 3, 4, 5, 6}, std::nullopt, {"m2", "m3", "m4", "m5", "m6"}, 6},
      {"mark 4", {2, 3, 4, 5, 6}, mark(4), {"m5", "m6"}, 6},
      {"3 only", {3}, std::nullopt, {"m3"}, 3},
      {"5 to 9 without 2", {5, 6, 7, 8, 9}, std::nullopt, {"m5", "m6", "m7", "m8", "m9"}, 9},
      {"mark names a purged file", {2, 3}, mark(9), {"m2", "m3"}, 3},
      {"mark of 2 bytes", {2, 3}, std::string("\x02\x00", 2), {"m2", "m3"}, 3},
      {"mark 0", {2, 3}, mark(0), {"m2", "m3"}, 3},
      {"mark at the last file", {2, 3}, mark(3), {}, 3},
      {"1.MSG without -1", {1, 2}, std::nullopt, {"m2"}, 2},
      {"1.MSG with -1", {1, 2}, std::nullopt, {"m1", "m2"}, 2, "-1"},
      {"-1 and a 1.MSG of 196 bytes", {1, 2}, std::nullopt, {"m2"}, 2, "-1", "12345\r"},
      {"-1 and a 1.MSG of 197 bytes", {1, 2}, std::nullopt, {"m1", "m2"}, 2, "-1", "123456\r"},
      {"-2 and a placeholder", {1, 2}, std::nullopt, {"m2"}, 2, "-2", noecho, 0x0009},
      {"-1 and a placeholder", {1, 2}, std::nullopt, {"m1", "m2"}, 2, "-1", noecho, 0x0009},
      {"-2 and a placeholder not sent", {1, 2}, std::nullopt, {"m1", "m2"}, 2, "-2", noecho, 1},
      {"-1 without 1.MSG", {2, 3}, std::nullopt, {"m2", "m3"}, 3, "-1"},
      {"mark names no file, no 2.MSG", {5, 6}, mark(4), {"m5", "m6"}, 6},
      {"mark 2, a gap after it", {2, 5, 6}, mark(2), {"m5", "m6"}, 6},
      {"1.MSG without -1, 3 only", {1, 3}, std::nullopt, {"m3"}, 3},
  };
  std::vector<std::unique_ptr<Installation>> insts;
  std::vector<qxtest::RunningProcess> runs;
  for (const Case& c : cases) {
    auto one = std::make_unique<Installation>();
    one->addArea({.baseName = "GENERAL"});
    one->write();
    for (uint32_t n : c.files) {
      StoredMsg m = Message("m" + std::to_string(n), std::string(40, 'x') + "\r");
      if (n == 1) m.text = c.text1, m.attribute = c.attribute1;
      qxtest::WriteStoredMsg(one->msgDir(1), n, m);
    }
    if (c.markBytes) qxtest::WriteHighWaterBytes(one->msgDir(1), *c.markBytes);
    runs.push_back(one->start({"toss", "-X", c.option}));
    insts.push_back(std::move(one));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Installation& one = *insts[i];
    auto r = runs[i].wait();
    ASSERT_EQ(r.exitCode, 0) << r.screen;
    const std::string stem = one.hostPath("C:\\RG\\MSGS\\GENERAL");
    EXPECT_EQ(Subjects(qxtest::ReadBase(stem)), c.imported);
    if (c.mark) {
      EXPECT_EQ(qxtest::ReadHighWater(one.msgDir(1)), c.mark);
    } else if (c.markBytes) {
      EXPECT_EQ(one.readFile(qxtest::HighWaterPath(one.msgDir(1))), *c.markBytes);
    } else {
      EXPECT_FALSE(one.exists(qxtest::HighWaterPath(one.msgDir(1))));
    }
    const std::string count = SummaryLine("Imported:   %5li", static_cast<long>(c.imported.size()));
    EXPECT_THAT(r.screen, HasSubstr(count));
    if (c.imported.empty()) {
      EXPECT_THAT(one.log(), Not(HasSubstr("-=- Imported")));
    } else {
      EXPECT_THAT(one.log(), HasSubstr(SummaryLine("Area: GENERAL  -=- Imported %4li\r\n",
                                                   static_cast<long>(c.imported.size()))));
    }
    // A second run with nothing new imports nothing and keeps the mark.
    const std::string before = one.readFile(stem + ".HDR");
    const std::string markBefore = one.readFile(qxtest::HighWaterPath(one.msgDir(1)));
    r = one.run({"toss"});
    ASSERT_EQ(r.exitCode, 0) << r.screen;
    EXPECT_THAT(r.screen, HasSubstr(SummaryLine("Imported:   %5li", 0)));
    EXPECT_EQ(one.readFile(stem + ".HDR"), before);
    EXPECT_EQ(one.readFile(qxtest::HighWaterPath(one.msgDir(1))), markBefore);
  }
}

// Mail above a gap in the numbers is imported: the run ends at the gap, and
// the next run goes on at the lowest file above it.  So is a file that the
// echomail processor dropped while the purge emptied the directory: it lies
// above the numbers the purge deleted, beside the mark of 0 it left.
TEST_F(Toss, MailAboveAGapIsImported) {
  inst.addArea({.baseName = "GAP"});
  inst.addArea({.baseName = "LATE"});
  inst.write();
  const std::string gap = inst.msgDir(1), late = inst.msgDir(2);
  for (uint32_t n : {2, 3, 5, 6}) qxtest::WriteStoredMsg(gap, n, Message("m" + std::to_string(n)));
  qxtest::WriteStoredMsg(late, 8, Message("late"));
  qxtest::WriteHighWater(late, 0);

  auto r = inst.run({"toss", "delete", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(Subjects(base("GAP")), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(qxtest::MsgNumbers(gap), (std::vector<uint32_t>{3, 5, 6}));
  EXPECT_EQ(qxtest::ReadHighWater(gap), 3u);
  EXPECT_EQ(Subjects(base("LATE")), std::vector<std::string>{"late"});
  EXPECT_TRUE(qxtest::MsgNumbers(late).empty());

  r = inst.run({"toss", "delete", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(Subjects(base("GAP")), (std::vector<std::string>{"m2", "m3", "m5", "m6"}));
  EXPECT_TRUE(qxtest::MsgNumbers(gap).empty());
  EXPECT_EQ(qxtest::ReadHighWater(gap), 0u);
  EXPECT_EQ(Subjects(base("LATE")), std::vector<std::string>{"late"});
}

TEST_F(Toss, HighWaterOptionAndDeleteCommandLeaveNoMark) {
  inst.addArea({.baseName = "EMPTY"});
  inst.addArea({.baseName = "FULL"});
  inst.addArea({.baseName = "PURGED"});
  inst.write();
  // An area with nothing to import still loses its mark under -H.
  qxtest::WriteHighWater(inst.msgDir(1), 7);
  qxtest::WriteStoredMsg(inst.msgDir(2), 2, Message("one"));
  auto r = inst.run({"toss", "-H"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_FALSE(inst.exists(qxtest::HighWaterPath(inst.msgDir(1))));
  EXPECT_FALSE(inst.exists(qxtest::HighWaterPath(inst.msgDir(2))));
  EXPECT_EQ(base("FULL").messages.size(), 1u);
  EXPECT_FALSE(inst.exists(baseStem("EMPTY") + ".HDR"));  // nothing opened

  // With the delete command the purge that follows empties the directory
  // and leaves its own 0.
  qxtest::WriteStoredMsg(inst.msgDir(3), 2, Message("two"));
  r = inst.run({"toss", "delete", "-S3"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(base("PURGED").messages.size(), 1u);
  const std::optional<uint32_t> left = qxtest::ReadHighWater(inst.msgDir(3));
  EXPECT_TRUE(!left || *left == 0) << *left;
}

// The header of an imported message, byte for byte, and the dates that the
// clock gives three messages of a directory holding exactly those three.
TEST_F(Toss, HeaderFieldsAndDates) {
  inst.addArea({.baseName = "PRIV", .state = 0x01});
  inst.addArea({.baseName = "PUBLIC"});
  inst.write();
  const std::string name36(36, 'N');
  const std::string to36 = "T" + std::string(35, 'o');
  const std::string subject72 = std::string(40, 's') + std::string(32, 'S');
  StoredMsg full = Message(subject72, "Hi\r * Origin: Elsewhere (9:9/9)\r");
  full.from = name36;
  full.to = to36;
  full.orig = {2, 250, 1, 7};
  full.dest = {3, 260, 2, 8};
  full.dateTime = "05 Jun 97  17:50:12";
  full.attribute = 0x0001 | 0x0008 | 0x0100;  // private, sent, local
  for (int area = 1; area <= 2; ++area) {
    qxtest::WriteStoredMsg(inst.msgDir(area), 2, full);
    qxtest::WriteStoredMsg(inst.msgDir(area), 3, Message("second"));
    qxtest::WriteStoredMsg(inst.msgDir(area), 4, Message("third"));
  }
  // Local standard time of the run: five hours behind UTC, and daylight
  // saving (in force all year in this zone) is never applied.
  const int64_t offset = -5 * 3600;
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) + offset;
  auto r = inst.run({"toss"}, {{"TZ", "AAA5BBB,J1/0,J365/25"}});
  const int64_t after = static_cast<int64_t>(std::time(nullptr)) + offset;
  ASSERT_EQ(r.exitCode, 0) << r.screen;

  for (const char* stem : {"PRIV", "PUBLIC"}) {
    SCOPED_TRACE(stem);
    const BaseContents b = base(stem);
    ASSERT_EQ(b.messages.size(), 3u);
    const uint32_t date0 = b.messages[0].header.date;
    EXPECT_GE(static_cast<int64_t>(date0), before + 3596);
    EXPECT_LE(static_cast<int64_t>(date0), after + 3596);
    EXPECT_EQ(b.messages[1].header.date, date0 + 1);
    EXPECT_EQ(b.messages[2].header.date, date0 + 2);
    // The day of the week of the start, in local time (1 Jan 1970 was a
    // Thursday), with or without daylight saving.
    const int64_t start = static_cast<int64_t>(date0) - 3596;
    auto weekdayOf = [](int64_t t) { return static_cast<uint8_t>(((t / 86400) + 4) % 7); };
    const uint8_t dayOfWeek = b.messages[0].header.dayOfWeek;
    EXPECT_TRUE(dayOfWeek == weekdayOf(start) || dayOfWeek == weekdayOf(start + 3600))
        << int{dayOfWeek};
    const uint8_t weekday = dayOfWeek;

    qx::RenegadeHeader want = MakeHeader(name36, to36, std::string(40, 's'),
                                         std::string(stem) == "PRIV" ? 0x42 : 0x02);
    want.fromZone = 2, want.fromNet = 250, want.fromNode = 1, want.fromPoint = 7;
    want.toZone = 3, want.toNet = 260, want.toNode = 2, want.toPoint = 8;
    want.textPointer = 1;
    want.textLength = static_cast<uint16_t>(L("Hi").size() + L(" * Origin: Elsewhere (9:9/9)").size());
    want.date = date0;
    want.dayOfWeek = weekday;
    qxtest::SetField(want.originDate, "05 Jun 97  17:50:12");
    uint8_t raw[qx::rg::kHeaderSize];
    want.encode(raw);
    EXPECT_EQ(b.hdr.substr(0, qx::rg::kHeaderSize),
              std::string(reinterpret_cast<const char*>(raw), sizeof raw));
    EXPECT_EQ(Block(b, 0), L("Hi") + L(" * Origin: Elsewhere (9:9/9)"));
    // The next text follows directly.
    EXPECT_EQ(b.messages[1].header.textPointer, 1u + want.textLength);
    EXPECT_EQ(b.messages[1].header.status, 0x02);
  }
}

// The Renegade line encoding, the control-line stripping of the area options
// and the colour and tab conversion, byte for byte: one area per case, all
// tossed in one run.
TEST_F(Toss, TextEncodingStrippingAndColours) {
  struct Case {
    std::string name;
    uint8_t options;
    std::string text;
    std::string block;
  };
  const std::string a100(100, 'a');
  std::string s85 = std::string(69, 'b') + " " + std::string(15, 'c');  // blank is the 70th
  const std::string tail =
      "--- Tosser 1.0\r * Origin: My BBS (1:2/3)\rSEEN-BY: 1/2 3/4\r\x01PATH: 1/2\r";
  const std::string msgid = "\x01MSGID: 1:2/3 abcd\r";
  const std::vector<Case> cases = {
      {"100 letters", 0, a100 + "\r", L(std::string(79, 'a')) + L(std::string(21, 'a'))},
      {"wrap at the 70th", 0, s85 + "\r", L(s85.substr(0, 70)) + L(std::string(15, 'c'))},
      {"79 then a blank", 0, std::string(79, 'd') + " ef\r", L(std::string(79, 'd')) + L("ef")},
      {"79 then return", 0, std::string(79, 'g') + "\rh\r", L(std::string(79, 'g')) + L("h")},
      {"soft return", 0, "AB\x8D" "CD\r", L("ABCD")},
      {"soft return 0x10", 0x10, "AB\x8D" "CD\r", L("AB*CD")},
      {"escape and high 0x10", 0x10, "a\x1b\x7f\xff\r", L("a***")},
      {"line feeds", 0, "A\r\nB\nC\r", L("A") + L("BC")},
      {"no final return", 0, "Hi\rBye", L("Hi") + L("Bye")},
      {"empty lines", 0, "One\r\rTwo\r\r\r", L("One") + L("") + L("Two") + L("")},
      {"control lines kept", 0, msgid + "Hello\r" + tail,
       L("\x01MSGID: 1:2/3 abcd") + L("Hello") + L("--- Tosser 1.0") +
           L(" * Origin: My BBS (1:2/3)") + L("SEEN-BY: 1/2 3/4") + L("\x01PATH: 1/2")},
      {"tear and origin", 0x80, msgid + "Hello\r" + tail,
       L("\x01MSGID: 1:2/3 abcd") + L("Hello") + L("SEEN-BY: 1/2 3/4") + L("\x01PATH: 1/2")},
      {"tear, origin, SEEN-BY, PATH", 0xE0, msgid + "Hello\r" + tail, L("Hello")},
      {"kludges", 0x20, msgid + "Hello\r" + tail,
       L("Hello") + L("--- Tosser 1.0") + L(" * Origin: My BBS (1:2/3)") +
           L("SEEN-BY: 1/2 3/4")},
      {"SEEN-BY", 0x40, msgid + "Hello\r" + tail,
       L("\x01MSGID: 1:2/3 abcd") + L("Hello") + L("--- Tosser 1.0") +
           L(" * Origin: My BBS (1:2/3)") + L("\x01PATH: 1/2")},
      {"tear without origin", 0x80, "Hello\r--- Tosser\rBye\r",
       L("Hello") + L("--- Tosser") + L("Bye")},
      {"origin without tear", 0x80, "Hello\r * Origin: X (1:2/3)\r",
       L("Hello") + L(" * Origin: X (1:2/3)")},
      {"^C codes", 0, "\x03YHello \x03kHello\r", L("|14Hello |00Hello")},
      {"@X code", 0, "@X1FHi\r", L("|17|15Hi")},
      {"@..@ code", 0, "@0A@Hi\r", L("|16|10Hi")},
      {"backquote code", 0, "`0AHi\r", L("|16|10Hi")},
      {"not codes", 0, "@X9F @XG1 \x03Z `9A\r", L("@X9F @XG1 \x03Z `9A")},
      {"code at the end", 0, "x@X1\r@X1", L("x@X1") + L("@X1")},
      {"tab", 0, "A\tB\r", L("A        B")},
      // A NUL ends the text only where a line would begin or go on; a
      // control line that is stripped is stepped over whatever it holds.
      {"NUL in a stripped kludge", 0x20, std::string("\x01PID: X\0Y\rHello\r", 16), L("Hello")},
      {"NUL in the text", 0, std::string("Hi\rA\0B\rC\r", 9), L("Hi") + L("A")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    inst.addArea({.baseName = "E" + std::to_string(i), .options = cases[i].options});
  }
  inst.write();
  for (size_t i = 0; i < cases.size(); ++i) {
    qxtest::WriteStoredMsg(inst.msgDir(static_cast<int>(i + 1)), 2, Message("s", cases[i].text));
  }
  auto r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const BaseContents b = base("E" + std::to_string(i));
    ASSERT_EQ(b.messages.size(), 1u);
    EXPECT_EQ(Block(b, 0), cases[i].block);
  }
  // Three background-and-foreground codes and one tab; ^C codes do not count.
  EXPECT_THAT(r.screen, HasSubstr("Filtered:      4"));
}

// Tab widths, the options that turn the conversions off, and colour codes
// in the names and the subject with their capacity rule.
TEST(TossOptions, TabWidthsAndConversionSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string block;
    std::string subject;
    std::string from;
    long filtered;
  };
  const std::string text = "A\tB@X1F\r";
  const std::string subject70 = std::string(66, 'x') + "@X1F";
  const std::vector<Case> cases = {
      {{"toss"}, L("A        B|17|15"), "x@X1Fy", "|14Joe", 4},
      {{"toss", "-B4"}, L("A    B|17|15"), "x@X1Fy", "|14Joe", 4},
      {{"toss", "-B0"}, L("AB|17|15"), "x@X1Fy", "|14Joe", 4},
      {{"toss", "-B"}, L("A\tB|17|15"), "x@X1Fy", "|14Joe", 3},
      {{"toss", "-\\"}, L("A        B@X1F"), "x@X1Fy", "\x03YJoe", 1},
  };
  std::vector<std::unique_ptr<Installation>> insts;
  std::vector<qxtest::RunningProcess> runs;
  for (const Case& c : cases) {
    auto one = std::make_unique<Installation>();
    one->addArea({.baseName = "GENERAL"});
    one->write();
    StoredMsg m = Message("x@X1Fy", text);
    m.from = "\x03YJoe";
    qxtest::WriteStoredMsg(one->msgDir(1), 2, m);
    m.subject = subject70;
    m.from = "Joe";
    m.text = "\r";
    qxtest::WriteStoredMsg(one->msgDir(1), 3, m);
    runs.push_back(one->start(c.args));
    insts.push_back(std::move(one));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args.back());
    auto r = runs[i].wait();
    ASSERT_EQ(r.exitCode, 0) << r.screen;
    const BaseContents b = qxtest::ReadBase(insts[i]->hostPath("C:\\RG\\MSGS\\GENERAL"));
    ASSERT_EQ(b.messages.size(), 2u);
    EXPECT_EQ(Block(b, 0), c.block);
    const std::string subject = c.args.back() == "-\\" ? "x@X1Fy" : "x|17|15y";
    EXPECT_EQ(qxtest::Name(b.messages[0].header.subject), subject);
    EXPECT_EQ(qxtest::Name(b.messages[0].header.fromName1), c.from);
    // 70 characters and a six-character code would reach the subject's 72:
    // the subject stays as it was (its first 40 characters reach the base).
    EXPECT_EQ(qxtest::Name(b.messages[1].header.subject), subject70.substr(0, 40));
    EXPECT_THAT(r.screen, HasSubstr(SummaryLine("Filtered:  %5li", c.filtered)));
  }
}

}  // namespace

namespace {

// Ctrl-C during a toss ends the run between two messages with exit code 10:
// what was imported is written out and marked, so the base and the mark
// agree and nothing is lost or imported twice by the next run.  The break
// comes through the platform layer halfway through the file operations of
// the same toss undisturbed, so it always lands inside the area's toss.
TEST(TossBreak, ImportedMessagesAreWrittenAndMarked) {
  const uint32_t last = 41;  // messages 2..41
  auto make = [&](Installation& inst) {
    inst.addArea({.baseName = "GENERAL"});
    inst.write();
    for (uint32_t n = 2; n <= last; ++n) {
      qxtest::WriteStoredMsg(inst.msgDir(1), n,
                             Message("m" + std::to_string(n),
                                     "\x01MSGID: 1:2/3 " + std::to_string(n) + "\rText\r"));
    }
  };
  // A break armed past the end counts every operation and never comes.
  const qxtest::Stop counting{qxtest::FaultEnv::kBreak, INT_MAX, true};
  int operations = 0;
  {
    Installation undisturbed;
    make(undisturbed);
    const qxtest::ChildRun r = qxtest::RunInChild(undisturbed, {"toss"}, counting);
    ASSERT_EQ(r.exitCode, 0) << r.screen;
    operations = r.ops;
  }

  Installation inst;
  make(inst);
  const std::string stem = inst.hostPath("C:\\RG\\MSGS\\GENERAL");
  const qxtest::ChildRun r =
      qxtest::RunInChild(inst, {"toss"}, {qxtest::FaultEnv::kBreak, operations / 2, true});
  ASSERT_TRUE(r.reached);
  EXPECT_EQ(r.exitCode, 10) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("Ctrl-Break pressed.  Abnormal program termination."));
  EXPECT_FALSE(qxtest::FileExists(inst.lockPath()));
  const BaseContents b = qxtest::ReadBase(stem);
  const std::optional<uint32_t> mark = qxtest::ReadHighWater(inst.msgDir(1));
  ASSERT_TRUE(mark.has_value());
  ASSERT_GT(*mark, 2u);
  ASSERT_LT(*mark, last);
  auto check = [&](uint32_t through) {
    const BaseContents base = qxtest::ReadBase(stem);
    ASSERT_EQ(base.messages.size(), through - 1);
    EXPECT_EQ(base.index.size(), through - 1);
    for (size_t i = 0; i + 1 < through; ++i) {
      ASSERT_EQ(qxtest::Name(base.messages[i].header.subject), "m" + std::to_string(i + 2));
      EXPECT_TRUE(base.messages[i].textOk);
    }
  };
  check(*mark);
  EXPECT_EQ(b.messages.size(), *mark - 1);

  // The next run takes the rest.
  const qxtest::RunResult again = inst.run({"toss"});
  ASSERT_EQ(again.exitCode, 0) << again.screen;
  check(last);
  EXPECT_EQ(qxtest::ReadHighWater(inst.msgDir(1)), last);
}

}  // namespace

namespace {

// Files are found under the names they have on disk: lower-case names are
// message files like any other, and of two names of one number on a file
// system that tells case apart the one written as the program writes it is
// taken.  A name with a leading zero is not the file of its number.
TEST(TossNames, FilesAreFoundUnderTheirOwnNames) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.write();
  const std::string dir = inst.msgDir(1);
  auto put = [&](const std::string& name, const std::string& subject) {
    inst.writeFile(dir + name, qxtest::EncodeStoredMsg(Message(subject)));
  };
  put("2.msg", "two");
  put("3.Msg", "three");
  put("4.MSG", "four");
  put("4.msg", "other four");
  put("05.MSG", "zero five");
  auto r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const BaseContents b = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\GENERAL"));
  EXPECT_EQ(Subjects(b), (std::vector<std::string>{"two", "three", "four"}));
  EXPECT_EQ(qxtest::ReadHighWater(dir), 4u);
  put("5.msg", "five");
  r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(Subjects(qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\GENERAL"))).back(), "five");
}

}  // namespace
