// The JAM scan against the JAM reference peer: a base crashmail (its arm64
// build under qemu-user) wrote is exported by the real binary with -J with
// the same messages, and crashmail still reads the base after the scan
// marked them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/crashmail_peer.h"
#include "support/export_check.h"
#include "support/installation.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace {

using qxtest::MessageRecord;
using qxtest::PeerArea;
using qxtest::StoredMsg;

TEST(JamScanPeer, ABaseCrashmailWroteIsExportedWithTheSameMessages) {
  std::optional<qxtest::CrashmailBuild> crashmail = qxtest::Arm64Crashmail();
  QXTEST_REQUIRE_PEER(crashmail);
  qxtest::Installation inst;
  const int area = inst.addArea({.baseName = "GENERAL"});
  inst.write();
  const std::string dir = inst.msgDir(area);
  const std::string lower = dir + "general";

  MessageRecord first = qxtest::EchoRecord("GENERAL", "Bob Remote", "All", "First");
  first.dateTime = "05 Jun 97  17:50:12";
  first.msgid = "1:234/10 abcdef01";
  first.pid = "Editor 1.0";
  first.kludges = {"TZUTC: 0100"};
  first.body = {"Hello all,", "", "a second paragraph.", "--- Ed",
                " * Origin: Somewhere (1:234/10)"};
  first.seenBy = {"234/5 10"};
  first.path = {"234/10"};
  MessageRecord second = qxtest::EchoRecord("GENERAL", "Ann Remote", "Bob Remote", "Re: First");
  second.dateTime = "29 Feb 96  23:59:59";
  second.msgid = "1:234/10 abcdef02";
  second.reply = "1:234/10 abcdef01";
  second.body = {"Reply text", " * Origin: Elsewhere (1:234/10)"};
  second.seenBy = {"234/5 10"};
  second.path = {"234/10"};

  qxtest::CrashmailPeer peer(*crashmail, qxtest::PeerConfig{.aka = "1:234/10",
                                                            .link = "1:234/5",
                                                            .areas = {{"GENERAL", PeerArea::kJam, lower}}});
  ASSERT_EQ(peer.toss({peer.packetFromLink({first, second})}), 0) << peer.transcript();

  // crashmail marks what it tossed as sent; the messages become ones to
  // export as a BBS leaves the messages posted on it: MSG_SENT cleared.
  std::string jhr = qxtest::ReadFileBytes(lower + ".jhr");
  qxtest::JamContents c = qxtest::DecodeJamContents(
      {jhr, qxtest::ReadFileBytes(lower + ".jdt"), qxtest::ReadFileBytes(lower + ".jdx")});
  ASSERT_EQ(c.fault, "") << peer.transcript();
  ASSERT_EQ(c.messages.size(), 2u);
  for (const qxtest::JamMsg& m : c.messages)
    qxtest::PutLe32(&jhr, m.hdrOffset + 52, m.attribute & ~0x10u);
  qxtest::WriteFileBytes(lower + ".jhr", jhr);

  const qxtest::RunResult r = inst.run({"scan", "-J"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  ASSERT_EQ(qxtest::MsgNumbers(dir), (std::vector<uint32_t>{2, 3}));

  const StoredMsg a = qxtest::ReadStoredMsg(qxtest::MsgPath(dir, 2));
  EXPECT_EQ(a.from, "Bob Remote");
  EXPECT_EQ(a.to, "All");
  EXPECT_EQ(a.subject, "First");
  EXPECT_EQ(a.dateTime, "05 Jun 97  17:50:12");
  EXPECT_EQ(a.orig.zone, 1);
  EXPECT_EQ(a.orig.net, 234);
  EXPECT_EQ(a.orig.node, 10);
  EXPECT_EQ(a.text, "\x01MSGID: 1:234/10 abcdef01\r\x01TZUTC: 0100\r" + qxtest::kPidLine +
                        "Hello all,\r\ra second paragraph.\r--- Ed\r"
                        " * Origin: Somewhere (1:234/10)\r");
  const StoredMsg b = qxtest::ReadStoredMsg(qxtest::MsgPath(dir, 3));
  EXPECT_EQ(b.from, "Ann Remote");
  EXPECT_EQ(b.to, "Bob Remote");
  EXPECT_EQ(b.subject, "Re: First");
  EXPECT_EQ(b.dateTime, "29 Feb 96  23:59:59");
  EXPECT_EQ(b.text, "\x01MSGID: 1:234/10 abcdef02\r\x01REPLY: 1:234/10 abcdef01\r" +
                        qxtest::kPidLine + "Reply text\r * Origin: Elsewhere (1:234/10)\r");

  // Marked sent in place, and the base is still one crashmail reads whole.
  c = qxtest::DecodeJamContents({qxtest::ReadFileBytes(lower + ".jhr"),
                                 qxtest::ReadFileBytes(lower + ".jdt"),
                                 qxtest::ReadFileBytes(lower + ".jdx")});
  ASSERT_EQ(c.fault, "");
  for (const qxtest::JamMsg& m : c.messages) EXPECT_NE(m.attribute & 0x10u, 0u);
  ASSERT_EQ(peer.rescan("GENERAL"), 0) << peer.transcript();
  const std::vector<MessageRecord> out = peer.outboundRecords();
  ASSERT_EQ(out.size(), 2u) << peer.transcript();
  EXPECT_EQ(out[0].msgid, "1:234/10 abcdef01");
  EXPECT_EQ(out[1].reply, "1:234/10 abcdef01");
}

}  // namespace
