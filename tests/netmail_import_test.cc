// End-to-end tests of the netmail pass of the toss: netmail in the netmail
// directory addressed to one of the system's addresses is delivered into the
// base EMAIL for the user it names, that user's mail-waiting byte goes up,
// and the file is deleted (or kept marked Received with -K).  Everything else
// in the directory is left exactly as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qxtest::Address;
using qxtest::Installation;
using qxtest::StoredMsg;

constexpr uint16_t kReceived = 0x0004;
constexpr size_t kRecord = 512;        // USERS.DAT record, current layout
constexpr size_t kMailWaiting = 456;   // its mail-waiting byte

StoredMsg Netmail(const std::string& to, Address orig, Address dest,
                  const std::string& text = "Hello there\r") {
  StoredMsg m;
  m.from = "Bob Remote";
  m.to = to;
  m.subject = "Greetings";
  m.orig = orig;
  m.dest = dest;
  m.text = text;
  return m;
}

const Address kMain = {1, 234, 5, 0};
const Address kRemote = {1, 234, 10, 0};

class NetmailImport : public ::testing::Test {
 protected:
  // Users 0 to 7; record 7 holds "Jane Q" and, in its second name field,
  // "JANE DOE".  One echomail area so that the area loop has work after
  // the netmail pass.
  void SetUp() override {
    inst.addUser({.nameA = "Guest", .mailWaiting = 0});
    inst.addUser({.nameA = "SysOp", .mailWaiting = 10});
    inst.addUser({.nameA = "Joe Local", .mailWaiting = 0});
    for (int i = 3; i < 7; ++i) inst.addUser({.nameA = "User " + std::to_string(i)});
    inst.addUser({.nameA = "Jane Q", .nameB = "JANE DOE", .mailWaiting = 3});
    inst.addArea({.baseName = "GENERAL"});
  }
  std::string dir() const { return inst.netmailPath(); }
  qxtest::BaseContents email() const {
    return qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL"));
  }
  int mailWaiting(int user) const {
    const std::string users = qxtest::ReadFileBytes(inst.usersPath());
    const size_t at = static_cast<size_t>(user) * kRecord + kMailWaiting;
    return at < users.size() ? static_cast<uint8_t>(users[at]) : -1;
  }
  qxtest::RunResult toss(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"toss", "-L"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = inst.run(args);
    EXPECT_EQ(r.exitCode, 0) << r.screen;
    return r;
  }

  Installation inst;
};

TEST_F(NetmailImport, DeliversToTheMainAddressAndDeletesTheFile) {
  inst.write();
  StoredMsg m = Netmail("Joe Local", kRemote, kMain,
                        "\x01MSGID: 1:234/10 0000abcd\r\x01PID: Remote 1\rHello Joe\r"
                        "\x01Via 1:234/10\rBye\r");
  // Private, Crash, Sent, File attached, Kill/Sent and Local: only Private,
  // Crash and File attached reach the base.
  m.attribute = 0x0001 | 0x0002 | 0x0008 | 0x0010 | 0x0080 | 0x0100;
  qxtest::WriteStoredMsg(dir(), 3, m);
  auto r = toss({"-X"});

  EXPECT_TRUE(qxtest::MsgNumbers(dir()).empty());
  auto base = email();
  ASSERT_EQ(base.messages.size(), 1u);
  const qx::RenegadeHeader& h = base.messages[0].header;
  EXPECT_EQ(qxtest::Name(h.fromName1), "Bob Remote");
  EXPECT_EQ(qxtest::Name(h.toName1), "Joe Local");
  EXPECT_EQ(qxtest::Name(h.subject), "Greetings");
  EXPECT_EQ(h.toUserNumber, 2);
  EXPECT_EQ(h.status, 0x20 | 0x02);  // netmail and sent, never private
  EXPECT_EQ(h.fileAttached, 2);
  EXPECT_EQ(h.netAttributes, 0x0001 | 0x0002 | 0x0010);
  EXPECT_EQ(h.fromNode, 10);
  EXPECT_EQ(h.toNode, 5);
  // Every kludge line at the start of a line is left out of the text.
  EXPECT_EQ(base.messages[0].lines, (std::vector<std::string>{"Hello Joe", "Bye"}));
  EXPECT_FALSE(base.hasIndex);
  EXPECT_EQ(mailWaiting(2), 1);
  EXPECT_THAT(r.screen, HasSubstr("Netmail In:     1"));
  EXPECT_THAT(inst.log(), HasSubstr("Area: NETMAIL  -=- Imported    1\r\n"));
}

