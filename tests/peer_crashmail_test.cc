// Tests against a real FidoNet peer, Debian's crashmail: crashmail tosses
// packets into stored-message directories that our toss then imports, and
// crashmail reads back (scans and packs) the stored messages our scan writes.
// The tests skip themselves when crashmail is not installed.
//
// What the peer does that matters here: crashmail writes lower-case file
// names ("2.msg") and leaves stray bytes after the NUL of its name fields and
// a NUL after the text; on Linux it reads only lower-case "*.msg" names,
// which is why our scan creates its files so on POSIX.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/crashmail_peer.h"
#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using qxtest::CrashmailPeer;
using qxtest::Installation;
using qxtest::Lines;
using qxtest::Quote;
using qxtest::StoredMsg;
using qxtest::TempDir;

// This system's crashmail: its *.msg netmail directory and the directory of
// its echomail area GENERAL.
qxtest::PeerConfig MsgPeer(const std::string& aka, const std::string& link,
                           const std::string& netmailDir, const std::string& areaDir,
                           bool highWater = false) {
  return {.aka = aka,
          .link = link,
          .netmail = {"NETMAIL", qxtest::PeerArea::kMsg, netmailDir},
          .areas = {{"GENERAL", qxtest::PeerArea::kMsg, areaDir}},
          .highWater = highWater};
}

class PeerCrashmail : public ::testing::Test {
 protected:
  void SetUp() override {
    QXTEST_REQUIRE_PEER(crashmail);
    inst.addUser({.nameA = "Guest"});
    inst.addUser({.nameA = "SysOp"});
    inst.addUser({.nameA = "Joe Local"});
    inst.addArea({.baseName = "GENERAL", .state = 0x04});
    inst.write();
  }

  std::optional<qxtest::CrashmailBuild> crashmail = qxtest::NativeCrashmail();
  Installation inst;  // 1:234/5; the peer is 1:234/10
};

