// End-to-end tests of the netmail export of the netmail pass and of the -E
// exit codes: the real binary exports from the base EMAIL of a fixture
// installation into its netmail directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/env.h"
#include "scan/export_settings.h"
#include "support/export_check.h"
#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using qxtest::BaseMsg;
using qxtest::Hex;
using qxtest::MakeHeader;
using qxtest::ReadStoredMsg;
using qxtest::SecondsOfDateTime;
using qxtest::StoredMsg;

constexpr uint8_t kNetmail = 0x20;
const std::string& kPid = qxtest::kPidLine;
const std::string kTear = std::string("--- QUERNIX v1.13FW ") + qx::kTearSuffix + "\r";

// The MSGID serial of the system 2:250/1.0 at the clock a message's date
// was written with (the runs use TZ=UTC, so the date is the clock itself).
std::string SerialOf(const StoredMsg& m) {
  return Hex(225010u ^ static_cast<uint32_t>(SecondsOfDateTime(m.dateTime)));
}

// A netmail written on the BBS now: from 1:5/6 to 1:2/3.4.
BaseMsg Netmail(const std::vector<std::string>& lines, uint8_t status = kNetmail) {
  BaseMsg m;
  m.header = MakeHeader("JOHN SMITH", "MARY-ANN SMITH", "About the link", status);
  m.header.fromZone = 1, m.header.fromNet = 5, m.header.fromNode = 6, m.header.fromPoint = 0;
  m.header.toZone = 1, m.header.toNet = 2, m.header.toNode = 3, m.header.toPoint = 4;
  m.header.date = static_cast<uint32_t>(std::time(nullptr)) + 3600;
  m.lines = lines;
  return m;
}

class NetmailExportRun : public ::testing::Test {
 protected:
  void SetUp() override { inst.akas[0] = {2, 250, 1, 0}; }
  std::string email() const { return inst.basePath("EMAIL", ""); }
  std::string record(const std::string& hdr, size_t n) const {
    return hdr.substr(n * qx::rg::kHeaderSize, qx::rg::kHeaderSize);
  }

  qxtest::Installation inst;
};

