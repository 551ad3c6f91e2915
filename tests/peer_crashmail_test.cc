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

// Netmail written on the BBS from `from` (at 1:234/5) to `to` at the peer
// 1:234/10, and echomail for GENERAL.
qxtest::BaseMsg BbsNetmail(const std::string& from, const std::string& to,
                           const std::string& subject, std::vector<std::string> lines) {
  qxtest::BaseMsg net;
  net.header = qxtest::MakeHeader(from, to, subject, 0x20);
  net.header.fromZone = 1, net.header.fromNet = 234, net.header.fromNode = 5;
  net.header.toZone = 1, net.header.toNet = 234, net.header.toNode = 10;
  net.header.date = static_cast<uint32_t>(std::time(nullptr));
  net.header.netAttributes = 0x0100;
  net.lines = std::move(lines);
  return net;
}

qxtest::BaseMsg BbsEchomail(const std::string& from, const std::string& subject,
                            std::vector<std::string> lines) {
  qxtest::BaseMsg echo;
  echo.header = qxtest::MakeHeader(from, "ALL", subject);
  echo.lines = std::move(lines);
  return echo;
}

// The second system, the link 1:234/10: a crashmail with *.msg netmail and
// GENERAL directories of its own, which tosses what this system's crashmail
// packed for it.
class Uplink {
 public:
  explicit Uplink(const qxtest::CrashmailBuild& build)
      : peer_(build, MsgPeer("1:234/10", "1:234/5", dir_.path() + "net/",
                             dir_.path() + "general/")) {
    qxtest::WriteFileBytes(netmailDir() + ".keep", "");
    qxtest::WriteFileBytes(areaDir() + ".keep", "");
  }
  std::string netmailDir() const { return dir_.path() + "net/"; }
  std::string areaDir() const { return dir_.path() + "general/"; }
  const CrashmailPeer& peer() const { return peer_; }

  // Tosses the packets in the outbound of `here` (netmail as the link's
  // *.out, echomail as *.pkt), as a mailer would hand them over.
  void receiveFrom(const CrashmailPeer& here) const {
    const std::vector<std::string> packets = here.outboundPackets();
    ASSERT_FALSE(packets.empty()) << here.transcript();
    for (const std::string& path : packets) {
      const std::string name = path.substr(path.find_last_of('/') + 1);
      qxtest::WriteFileBytes(peer_.packetDir() + name.substr(0, name.size() - 4) + ".pkt",
                             qxtest::ReadFileBytes(path));
    }
    ASSERT_EQ(peer_.tossDir(peer_.packetDir()), 0) << peer_.transcript();
    EXPECT_THAT(peer_.transcript(), Not(HasSubstr("Bad messages:      1")));
  }

 private:
  TempDir dir_;
  CrashmailPeer peer_;
};

