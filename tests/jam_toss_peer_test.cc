// The JAM toss against the JAM reference peer: a base the real binary
// tossed into with -J is read by crashmail (its arm64 build under qemu-user)
// with every field, and crashmail appends after our messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/crashmail_peer.h"
#include "support/installation.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace {

using qxtest::MessageRecord;
using qxtest::PeerArea;
using qxtest::StoredMsg;

TEST(JamTossPeer, CrashmailReadsWhatTheTossWrote) {
  std::optional<qxtest::CrashmailBuild> crashmail = qxtest::Arm64Crashmail();
  QXTEST_REQUIRE_PEER(crashmail);
  qxtest::Installation inst;
  const int area = inst.addArea({.baseName = "GENERAL"});
  inst.write();
  // crashmail on Linux opens only lower-case names (and wants the lastread
  // file); the toss finds these whatever the case it asks for.
  const std::string lower = inst.msgDir(area) + "general";
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) qxtest::WriteFileBytes(lower + ext, "");

  StoredMsg first = qxtest::InboundMsg(
      "Bob Remote", "First",
      "\x01MSGID: 1:234/10 abcdef01\r\x01PID: Editor 1.0\r\x01TZUTC: 0100\r"
      "Hello all,\r\ra second paragraph.\r--- Ed\r * Origin: Somewhere (1:234/10)\r"
      "SEEN-BY: 234/5 10\r\x01PATH: 234/10\r");
  first.dateTime = "05 Jun 97  17:50:12";
  StoredMsg second = qxtest::InboundMsg(
      "Ann Remote", "Re: First",
      "\x01MSGID: 1:234/10 abcdef02\r\x01REPLY: 1:234/10 abcdef01\r"
      "Reply text\r * Origin: Elsewhere (1:234/10)\r"
      "SEEN-BY: 234/1 2 3\rSEEN-BY: 234/5 10\r\x01PATH: 234/10\r",
      "Bob Remote");
  qxtest::WriteStoredMsg(inst.msgDir(area), 2, first);
  qxtest::WriteStoredMsg(inst.msgDir(area), 3, second);
  auto r = inst.run({"toss", "-J"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;

  qxtest::CrashmailPeer peer(*crashmail, qxtest::PeerConfig{.aka = "1:234/10",
                                                            .link = "1:234/5",
                                                            .areas = {{"GENERAL", PeerArea::kJam, lower}}});
  // crashmail appends one of its own after ours.
  MessageRecord theirs = qxtest::EchoRecord("GENERAL", "Carl Peer", "All", "From the peer");
  theirs.msgid = "1:234/5 00000077";
  theirs.body = {"Peer text"};
  ASSERT_EQ(peer.toss({peer.packetFromLink({theirs})}), 0) << peer.transcript();
  ASSERT_EQ(peer.rescan("GENERAL"), 0) << peer.transcript();
  const std::vector<MessageRecord> out = peer.outboundRecords();
  ASSERT_EQ(out.size(), 3u) << peer.transcript();

  const MessageRecord& a = out[0];
  EXPECT_EQ(a.from, "Bob Remote");
  EXPECT_EQ(a.to, "All");
  EXPECT_EQ(a.subject, "First");
  EXPECT_EQ(a.dateTime, "05 Jun 97  17:50:12");
  EXPECT_EQ(a.orig.net, 234);
  EXPECT_EQ(a.msgid, "1:234/10 abcdef01");
  EXPECT_EQ(a.pid, "Editor 1.0");
  EXPECT_EQ(a.kludges, (std::vector<std::string>{"TZUTC: 0100", "RESCANNED 1:234/10.0"}));
  EXPECT_EQ(a.body, (std::vector<std::string>{"Hello all,", "", "a second paragraph.", "--- Ed",
                                              " * Origin: Somewhere (1:234/10)"}));
  EXPECT_EQ(a.seenBy, std::vector<std::string>{"234/5 10"});
  EXPECT_EQ(a.path, std::vector<std::string>{"234/10"});

  const MessageRecord& b = out[1];
  EXPECT_EQ(b.from, "Ann Remote");
  EXPECT_EQ(b.to, "Bob Remote");
  EXPECT_EQ(b.subject, "Re: First");
  EXPECT_EQ(b.msgid, "1:234/10 abcdef02");
  EXPECT_EQ(b.reply, "1:234/10 abcdef01");
  EXPECT_EQ(b.body, (std::vector<std::string>{"Reply text", " * Origin: Elsewhere (1:234/10)"}));
  // The two SEEN-BY lines are one subfield in the base; crashmail writes the
  // same nodes with the repeated net left out.
  EXPECT_EQ(b.seenBy, std::vector<std::string>{"234/1 2 3 5 10"});
  EXPECT_EQ(b.path, std::vector<std::string>{"234/10"});

  EXPECT_EQ(out[2].subject, "From the peer");
  const qxtest::JamContents c = qxtest::DecodeJamContents(
      {qxtest::ReadFileBytes(lower + ".jhr"), qxtest::ReadFileBytes(lower + ".jdt"),
       qxtest::ReadFileBytes(lower + ".jdx")});
  EXPECT_EQ(c.fault, "");
  ASSERT_EQ(c.messages.size(), 3u);
  EXPECT_EQ(c.messages[2].number, 3u);
}

}  // namespace