TEST_F(NetmailImport, KeepMarksReceivedAndReceivedIsPassedOverUnlessAsked) {
  inst.write();
  StoredMsg m = Netmail("Joe Local", kRemote, kMain);
  m.attribute = 0x0100;
  qxtest::WriteStoredMsg(dir(), 2, m);
  const std::string path = qxtest::MsgPath(dir(), 2);

  toss({"-K"});
  ASSERT_TRUE(qxtest::FileExists(path));
  StoredMsg kept = qxtest::ReadStoredMsg(path);
  EXPECT_EQ(kept.attribute, 0x0100 | kReceived);
  // Only the attribute changed.
  StoredMsg expected = m;
  expected.attribute = kept.attribute;
  EXPECT_EQ(qxtest::ReadFileBytes(path), qxtest::EncodeStoredMsg(expected));
  EXPECT_EQ(email().messages.size(), 1u);

  // The next run passes the received file over.
  toss();
  EXPECT_TRUE(qxtest::FileExists(path));
  EXPECT_EQ(email().messages.size(), 1u);
  EXPECT_EQ(mailWaiting(2), 1);

  // -R imports it again (and, without -K, deletes it).
  toss({"-R"});
  EXPECT_FALSE(qxtest::FileExists(path));
  EXPECT_EQ(email().messages.size(), 2u);
  EXPECT_EQ(mailWaiting(2), 2);
}

TEST_F(NetmailImport, OutboundAndOwnNetmailAreLeftAlone) {
  inst.write();
  const Address elsewhere = {1, 2, 3, 0};
  qxtest::WriteStoredMsg(dir(), 2, Netmail("Someone", kMain, elsewhere));
  qxtest::WriteStoredMsg(dir(), 3, Netmail("Joe Local", kMain, kMain));
  const std::string outbound = qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 2));
  const std::string own = qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 3));

  auto r = toss();
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 2)), outbound);
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 3)), own);
  EXPECT_TRUE(email().messages.empty());
  EXPECT_EQ(mailWaiting(2), 0);
  EXPECT_THAT(r.screen, HasSubstr("Netmail In:     0"));

  // With -I the message to this system is imported; the outbound one is
  // still not, its destination being none of the system's addresses.
  toss({"-I"});
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 2)), outbound);
  EXPECT_FALSE(qxtest::FileExists(qxtest::MsgPath(dir(), 3)));
  auto base = email();
  ASSERT_EQ(base.messages.size(), 1u);
  EXPECT_EQ(qxtest::Name(base.messages[0].header.toName1), "Joe Local");
}

TEST_F(NetmailImport, DoubtfulZonesTakeTheMatchingAddress) {
  inst.akas[0] = {1, 100, 1, 0};
  inst.akas[1] = {1, 100, 2, 0};
  inst.akas[2] = {3, 200, 5, 0};
  inst.akas[3] = {2, 234, 5, 0};
  inst.akas[4] = {1, 300, 7, 4};
  inst.write();
  qxtest::WriteStoredMsg(dir(), 2, Netmail("SysOp", {0, 234, 10, 0}, {0, 234, 5, 0}));
  // A negative destination point is doubtful and takes the point of the
  // matching address; point 0 is not doubtful, and 1:300/7.0 is not here.
  qxtest::WriteStoredMsg(dir(), 3, Netmail("SysOp", kRemote, {1, 300, 7, 0xFFFF},
                                           "\x01" "FMPT 3\rPoint mail\r"));
  qxtest::WriteStoredMsg(dir(), 4, Netmail("SysOp", kRemote, {1, 300, 7, 0}));
  toss();

  auto base = email();
  ASSERT_EQ(base.messages.size(), 2u);
  const qx::RenegadeHeader& h = base.messages[0].header;
  EXPECT_EQ(h.toZone, 2);
  EXPECT_EQ(h.fromZone, 2);
  EXPECT_EQ(h.toNet, 234);
  EXPECT_EQ(h.toNode, 5);
  EXPECT_EQ(h.fromNode, 10);
  const qx::RenegadeHeader& p = base.messages[1].header;
  EXPECT_EQ(p.toPoint, 4);
  EXPECT_EQ(p.fromPoint, 3);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), std::vector<uint32_t>{4});
}

