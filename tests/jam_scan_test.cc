// End-to-end tests of the scan of JAM bases: the real binary with -J
// exports the unsent messages of the JAM base of each area (and of the
// EMAIL base in the netmail pass) as stored messages, and marks them sent
// in place.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/jam_scan.h"
#include "support/export_check.h"
#include "support/installation.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using qxtest::Installation;
using qxtest::JamMsg;
using qxtest::StoredMsg;

// Subfield ids of the JAM format. The tests set them by id because the scan treats them
// differently: some become header fields of the stored message, some become control lines, and PID
// and SEEN-BY are left out.
constexpr uint16_t kOAddress = 0, kDAddress = 1, kSenderName = 2, kReceiverName = 3,
                   kMsgId = 4, kReplyId = 5, kSubject = 6, kPid = 7, kTrace = 8,
                   kEnclosedFile = 9, kFtsKludge = 2000, kSeenBy2D = 2001, kFlags = 2003,
                   kTzUtcInfo = 2004;
// Bits of the Attribute field in a JAM message header. Either one keeps a message from being
// exported, but only kSent is ever set by the scan.
constexpr uint32_t kSent = 0x10, kDeleted = 0x80000000u;
constexpr size_t kMbasesRecord = 272;
constexpr size_t kStateOffset = 200;

// Builds a message with just sender, receiver and subject. Tests that need other subfields either
// append to the list or replace it whole, and replacing it also drops these three defaults.
JamMsg Msg(uint32_t number, const std::string& subject, const std::string& text,
           uint32_t attribute = 0) {
  JamMsg m;
  m.number = number;
  m.attribute = attribute;
  m.dateWritten = 865533012;  // 05 Jun 97  17:50:12
  m.subfields = {{kSenderName, "Joe Sysop"}, {kReceiverName, "All"}, {kSubject, subject}};
  m.text = text;
  return m;
}

class JamScan : public ::testing::Test {
 protected:
  void SetUp() override {
    area = inst.addArea({.baseName = "GENERAL", .state = 0x04});
    inst.write();
  }
  std::string dir() const { return inst.msgDir(area); }
  std::string stem() const { return dir() + "GENERAL"; }
  // Reads the state byte from disk on each call, so it shows what the last run wrote. Area numbers
  // start at 1, so area 1 is at offset 200 and area 2 at 272 + 200 = 472.
  uint8_t mbasesState() const {
    return static_cast<uint8_t>(
        qxtest::ReadFileBytes(inst.mbasesPath())[(area - 1) * kMbasesRecord + kStateOffset]);
  }

  Installation inst;
  int area = 0;
};