TEST_F(PeerCrashmail, ItsTossIsImported) {
  CrashmailPeer peer(*crashmail,
                     MsgPeer("1:234/5", "1:234/10", inst.netmailPath(), inst.msgDir(1)));
  const std::string text = peer.dir() + "text.txt";
  qxtest::WriteFileBytes(text, "Hello Joe,\nthis is a test.\n");
  const std::string write = "DIR " + Quote(peer.packetDir()) +
                            " FROMNAME 'Bob Remote' FROMADDR 1:234/10 TOADDR 1:234/5 TEXT " +
                            Quote(text);
  ASSERT_EQ(peer.crashwrite(write + " TONAME 'Joe Local' SUBJECT Greetings"), 0)
      << peer.transcript();
  ASSERT_EQ(
      peer.crashwrite(write + " TONAME All SUBJECT 'Echo hi' AREA GENERAL ORIGIN 'Remote BBS'"), 0)
      << peer.transcript();
  ASSERT_EQ(peer.tossDir(peer.packetDir()), 0) << peer.transcript();
  ASSERT_EQ(qxtest::FileNames(inst.netmailPath()), std::vector<std::string>{"2.msg"})
      << peer.transcript();
  ASSERT_EQ(qxtest::MsgNumbers(inst.msgDir(1)), std::vector<uint32_t>{2}) << peer.transcript();

  auto r = inst.run({"toss", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;

  // The netmail: delivered to Joe, the control lines left out, the file gone.
  EXPECT_TRUE(qxtest::FileNames(inst.netmailPath()).empty());
  auto email = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL"));
  ASSERT_EQ(email.messages.size(), 1u);
  const qx::RenegadeHeader& n = email.messages[0].header;
  EXPECT_EQ(qxtest::Name(n.fromName1), "Bob Remote");
  EXPECT_EQ(qxtest::Name(n.toName1), "Joe Local");
  EXPECT_EQ(qxtest::Name(n.subject), "Greetings");
  EXPECT_EQ(n.toUserNumber, 2);
  EXPECT_EQ(n.fromZone, 1);
  EXPECT_EQ(n.fromNet, 234);
  EXPECT_EQ(n.fromNode, 10);
  EXPECT_EQ(n.toNode, 5);
  EXPECT_EQ(n.status, 0x22);
  EXPECT_EQ(email.messages[0].lines,
            (std::vector<std::string>{"Hello Joe,", "this is a test."}));
  const std::string users = qxtest::ReadFileBytes(inst.usersPath());
  EXPECT_EQ(users[2 * 512 + 456], 1);

  // The echomail: imported with its tear, origin and PATH lines; the stray
  // NUL after crashmail's text ends it.
  auto general = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\GENERAL"));
  ASSERT_EQ(general.messages.size(), 1u);
  const qxtest::BaseMsg& e = general.messages[0];
  EXPECT_EQ(qxtest::Name(e.header.fromName1), "Bob Remote");
  EXPECT_EQ(qxtest::Name(e.header.toName1), "All");
  EXPECT_EQ(qxtest::Name(e.header.subject), "Echo hi");
  ASSERT_GE(e.lines.size(), 5u);
  EXPECT_THAT(e.lines[0], StartsWith("\x01MSGID: 1:234/10"));
  EXPECT_THAT(e.lines, Contains("Hello Joe,"));
  EXPECT_THAT(e.lines, Contains("this is a test."));
  EXPECT_THAT(e.lines, Contains(StartsWith(" * Origin: Remote BBS (1:234/10")));
  EXPECT_THAT(e.lines.back(), StartsWith("\x01PATH: 234/5"));
  for (const std::string& line : e.lines) EXPECT_EQ(line.find('\0'), std::string::npos);
  EXPECT_EQ(qxtest::ReadHighWater(inst.msgDir(1)), 2u);
  EXPECT_THAT(inst.log(), HasSubstr("Area: NETMAIL  -=- Imported    1"));
}

// crashmail's high-water mark in the netmail directory is a message of
// addresses 0:0/0 from "CrashMail II": it is for none of the system's
// addresses and stays exactly as it is, beside the netmail that is delivered.
TEST_F(PeerCrashmail, ItsHighWaterMarkStaysInTheNetmailDirectory) {
  CrashmailPeer peer(*crashmail,
                     MsgPeer("1:234/5", "1:234/10", inst.netmailPath(), inst.msgDir(1), true));
  const std::string text = peer.dir() + "text.txt";
  qxtest::WriteFileBytes(text, "Hello Joe\n");
  ASSERT_EQ(peer.crashwrite("DIR " + Quote(peer.packetDir()) +
                            " FROMNAME 'Bob Remote' FROMADDR 1:234/10 TOADDR 1:234/5 TEXT " +
                            Quote(text) + " TONAME 'Joe Local' SUBJECT Greetings"),
            0)
      << peer.transcript();
  ASSERT_EQ(peer.tossDir(peer.packetDir()), 0) << peer.transcript();
  ASSERT_EQ(peer.crashmail("SCAN"), 0) << peer.transcript();
  ASSERT_EQ(qxtest::FileNames(inst.netmailPath()), (std::vector<std::string>{"1.msg", "2.msg"}))
      << peer.transcript();
  const std::string mark = qxtest::ReadFileBytes(qxtest::JoinPath(inst.netmailPath(), "1.msg"));

  auto r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(qxtest::FileNames(inst.netmailPath()), std::vector<std::string>{"1.msg"});
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::JoinPath(inst.netmailPath(), "1.msg")), mark);
  auto email = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL"));
  ASSERT_EQ(email.messages.size(), 1u);
  EXPECT_EQ(qxtest::Name(email.messages[0].header.toName1), "Joe Local");
  const std::string users = qxtest::ReadFileBytes(inst.usersPath());
  EXPECT_EQ(users[1 * 512 + 456], 0);
  EXPECT_EQ(users[2 * 512 + 456], 1);
}

