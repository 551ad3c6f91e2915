// End-to-end tests of the squash of JAM bases: the real binary with -J packs
// the JAM base of a fixture area that holds deleted messages in the middle
// and a locked message above the lowest kept one; the base is read at its
// field offsets, the toss numbers its next message after the old ones, and
// the JAM reference peer (crashmail's arm64 build) reads exactly the
// survivors, each under its old number.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/crashmail_peer.h"
#include "support/installation.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using qxtest::JamMsg;

constexpr uint16_t kOAddress = 0, kSenderName = 2, kReceiverName = 3, kMsgId = 4, kSubject = 6;
constexpr uint32_t kLocked = 0x40000000u, kDeleted = 0x80000000u;
constexpr uint32_t kTypeEcho = 0x01000000u;

// Ten echomail messages; 3 and 8 deleted, 9 locked.  With a maximum of 4 the
// survivors are 9 (locked, copied first), then 6, 7 and 10.
std::vector<JamMsg> Base() {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  std::vector<JamMsg> v;
  for (uint32_t n = 1; n <= 10; ++n) {
    JamMsg m;
    m.number = n;
    m.attribute = kTypeEcho;
    m.dateWritten = 857207107;  // 1 Mar 97 09:05:07
    m.dateProcessed = now - 3600;
    const std::string msgid = "1:234/10 0000000" + std::to_string(n % 10);
    m.msgIdCrc = qxtest::JamUserCrc(msgid);
    m.subfields = {{kOAddress, "1:234/10"},   {kSenderName, "Writer " + std::to_string(n)},
                   {kReceiverName, "All"},    {kSubject, "M" + std::to_string(n)},
                   {kMsgId, msgid}};
    m.text = "Text of message " + std::to_string(n) + "\r--- x\r * Origin: There (1:234/10)\r";
    v.push_back(m);
  }
  v[2].attribute |= kDeleted;
  v[7].attribute |= kDeleted;
  v[8].attribute |= kLocked;
  return v;
}

const std::vector<uint32_t> kSurvivors = {6, 7, 9, 10};

class JamSquashRun : public ::testing::Test {
 protected:
  void SetUp() override {
    area = inst.addArea({.baseName = "GENERAL", .maxMsgs = 4});
    inst.write();
  }
  // Writes the base under stem + the extensions in the case given.
  void writeBase(const std::string& stem, bool lower) {
    const qxtest::JamFiles f = qxtest::BuildJamBase(old);
    inst.writeFile(stem + (lower ? ".jhr" : ".JHR"), f.jhr);
    inst.writeFile(stem + (lower ? ".jdt" : ".JDT"), f.jdt);
    inst.writeFile(stem + (lower ? ".jdx" : ".JDX"), f.jdx);
  }
  // The survivors are found at their numbers, with their own texts.
  void expectSurvivors(const qxtest::JamContents& c) {
    ASSERT_EQ(c.fault, "");
    EXPECT_EQ(c.base.baseMsgNum, 6u);
    EXPECT_EQ(c.base.activeMsgs, 4u);
    EXPECT_EQ(c.emptyRecords, std::vector<int64_t>{2});  // number 8
    ASSERT_EQ(c.messages.size(), kSurvivors.size());
    for (size_t i = 0; i < kSurvivors.size(); ++i) {
      const JamMsg& m = c.messages[i];
      EXPECT_EQ(m.number, kSurvivors[i]);
      EXPECT_EQ(m.indexPosition, static_cast<int64_t>(m.number - 6));
      EXPECT_EQ(m.subfield(kSubject), "M" + std::to_string(m.number));
      EXPECT_EQ(m.text, old[m.number - 1].text);
    }
    // The locked message is the first record of the header file.
    EXPECT_EQ(c.messages[2].hdrOffset, 1024u);
  }

  qxtest::Installation inst;
  int area = 0;
  std::vector<JamMsg> old = Base();
};

