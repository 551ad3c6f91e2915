// End-to-end tests of the echomail scan: the real binary exports from
// Renegade bases of a fixture installation, and the tests read the stored
// messages, the bases, MBASES.DAT, QUERNIX.DAT and the log it leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "scan/export_settings.h"
#include "store/crc32.h"
#include "support/export_check.h"
#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qxtest::BaseMsg;
using qxtest::Hex;
using qxtest::MakeHeader;
using qxtest::ReadStoredMsg;
using qxtest::SecondsOfDateTime;
using qxtest::StoredMsg;

constexpr size_t kMbasesRecord = 272;
constexpr size_t kStateOffset = 200;
const std::string& kPid = qxtest::kPidLine;

BaseMsg Message(const std::vector<std::string>& lines, uint8_t status = 0,
                const std::string& from = "JOHN SMITH", const std::string& to = "ALL") {
  BaseMsg m;
  m.header = MakeHeader(from, to, "Hello", status);
  m.header.toZone = 1, m.header.toNet = 2, m.header.toNode = 3, m.header.toPoint = 0;
  m.lines = lines;
  return m;
}

// The MSGID text of an exported message ("" when it has none).
std::string MsgidOf(const StoredMsg& m) {
  const std::string key = "\x01MSGID: ";
  const size_t at = m.text.find(key);
  if (at == std::string::npos) return "";
  return m.text.substr(at + key.size(), m.text.find('\r', at) - at - key.size());
}

class ScanEchomail : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.akas[0] = {2, 250, 1, 0};
    inst.akas[1] = {1, 234, 56, 0};
    inst.akas[2] = {1, 234, 56, 3};
  }
  int addArea(const std::string& name, uint8_t state = 0x04, uint8_t aka = 1,
              uint8_t options = 0) {
    return inst.addArea({.baseName = name, .options = options, .state = state, .akaIndex = aka});
  }
  std::string stem(const std::string& name) { return inst.hostPath("C:\\RG\\MSGS\\" + name); }
  uint8_t mbasesState(int area) {
    return static_cast<uint8_t>(
        qxtest::ReadFileBytes(inst.mbasesPath())[(area - 1) * kMbasesRecord + kStateOffset]);
  }

  qxtest::Installation inst;
};