TEST_F(JamScan, ExportsUnsentMessagesAndMarksThemInPlace) {
  // Longer than the 72 characters a stored message has for its subject, so the export has to cut
  // it.
  const std::string longSubject(80, 'S');
  JamMsg sent = Msg(1, "Old", "Gone out already\r", kSent);
  sent.subfields.push_back({kSeenBy2D, "234/5"});  // a SubfieldLen the walk has to pass
  JamMsg full = Msg(2, longSubject, "Hello there\r--- Ed\r * Origin: Somewhere (2:250/14.3)\r",
                    0x4 | 0x100 | 0x1 | 0x40000);
  // Both counters have bits above the low 16. The stored message has 16-bit fields, so 0x10007
  // must come out as 7 and 0x20009 as 9.
  full.timesRead = 0x10007;
  full.cost = 0x20009;
  // The order matters, because the control lines are expected in this same order. The trace value
  // ends in its own carriage return, which must not give a second one in the exported line.
  full.subfields = {{kMsgId, "2:250/14.3 abcdef01"}, {kReplyId, "1:1/1 12345678"},
                    {kOAddress, "2:250/14.3@fidonet"}, {kDAddress, "2:250/14"},
                    {kSenderName, "Anne Writer"}, {kReceiverName, "Bob Reader"},
                    {kSubject, longSubject}, {kPid, "Editor 1"}, {kFlags, "DIR"},
                    {kTrace, "2:250/14 @19970605.175012 X\r"}, {kFtsKludge, "TZUTC: 0100"},
                    {kTzUtcInfo, "0100"}, {kSeenBy2D, "250/14"}};
  JamMsg deleted = Msg(3, "Deleted", "Not to go\r", kDeleted);
  JamMsg files = Msg(4, "", "", 0x2000);
  // Two names and a space take 30 + 1 + 30 = 61 characters and fit in the subject. A third would
  // need 92, so it has to go into another message.
  const std::string a(30, 'a'), b(30, 'b'), c(30, 'c');
  files.subfields = {{kSenderName, "Joe Sysop"}, {kEnclosedFile, a}, {kEnclosedFile, b},
                     {kEnclosedFile, c}};
  qxtest::JamBaseFields fields;
  // An arbitrary start value: 42 afterwards shows that the counter rises once for the run, not
  // once for each of the two messages marked.
  fields.modCounter = 41;
  qxtest::WriteJamBase(stem(), qxtest::BuildJamBase({sent, full, deleted, files}, fields));
  const qxtest::JamFiles before = qxtest::ReadJamFiles(stem());

  const qxtest::RunResult r = inst.run({"scan", "-J", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  // Two JAM messages give three files, since the attach with three names is split. Numbering
  // starts at 2 in an empty directory.
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(qxtest::ReadHighWater(dir()), 4u);
  // The count is of stored messages written, so the extra one for the third file name is included.
  EXPECT_THAT(inst.log(), HasSubstr("Area: GENERAL  -=- Exported    3"));
  EXPECT_THAT(inst.log(), HasSubstr("Waiting for access to message base (GENERAL)..."));
  // SetUp set this bit. A completed scan clears it, while a base that cannot be scanned keeps it.
  EXPECT_EQ(mbasesState() & 0x04, 0);

  const StoredMsg m = qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 2));
  EXPECT_EQ(m.from, "Anne Writer");
  EXPECT_EQ(m.to, "Bob Reader");
  EXPECT_EQ(m.subject, longSubject.substr(0, 72));
  EXPECT_EQ(m.dateTime, "05 Jun 97  17:50:12");
  auto parts = [](const qxtest::Address& x) { return std::vector<int>{x.zone, x.net, x.node, x.point}; };
  EXPECT_EQ(parts(m.orig), (std::vector<int>{2, 250, 14, 3}));
  EXPECT_EQ(parts(m.dest), (std::vector<int>{2, 250, 14, 0}));
  EXPECT_EQ(m.timesRead, 7);
  EXPECT_EQ(m.cost, 9);
  // The bits are translated, not copied: JAM 0x4 (private) becomes 0x0001, 0x100 (crash) becomes
  // 0x0002, 0x1 (local) becomes 0x0100 and 0x40000 (orphan) becomes 0x0040.
  EXPECT_EQ(m.attribute, 0x0001 | 0x0002 | 0x0100 | 0x0040);
  // Control lines in stored order (PID and SEEN-BY left out), our PID, the text.
  EXPECT_EQ(m.text, "\x01MSGID: 2:250/14.3 abcdef01\r\x01REPLY: 1:1/1 12345678\r"
                    "\x01" "FLAGS DIR\r\x01VIA 2:250/14 @19970605.175012 X\r"
                    "\x01TZUTC: 0100\r\x01TZUTCINFO 0100\r" +
                        qxtest::kPidLine + full.text);

  // Three names of 30: two share the subject, the third a message of its own.
  const StoredMsg f = qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 3));
  EXPECT_EQ(f.subject, a + " " + b);
  EXPECT_EQ(f.attribute, 0x0010 | 0x0100);  // Local on every echomail export
  EXPECT_EQ(f.text, qxtest::kPidLine);
  const StoredMsg extra = qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 4));
  EXPECT_EQ(extra.subject, c);
  EXPECT_EQ(extra.from, "Joe Sysop");
  // The continuation message carries only the file name: not even our PID line is written to it.
  EXPECT_EQ(extra.text, "");

  // In the base only DateProcessed and Attribute of the two exported
  // messages and ModCounter changed.
  const qxtest::JamContents after = qxtest::ReadJamContents(stem());
  ASSERT_EQ(after.fault, "");
  EXPECT_EQ(after.base.modCounter, 42u);
  ASSERT_EQ(after.messages.size(), 4u);
  EXPECT_EQ(after.messages[1].attribute, full.attribute | kSent);
  EXPECT_EQ(after.messages[3].attribute, files.attribute | kSent);
  EXPECT_EQ(after.messages[2].attribute, kDeleted);
  // Messages marked in one run get stamps one second apart, so no two of these share a
  // DateProcessed.
  EXPECT_EQ(after.messages[3].dateProcessed, after.messages[1].dateProcessed + 1);
  // The expected file is the old one with only the permitted fields patched: ModCounter at offset
  // 8 of the base header, DateProcessed at 44 and Attribute at 52 of each exported message header.
  // Any other changed byte fails the comparison.
  std::string expected = before.jhr;
  qxtest::PutLe32(&expected, 8, 42);
  for (int i : {1, 3}) {
    const uint32_t h = after.messages[i].hdrOffset;
    qxtest::PutLe32(&expected, h + 44, after.messages[i].dateProcessed);
    qxtest::PutLe32(&expected, h + 52, after.messages[i].attribute);
  }
  EXPECT_EQ(after.files.jhr, expected);
  EXPECT_EQ(after.files.jdt, before.jdt);
  EXPECT_EQ(after.files.jdx, before.jdx);

  // Exported once: the next scan finds nothing.
  ASSERT_EQ(inst.run({"scan", "-J"}).exitCode, 0);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2, 3, 4}));
}