TEST_F(NetmailExportRun, ANetmailBecomesAStoredMessageWithItsAddressingLines) {
  const int area = inst.addArea({.baseName = "GENERAL", .state = 0x00});
  inst.write();
  BaseMsg plain = Netmail({"Hello Mary-Ann,", "", "the link is up."});
  plain.header.netAttributes = 0x0001 | 0x0100;  // private, local
  BaseMsg point = Netmail({"Already torn", "--- Renegade 1.0"});
  point.header.fromPoint = 7;
  point.header.toPoint = 0;
  point.header.netAttributes = 0xFFFF;
  point.header.fileAttached = 1;
  BaseMsg privateMail = Netmail({"A private e-mail"}, 0x00);
  BaseMsg undated = Netmail({"No date"});
  undated.header.date = 0;
  BaseMsg unnamed = Netmail({"No recipient"});
  qxtest::SetField(unnamed.header.toName1, "");
  qxtest::SetField(unnamed.header.toName2, "");
  qxtest::SetField(unnamed.header.toName3, "");
  BaseMsg sent = Netmail({"Gone already"}, kNetmail | 0x02);
  qxtest::WriteBase(email(), {plain, privateMail, undated, point, unnamed, sent},
                    {.writeIndex = false});
  const std::string hdrBefore = qxtest::ReadFileBytes(email() + ".HDR");
  const std::string mbasesBefore = qxtest::ReadFileBytes(inst.mbasesPath());

  const qxtest::RunResult r = inst.run({"scan", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;

  const std::string dir = inst.netmailPath();
  EXPECT_EQ(qxtest::MsgNumbers(dir), (std::vector<uint32_t>{2, 3}));
  EXPECT_FALSE(qxtest::ReadHighWater(dir).has_value()) << "no mark in the netmail directory";

  // 2.MSG byte for byte: INTL and TOPT, no FMPT, the MSGID from the sender's
  // address, and the tear line after an empty line.
  const std::string file = qxtest::ReadFileBytes(qxtest::MsgPath(dir, 2));
  StoredMsg first;
  ASSERT_TRUE(qxtest::DecodeStoredMsg(file, &first));
  StoredMsg expected;
  expected.from = "John Smith";
  expected.to = "Mary-Ann Smith";
  expected.subject = "About the link";
  expected.dateTime = first.dateTime;
  expected.orig = {1, 5, 6, 0};
  expected.dest = {1, 2, 3, 4};
  expected.attribute = 0x0101;
  expected.text = "\x01INTL 1:2/3 1:5/6\r\x01TOPT 4\r\x01MSGID: 1:5/6 " + SerialOf(first) + "\r" +
                  kPid + "Hello Mary-Ann,\r\rthe link is up.\r\n\r" + kTear;
  EXPECT_EQ(file, qxtest::EncodeStoredMsg(expected));

  // 3.MSG: from a point, already torn; every carried attribute bit.
  const StoredMsg second = ReadStoredMsg(qxtest::MsgPath(dir, 3));
  EXPECT_EQ(second.text, "\x01INTL 1:2/3 1:5/6\r\x01" "FMPT 7\r\x01MSGID: 1:5/6.7 " +
                             SerialOf(second) + "\r" + kPid + "Already torn\r--- Renegade 1.0\r");
  EXPECT_EQ(second.orig.point, 7);
  EXPECT_EQ(second.dest.point, 0);
  EXPECT_EQ(second.attribute, 0x8BB3);
  EXPECT_EQ(SecondsOfDateTime(second.dateTime), SecondsOfDateTime(first.dateTime) + 1);

  // The exported records carry sent and deleted and are otherwise as they
  // were; the others are untouched.
  const std::string hdr = qxtest::ReadFileBytes(inst.basePath("EMAIL", ".HDR"));
  ASSERT_EQ(hdr.size(), hdrBefore.size());
  for (size_t n = 0; n < 6; ++n) {
    std::string want = record(hdrBefore, n);
    if (n == 0 || n == 3) want[qx::rg::kStatus] = static_cast<char>(kNetmail | 0x02 | 0x01);
    EXPECT_EQ(record(hdr, n), want) << "record " << n;
  }
  EXPECT_FALSE(qxtest::FileExists(inst.basePath("EMAIL", ".IDX")));
  EXPECT_EQ(qxtest::ReadFileBytes(inst.mbasesPath()), mbasesBefore);
  EXPECT_TRUE(qxtest::MsgNumbers(inst.msgDir(area)).empty());

  EXPECT_THAT(inst.log(), HasSubstr("Area: NETMAIL  -=- Exported    2\r\n"));
  EXPECT_THAT(r.screen, HasSubstr("Netmail Out:   2"));

  // Nothing goes out twice.
  ASSERT_EQ(inst.run({"scan"}).exitCode, 0);
  EXPECT_EQ(qxtest::MsgNumbers(dir), (std::vector<uint32_t>{2, 3}));
}

TEST_F(NetmailExportRun, NumbersFollowTheHighestFileAndOnlyNetmailEndsTheLoop) {
  const int area = inst.addArea({.baseName = "GENERAL"});
  inst.write();
  qxtest::WriteBase(email(), {Netmail({"one"}), Netmail({"two"})}, {.writeIndex = false});
  qxtest::BaseMsg echo;
  echo.header = MakeHeader("JOHN SMITH", "ALL", "Echo", 0);
  echo.lines = {"waits"};
  qxtest::WriteBase(inst.basePath("GENERAL", ""), {echo});
  const std::string dir = inst.netmailPath();
  qxtest::WriteStoredMsg(dir, 5, StoredMsg{});
  qxtest::WriteStoredMsg(dir, 9, StoredMsg{});

  ASSERT_EQ(inst.run({"scan", "-O"}).exitCode, 0);
  EXPECT_EQ(qxtest::MsgNumbers(dir), (std::vector<uint32_t>{5, 9, 10, 11}));
  EXPECT_THAT(ReadStoredMsg(qxtest::MsgPath(dir, 10)).text, HasSubstr("one\r"));
  // The echomail area waits for a run without -O.
  EXPECT_TRUE(qxtest::MsgNumbers(inst.msgDir(area)).empty());
  EXPECT_EQ(qxtest::ReadBase(inst.basePath("GENERAL", "")).messages[0].header.status, 0);
}

TEST(ExitCodes, SpecialErrorlevelTellsWhichMailWentOut) {
  // -E: 1 when only netmail went out, 2 when only an echomail base was
  // walked (a base holding any record counts, exported or not), 0 when both
  // or neither; without -E always 0.
  struct Case {
    const char* name;
    bool netmail;           // a netmail to export
    int echoRecords;        // records in the echomail base (all already sent)
    bool special;           // -E given
    int code;
  } cases[] = {
      {"neither", false, 0, true, 0},
      {"netmail only", true, 0, true, 1},
      {"echomail base only", false, 1, true, 2},
      {"both", true, 1, true, 0},
      {"without -E", false, 1, false, 0},
  };
  for (const Case& c : cases) {
    qxtest::Installation inst;
    inst.akas[0] = {2, 250, 1, 0};
    inst.addArea({.baseName = "GENERAL", .state = 0x04, .akaIndex = 0});
    inst.write();
    std::vector<BaseMsg> netmail;
    if (c.netmail) netmail.push_back(Netmail({"out"}));
    qxtest::WriteBase(inst.basePath("EMAIL", ""), netmail, {.writeIndex = false});
    std::vector<BaseMsg> echo;
    for (int i = 0; i < c.echoRecords; ++i) {
      BaseMsg m;
      m.header = MakeHeader("JOHN SMITH", "ALL", "Old", 0x02);
      m.lines = {"sent long ago"};
      echo.push_back(m);
    }
    qxtest::WriteBase(inst.basePath("GENERAL", ""), echo);
    std::vector<std::string> args = {"scan"};
    if (c.special) args.push_back("-E");
    const qxtest::RunResult r = inst.run(args);
    EXPECT_EQ(r.exitCode, c.code) << c.name << "\n" << r.screen;
    EXPECT_EQ(qxtest::MsgNumbers(inst.netmailPath()).size(), c.netmail ? 1u : 0u) << c.name;
  }
}

}  // namespace