TEST_F(ScanEchomail, TwoNewMessagesAreExportedAndTheAreaIsFinished) {
  const int area = addArea("GENERAL");
  inst.write();
  qxtest::WriteBase(stem("GENERAL"), {Message({"First", "", "Bye"}), Message({"Second"})});
  const int64_t mbasesTime = inst.mtime(inst.mbasesPath()) - 3600 * 24 * 10;
  inst.setMtime(inst.mbasesPath(), mbasesTime - mbasesTime % 2);
  const int64_t mbasesBefore = inst.mtime(inst.mbasesPath());

  const qxtest::RunResult r = inst.run({"scan", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;

  const std::string dir = inst.msgDir(area);
  EXPECT_EQ(qxtest::MsgNumbers(dir), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(qxtest::ReadHighWater(dir), 3u);

  // 2.MSG byte for byte, with the date the program wrote.
  const std::string file = qxtest::ReadFileBytes(qxtest::MsgPath(dir, 2));
  StoredMsg first;
  ASSERT_TRUE(qxtest::DecodeStoredMsg(file, &first));
  StoredMsg expected;
  expected.from = "John Smith";
  expected.to = "All";
  expected.subject = "Hello";
  expected.dateTime = first.dateTime;
  expected.orig = {1, 234, 56, 0};
  expected.dest = {1, 2, 3, 0};
  expected.attribute = 0x0100;
  expected.text = "\x01MSGID: " + MsgidOf(first) + "\r" + kPid + "First\r\rBye\r";
  EXPECT_EQ(file, qxtest::EncodeStoredMsg(expected));

  // Both records sent, everything else as written; the index holds the MSGIDs.
  const qxtest::BaseContents base = qxtest::ReadBase(stem("GENERAL"));
  ASSERT_EQ(base.messages.size(), 2u);
  for (const BaseMsg& m : base.messages) EXPECT_EQ(m.header.status, 0x02);
  ASSERT_EQ(base.index.size(), 2u);
  const std::string msgid = MsgidOf(first);
  EXPECT_EQ(std::string(base.index[0].msgidText), msgid);
  EXPECT_EQ(base.index[0].msgidCrc, qx::Crc32Update(msgid.data(), msgid.size(), 0xFFFFFFFFu));
  EXPECT_EQ(std::string(base.index[1].msgidText), MsgidOf(ReadStoredMsg(qxtest::MsgPath(dir, 3))));

  // The flag is cleared in MBASES.DAT and in the cache, and MBASES.DAT keeps
  // its date and time so that the cache stays valid.
  EXPECT_EQ(mbasesState(area) & 0x04, 0);
  EXPECT_EQ(inst.mtime(inst.mbasesPath()), mbasesBefore);
  const std::string cache = qxtest::ReadFileBytes(inst.cachePath());
  ASSERT_GE(cache.size(), 5u + 62u);
  EXPECT_EQ(cache[5 + 50] & 0x04, 0);

  EXPECT_THAT(inst.log(), HasSubstr("Area: GENERAL  -=- Exported    2\r\n"));
  EXPECT_THAT(r.screen, HasSubstr("Exported:      2"));

  // The next run uses the cache: a flag set behind its back (with the date
  // kept) is not seen, so the new message waits; a rebuilt cache would see it.
  std::string mbases = qxtest::ReadFileBytes(inst.mbasesPath());
  mbases[(area - 1) * kMbasesRecord + kStateOffset] |= 0x04;
  qxtest::WriteFileBytes(inst.mbasesPath(), mbases);
  inst.setMtime(inst.mbasesPath(), mbasesBefore);
  qxtest::WriteBase(stem("GENERAL"), {Message({"First"}, 0x02), Message({"Second"}, 0x02),
                                      Message({"Third"})});
  ASSERT_EQ(inst.run({"scan"}).exitCode, 0);
  EXPECT_EQ(qxtest::MsgNumbers(dir), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(qxtest::ReadFileBytes(inst.cachePath()), cache);
}

// Inbound mail above a gap and below the number the exports would take
// (the echomail processor keeps its own mark of 50 in 1.MSG): exports at 51
// would move the mark over 10.MSG, so the area waits for the toss, which
// imports it; the next scan exports above the processor's mark.
TEST_F(ScanEchomail, InboundBelowTheFirstExportNumberWaitsForTheToss) {
  const int area = addArea("GENERAL");
  inst.write();
  qxtest::WriteBase(stem("GENERAL"), {Message({"Mine"})});
  const std::string dir = inst.msgDir(area);
  StoredMsg own = qxtest::InboundMsg("Processor", "Its mark");
  own.replyTo = 50;
  qxtest::WriteStoredMsg(dir, 1, own);
  qxtest::WriteStoredMsg(dir, 10, qxtest::InboundMsg("Joe", "Inbound"));

  qxtest::RunResult r = inst.run({"scan", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(inst.log(), HasSubstr("Not scanning GENERAL (inbound mail waits to be tossed)."));
  EXPECT_EQ(qxtest::MsgNumbers(dir), (std::vector<uint32_t>{1, 10}));

  r = inst.run({"toss", "scan", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const qxtest::BaseContents base = qxtest::ReadBase(stem("GENERAL"));
  ASSERT_EQ(base.messages.size(), 2u);
  EXPECT_EQ(qxtest::Name(base.messages[1].header.subject), "Inbound");
  EXPECT_EQ(qxtest::MsgNumbers(dir), (std::vector<uint32_t>{1, 10, 51}));
  EXPECT_EQ(qxtest::ReadHighWater(dir), 51u);
}

TEST_F(ScanEchomail, MsgidSerialsFollowTheClockTheDatesWereWrittenWith) {
  // Dates are local standard time: with a zone five hours west the clock is
  // the written date plus five hours.
  const int pointArea = addArea("POINT", 0x04, 2);
  const int nodeArea = addArea("NODE", 0x04, 1);
  inst.write();
  qxtest::WriteBase(stem("POINT"), {Message({"a"}), Message({"b"})});
  qxtest::WriteBase(stem("NODE"), {Message({"c"})});
  ASSERT_EQ(inst.run({"scan"}, {{"TZ", "XST5"}}).exitCode, 0);

  const uint32_t digits = 225010;  // 2:250/1.0
  struct Expect {
    int area;
    uint32_t number;
    const char* address;
  } cases[] = {{pointArea, 2, "1:234/56.3"}, {pointArea, 3, "1:234/56.3"}, {nodeArea, 2, "1:234/56"}};
  int64_t previous = 0;
  for (const Expect& c : cases) {
    const StoredMsg m = ReadStoredMsg(qxtest::MsgPath(inst.msgDir(c.area), c.number));
    const int64_t clock = SecondsOfDateTime(m.dateTime) + 5 * 3600;
    EXPECT_EQ(MsgidOf(m), std::string(c.address) + " " + Hex(digits ^ static_cast<uint32_t>(clock)));
    if (previous) {
      EXPECT_EQ(clock, previous + 1) << "one second per exported message";
    }
    previous = clock;
  }
}

TEST_F(ScanEchomail, ReplyLinesOnlyWhereTheIndexHoldsAMsgid) {
  const int area = addArea("GENERAL");
  inst.write();
  std::vector<BaseMsg> messages = {Message({"orig"}, 0x02), Message({"no id"}, 0x02),
                                   Message({"reply 1"}), Message({"reply 2"})};
  messages[0].msgid = "1:2/3 abcdef01";
  messages[2].header.replyBack = 2;
  messages[3].header.replyBack = 2;
  qxtest::WriteBase(stem("GENERAL"), messages);
  const qxtest::RunResult r = inst.run({"scan"});
  ASSERT_EQ(r.exitCode, 0);

  const StoredMsg reply = ReadStoredMsg(qxtest::MsgPath(inst.msgDir(area), 2));
  EXPECT_EQ(reply.text, "\x01MSGID: " + MsgidOf(reply) + "\r\x01REPLY: 1:2/3 abcdef01\r" + kPid +
                            "reply 1\r");
  EXPECT_THAT(ReadStoredMsg(qxtest::MsgPath(inst.msgDir(area), 3)).text, Not(HasSubstr("REPLY")));
  EXPECT_THAT(r.screen, HasSubstr("Linked:         1"));
}

TEST_F(ScanEchomail, RetearReplacesATearLineBeforeAnOrigin) {
  const int area = addArea("GENERAL");
  inst.write();
  const std::string origin = " * Origin: Test BBS (1:234/56)";
  qxtest::WriteBase(stem("GENERAL"),
                    {Message({"Hi", "", "--- Renegade 1.0", origin}),
                     Message({"--- not a tear line", "text"})});
  ASSERT_EQ(inst.run({"scan", "-T", "My BBS"}).exitCode, 0);
  const std::string dir = inst.msgDir(area);
  const StoredMsg torn = ReadStoredMsg(qxtest::MsgPath(dir, 2));
  EXPECT_EQ(torn.text.substr(torn.text.find(kPid) + kPid.size()),
            "Hi\r\r--- My BBS\r" + origin + "\r");
  const StoredMsg kept = ReadStoredMsg(qxtest::MsgPath(dir, 3));
  EXPECT_EQ(kept.text.substr(kept.text.find(kPid) + kPid.size()), "--- not a tear line\rtext\r");
}

TEST_F(ScanEchomail, TheTearTextIsNotTakenForACommandWord) {
  // "delete" after -T is the tear text: the run does not purge the
  // directory, whose 2.MSG stays, and the export goes to the next number.
  const int area = addArea("GENERAL");
  inst.write();
  const std::string origin = " * Origin: X (1:2/3)";
  qxtest::WriteBase(stem("GENERAL"), {Message({"--- Renegade 1.0", origin})});
  StoredMsg waiting;
  waiting.text = "outbound, not yet picked up\r";
  waiting.attribute = 0x0100;  // local: written here, not inbound
  qxtest::WriteStoredMsg(inst.msgDir(area), 2, waiting);
  ASSERT_EQ(inst.run({"scan", "-T", "delete"}).exitCode, 0);

  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(area)), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(ReadStoredMsg(qxtest::MsgPath(inst.msgDir(area), 2)).text, waiting.text);
  const StoredMsg torn = ReadStoredMsg(qxtest::MsgPath(inst.msgDir(area), 3));
  EXPECT_EQ(torn.text.substr(torn.text.find(kPid) + kPid.size()), "--- delete\r" + origin + "\r");
}

TEST_F(ScanEchomail, NamesAreRecasedAndTheRealNameOptionPicksTheSender) {
  const int plain = addArea("PLAIN");
  const int real = addArea("REAL", 0x04 | 0x01, 1, 0x02);  // real names, private allowed
  inst.write();
  BaseMsg m = Message({"x"}, 0x40, "MARY-ANN SMITH", "MARY-ANN SMITH");
  qxtest::SetField(m.header.fromName2, "O'BRIEN");
  qxtest::WriteBase(stem("PLAIN"), {m});
  qxtest::WriteBase(stem("REAL"), {m});
  ASSERT_EQ(inst.run({"scan"}).exitCode, 0);

  const StoredMsg a = ReadStoredMsg(qxtest::MsgPath(inst.msgDir(plain), 2));
  EXPECT_EQ(a.from, "Mary-ann Smith");
  EXPECT_EQ(a.to, "Mary-Ann Smith");
  EXPECT_EQ(a.attribute, 0x0100) << "private only where the area allows it";
  const StoredMsg b = ReadStoredMsg(qxtest::MsgPath(inst.msgDir(real), 2));
  EXPECT_EQ(b.from, "O'brien");
  EXPECT_EQ(b.attribute, 0x0101);
}

TEST_F(ScanEchomail, WhichAreasAndRecordsAreScanned) {
  const int pending = addArea("PENDING");
  const int quiet = addArea("QUIET", 0x00);
  const int full = addArea("FULL");
  inst.write();
  qxtest::WriteBase(stem("PENDING"), {Message({"sent"}, 0x02), Message({"held"}, 0x04),
                                      Message({"deleted"}, 0x01), Message({"new"}, 0x08)});
  qxtest::WriteBase(stem("QUIET"), {Message({"waits"})});
  qxtest::WriteHighWater(inst.msgDir(quiet), 7);
  StoredMsg outbound;
  outbound.attribute = 0x0100;  // exports of an earlier scan, not yet picked up
  for (uint32_t n = 2; n <= 5; ++n) qxtest::WriteStoredMsg(inst.msgDir(full), n, outbound);
  qxtest::WriteBase(stem("FULL"), {Message({"old"}, 0x02)});

  ASSERT_EQ(inst.run({"scan"}).exitCode, 0);
  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(pending)), (std::vector<uint32_t>{2}));
  EXPECT_THAT(ReadStoredMsg(qxtest::MsgPath(inst.msgDir(pending), 2)).text, HasSubstr("new\r"));
  EXPECT_TRUE(qxtest::MsgNumbers(inst.msgDir(quiet)).empty());
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::HighWaterPath(inst.msgDir(quiet))),
            std::string("\x07\0\0\0", 4));
  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(full)), (std::vector<uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(qxtest::ReadHighWater(inst.msgDir(full)), 5u);
  EXPECT_EQ(mbasesState(full) & 0x04, 0);

  // -A scans the quiet area too; -H then deletes every mark, scanned or not.
  ASSERT_EQ(inst.run({"scan", "-A", "-H"}).exitCode, 0);
  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(quiet)), (std::vector<uint32_t>{2}));
  for (int a : {pending, quiet, full})
    EXPECT_FALSE(qxtest::FileExists(qxtest::HighWaterPath(inst.msgDir(a)))) << a;
  // Nothing is exported twice.
  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(pending)), (std::vector<uint32_t>{2}));
}

TEST_F(ScanEchomail, AMessageFileThatCannotBeCreatedEndsTheRunAndLeavesTheRecord) {
  const int area = addArea("GENERAL");
  inst.write();
  qxtest::WriteBase(stem("GENERAL"), {Message({"waits"})});
  const std::string hdrBefore = qxtest::ReadFileBytes(stem("GENERAL") + ".HDR");
  std::filesystem::remove_all(inst.msgDir(area));

  const qxtest::RunResult r = inst.run({"scan", "-L"});
  EXPECT_EQ(r.exitCode, 5) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("Error opening \""));
  EXPECT_THAT(inst.log(), HasSubstr("Fatal error: Unable to open file \""));
  // Not written, so not marked: the next run exports it.
  EXPECT_EQ(qxtest::ReadFileBytes(stem("GENERAL") + ".HDR"), hdrBefore);
  EXPECT_EQ(mbasesState(area) & 0x04, 0x04);
}

}  // namespace
