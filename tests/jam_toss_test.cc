// End-to-end tests of the toss into JAM bases: the real binary with -J
// imports stored messages of a fixture installation into the JAM base in
// each area's message directory, and the tests read the base at its field
// offsets.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/installation.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using qxtest::Installation;
using qxtest::JamContents;
using qxtest::JamMsg;
using qxtest::StoredMsg;

// Subfield identifiers and attribute bits, as the format has them.
constexpr uint16_t kOAddress = 0, kDAddress = 1, kSenderName = 2, kReceiverName = 3,
                   kMsgId = 4, kReplyId = 5, kSubject = 6, kPid = 7, kEnclosedFile = 9,
                   kFtsKludge = 2000, kSeenBy2D = 2001, kPath2D = 2002, kFlags = 2003;

// Keeps the stored order and any repeats, so comparing the result with a literal list checks the
// exact subfield sequence, not just which ids are present.
std::vector<uint16_t> Ids(const JamMsg& m) {
  std::vector<uint16_t> ids;
  for (const auto& [id, data] : m.subfields) ids.push_back(id);
  return ids;
}

// Gathers every value stored under one id, in stored order. An id that is absent gives an empty
// list, so comparing with {} proves that no such subfield was written.
std::vector<std::string> All(const JamMsg& m, uint16_t id) {
  std::vector<std::string> out;
  for (const auto& [i, data] : m.subfields)
    if (i == id) out.push_back(data);
  return out;
}

// googletest builds a new fixture object for each test, so no base, high-water mark or message
// carries over from one test to another.
class JamToss : public ::testing::Test {
 protected:
  void SetUp() override {
    area = inst.addArea({.baseName = "GENERAL"});
    inst.write();
  }
  // The path has no extension; the readers and the lock test add .JHR and the like. The last part
  // must stay equal to the baseName given in SetUp, or the tests would look at a different base.
  std::string stem() const { return inst.msgDir(area) + "GENERAL"; }
  void put(uint32_t number, const StoredMsg& m) { qxtest::WriteStoredMsg(inst.msgDir(area), number, m); }

  Installation inst;
  int area = 0;
};

// The MSGID serial is in capitals on purpose: the test below expects it in lower case in the base,
// and the CRC taken over that form.
const std::string kEchoText =
    "\x01MSGID: 1:234/10 ABCDEF01\r\x01PID: Editor 1.0\r\x01TZUTC: 0100\r"
    "Hello there\r--- Ed\r * Origin: Somewhere (1:234/10)\r"
    "SEEN-BY: 234/5 10\r\x01PATH: 234/10\r";