TEST_F(NetmailImport, AddresseeBySecondNameAndUserOneByDefault) {
  inst.write();
  qxtest::WriteStoredMsg(dir(), 2, Netmail("Jane Doe", kRemote, kMain));
  qxtest::WriteStoredMsg(dir(), 3, Netmail("Nobody Known", kRemote, kMain));
  qxtest::WriteStoredMsg(dir(), 4, Netmail("guest", kRemote, kMain));
  const std::string before = qxtest::ReadFileBytes(inst.usersPath());
  toss();

  auto base = email();
  ASSERT_EQ(base.messages.size(), 3u);
  EXPECT_EQ(base.messages[0].header.toUserNumber, 7);
  EXPECT_EQ(base.messages[1].header.toUserNumber, 1);
  EXPECT_EQ(base.messages[2].header.toUserNumber, 0);  // record 0 is searched too
  // Exactly three bytes of USERS.DAT changed.
  std::string expected = before;
  expected[7 * kRecord + kMailWaiting] = 4;
  expected[1 * kRecord + kMailWaiting] = 11;
  expected[0 * kRecord + kMailWaiting] = 1;
  EXPECT_EQ(qxtest::ReadFileBytes(inst.usersPath()), expected);
}

TEST_F(NetmailImport, OlderUsersLayoutAndTheFullCount) {
  inst.exeSize = 85744;
  inst.usersLayout = qxtest::UsersLayout::kOlder;
  inst.write();
  // Record 1 (SysOp) at 255 stays there; record 7 goes from 3 to 4.
  std::string users = qxtest::ReadFileBytes(inst.usersPath());
  ASSERT_EQ(users.size(), 8u * 1567);
  users[1 * 1567 + 443] = static_cast<char>(255);
  qxtest::WriteFileBytes(inst.usersPath(), users);
  qxtest::WriteStoredMsg(dir(), 2, Netmail("jane doe", kRemote, kMain));
  qxtest::WriteStoredMsg(dir(), 3, Netmail("SYSOP", kRemote, kMain));
  toss();
  std::string expected = users;
  expected[7 * 1567 + 443] = 4;
  EXPECT_EQ(qxtest::ReadFileBytes(inst.usersPath()), expected);
  EXPECT_EQ(email().messages.size(), 2u);
}

TEST_F(NetmailImport, ExcludedUserKeepsTheMessage) {
  inst.write();
  qxtest::WriteStoredMsg(dir(), 2, Netmail("Jane Doe", kRemote, kMain));
  qxtest::WriteStoredMsg(dir(), 3, Netmail("Joe Local", kRemote, kMain));
  const std::string jane = qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 2));
  auto r = toss({"-U7"});
  EXPECT_EQ(qxtest::MsgNumbers(dir()), std::vector<uint32_t>{2});
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 2)), jane);
  auto base = email();
  ASSERT_EQ(base.messages.size(), 1u);
  EXPECT_EQ(qxtest::Name(base.messages[0].header.toName1), "Joe Local");
  EXPECT_EQ(mailWaiting(7), 3);
  EXPECT_EQ(mailWaiting(2), 1);
  EXPECT_THAT(r.screen, Not(HasSubstr("Invalid user #")));
}

TEST_F(NetmailImport, ExclusionPastTheLastRecordWarnsOnce) {
  inst.write();
  qxtest::WriteStoredMsg(dir(), 2, Netmail("Jane Doe", kRemote, kMain));
  qxtest::WriteStoredMsg(dir(), 3, Netmail("Joe Local", kRemote, kMain));
  auto r = toss({"-U8"});  // eight records: 0 to 7
  EXPECT_TRUE(qxtest::MsgNumbers(dir()).empty());
  EXPECT_EQ(email().messages.size(), 2u);
  const std::string warning = "Invalid user # specified for parameter '-U'.";
  const std::string log = inst.log();
  const size_t first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
  EXPECT_THAT(r.screen, HasSubstr("Warnings:      1"));
}

TEST_F(NetmailImport, OnlyNetmailEndsTheLoopAfterThePass) {
  inst.write();
  qxtest::WriteStoredMsg(dir(), 2, Netmail("Joe Local", kRemote, kMain));
  StoredMsg echo = Netmail("All", kRemote, kMain);
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, echo);
  toss({"-O"});
  EXPECT_EQ(email().messages.size(), 1u);
  EXPECT_TRUE(qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\GENERAL")).messages.empty());
  EXPECT_FALSE(qxtest::ReadHighWater(inst.msgDir(1)).has_value());
}

