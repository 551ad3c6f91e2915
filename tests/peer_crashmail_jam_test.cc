// The JAM reference peer checked before it is trusted: the arm64 build of
// Debian's crashmail (under qemu-user) tosses packets of known content into
// JAM bases, and the bases' bytes are read at their offsets and compared with
// what went in; its RESCAN gives every field back; it keeps out of a base
// while another process holds the lock on byte 0 of the .jhr.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/crashmail_peer.h"
#include "support/store_fixture.h"

namespace {

using ::testing::Not;
using ::testing::HasSubstr;
using qxtest::JamBase;
using qxtest::JamMessage;
using qxtest::MessageRecord;
using qxtest::PeerArea;

// Subfield identifiers.
constexpr uint16_t kOAddress = 0, kDAddress = 1, kSenderName = 2, kReceiverName = 3,
                   kMsgId = 4, kReplyId = 5, kSubject = 6, kPid = 7, kFtsKludge = 2000,
                   kSeenBy2D = 2001, kPath2D = 2002;
// Attribute bits.
constexpr uint32_t kMsgSent = 0x10, kTypeEcho = 0x01000000, kTypeNet = 0x02000000;

// 1 March 1997 09:05:07 UTC, the records' date.
constexpr uint32_t kWritten = 857207107;

class PeerCrashmailJam : public ::testing::Test {
 protected:
  void SetUp() override {
    QXTEST_REQUIRE_PEER(crashmail);
    peer.emplace(*crashmail,
                 qxtest::PeerConfig{.netmail = {"NETMAIL", PeerArea::kJam, email()},
                                    .areas = {{"GENERAL", PeerArea::kJam, general()}}});

    first = qxtest::EchoRecord("GENERAL", "Bob Remote", "All", "First");
    first.msgid = "1:234/5 ABCD0001";
    first.pid = "QUERNIX 1.0";
    first.body = {"Hello all,", "", "a second paragraph.", "--- test",
                  " * Origin: Somewhere (1:234/5)"};
    first.seenBy = {"234/5 10"};
    first.path = {"234/5"};
    reply = first;
    reply.from = "Joe Local";
    reply.to = "Bob Remote";
    reply.subject = "Re: First";
    reply.dateTime = "29 Feb 96  23:59:59";
    reply.msgid = "1:234/5 ABCD0002";
    reply.reply = "1:234/5 ABCD0001";
    reply.kludges = {"TZUTC: 0100", "CHRS: CP437 2"};
    reply.seenBy = {"234/1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24",
                    "234/25"};
    reply.path = {"234/5"};
    net = qxtest::NetRecord("Bob Remote", "Joe Local", "Netmail");
    net.orig.point = 3;
    net.msgid = "1:234/5.3 ABCD0003";
    net.body = {"Net text"};
  }

  std::string general() const { return jam.path() + "general"; }
  std::string email() const { return jam.path() + "email"; }

  std::optional<qxtest::CrashmailBuild> crashmail = qxtest::Arm64Crashmail();
  qxtest::TempDir jam;
  std::optional<qxtest::CrashmailPeer> peer;
  MessageRecord first, reply, net;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& line : lines) s += line + "\r";
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(PeerCrashmailJam, ItsTossWritesTheBaseAsTheFormatSays) {
  ASSERT_EQ(peer->toss({peer->packetFromLink({first, reply, net})}), 0) << peer->transcript();
  ASSERT_TRUE(qxtest::FileExists(general() + ".jhr")) << peer->transcript();

  const JamBase g = qxtest::ReadJamBase(general());
  EXPECT_EQ(g.signature, std::string("JAM\0", 4));
  EXPECT_NE(g.dateCreated, 0u);
  EXPECT_EQ(g.activeMsgs, 2u);
  EXPECT_EQ(g.baseMsgNum, 1u);
  EXPECT_EQ(g.passwordCrc, 0xFFFFFFFFu);  // no password, in crashmail's form
  EXPECT_TRUE(g.walkedToEnd);
  ASSERT_EQ(g.messages.size(), 2u);
  ASSERT_EQ(g.index.size(), 2u);
  EXPECT_EQ(g.messages[0].offset, 1024u);

  const MessageRecord* sent[] = {&first, &reply};
  uint32_t textEnd = 0;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const JamMessage& m = g.messages[i];
    const MessageRecord& r = *sent[i];
    EXPECT_EQ(m.signature, std::string("JAM\0", 4));
    EXPECT_EQ(m.revision, 1);
    EXPECT_EQ(m.messageNumber, i + 1);
    uint32_t sum = 0;
    for (const qxtest::JamSubfield& f : m.subfields) {
      EXPECT_EQ(f.hiId, 0);
      sum += 8 + static_cast<uint32_t>(f.data.size());
    }
    EXPECT_EQ(m.subfieldLen, sum);
    EXPECT_EQ(m.sub(kSenderName), r.from);
    EXPECT_EQ(m.sub(kReceiverName), r.to);
    EXPECT_EQ(m.sub(kSubject), r.subject);
    EXPECT_EQ(m.sub(kOAddress), "1:234/5");  // from the origin line
    EXPECT_EQ(m.sub(kMsgId), r.msgid);       // as it came, not lower-cased
    EXPECT_EQ(m.msgIdCrc, qxtest::JamCrc(Lower(r.msgid)));
    EXPECT_EQ(m.sub(kReplyId), r.reply);
    EXPECT_EQ(m.replyCrc, r.reply.empty() ? 0xFFFFFFFFu : qxtest::JamCrc(Lower(r.reply)));
    EXPECT_EQ(m.sub(kPid), r.pid);
    EXPECT_EQ(m.subs(kFtsKludge), r.kludges);
    // Several SEEN-BY lines become one SEENBY2D subfield per line.
    EXPECT_EQ(m.subs(kSeenBy2D), r.seenBy);
    EXPECT_EQ(m.subs(kPath2D), std::vector<std::string>{"234/5 10"});
    // The text is the body alone, each line ended by a carriage return.
    EXPECT_EQ(m.text, Joined(r.body));
    EXPECT_EQ(m.txtOffset, textEnd);
    textEnd += m.txtLen;
    EXPECT_EQ(m.attribute, kTypeEcho | kMsgSent);
    EXPECT_EQ(g.index[i].hdrOffset, m.offset);
    EXPECT_EQ(g.index[i].userCrc, qxtest::JamCrc(Lower(r.to)));
    if (i + 1 < g.messages.size()) {
      EXPECT_EQ(g.messages[i + 1].offset, m.offset + 76 + m.subfieldLen);
    }
  }
  EXPECT_EQ(g.messages[0].dateWritten, kWritten);
  EXPECT_EQ(g.messages[1].dateWritten, 825638399u);  // 29 Feb 1996 23:59:59
  EXPECT_EQ(qxtest::ReadFileBytes(general() + ".jdt").size(), textEnd);

