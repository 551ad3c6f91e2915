// End-to-end test of the sample installation that make_sample writes and the
// README's demo runs: a toss and scan in it imports the echomail and the
// netmail for its users and exports the message waiting on the BBS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "support/installation.h"
#include "support/store_fixture.h"

#ifndef QUERNIX_BINARY
#define QUERNIX_BINARY "quernix"
#endif

namespace {

using ::testing::HasSubstr;

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#ifdef QUERNIX_MAKE_SAMPLE

TEST(RunSample, TossAndScanInTheSampleDoRealWork) {
  qxtest::TempDir tmp;
  const std::string root = tmp.path() + "bbs";
  ASSERT_EQ(Shell(std::string(QUERNIX_MAKE_SAMPLE) + " " + root + " >/dev/null"), 0);
  // Written again over its own earlier copy.
  ASSERT_EQ(Shell(std::string(QUERNIX_MAKE_SAMPLE) + " " + root + " >/dev/null"), 0);

  const std::string run = "cd " + root + "/RG && env -i TZ=UTC PATH=/usr/bin:/bin QUERNIX_DRIVE_C=" +
                          root + " " + QUERNIX_BINARY + " toss scan -X >" + root + "/screen.txt";
  ASSERT_EQ(Shell(run), 0) << qxtest::ReadFileBytes(root + "/screen.txt");

  const std::string log = qxtest::ReadFileBytes(root + "/RG/LOGS/QUERNIX.LOG");
  EXPECT_THAT(log, HasSubstr("Area: GENERAL  -=- Imported    2\r\n"));
  EXPECT_THAT(log, HasSubstr("Area: SUPPORT  -=- Imported    1\r\n"));
  EXPECT_THAT(log, HasSubstr("Area: NETDEV   -=- Exported    1\r\n"));
  EXPECT_THAT(log, HasSubstr("Imported:       3  Exported:      1  Purged:       0\r\n"
                             "Netmail In:     2  Netmail Out:   0\r\n"
                             "Linked:         1"));

  // The two users were told of their netmail; the netmail for another
  // system stays in the directory.
  const std::string users = qxtest::ReadFileBytes(root + "/RG/DATA/USERS.DAT");
  ASSERT_EQ(users.size(), 4u * 512u);
  EXPECT_EQ(users[1 * 512 + 456], 0);
  EXPECT_EQ(users[2 * 512 + 456], 1);
  EXPECT_EQ(users[3 * 512 + 456], 1);
  EXPECT_EQ(qxtest::MsgNumbers(root + "/RG/NETMAIL"), std::vector<uint32_t>{4});
  EXPECT_EQ(qxtest::ReadBase(root + "/RG/MSGS/EMAIL").messages.size(), 2u);

  // The message written on the BBS went out and is marked sent.
  const qxtest::StoredMsg out = qxtest::ReadStoredMsg(qxtest::MsgPath(root + "/FIDO/NETDEV", 2));
  EXPECT_EQ(out.from, "Sam Sysop");
  EXPECT_THAT(out.text, HasSubstr("this message was written on the BBS and waits\r"));
  const qxtest::BaseContents netdev = qxtest::ReadBase(root + "/RG/MSGS/NETDEV");
  ASSERT_EQ(netdev.messages.size(), 1u);
  EXPECT_EQ(netdev.messages[0].header.status & 0x02, 0x02);
}

TEST(RunSample, AForeignDirectoryIsLeftAlone) {
  qxtest::TempDir tmp;
  qxtest::WriteFileBytes(tmp.path() + "bbs/mine.txt", "keep");
  EXPECT_NE(Shell(std::string(QUERNIX_MAKE_SAMPLE) + " " + tmp.path() + "bbs 2>/dev/null"), 0);
  EXPECT_EQ(qxtest::FileNames(tmp.path() + "bbs"), std::vector<std::string>{"mine.txt"});
}

#endif  // QUERNIX_MAKE_SAMPLE

}  // namespace