TEST_F(PeerCrashmail, OurScanIsReadBack) {
  qxtest::WriteBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL"),
                    {BbsNetmail("JOHN SMITH", "Bob Remote", "Net out",
                                {"Netmail out", "Second line"})},
                    {.writeIndex = false});
  qxtest::WriteBase(inst.hostPath("C:\\RG\\MSGS\\GENERAL"),
                    {BbsEchomail("JOHN SMITH", "Echo out", {"Echo text", "", "Bye"})});

  auto r = inst.run({"scan"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  // Named as crashmail looks for them on Linux.
  EXPECT_EQ(qxtest::FileNames(inst.netmailPath()), std::vector<std::string>{"2.msg"});
  EXPECT_EQ(qxtest::FileNames(inst.msgDir(1)),
            (std::vector<std::string>{"2.msg", "HI_WATER.MRK"}));

  // This system's crashmail packs both for the link, which tosses them.
  CrashmailPeer here(*crashmail,
                     MsgPeer("1:234/5", "1:234/10", inst.netmailPath(), inst.msgDir(1)));
  ASSERT_EQ(here.scan(), 0) << here.transcript();
  EXPECT_THAT(here.transcript(), HasSubstr("2 messages exported"));
  Uplink uplink(*crashmail);
  uplink.receiveFrom(here);

  ASSERT_EQ(qxtest::MsgNumbers(uplink.netmailDir()), std::vector<uint32_t>{2})
      << uplink.peer().transcript();
  StoredMsg n = qxtest::ReadStoredMsg(qxtest::JoinPath(uplink.netmailDir(), "2.msg"));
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

  ASSERT_EQ(qxtest::MsgNumbers(uplink.areaDir()), std::vector<uint32_t>{2})
      << uplink.peer().transcript();
  StoredMsg e = qxtest::ReadStoredMsg(qxtest::JoinPath(uplink.areaDir(), "2.msg"));
  EXPECT_EQ(e.from, "John Smith");
  EXPECT_EQ(e.to, "All");
  EXPECT_EQ(e.subject, "Echo out");
  EXPECT_THAT(e.text, HasSubstr("Echo text\r\rBye\r"));
  EXPECT_THAT(e.text, HasSubstr("\x01MSGID: 1:234/5 "));
}

// crashmail keeps its high-water mark as 1.msg: it scans only the messages
// above the number in its replyTo field.  After our toss has imported (and
// deleted) the netmail it tossed, our exports are numbered above that mark,
// so that its next scan sends them.
TEST_F(PeerCrashmail, OurExportsAreNumberedAboveItsMark) {
  CrashmailPeer here(*crashmail,
                     MsgPeer("1:234/5", "1:234/10", inst.netmailPath(), inst.msgDir(1), true));
  std::vector<qxtest::MessageRecord> inbound;
  for (int i = 1; i <= 3; ++i) {
    qxtest::MessageRecord n =
        qxtest::NetRecord("Bob Remote", "Joe Local", "In " + std::to_string(i));
    n.orig = {1, 234, 10, 0};
    n.dest = {1, 234, 5, 0};
    n.msgid = "1:234/10 0000000" + std::to_string(i);
    n.body = {"Netmail in"};
    inbound.push_back(n);
    qxtest::MessageRecord e = qxtest::EchoRecord("GENERAL", "Bob Remote", "All",
                                                 "Echo " + std::to_string(i));
    e.orig = {1, 234, 10, 0};
    e.dest = {1, 234, 5, 0};
    e.msgid = "1:234/10 1000000" + std::to_string(i);
    e.body = {"Echo in", "--- test", " * Origin: Remote (1:234/10)"};
    e.seenBy = {"234/5 10"};
    e.path = {"234/10"};
    inbound.push_back(e);
  }
  ASSERT_EQ(here.toss({here.packetFromLink(inbound)}), 0) << here.transcript();
  ASSERT_EQ(here.scan(), 0) << here.transcript();
  ASSERT_EQ(qxtest::MsgNumbers(inst.netmailPath()), (std::vector<uint32_t>{1, 2, 3, 4}))
      << here.transcript();
  EXPECT_EQ(qxtest::ReadStoredMsg(qxtest::MsgPath(inst.netmailPath(), 1)).replyTo, 4);

  auto r = inst.run({"toss", "delete"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  ASSERT_EQ(qxtest::MsgNumbers(inst.netmailPath()), std::vector<uint32_t>{1});
  ASSERT_EQ(qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL")).messages.size(), 3u);

  qxtest::BaseMsg reply = BbsNetmail("JOE LOCAL", "Bob Remote", "Re: In 1", {"Reply out"});
  qxtest::BaseContents email = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL"));
  email.messages.push_back(reply);
  qxtest::WriteBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL"), email.messages, {.writeIndex = false});
  qxtest::BaseContents general = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\GENERAL"));
  ASSERT_EQ(general.messages.size(), 3u);
  general.messages.push_back(BbsEchomail("JOE LOCAL", "Re: Echo 1", {"Echo reply"}));
  qxtest::WriteBase(inst.hostPath("C:\\RG\\MSGS\\GENERAL"), general.messages);
  r = inst.run({"scan"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(qxtest::MsgNumbers(inst.netmailPath()), (std::vector<uint32_t>{1, 5}));

  ASSERT_EQ(here.scan(), 0) << here.transcript();
  Uplink uplink(*crashmail);
  uplink.receiveFrom(here);
  ASSERT_EQ(qxtest::MsgNumbers(uplink.netmailDir()), std::vector<uint32_t>{2})
      << uplink.peer().transcript();
  StoredMsg n = qxtest::ReadStoredMsg(qxtest::MsgPath(uplink.netmailDir(), 2));
  EXPECT_EQ(n.from, "Joe Local");
  EXPECT_EQ(n.subject, "Re: In 1");
  EXPECT_THAT(n.text, HasSubstr("Reply out\r"));
  // The echomail reply goes out too (whatever the number: the purge of the
  // directory took the mark there with the mail it imported).
  ASSERT_EQ(qxtest::MsgNumbers(uplink.areaDir()), std::vector<uint32_t>{2})
      << uplink.peer().transcript();
  StoredMsg e = qxtest::ReadStoredMsg(qxtest::MsgPath(uplink.areaDir(), 2));
  EXPECT_EQ(e.subject, "Re: Echo 1");
  EXPECT_THAT(e.text, HasSubstr("Echo reply\r"));}

// Names that fill the 36-character fields of the BBS reach the link as 35
// characters, the most a stored message or a packet carries, and the fields
// after them stay intact.
TEST_F(PeerCrashmail, FullLengthNamesArriveWithTheirFieldsIntact) {
  const std::string from = "BARTHOLOMEW MAXIMILIAN VANDERSTRAATE";
  const std::string to = "Cornelius Augustine Featherstonehaug";
  ASSERT_EQ(from.size(), 36u);
  ASSERT_EQ(to.size(), 36u);
  qxtest::WriteBase(inst.hostPath("C:\\RG\\MSGS\\EMAIL"),
                    {BbsNetmail(from, to, "Long names", {"Hello"})}, {.writeIndex = false});
  auto r = inst.run({"scan"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const std::string file = qxtest::ReadFileBytes(qxtest::MsgPath(inst.netmailPath(), 2));
  ASSERT_GE(file.size(), 190u);
  EXPECT_EQ(file.substr(0, 36), std::string("Bartholomew Maximilian Vanderstraat") + '\0');
  EXPECT_EQ(file.substr(36, 36), to.substr(0, 35) + '\0');

  CrashmailPeer here(*crashmail,
                     MsgPeer("1:234/5", "1:234/10", inst.netmailPath(), inst.msgDir(1)));
  ASSERT_EQ(here.scan(), 0) << here.transcript();
  Uplink uplink(*crashmail);
  uplink.receiveFrom(here);
  ASSERT_EQ(qxtest::MsgNumbers(uplink.netmailDir()), std::vector<uint32_t>{2})
      << uplink.peer().transcript();
  StoredMsg n = qxtest::ReadStoredMsg(qxtest::MsgPath(uplink.netmailDir(), 2));
  EXPECT_EQ(n.from, "Bartholomew Maximilian Vanderstraat");
  EXPECT_EQ(n.to, to.substr(0, 35));
  EXPECT_EQ(n.subject, "Long names");
  EXPECT_THAT(n.text, HasSubstr("Hello\r"));
}

}  // namespace