TEST_F(PeerCrashmail, OurScanIsReadBack) {
  // Netmail written on the BBS to the peer, and an echomail message.
  qxtest::BaseMsg net;
  net.header = qxtest::MakeHeader("JOHN SMITH", "Bob Remote", "Net out", 0x20);
  net.header.fromZone = 1, net.header.fromNet = 234, net.header.fromNode = 5;
  net.header.toZone = 1, net.header.toNet = 234, net.header.toNode = 10;
  net.header.date = static_cast<uint32_t>(std::time(nullptr));
  net.header.netAttributes = 0x0100;
  net.lines = {"Netmail out", "Second line"};
  qxtest::WriteBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL"), {net}, {.writeIndex = false});
  qxtest::BaseMsg echo;
  echo.header = qxtest::MakeHeader("JOHN SMITH", "ALL", "Echo out");
  echo.lines = {"Echo text", "", "Bye"};
  qxtest::WriteBase(inst.hostPath("C:\\RG\\MSGS\\GENERAL"), {echo});

  auto r = inst.run({"scan"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  ASSERT_EQ(qxtest::MsgNumbers(inst.netmailPath()).size(), 1u);
  ASSERT_EQ(qxtest::MsgNumbers(inst.msgDir(1)), std::vector<uint32_t>{2});
  // Named as crashmail looks for them.
  EXPECT_THAT(qxtest::FileNames(inst.msgDir(1)), Contains("2.msg"));
  EXPECT_THAT(qxtest::FileNames(inst.netmailPath()), Contains(::testing::EndsWith(".msg")));

  // This system's crashmail packs both for the peer...
  CrashmailPeer here(*crashmail,
                     MsgPeer("1:234/5", "1:234/10", inst.netmailPath(), inst.msgDir(1)));
  ASSERT_EQ(here.crashmail("SCAN"), 0) << here.transcript();
  EXPECT_THAT(here.transcript(), HasSubstr("2 messages exported"));
  std::vector<std::string> packets;
  for (const std::string& name : qxtest::FileNames(here.outbound())) {
    // Packed echomail goes out as *.pkt, netmail as the link's *.out.
    const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
    if (ext == ".pkt" || ext == ".out") packets.push_back(name);
  }
  ASSERT_FALSE(packets.empty()) << here.transcript();

  // ...and the peer's crashmail tosses the packets into its own directories.
  TempDir theirs;
  const std::string theirNet = theirs.path() + "net/";
  const std::string theirArea = theirs.path() + "general/";
  qxtest::WriteFileBytes(theirNet + ".keep", "");
  qxtest::WriteFileBytes(theirArea + ".keep", "");
  CrashmailPeer peer(*crashmail, MsgPeer("1:234/10", "1:234/5", theirNet, theirArea));
  for (const std::string& name : packets) {
    qxtest::WriteFileBytes(peer.packetDir() + name.substr(0, name.size() - 4) + ".pkt",
                           qxtest::ReadFileBytes(here.outbound() + name));
  }
  ASSERT_EQ(peer.tossDir(peer.packetDir()), 0) << peer.transcript();

  ASSERT_EQ(qxtest::MsgNumbers(theirNet), std::vector<uint32_t>{2}) << peer.transcript();
  StoredMsg n = qxtest::ReadStoredMsg(qxtest::JoinPath(theirNet, "2.msg"));
  EXPECT_EQ(n.from, "John Smith");
  EXPECT_EQ(n.to, "Bob Remote");
  EXPECT_EQ(n.subject, "Net out");
  EXPECT_EQ(n.orig.node, 5);
  EXPECT_EQ(n.dest.node, 10);
  std::vector<std::string> lines = Lines(n.text);
  EXPECT_THAT(lines, Contains("\x01INTL 1:234/10 1:234/5"));
  EXPECT_THAT(lines, Contains(StartsWith("\x01MSGID: 1:234/5 ")));
  EXPECT_THAT(lines, Contains(StartsWith("\x01PID: QUERNIX")));
  EXPECT_THAT(lines, Contains("Netmail out"));
  EXPECT_THAT(lines, Contains("Second line"));
  EXPECT_THAT(lines, Contains(StartsWith("\n")));  // the tear line's line feed

  ASSERT_EQ(qxtest::MsgNumbers(theirArea), std::vector<uint32_t>{2}) << peer.transcript();
  StoredMsg e = qxtest::ReadStoredMsg(qxtest::JoinPath(theirArea, "2.msg"));
  EXPECT_EQ(e.from, "John Smith");
  EXPECT_EQ(e.to, "All");
  EXPECT_EQ(e.subject, "Echo out");
  EXPECT_THAT(e.text, HasSubstr("Echo text\r\rBye\r"));
  EXPECT_THAT(e.text, HasSubstr("\x01MSGID: 1:234/5 "));
  EXPECT_THAT(peer.transcript(), Not(HasSubstr("Bad messages:      1")));
}

}  // namespace
