// End-to-end tests of the new-version announcement: a tossed message that
// carries the program's own control line with another version makes the run
// write one netmail to the SysOp and the marker file QUERNIX.VER in the
// current directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using qxtest::Installation;
using qxtest::StoredMsg;

StoredMsg Carrying(const std::string& versionLine) {
  return qxtest::InboundMsg("Joe", "Hello",
                            "\x01MSGID: 1:234/10 12345678\r" + versionLine + "Hello\r");
}

class AnnounceToss : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.addArea({.baseName = "GENERAL"});
    inst.write();
  }
  std::string markerPath() const { return inst.workDir() + "/QUERNIX.VER"; }
  std::vector<uint32_t> netmail() const { return qxtest::MsgNumbers(inst.netmailPath()); }
  // Tosses the echomail area alone (-N: no netmail pass, which would
  // deliver the announcements and remove them from the directory).
  void toss() {
    auto r = inst.run({"toss", "-N"});
    ASSERT_EQ(r.exitCode, 0) << r.screen;
  }

  Installation inst;
};

TEST_F(AnnounceToss, EachNewVersionIsAnnouncedOnce) {
  const std::string dir = inst.msgDir(1);
  qxtest::WriteStoredMsg(dir, 2, Carrying("\x01QUERNIX: v1.13F\r"));
  qxtest::WriteStoredMsg(dir, 3, Carrying("\x01QUERNIX: V1.13f\r"));
  toss();
  EXPECT_FALSE(qxtest::FileExists(markerPath()));
  EXPECT_TRUE(netmail().empty());
  // The marker file is a file of its own: the area cache beside it is not
  // touched by an announcement.
  const std::string cache = qxtest::ReadFileBytes(inst.cachePath());
  ASSERT_FALSE(cache.empty());

  // Two messages with the same new version in one run, and a third in the
  // next run: one announcement.
  qxtest::WriteStoredMsg(inst.netmailPath(), 7, StoredMsg{});
  qxtest::WriteStoredMsg(dir, 4, Carrying("\x01QUERNIX: v1.14\r"));
  qxtest::WriteStoredMsg(dir, 5, Carrying("\x01QUERNIX: v1.14\r"));
  toss();
  qxtest::WriteStoredMsg(dir, 6, Carrying("\x01QUERNIX: v1.14\r"));
  toss();
  ASSERT_EQ(netmail(), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(qxtest::ReadFileBytes(inst.cachePath()), cache);
  const std::string marker = qxtest::ReadFileBytes(markerPath());
  ASSERT_EQ(marker.size(), 136u);
  EXPECT_EQ(marker.substr(0, 128), std::string(128, '\0'));
  EXPECT_EQ(marker.substr(128), "d2e21aa4");

  StoredMsg a = qxtest::ReadStoredMsg(qxtest::MsgPath(inst.netmailPath(), 8));
  EXPECT_EQ(a.from, "Quernix");
  EXPECT_EQ(a.to, "SysOp");
  EXPECT_EQ(a.subject, "New version of Quernix available.");
  EXPECT_EQ(a.attribute, 0x0003);
  EXPECT_EQ(a.dest.zone, 1);
  EXPECT_EQ(a.dest.net, 234);
  EXPECT_EQ(a.dest.node, 5);
  EXPECT_EQ(a.orig.point, 0);
  EXPECT_THAT(a.text, ::testing::HasSubstr("Quernix v1.14 is now available"));
  EXPECT_THAT(a.text, ::testing::EndsWith("\".\r\r    Thank you."));

  // A later version: a second announcement, and the marker follows it.
  qxtest::WriteStoredMsg(dir, 7, Carrying("\x01QUERNIX: v1.15\r"));
  toss();
  EXPECT_EQ(netmail(), (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_EQ(qxtest::ReadFileBytes(markerPath()).substr(128), "a5e52a32");
}

TEST_F(AnnounceToss, MarkerFileOf128BytesHoldsNoMarker) {
  const std::string head(128, 'h');
  qxtest::WriteFileBytes(markerPath(), head);
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, Carrying("\x01QUERNIX: v1.14\r"));
  toss();
  EXPECT_EQ(qxtest::ReadFileBytes(markerPath()), head + "d2e21aa4");
  EXPECT_EQ(netmail(), std::vector<uint32_t>{2});
}

TEST_F(AnnounceToss, AnnouncementIsDeliveredByTheNextNetmailPass) {
  inst.addUser({.nameA = "Joe"});
  inst.addUser({.nameA = "SysOp"});
  inst.write();
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, Carrying("\x01QUERNIX: v1.14\r"));
  auto r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  ASSERT_EQ(netmail(), std::vector<uint32_t>{2});
  r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_TRUE(netmail().empty());
  auto email = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL"));
  ASSERT_EQ(email.messages.size(), 1u);
  EXPECT_EQ(qxtest::Name(email.messages[0].header.subject), "New version of Quernix available.");
}

// A version line in netmail is noticed too; the announcement gets the
// number after the highest one listed, so this pass does not walk it.
TEST_F(AnnounceToss, NetmailCarryingTheLineIsAnnouncedAndDeliveredNextRun) {
  inst.addUser({.nameA = "Guest"});
  inst.addUser({.nameA = "SysOp"});
  inst.write();
  StoredMsg m = Carrying("\x01QUERNIX: v1.16\r");
  m.to = "SysOp";
  qxtest::WriteStoredMsg(inst.netmailPath(), 5, m);
  auto r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  ASSERT_EQ(netmail(), std::vector<uint32_t>{6});
  auto email = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL"));
  ASSERT_EQ(email.messages.size(), 1u);
  EXPECT_EQ(qxtest::Name(email.messages[0].header.subject), "Hello");
  r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_TRUE(netmail().empty());
  email = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL"));
  ASSERT_EQ(email.messages.size(), 2u);
  EXPECT_EQ(qxtest::Name(email.messages[1].header.subject), "New version of Quernix available.");
  EXPECT_EQ(email.messages[1].header.toUserNumber, 1);
}

}  // namespace
