// The JAM store against the JAM reference peer (crashmail's arm64 build
// under qemu-user): a base our store wrote is read by crashmail with every
// field, a base crashmail wrote is read by our store, each appends after the
// other's messages, and our lock of byte 0 keeps crashmail out.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/jam_base.h"
#include "support/crashmail_peer.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace {

using qx::JamBase;
using qx::JamStatus;
namespace jam = qx::jam;
using qxtest::MessageRecord;
using qxtest::PeerArea;

class NoBreak : public qx::BaseLockObserver {
 public:
  void lockWarning(const char*) override {}
  bool breakPending() override { return false; }
};

// 1 March 1997 09:05:07, as a JAM date.
constexpr uint32_t kWritten = 857207107;

class JamStorePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QXTEST_REQUIRE_PEER(crashmail);
    // crashmail on Linux opens only lower-case names; our store finds them
    // whatever the case it asks for.  crashmail also wants the lastread
    // file, which our store does not keep: without one it creates the base
    // anew over what is there.
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) qxtest::WriteFileBytes(lower() + ext, "");
    peer.emplace(*crashmail, qxtest::PeerConfig{.areas = {{"GENERAL", PeerArea::kJam, lower()}}});
  }

  std::string lower() const { return dir.path() + "general"; }
  qxtest::JamContents Contents() const {
    return qxtest::DecodeJamContents({qxtest::ReadFileBytes(lower() + ".jhr"),
                                      qxtest::ReadFileBytes(lower() + ".jdt"),
                                      qxtest::ReadFileBytes(lower() + ".jdx")});
  }
  std::string stem() const { return dir.path() + "GENERAL"; }

  // Appends messages through the store as the toss does.
  void Append(const std::vector<MessageRecord>& messages) {
    JamBase base;
    std::string failed;
    ASSERT_TRUE(base.open(qx::Env::Default(), stem(), &failed)) << failed;
    NoBreak obs;
    ASSERT_TRUE(base.lock("GENERAL", &obs));
    ASSERT_EQ(base.prepare(kWritten + 3600), JamStatus::kOk);
    ASSERT_EQ(base.prepareAppend(), JamStatus::kOk);
    std::vector<uint8_t> buffer(8192);
    for (const MessageRecord& m : messages) {
      qx::JamRecord rec;
      rec.attach(buffer.data(), buffer.size());
      ASSERT_TRUE(rec.add(jam::kMsgId, m.msgid));
      if (!m.reply.empty()) ASSERT_TRUE(rec.add(jam::kReplyId, m.reply));
      ASSERT_TRUE(rec.add(jam::kPid, m.pid));
      for (const std::string& k : m.kludges) ASSERT_TRUE(rec.add(jam::kFtsKludge, k));
      ASSERT_TRUE(rec.add(jam::kOAddress, "1:234/5"));
      ASSERT_TRUE(rec.add(jam::kDAddress, "1:234/10"));
      ASSERT_TRUE(rec.add(jam::kSenderName, m.from));
      ASSERT_TRUE(rec.add(jam::kReceiverName, m.to));
      ASSERT_TRUE(rec.add(jam::kSubject, m.subject));
      for (const std::string& s : m.seenBy) ASSERT_TRUE(rec.add(jam::kSeenBy2D, s));
      for (const std::string& p : m.path) ASSERT_TRUE(rec.add(jam::kPath2D, p));
      qx::JamMessageHeader h;
      h.dateWritten = kWritten;
      h.dateProcessed = kWritten + 3600;
      h.msgIdCrc = qx::JamNameCrc(m.msgid);
      std::string text;
      for (const std::string& line : m.body) text += line + "\r";
      ASSERT_EQ(base.append(&h, &rec, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                            qx::JamNameCrc(m.to)),
                JamStatus::kOk);
    }
    ASSERT_EQ(base.closeAfterToss(), JamStatus::kOk);
  }

  MessageRecord Record(const std::string& from, const std::string& subject,
                       const std::string& msgid) {
    MessageRecord m = qxtest::EchoRecord("GENERAL", from, "All", subject);
    m.msgid = msgid;
    m.pid = "QUERNIX 1.0";
    m.kludges = {"TZUTC: 0100"};
    m.body = {"Hello all,", "", "a second paragraph.", "--- test",
              " * Origin: Somewhere (1:234/5)"};
    m.seenBy = {"234/5 10"};
    m.path = {"234/5"};
    return m;
  }

  std::optional<qxtest::CrashmailBuild> crashmail = qxtest::Arm64Crashmail();
  qxtest::TempDir dir;
  std::optional<qxtest::CrashmailPeer> peer;
};