TEST_F(JamToss, FirstTossCreatesTheBaseAndTheNextAppendsAfterIt) {
  StoredMsg first = qxtest::InboundMsg("Bob Remote", "First", kEchoText);
  first.dateTime = "05 Jun 97  17:50:12";
  StoredMsg second = qxtest::InboundMsg("Ann Remote", "Second", "\x01REPLY: 1:234/10 ABCDEF01\rReply\r * Origin: x (1:234/10)\r",
                                        "Joe Sysop");
  second.attribute = 0x0001;  // private
  put(2, first);
  put(3, second);
  auto r = inst.run({"toss", "-J", "-X"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(inst.log(), HasSubstr("Waiting for access to message base (GENERAL)..."));
  EXPECT_THAT(inst.log(), HasSubstr("Area: GENERAL  -=- Imported    2"));
  // The mark is the number of the highest file imported, 3.MSG, and not the count of messages,
  // which is 2.
  EXPECT_EQ(qxtest::ReadHighWater(inst.msgDir(area)), 3u);

  const JamContents c = qxtest::ReadJamContents(stem());
  ASSERT_EQ(c.fault, "");
  // The counter goes up once per run, not once per message: two messages came in here and it is 1,
  // and the second toss makes it 2.
  EXPECT_EQ(c.base.modCounter, 1u);
  EXPECT_EQ(c.base.activeMsgs, 2u);
  EXPECT_EQ(c.base.baseMsgNum, 1u);
  EXPECT_EQ(c.base.passwordCrc, 0u);
  EXPECT_NE(c.base.dateCreated, 0u);
  ASSERT_EQ(c.messages.size(), 2u);

  const JamMsg& m = c.messages[0];
  // The base header takes the first 1024 bytes of the .JHR, so the first message header starts
  // right after it.
  EXPECT_EQ(m.hdrOffset, 1024u);
  EXPECT_EQ(m.number, 1u);
  // Control lines in their order, then addresses, names, subject, SEEN-BY
  // and PATH.
  EXPECT_EQ(Ids(m), (std::vector<uint16_t>{kMsgId, kPid, kFtsKludge, kOAddress, kDAddress,
                                           kSenderName, kReceiverName, kSubject, kSeenBy2D,
                                           kPath2D}));
  EXPECT_EQ(m.subfield(kMsgId), "1:234/10 abcdef01");
  EXPECT_EQ(m.subfield(kPid), "Editor 1.0");
  EXPECT_EQ(m.subfield(kFtsKludge), "TZUTC: 0100");
  EXPECT_EQ(m.subfield(kOAddress), "1:234/10");
  EXPECT_EQ(m.subfield(kDAddress), "1:234/5");
  EXPECT_EQ(m.subfield(kSenderName), "Bob Remote");
  EXPECT_EQ(m.subfield(kReceiverName), "All");
  EXPECT_EQ(m.subfield(kSubject), "First");
  EXPECT_EQ(m.subfield(kSeenBy2D), "234/5 10");
  EXPECT_EQ(m.subfield(kPath2D), "234/10");
  EXPECT_EQ(m.text, "Hello there\r--- Ed\r * Origin: Somewhere (1:234/10)\r");
  // 05 Jun 97 17:50:12 taken as it stands: 10017 days * 86400 + 64212 seconds = 865533012. The
  // TZUTC of 0100 in the text does not shift it.
  EXPECT_EQ(m.dateWritten, 865533012u);
  EXPECT_EQ(m.msgIdCrc, qxtest::JamUserCrc("1:234/10 abcdef01"));
  EXPECT_EQ(m.replyCrc, 0xFFFFFFFFu);  // no REPLY line
  EXPECT_EQ(m.attribute, 0x10u);  // MSG_SENT: the scan does not send it back

  const JamMsg& n = c.messages[1];
  EXPECT_EQ(n.number, 2u);
  // Message headers lie back to back: the fixed part is 76 bytes, and the length of the subfields
  // after it is stored at offset 8 of the header. The second header must start exactly where the
  // first one's subfields end.
  EXPECT_EQ(n.hdrOffset, 1024 + 76 + qxtest::Le32(c.files.jhr, 1024 + 8));
  EXPECT_EQ(n.subfield(kReplyId), "1:234/10 abcdef01");
  EXPECT_EQ(n.replyCrc, qxtest::JamUserCrc("1:234/10 abcdef01"));
  EXPECT_EQ(n.msgIdCrc, 0xFFFFFFFFu);
  EXPECT_EQ(n.attribute, 0x4u | 0x10u);  // MSG_PRIVATE
  EXPECT_EQ(n.text, "Reply\r * Origin: x (1:234/10)\r");
  // An index record is 8 bytes, so offset 8 is the second message's record. Its first field is the
  // CRC of the recipient's name in lower case.
  EXPECT_EQ(qxtest::Le32(c.files.jdx, 8), qxtest::JamUserCrc("joe sysop"));

  // The next toss goes on after the last record, numbered on.
  put(4, qxtest::InboundMsg("Bob Remote", "Third", "More\r * Origin: x (1:234/10)\r"));
  r = inst.run({"toss", "-J"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const JamContents d = qxtest::ReadJamContents(stem());
  ASSERT_EQ(d.fault, "");
  ASSERT_EQ(d.messages.size(), 3u);
  // The old length of the .JHR is the offset of the new header, which shows a plain append with no
  // gap and no overwriting.
  EXPECT_EQ(d.messages[2].hdrOffset, c.files.jhr.size());
  EXPECT_EQ(d.messages[2].number, 3u);
  EXPECT_EQ(d.messages[2].subfield(kSubject), "Third");
  EXPECT_EQ(d.base.modCounter, 2u);
  EXPECT_EQ(d.base.activeMsgs, 3u);
  // The first 16 bytes are left out because the modification counter and the active message count
  // are there, and a toss updates both. The rest of the base header and the older message headers
  // must stay byte for byte the same.
  EXPECT_EQ(d.files.jhr.substr(16, c.files.jhr.size() - 16), c.files.jhr.substr(16));
  EXPECT_EQ(qxtest::ReadHighWater(inst.msgDir(area)), 4u);
}

TEST_F(JamToss, AddressesAttributesAndFileNames) {
  struct Case {
    const char* name;
    StoredMsg msg;
    std::string oaddress, daddress;
    uint32_t attribute;
    std::vector<std::string> files;  // ENCLOSEDFILE subfields
  };
  // The addresses and attribute set here go into the stored header. Control lines in the text can
  // then add to or override them, which is what the cases below compare.
  auto msg = [](qxtest::Address orig, qxtest::Address dest, const std::string& text,
                const std::string& subject = "Subject", uint16_t attribute = 0) {
    StoredMsg m = qxtest::InboundMsg("Bob", subject, text);
    m.orig = orig;
    m.dest = dest;
    m.attribute = attribute;
    return m;
  };
  const std::string body = "Text\r * Origin: x\r";
  // In the INTL case the destination comes first: 2:250/1 replaces the header's 1:234/5 whole, and
  // TOPT adds .4. The origin takes only zone 3 from INTL, keeps 234/10 from the header and gets .2
  // from FMPT, giving 3:234/10.2. In the last case DIR gives 0x0400, KFS 0x8000, and the stored
  // bits 0x0002 and 0x0004 become 0x100 and 0x8. The literal is split before FMPT and FLAGS
  // because F would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"destination point", msg({2, 250, 10, 0}, {2, 250, 1, 3}, body), "2:250/10", "2:250/1.3", 0, {}},
      {"no point", msg({2, 250, 10, 0}, {2, 250, 1, 0}, body), "2:250/10", "2:250/1", 0, {}},
      {"INTL, FMPT and TOPT",
       msg({1, 234, 10, 0}, {1, 234, 5, 0},
           "\x01INTL 2:250/1 3:100/7\r\x01" "FMPT 2\r\x01TOPT 4\r" + body),
       "3:234/10.2", "2:250/1.4", 0, {}},
      {"zone from the MSGID", msg({0, 234, 10, 0}, {0, 234, 5, 0}, "\x01MSGID: 2:234/10 1\r" + body),
       "2:234/10", "2:234/5", 0, {}},
      {"file attach", msg({1, 234, 10, 0}, {1, 234, 5, 0}, body, "FILE1.ZIP FILE2.ZIP", 0x0010),
       "1:234/10", "1:234/5", 0x2000, {"FILE1.ZIP", "FILE2.ZIP"}},
      {"FLAGS words and stored bits",
       msg({1, 234, 10, 0}, {1, 234, 5, 0}, "\x01" "FLAGS DIR KFS\r" + body, "Subject", 0x0002 | 0x0004),
       "1:234/10", "1:234/5", 0x0400 | 0x8000 | 0x100 | 0x8, {}},
  };
  // Case i is stored as file i + 2 and the toss imports in number order, so message i of the base
  // belongs to case i.
  for (size_t i = 0; i < cases.size(); ++i) put(static_cast<uint32_t>(i + 2), cases[i].msg);
  auto r = inst.run({"toss", "-J"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const JamContents c = qxtest::ReadJamContents(stem());
  ASSERT_EQ(c.fault, "");
  ASSERT_EQ(c.messages.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const JamMsg& m = c.messages[i];
    EXPECT_EQ(m.subfield(kOAddress), cases[i].oaddress);
    EXPECT_EQ(m.subfield(kDAddress), cases[i].daddress);
    // Every imported message also carries the sent bit 0x10, so the table leaves it out.
    EXPECT_EQ(m.attribute, cases[i].attribute | 0x10u);
    // A file attach subject is split at the space into one subfield per file, while the subject
    // itself is still stored whole.
    EXPECT_EQ(All(m, kEnclosedFile), cases[i].files);
    EXPECT_EQ(m.subfield(kSubject), cases[i].msg.subject);
    EXPECT_EQ(m.text, "Text\r * Origin: x\r");
  }
  // Index 5 is the FLAGS case; a case inserted before it in the table moves this index.
  EXPECT_EQ(c.messages[5].subfield(kFlags), "DIR KFS");
}

TEST_F(JamToss, AMessageAFilterDropsLeavesTheBaseAsItWas) {
  put(2, qxtest::InboundMsg("Bob", "Kept", "Hello\r * Origin: x\r"));
  ASSERT_EQ(inst.run({"toss", "-J"}).exitCode, 0);
  const qxtest::JamFiles before = qxtest::ReadJamFiles(stem());
  ASSERT_EQ(qxtest::DecodeJamContents(before).messages.size(), 1u);

  // The filter is written only after the first toss, so "Kept" is already in the base. The word
  // "spam" in the second message's text is what matches.
  inst.writeFile(inst.workDir() + "/QUERNIX.CFG", "all,in,message,spam,drop\r\n");
  put(3, qxtest::InboundMsg("Bob", "Dropped", "Buy spam now\r * Origin: x\r"));
  auto r = inst.run({"toss", "-J", "-F"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const qxtest::JamFiles after = qxtest::ReadJamFiles(stem());
  // Whole files are compared, so even the modification counter in the base header must not move
  // when nothing is imported.
  EXPECT_EQ(after.jhr, before.jhr);
  EXPECT_EQ(after.jdt, before.jdt);
  EXPECT_EQ(after.jdx, before.jdx);
}

TEST_F(JamToss, TossDeleteImportsEveryMessageBeforeItPurges) {
  for (uint32_t n = 2; n <= 4; ++n)
    put(n, qxtest::InboundMsg("Bob", "m" + std::to_string(n), "Text\r * Origin: x\r"));
  auto r = inst.run({"toss", "delete", "-J", "-L"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const JamContents c = qxtest::ReadJamContents(stem());
  ASSERT_EQ(c.fault, "");
  ASSERT_EQ(c.messages.size(), 3u);
  // The last message being m4 shows that the highest number was imported too before the purge
  // emptied the directory.
  EXPECT_EQ(c.messages[2].subfield(kSubject), "m4");
  EXPECT_TRUE(qxtest::MsgNumbers(inst.msgDir(area)).empty());
  EXPECT_THAT(r.screen, HasSubstr("Imported"));
}

// A base that cannot be used keeps its bytes and the area its messages,
// also with the delete command in the same run.
TEST_F(JamToss, ADamagedBaseIsLeftWithTheMessages) {
  qxtest::JamFiles broken = qxtest::BuildJamBase({});
  broken.jhr[0] = 'X';
  qxtest::WriteJamBase(stem(), broken);
  put(2, qxtest::InboundMsg("Bob", "m2", "Text\r * Origin: x\r"));
  put(3, qxtest::InboundMsg("Bob", "m3", "Text\r * Origin: x\r"));
  auto r = inst.run({"toss", "delete", "-J", "-L"});
  // A base that cannot be used is logged and its area passed over; it does not turn into an error
  // exit code.
  EXPECT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(inst.log(), HasSubstr("JAM base GENERAL cannot be used (base header without signature)"));
  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(area)), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(qxtest::ReadJamFiles(stem()).jhr, broken.jhr);
  // A mark here would count 2 and 3 as tossed already, and a later run with a repaired base could
  // pass them over.
  EXPECT_FALSE(qxtest::ReadHighWater(inst.msgDir(area)).has_value());
}

// Ctrl-C while another program holds the lock ends the run without waiting
// out the minute; nothing is imported and the messages stay.
TEST_F(JamToss, BreakWhileWaitingForTheLock) {
  const qxtest::JamFiles empty = qxtest::BuildJamBase({});
  qxtest::WriteJamBase(stem(), empty);
  put(2, qxtest::InboundMsg("Bob", "m2", "Text\r * Origin: x\r"));
  // A write lock through fcntl needs a descriptor open for writing.
  const int fd = ::open(qxtest::OnDisk(stem() + ".JHR").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock;
  // Zeroing also sets l_start to 0, so with l_len 1 the lock covers just the first byte of the
  // .JHR. Such locks belong to a process, which is why the toss has to run as a separate one to be
  // held up.
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);

  const auto started = std::chrono::steady_clock::now();
  qxtest::RunningProcess p = inst.start({"toss", "delete", "-J", "-L"});
  // Gives the toss time to start and reach its wait for the lock before the signal; the log line
  // checked below shows that it got there.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  p.sendSignal(SIGINT);
  // The descriptor is closed only after the run has ended, since closing it drops the lock and
  // would let the toss go on. For the same reason the .JHR is not read in this process until then:
  // closing any descriptor of a file releases the process's locks on it.
  const qxtest::RunResult r = p.wait();
  ::close(fd);
  // The limit lies well under the one-minute wait, so running out the wait cannot pass for a
  // break.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 10) << r.screen;
  EXPECT_THAT(inst.log(), HasSubstr("Waiting for access to message base (GENERAL)..."));
  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(area)), std::vector<uint32_t>{2});
  const qxtest::JamFiles after = qxtest::ReadJamFiles(stem());
  EXPECT_EQ(after.jhr, empty.jhr);
  EXPECT_EQ(after.jdx, empty.jdx);
}

// The netmail pass imports nothing into JAM bases but opens and closes the
// EMAIL base, creating it.
TEST_F(JamToss, NetmailPassVisitsTheEmailBaseAndLeavesTheNetmail) {
  StoredMsg net = qxtest::InboundMsg("Bob", "Netmail", "Hi\r", "Sysop");
  qxtest::WriteStoredMsg(inst.netmailPath(), 1, net);
  const std::string before = qxtest::ReadFileBytes(qxtest::MsgPath(inst.netmailPath(), 1));
  auto r = inst.run({"toss", "-J"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(inst.netmailPath(), 1)), before);
  const JamContents e = qxtest::ReadJamContents(inst.netmailPath() + "EMAIL");
  EXPECT_EQ(e.fault, "");
  // Just the base header and no message header: the base was created but nothing was put in it.
  EXPECT_EQ(e.files.jhr.size(), 1024u);
  EXPECT_EQ(e.base.modCounter, 1u);
  EXPECT_TRUE(e.messages.empty());
}

}  // namespace