TEST_F(NetmailImport, JamModeLeavesTheNetmailDirectoryAlone) {
  inst.write();
  qxtest::WriteStoredMsg(dir(), 2, Netmail("Joe Local", kRemote, kMain));
  const std::string before = qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 2));
  // A version line is still noticed: the announcement is all that is added.
  qxtest::WriteStoredMsg(dir(), 3, Netmail("SysOp", kRemote, kMain,
                                           "\x01QUERNIX: v1.17\rHello\r"));
  const std::string third = qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 3));
  toss({"-J"});
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 2)), before);
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 3)), third);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 4)).subject,
            "New version of Quernix available.");
  EXPECT_EQ(mailWaiting(2), 0);
  EXPECT_FALSE(inst.exists(inst.basePath("EMAIL", ".HDR")));
}

// A run that ends during the pass writes nothing of it into the base, so it
// must leave every netmail file of the pass where it was: the messages are
// delivered by the next run instead of being lost.
TEST_F(NetmailImport, RunEndingEarlyLosesNoNetmail) {
  inst.write();
  qxtest::WriteStoredMsg(dir(), 2, Netmail("Joe Local", kRemote, kMain));
  qxtest::WriteStoredMsg(dir(), 3, Netmail("Jane Doe", kRemote, kMain));
  const std::string second = qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 2));
  {
    // Held open by another program: 3.MSG cannot be had and the run ends.
    qx::File held;
    ASSERT_TRUE(qx::Env::Default()->Open(qxtest::MsgPath(dir(), 3), qx::OpenMode::kRead,
                                         qx::Share::kDenyNone, &held));
    auto r = inst.run({"toss"});
    EXPECT_EQ(r.exitCode, 5) << r.screen;
    EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 2)), second);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"toss", "-K"}, std::vector<std::string>{"toss", "-R"}}) {
    auto r = inst.run(args);
    EXPECT_EQ(r.exitCode, 0) << r.screen;
  }
  EXPECT_TRUE(qxtest::MsgNumbers(dir()).empty());
  EXPECT_EQ(email().messages.size(), 4u);  // twice each: kept, then again with -R
}

// Names in the netmail directory that do not name their number's file, and
// two names of one number, neither end the run nor deliver a file twice.
TEST_F(NetmailImport, OddNamesInTheDirectory) {
  inst.write();
  const std::string readme = "This directory holds netmail.\r\n";
  inst.writeFile(qxtest::JoinPath(dir(), "README.MSG"), readme);
  const StoredMsg far = Netmail("Joe Local", kRemote, kMain);
  inst.writeFile(qxtest::JoinPath(dir(), "70000.MSG"), qxtest::EncodeStoredMsg(far));
  inst.writeFile(qxtest::JoinPath(dir(), "2.MSG"), qxtest::EncodeStoredMsg(far));
  inst.writeFile(qxtest::JoinPath(dir(), "2.msg"), qxtest::EncodeStoredMsg(far));
  auto r = toss();
  EXPECT_EQ(email().messages.size(), 1u);
  EXPECT_EQ(inst.readFile(qxtest::JoinPath(dir(), "README.MSG")), readme);
  EXPECT_TRUE(inst.exists(qxtest::JoinPath(dir(), "70000.MSG")));
  EXPECT_EQ(qxtest::FileNames(dir()).size(), 3u);
  EXPECT_THAT(r.screen, HasSubstr("Netmail In:     1"));
}

// A USERS.DAT that is missing ends the run before anything is delivered; it
// is not made by the import.
TEST_F(NetmailImport, MissingUsersFileEndsTheRunAndIsNotMade) {
  inst.write();
  inst.removeFile(inst.usersPath());
  qxtest::WriteStoredMsg(dir(), 2, Netmail("Joe Local", kRemote, kMain));
  const std::string before = qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 2));
  auto r = inst.run({"toss"});
  EXPECT_EQ(r.exitCode, 5) << r.screen;
  EXPECT_FALSE(inst.exists(inst.usersPath()));
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 2)), before);
}