  // The netmail, in the JAM netmail area: both addresses, the point of the
  // FMPT line in the sender's.
  const JamBase e = qxtest::ReadJamBase(email());
  ASSERT_EQ(e.messages.size(), 1u);
  const JamMessage& n = e.messages[0];
  EXPECT_EQ(n.sub(kOAddress), "1:234/5.3");
  EXPECT_EQ(n.sub(kDAddress), "1:234/10");
  EXPECT_EQ(n.sub(kSenderName), "Bob Remote");
  EXPECT_EQ(n.sub(kReceiverName), "Joe Local");
  EXPECT_EQ(n.sub(kMsgId), net.msgid);
  EXPECT_EQ(n.text, "Net text\r");
  EXPECT_EQ(n.attribute, kTypeNet | kMsgSent);
  ASSERT_EQ(e.index.size(), 1u);
  EXPECT_EQ(e.index[0].userCrc, qxtest::JamCrc("joe local"));
  const JamMessage* found = qxtest::FindJamMessage(e, 1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->offset, 1024u);
}

TEST_F(PeerCrashmailJam, ItsRescanGivesEveryFieldBack) {
  ASSERT_EQ(peer->toss({peer->packetFromLink({first, reply})}), 0) << peer->transcript();
  ASSERT_EQ(peer->rescan("GENERAL"), 0) << peer->transcript();
  std::vector<MessageRecord> out = peer->outboundRecords();
  ASSERT_EQ(out.size(), 2u) << peer->transcript();

  const MessageRecord* sent[] = {&first, &reply};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const MessageRecord& r = *sent[i];
    const MessageRecord& o = out[i];
    EXPECT_EQ(o.area, "GENERAL");
    EXPECT_EQ(o.from, r.from);
    EXPECT_EQ(o.to, r.to);
    EXPECT_EQ(o.subject, r.subject);
    EXPECT_EQ(o.dateTime, r.dateTime);
    EXPECT_EQ(o.msgid, r.msgid);
    EXPECT_EQ(o.reply, r.reply);
    EXPECT_EQ(o.pid, r.pid);
    // crashmail marks what it sends again.
    std::vector<std::string> kludges = r.kludges;
    kludges.push_back("RESCANNED 1:234/10.0");
    EXPECT_EQ(o.kludges, kludges);
    EXPECT_EQ(o.body, r.body);
    EXPECT_EQ(o.seenBy, r.seenBy);
    EXPECT_EQ(o.path, std::vector<std::string>{"234/5 10"});
    // Packed from the peer to the link.
    EXPECT_EQ(o.orig.net, 234);
    EXPECT_EQ(o.orig.node, 10);
    EXPECT_EQ(o.dest.node, 5);
  }
}

// The lock that the toss, scan and squash take: crashmail adds nothing while
// another process holds byte 0 of the .jhr, and goes on when it is released.
// A lock on any other byte does not keep it out.
TEST_F(PeerCrashmailJam, ItWaitsForTheLockOnByteZero) {
  ASSERT_EQ(peer->toss({peer->packetFromLink({first})}), 0) << peer->transcript();
  const std::string jhr = general() + ".jhr";
  const size_t before = qxtest::ReadFileBytes(jhr).size();

  auto lockAndToss = [&](off_t byte, const MessageRecord& m) {
    const int fd = ::open(jhr.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    EXPECT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    int rc = -1;
    std::thread toss([&] { rc = peer->toss({peer->packetFromLink({m})}); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t during = qxtest::ReadFileBytes(jhr).size();
    lock.l_type = F_UNLCK;
    EXPECT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    toss.join();
    ::close(fd);
    EXPECT_EQ(rc, 0) << peer->transcript();
    return during;
  };

  EXPECT_EQ(lockAndToss(0, reply), before);
  const size_t afterFirst = qxtest::ReadFileBytes(jhr).size();
  EXPECT_GT(afterFirst, before) << peer->transcript();
  MessageRecord third = first;
  third.msgid = "1:234/5 ABCD0004";
  third.subject = "Third";
  EXPECT_GT(lockAndToss(1, third), afterFirst);

  const JamBase g = qxtest::ReadJamBase(general());
  ASSERT_EQ(g.messages.size(), 3u);
  EXPECT_EQ(g.messages[1].sub(kSubject), "Re: First");
  EXPECT_EQ(g.messages[2].sub(kSubject), "Third");
  EXPECT_EQ(g.activeMsgs, 3u);
  EXPECT_THAT(peer->transcript(), Not(HasSubstr("Timeout when trying to lock")));
}

}  // namespace