TEST_F(JamScan, LongTextIsCopiedExactlyAndAnEmptyBaseGetsItsHeader) {
  std::string text;
  // Over 136,000 bytes, so the text passes the 64K mark twice and a length held in 16 bits would
  // show. The numbered lines make a lost or repeated block visible.
  for (int i = 0; text.size() < 2 * 65535 + 5000; ++i) text += "Line " + std::to_string(i) + "\r";
  qxtest::WriteJamBase(stem(), qxtest::BuildJamBase({Msg(1, "Long", text)}));
  ASSERT_EQ(inst.run({"scan", "-J"}).exitCode, 0);
  EXPECT_EQ(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 2)).text, qxtest::kPidLine + text);

  // No base at all: an empty one is made, with ModCounter 1, and nothing goes out.
  const int other = inst.addArea({.baseName = "EMPTY", .state = 0x04});
  inst.write();
  ASSERT_EQ(inst.run({"scan", "-J"}).exitCode, 0);
  const qxtest::JamFiles e = qxtest::ReadJamFiles(inst.msgDir(other) + "EMPTY");
  ASSERT_EQ(e.jhr.size(), 1024u);
  // The length is given because the signature ends in a NUL, which would otherwise end the string
  // after three characters.
  EXPECT_EQ(e.jhr.substr(0, 4), std::string("JAM\0", 4));
  EXPECT_EQ(qxtest::Le32(e.jhr, 8), 1u);
  EXPECT_EQ(e.jdt, "");
  EXPECT_TRUE(qxtest::MsgNumbers(inst.msgDir(other)).empty());

  // A message without text, in a base whose text file is empty, goes out.
  JamMsg attach = Msg(1, "", "", 0x2000);
  attach.subfields.push_back({kEnclosedFile, "NODELIST.ZIP"});
  qxtest::WriteJamBase(inst.msgDir(other) + "EMPTY", qxtest::BuildJamBase({attach}));
  ASSERT_EQ(inst.run({"scan", "-J"}).exitCode, 0);
  const StoredMsg a = qxtest::ReadStoredMsg(qxtest::MsgPath(inst.msgDir(other), 2));
  EXPECT_EQ(a.subject, "NODELIST.ZIP");
  EXPECT_EQ(a.text, qxtest::kPidLine);
}

TEST_F(JamScan, ADamagedBaseIsLeftAsItIsAndTheRunGoesOn) {
  const int next = inst.addArea({.baseName = "NEXT", .state = 0x04});
  inst.write();
  qxtest::JamFiles broken = qxtest::BuildJamBase({Msg(1, "One", "1\r"), Msg(2, "Two", "2\r")});
  // The second header loses its signature: the walk cannot pass it.
  const size_t second = 1024 + 76 + qxtest::Le32(broken.jhr, 1024 + 8);
  // The second header starts after the 1024-byte base header, the 76-byte fixed message header and
  // the first message's subfields, whose length is at offset 8 of that header. Here those are
  // three 8-byte subfield headers plus 9 + 3 + 3 bytes of data, 39 in all, so the offset is 1139.
  broken.jhr[second] = 'X';
  qxtest::WriteJamBase(stem(), broken);
  qxtest::WriteJamBase(inst.msgDir(next) + "NEXT", qxtest::BuildJamBase({Msg(1, "Fine", "ok\r")}));

  const qxtest::RunResult r = inst.run({"scan", "-J", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(inst.log(), HasSubstr("JAM base GENERAL cannot be scanned"));
  // Message One lies before the damage and is intact, yet it is not exported either: a bad
  // signature rules out the whole base.
  EXPECT_TRUE(qxtest::MsgNumbers(dir()).empty());
  const qxtest::JamFiles after = qxtest::ReadJamFiles(stem());
  EXPECT_EQ(after.jhr, broken.jhr);
  EXPECT_EQ(after.jdt, broken.jdt);
  EXPECT_EQ(after.jdx, broken.jdx);
  EXPECT_NE(mbasesState() & 0x04, 0);  // still to be scanned
  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(next)), (std::vector<uint32_t>{2}));

  // A last record cut short (a write that stopped half-way) ends the walk:
  // the messages before it go out, the piece stays for the toss to cut.
  qxtest::JamFiles cut = qxtest::BuildJamBase({Msg(1, "One", "1\r"), Msg(2, "Two", "2\r")});
  // The three bytes removed are the end of the last subject, "Two". The fixed part of that header
  // is whole, and only its subfields run past the end of the file.
  cut.jhr.resize(cut.jhr.size() - 3);
  qxtest::WriteJamBase(stem(), cut);
  ASSERT_EQ(inst.run({"scan", "-J"}).exitCode, 0);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2}));
  EXPECT_EQ(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 2)).subject, "One");
  EXPECT_EQ(qxtest::ReadJamFiles(stem()).jhr.size(), cut.jhr.size());
}