// USERS.DAT files that hold no record for the user found are never extended
// and never written outside a record; the message is still delivered.
TEST_F(NetmailImport, UsersFileWithoutTheRecord) {
  struct Case {
    const char* name;
    std::string users;
    std::string to;
    std::string expected;  // USERS.DAT after the run
  };
  std::string one(kRecord, '\0');
  qxtest::putString(one, 0, 37, "Joe Local");
  std::string odd(2 * kRecord + 300, '\0');
  qxtest::putString(odd, 0, 37, "Joe Local");
  // A name in the partial record at the end is not found: user 1 gets it.
  qxtest::putString(odd, 2 * kRecord, 37, "Tail User");
  std::string oddAfter = odd;
  oddAfter[kRecord + kMailWaiting] = 1;
  const std::vector<Case> cases = {
      {"empty", "", "Joe Local", ""},
      {"shorter than a record", std::string(100, 'u'), "Joe Local", std::string(100, 'u')},
      {"one record, user 1 taken", one, "Nobody", one},
      {"partial record at the end", odd, "Tail User", oddAfter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation one_inst;
    one_inst.write();
    one_inst.writeFile(one_inst.usersPath(), c.users);
    qxtest::WriteStoredMsg(one_inst.netmailPath(), 2, Netmail(c.to, kRemote, kMain));
    auto r = one_inst.run({"toss", "-U5", "-L"});
    EXPECT_EQ(r.exitCode, 0) << r.screen;
    EXPECT_EQ(qxtest::ReadFileBytes(one_inst.usersPath()), c.expected);
    auto base = qxtest::ReadBase(one_inst.hostPath("C:\\RG\\MSGS\\EMAIL"));
    ASSERT_EQ(base.messages.size(), 1u);
    EXPECT_EQ(base.messages[0].header.toUserNumber, 1);
    EXPECT_THAT(one_inst.log(), HasSubstr("Invalid user #"));
  }
}

// A message whose addresses are all 0, such as the placeholder another
// program keeps as its high-water mark, names none of the system's
// addresses: the empty entries of the address table match nothing.
TEST_F(NetmailImport, AllZeroAddressesMatchNoEmptyEntry) {
  inst.write();
  StoredMsg placeholder = Netmail("", {0, 0, 0, 0}, {0, 0, 0, 0}, "");
  placeholder.from = "";
  placeholder.subject = "";
  qxtest::WriteStoredMsg(dir(), 1, placeholder);
  const std::string before = qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 1));
  qxtest::WriteStoredMsg(dir(), 2, Netmail("Joe Local", kRemote, kMain));
  toss();
  EXPECT_EQ(qxtest::MsgNumbers(dir()), std::vector<uint32_t>{1});
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(dir(), 1)), before);
  ASSERT_EQ(email().messages.size(), 1u);
  EXPECT_EQ(qxtest::Name(email().messages[0].header.toName1), "Joe Local");
  EXPECT_EQ(mailWaiting(1), 10);
}

// Damaged or odd control lines and headers: the run goes on, and where the
// message still names this system it is delivered.
TEST_F(NetmailImport, GarbledAddressLines) {
  inst.write();
  struct Case {
    const char* name;
    Address dest;
    std::string text;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"INTL without anything", kMain, "\x01INTL\rBody\r", true},
      {"INTL without separators", kMain, "\x01INTL 1 234 5\rBody\r", true},
      // Zones 0 are doubtful; the message names 0/0, which is none of the
      // system's addresses (an empty entry of the address table is none).
      {"INTL of letters", kMain, "\x01INTL a:b/c d:e/f\rBody\r", false},
      {"INTL with huge numbers", kMain, "\x01INTL 99999999999:234/5 2:1/1\rBody\r", false},
      {"INTL for this system", {9, 9, 9, 0}, "\x01INTL 1:234/5 1:234/10\rBody\r", true},
      {"TOPT of letters", kMain, "\x01TOPT xyz\rBody\r", true},
      {"TOPT without a number", kMain, "\x01TOPT\rBody\r", true},
      {"FMPT negative", kMain, "\x01" "FMPT -5\rBody\r", true},
      {"overlong INTL", kMain, "\x01INTL 1:234/5 " + std::string(200, '9') + "\rBody\r", true},
      {"only kludges, no end", kMain, "\x01INTL 1:234/5 1:234/10", true},
      {"NUL bytes", kMain, std::string("\x01TOPT 0\0\0\r\0Body\r", 16), true},
  };
  uint32_t number = 2;
  for (const Case& c : cases) {
    qxtest::WriteStoredMsg(dir(), number++, Netmail("Joe Local", kRemote, c.dest, c.text));
  }
  // A file too short for a header is warned about and left.
  qxtest::WriteFileBytes(qxtest::MsgPath(dir(), number), "short");
  auto r = toss();
  const std::vector<uint32_t> left = qxtest::MsgNumbers(dir());
  int delivered = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool kept = std::find(left.begin(), left.end(), i + 2) != left.end();
    EXPECT_EQ(!kept, cases[i].delivered);
    delivered += cases[i].delivered;
  }
  EXPECT_TRUE(std::find(left.begin(), left.end(), number) != left.end());
  EXPECT_EQ(email().messages.size(), static_cast<size_t>(delivered));
  EXPECT_THAT(inst.log(), HasSubstr("shorter than a message header"));
  EXPECT_THAT(r.screen, HasSubstr("Warnings:      1"));
}

}  // namespace