// Each program appends after the other's messages, and both read all of them.
TEST_F(JamStorePeer, EachReadsAndAppendsToTheOthersBase) {
  const MessageRecord ours1 = Record("Joe Local", "First of ours", "1:234/5 00000001");
  MessageRecord ours2 = Record("Ann Local", "Second of ours", "1:234/5 00000002");
  ours2.reply = "1:234/5 00000001";
  ours2.to = "Joe Local";
  Append({ours1, ours2});

  // crashmail adds one of its own after ours.
  MessageRecord theirs = qxtest::EchoRecord("GENERAL", "Bob Remote", "All", "From the peer");
  theirs.msgid = "1:234/10 0000abcd";
  theirs.body = {"Peer text", "--- peer", " * Origin: Peer (1:234/10)"};
  ASSERT_EQ(peer->toss({peer->packetFromLink({theirs})}), 0) << peer->transcript();

  // Then us again, after crashmail's.
  const MessageRecord ours3 = Record("Joe Local", "Third of ours", "1:234/5 00000003");
  Append({ours3});

  // Our store reads the base through its index: every message, numbered on.
  {
    JamBase base;
    std::string failed;
    ASSERT_TRUE(base.open(qx::Env::Default(), stem(), &failed));
    NoBreak obs;
    ASSERT_TRUE(base.lock("GENERAL", &obs));
    ASSERT_EQ(base.prepare(1), JamStatus::kOk);
    qx::File* jhr = base.headerFile();
    uint8_t chunk[64];
    qx::JamIndexWalk walk;
    walk.begin(base.indexFile(), base.indexFile()->Size(), jhr, jhr->Size(), chunk, 8);
    qx::JamIndexRecord r;
    qx::JamMessageHeader h;
    int64_t pos = 0;
    std::vector<std::string> subjects, senders;
    std::vector<uint32_t> numbers;
    std::vector<uint8_t> buf(1024);
    JamStatus s;
    while ((s = walk.next(&r, &h, &pos)) == JamStatus::kOk) {
      numbers.push_back(h.messageNumber);
      EXPECT_TRUE(qx::JamTextInside(h, base.textFile()->Size()));
      qx::JamSubfieldReader reader;
      reader.begin(jhr, r.hdrOffset, h.subfieldLen, buf.data(), buf.size());
      qx::JamSubfield sf;
      while (reader.next(&sf) == JamStatus::kOk) {
        const std::string data(reinterpret_cast<const char*>(sf.data), sf.held);
        if (sf.loId == jam::kSubject) subjects.push_back(data);
        if (sf.loId == jam::kSenderName) senders.push_back(data);
      }
    }
    EXPECT_EQ(s, JamStatus::kEnd);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(subjects, (std::vector<std::string>{"First of ours", "Second of ours",
                                                  "From the peer", "Third of ours"}));
    ASSERT_EQ(senders.size(), 4u);
    EXPECT_EQ(senders[2], "Bob Remote");
    base.close();
  }

  // crashmail reads every message back with every field.
  ASSERT_EQ(peer->rescan("GENERAL"), 0) << peer->transcript();
  const std::vector<MessageRecord> out = peer->outboundRecords();
  ASSERT_EQ(out.size(), 4u) << peer->transcript();
  const MessageRecord* ours[] = {&ours1, &ours2, nullptr, &ours3};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const MessageRecord& o = out[i];
    EXPECT_EQ(o.area, "GENERAL");
    if (ours[i] == nullptr) {
      EXPECT_EQ(o.subject, "From the peer");
      EXPECT_EQ(o.body, theirs.body);
      continue;
    }
    const MessageRecord& r = *ours[i];
    EXPECT_EQ(o.from, r.from);
    EXPECT_EQ(o.to, r.to);
    EXPECT_EQ(o.subject, r.subject);
    EXPECT_EQ(o.dateTime, "01 Mar 97  09:05:07");
    EXPECT_EQ(o.msgid, r.msgid);
    EXPECT_EQ(o.reply, r.reply);
    EXPECT_EQ(o.pid, r.pid);
    std::vector<std::string> kludges = r.kludges;
    kludges.push_back("RESCANNED 1:234/10.0");
    EXPECT_EQ(o.kludges, kludges);
    EXPECT_EQ(o.body, r.body);
    EXPECT_EQ(o.seenBy, r.seenBy);
    EXPECT_EQ(o.path, std::vector<std::string>{"234/5 10"});
  }
  const qxtest::JamContents c = Contents();
  EXPECT_EQ(c.fault, "");
  EXPECT_EQ(c.base.activeMsgs, 4u);
}

// While our store holds the lock, crashmail adds nothing; once it is
// released, crashmail's toss goes in.
TEST_F(JamStorePeer, OurLockKeepsItOut) {
  Append({Record("Joe Local", "Ours", "1:234/5 00000001")});
  const std::string before = qxtest::ReadFileBytes(lower() + ".jhr");

  JamBase base;
  std::string failed;
  ASSERT_TRUE(base.open(qx::Env::Default(), stem(), &failed));
  NoBreak obs;
  ASSERT_TRUE(base.lock("GENERAL", &obs));
  ASSERT_EQ(base.prepare(1), JamStatus::kOk);
  MessageRecord theirs = qxtest::EchoRecord("GENERAL", "Bob Remote", "All", "Waited");
  theirs.msgid = "1:234/10 0000abcd";
  int rc = -1;
  std::thread toss([&] { rc = peer->toss({peer->packetFromLink({theirs})}); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(qxtest::ReadFileBytes(lower() + ".jhr").substr(16), before.substr(16));
  EXPECT_EQ(base.closeAfterScan(), JamStatus::kOk);
  toss.join();
  EXPECT_EQ(rc, 0) << peer->transcript();
  const qxtest::JamContents c = Contents();
  EXPECT_EQ(c.fault, "");
  ASSERT_EQ(c.messages.size(), 2u) << peer->transcript();
  EXPECT_EQ(c.messages[1].subfield(jam::kSubject), "Waited");
  EXPECT_EQ(c.messages[1].number, 2u);
}

}  // namespace