TEST_F(JamScan, InboundMailWaitingLeavesTheBaseAlone) {
  // An untossed inbound message in the area directory is what holds the scan back. The base itself
  // is sound and has an unsent message.
  qxtest::WriteStoredMsg(dir(), 2, qxtest::InboundMsg("Bob Remote", "Inbound"));
  const qxtest::JamFiles base = qxtest::BuildJamBase({Msg(1, "Mine", "x\r")});
  qxtest::WriteJamBase(stem(), base);
  ASSERT_EQ(inst.run({"scan", "-J", "-X"}).exitCode, 0);
  EXPECT_THAT(inst.log(), HasSubstr("Not scanning GENERAL (inbound mail waits to be tossed)."));
  EXPECT_EQ(qxtest::ReadJamFiles(stem()).jhr, base.jhr);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2}));
}

TEST_F(JamScan, NetmailPassExportsFromTheEmailBase) {
  // The existing message 5 shows that an export takes the number after the highest one present,
  // here 6.
  qxtest::WriteStoredMsg(inst.netmailPath(), 5, qxtest::InboundMsg("Someone", "Old", "x\r"));
  JamMsg net = Msg(1, "Hi", "Netmail text\r", 0x4 | 0x100 | 0x80);
  net.subfields = {{kOAddress, "1:234/5"}, {kDAddress, "2:250/14.3"},
                   {kSenderName, "Joe Sysop"}, {kReceiverName, "Anne Writer"},
                   {kSubject, "Hi"}, {kFtsKludge, "INTL 2:250/14 1:234/5"}};
  qxtest::WriteJamBase(inst.netmailPath() + "EMAIL", qxtest::BuildJamBase({net}));
  const qxtest::RunResult r = inst.run({"scan", "-J", "-O", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(inst.log(), HasSubstr("Area: NETMAIL  -=- Exported    1"));
  const StoredMsg m = qxtest::ReadStoredMsg(qxtest::MsgPath(inst.netmailPath(), 6));
  EXPECT_EQ(m.to, "Anne Writer");
  // The point can only come from the destination address subfield, as the INTL line names 2:250/14
  // without it.
  EXPECT_EQ(m.dest.point, 3);
  // JAM hold (0x80) becomes 0x0200. Unlike an echomail export, a netmail export does not get Local
  // added when the JAM message lacks it.
  EXPECT_EQ(m.attribute, 0x0001 | 0x0002 | 0x0200);
  EXPECT_EQ(m.text, "\x01INTL 2:250/14 1:234/5\r" + qxtest::kPidLine + "Netmail text\r");
  EXPECT_EQ(qxtest::ReadJamContents(inst.netmailPath() + "EMAIL").messages.at(0).attribute,
            net.attribute | kSent);
  // The echomail area was not visited with -O.
  EXPECT_EQ(qxtest::ReadJamFiles(stem()).jhr, "");
}

TEST(JamScanFields, AddressForms) {
  // Parts that are absent or unreadable come out as 0, and those before them are kept, as in "3:".
  // A dot inside the domain does not start a point. Numbers wrap at 16 bits: 65537 - 65536 = 1.
  struct Case {
    const char* text;
    uint16_t zone, net, node, point;
  } cases[] = {
      {"2:250/14.3", 2, 250, 14, 3},        {"2:250/14", 2, 250, 14, 0},
      {"2:250/14@fidonet.org", 2, 250, 14, 0}, {"2:250/14.3@fidonet", 2, 250, 14, 3},
      {"65537:1/2", 1, 1, 2, 0},           {"junk", 0, 0, 0, 0},
      {"3:", 3, 0, 0, 0},                   {"", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Started at 9, a value no case expects, so a part the parser leaves unset is caught.
    uint16_t z = 9, n = 9, d = 9, p = 9;
    const std::string t = c.text;
    qx::ParseJamAddress(reinterpret_cast<const uint8_t*>(t.data()), t.size(), &z, &n, &d, &p);
    EXPECT_EQ(z, c.zone) << t;
    EXPECT_EQ(n, c.net) << t;
    EXPECT_EQ(d, c.node) << t;
    EXPECT_EQ(p, c.point) << t;
  }
}

}  // namespace