TEST_F(JamSquashRun, PacksTheBaseAndTheTossNumbersOnAfterIt) {
  const std::string stem = inst.msgDir(area) + "GENERAL";
  writeBase(stem, false);
  auto r = inst.run({"squash", "-J", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(inst.log(), HasSubstr("Area: GENERAL  -=- Squashed    6"));
  EXPECT_THAT(r.screen, HasSubstr("Packed:         6"));
  EXPECT_FALSE(inst.exists(inst.workDir() + "/QUERNIX.TMP"));
  expectSurvivors(qxtest::ReadJamContents(stem));

  // A message tossed next is number 11, after every number given out.
  qxtest::WriteStoredMsg(inst.msgDir(area), 2, qxtest::InboundMsg("Bob Remote", "New"));
  r = inst.run({"toss", "-J"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const qxtest::JamContents c = qxtest::ReadJamContents(stem);
  ASSERT_EQ(c.fault, "");
  ASSERT_EQ(c.messages.size(), 5u);
  EXPECT_EQ(c.messages[4].number, 11u);
  EXPECT_EQ(c.messages[4].indexPosition, 5);
  EXPECT_EQ(c.messages[4].subfield(kSubject), "New");

  // Squashed again with nothing to remove: left as it is.
  const qxtest::JamFiles before = qxtest::ReadJamFiles(stem);
  inst.area(area).maxMsgs = 100;
  inst.writeMbases();
  inst.setMtime(inst.mbasesPath(), inst.mtime(inst.mbasesPath()) + 3600);  // the area cache is stale
  r = inst.run({"squash", "-J"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("Packed:         0")) << inst.log();
  const qxtest::JamFiles after = qxtest::ReadJamFiles(stem);
  EXPECT_TRUE(after.jhr == before.jhr && after.jdt == before.jdt && after.jdx == before.jdx);
}

TEST_F(JamSquashRun, CrashmailReadsExactlyTheSurvivorsUnderTheirNumbers) {
  std::optional<qxtest::CrashmailBuild> crashmail = qxtest::Arm64Crashmail();
  QXTEST_REQUIRE_PEER(crashmail);
  // crashmail opens only lower-case names and wants a lastread file.
  const std::string lower = inst.msgDir(area) + "general";
  writeBase(lower, true);
  inst.writeFile(lower + ".jlr", "");
  auto r = inst.run({"squash", "-J"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(qxtest::FileNames(inst.msgDir(area)),
              ElementsAreArray({"general.jdt", "general.jdx", "general.jhr", "general.jlr"}));
  expectSurvivors(qxtest::DecodeJamContents({qxtest::ReadFileBytes(lower + ".jhr"),
                                             qxtest::ReadFileBytes(lower + ".jdt"),
                                             qxtest::ReadFileBytes(lower + ".jdx")}));

  qxtest::CrashmailPeer peer(*crashmail,
                             {.areas = {{"GENERAL", qxtest::PeerArea::kJam, lower}}});
  ASSERT_EQ(peer.rescan("GENERAL"), 0) << peer.transcript();
  const std::vector<qxtest::MessageRecord> out = peer.outboundRecords();
  std::vector<std::string> subjects;
  for (const qxtest::MessageRecord& m : out) {
    subjects.push_back(m.subject);
    EXPECT_EQ(m.from, "Writer " + m.subject.substr(1));
    EXPECT_EQ(m.body, (std::vector<std::string>{"Text of message " + m.subject.substr(1), "--- x",
                                                " * Origin: There (1:234/10)"}));
  }
  EXPECT_THAT(subjects, ElementsAreArray({"M6", "M7", "M9", "M10"})) << peer.transcript();

  // crashmail adds a message: it is number 11, and every survivor is still
  // found at its own number.
  qxtest::MessageRecord added = qxtest::EchoRecord("GENERAL", "Bob Remote", "All", "Added");
  added.msgid = "1:234/5 0000abcd";
  added.body = {"Added text"};
  ASSERT_EQ(peer.toss({peer.packetFromLink({added})}), 0) << peer.transcript();
  const qxtest::JamBase b = qxtest::ReadJamBase(lower);
  for (uint32_t n : {6u, 7u, 9u, 10u}) {
    const qxtest::JamMessage* m = qxtest::FindJamMessage(b, n);
    ASSERT_NE(m, nullptr) << n;
    EXPECT_EQ(m->sub(kSubject), "M" + std::to_string(n));
    EXPECT_EQ(m->messageNumber, n);
  }
  EXPECT_EQ(qxtest::FindJamMessage(b, 8), nullptr);
  const qxtest::JamMessage* m = qxtest::FindJamMessage(b, 11);
  ASSERT_NE(m, nullptr) << peer.transcript();
  EXPECT_EQ(m->sub(kSubject), "Added");
}

}  // namespace
