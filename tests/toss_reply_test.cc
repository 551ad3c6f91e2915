// End-to-end tests of reply linking in the echomail toss, and of the write
// batches: the real binary tosses replies into Renegade bases that already
// hold messages, and the tests read the headers and the reply index.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/crc32.h"
#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using qxtest::BaseContents;
using qxtest::BaseMsg;
using qxtest::Installation;
using qxtest::MakeHeader;
using qxtest::StoredMsg;

uint32_t Crc(const std::string& s) { return qx::Crc32Update(s.data(), s.size(), 0xFFFFFFFFu); }

StoredMsg Reply(const std::string& subject, const std::string& msgid, const std::string& reply) {
  StoredMsg m;
  m.from = "Joe Sender";
  m.to = "All";
  m.subject = subject;
  m.orig = {0, 234, 10, 0};
  m.dest = {1, 234, 5, 0};
  if (!msgid.empty()) m.text += "\x01MSGID: " + msgid + "\r";
  if (!reply.empty()) m.text += "\x01REPLY: " + reply + "\r";
  m.text += "Text of " + subject + "\r";
  return m;
}

// A base of `count` messages, all without a MSGID but those given.
std::vector<BaseMsg> Existing(size_t count, const std::vector<std::pair<size_t, std::string>>& ids) {
  std::vector<BaseMsg> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i].header = MakeHeader("Old", "All", "old" + std::to_string(i), 0x02);
    out[i].lines = {"old text"};
  }
  for (const auto& [record, id] : ids) out[record].msgid = id;
  return out;
}

std::vector<int> ReplyCounts(const BaseContents& b) {
  std::vector<int> out;
  for (const auto& m : b.messages) out.push_back(m.header.replyCount);
  return out;
}

std::string LinkedLine(long n) {
  return qxtest::SummaryLine("Linked:     %5li", n);
}

class TossReply : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.addArea({.baseName = "GENERAL"});
    inst.write();
  }
  std::string stem() { return inst.hostPath("C:\\RG\\MSGS\\GENERAL"); }
  std::string dir() { return inst.msgDir(1); }

  Installation inst;
};

TEST_F(TossReply, LinksToAMessageTenRecordsBack) {
  qxtest::WriteBase(stem(), Existing(10, {{4, "1:2/3 0000abcd"}}));
  std::string hdrBefore = inst.readFile(stem() + ".HDR");
  qxtest::WriteStoredMsg(dir(), 2, Reply("re", "1:234/10 0000BEEF", "1:2/3 0000ABCD"));
  auto r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const BaseContents b = qxtest::ReadBase(stem());
  ASSERT_EQ(b.messages.size(), 11u);
  EXPECT_EQ(b.messages[10].header.replyBack, 6);
  std::vector<int> counts(11, 0);
  counts[4] = 1;
  EXPECT_EQ(ReplyCounts(b), counts);
  EXPECT_THAT(r.screen, HasSubstr(LinkedLine(1)));
  // The zone of the MSGID is the sender's zone; the new message's own
  // index record holds its lower-cased MSGID and the CRC of that text.
  EXPECT_EQ(b.messages[10].header.fromZone, 1);
  ASSERT_EQ(b.index.size(), 11u);
  EXPECT_STREQ(b.index[10].msgidText, "1:234/10 0000beef");
  EXPECT_EQ(b.index[10].msgidCrc, Crc("1:234/10 0000beef"));
  // The records before it are untouched but for the count.
  hdrBefore[4 * qx::rg::kHeaderSize + qx::rg::kReplyCount] = 1;
  EXPECT_TRUE(b.hdr.substr(0, hdrBefore.size()) == hdrBefore);
}

TEST_F(TossReply, LinksWithinTheBatchAndToTheFirstBufferedRecord) {
  qxtest::WriteBase(stem(), Existing(2, {}));
  qxtest::WriteStoredMsg(dir(), 2, Reply("first", "1:2/3 1", ""));
  qxtest::WriteStoredMsg(dir(), 3, Reply("second", "1:2/3 2", "1:2/3 1"));
  qxtest::WriteStoredMsg(dir(), 4, Reply("third", "", "1:2/3 2"));
  qxtest::WriteStoredMsg(dir(), 5, Reply("fourth", "", "1:2/3 1"));
  qxtest::WriteStoredMsg(dir(), 6, Reply("lost", "", "1:2/3 404"));
  auto r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const BaseContents b = qxtest::ReadBase(stem());
  ASSERT_EQ(b.messages.size(), 7u);
  EXPECT_EQ(ReplyCounts(b), (std::vector<int>{0, 0, 2, 1, 0, 0, 0}));
  std::vector<int> back;
  for (const auto& m : b.messages) back.push_back(m.header.replyBack);
  EXPECT_EQ(back, (std::vector<int>{0, 0, 0, 1, 1, 3, 0}));
  EXPECT_THAT(r.screen, HasSubstr(LinkedLine(3)));
  // Messages without a MSGID get an empty record.
  ASSERT_EQ(b.index.size(), 7u);
  EXPECT_EQ(b.index[4].msgidCrc, 0u);
}

TEST_F(TossReply, OldestMatchWinsAndTheTextMustMatchTheCrc) {
  // Record 0 carries the CRC of "1:2/3 real" beside another text: a CRC
  // alone does not make a match.  Records 2 and 4 both hold the MSGID.
  std::vector<BaseMsg> old = Existing(6, {{0, "1:2/3 fake"}, {2, "1:2/3 real"}, {4, "1:2/3 real"}});
  old[0].msgidCrc = Crc("1:2/3 real");
  qxtest::WriteBase(stem(), old);
  qxtest::WriteStoredMsg(dir(), 2, Reply("re", "", "1:2/3 real"));
  auto r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const BaseContents b = qxtest::ReadBase(stem());
  ASSERT_EQ(b.messages.size(), 7u);
  EXPECT_EQ(b.messages[6].header.replyBack, 4);
  EXPECT_EQ(ReplyCounts(b), (std::vector<int>{0, 0, 1, 0, 0, 0, 0}));
}

TEST_F(TossReply, NoLinkingWithTheOption) {
  qxtest::WriteBase(stem(), Existing(3, {{1, "1:2/3 1"}}), {.writeIndex = false});
  qxtest::WriteStoredMsg(dir(), 2, Reply("re", "1:2/3 9", "1:2/3 1"));
  auto r = inst.run({"toss", "-!"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const BaseContents b = qxtest::ReadBase(stem());
  EXPECT_FALSE(b.hasIndex);
  ASSERT_EQ(b.messages.size(), 4u);
  EXPECT_EQ(b.messages[3].header.replyBack, 0);
  EXPECT_EQ(ReplyCounts(b), (std::vector<int>{0, 0, 0, 0}));
  // Without the reader the MSGID's zone is not taken either.
  EXPECT_EQ(b.messages[3].header.fromZone, 0);
  EXPECT_THAT(r.screen, HasSubstr(LinkedLine(0)));
}

TEST_F(TossReply, AnIndexThatDisagreesWithTheHeadersIsRepaired) {
  // Five headers, the last not sent, and an index of three: two empty
  // records are added, and a reply to record 1 still links.
  std::vector<BaseMsg> old = Existing(5, {{1, "1:2/3 1"}});
  old[4].header.status = 0;
  qxtest::WriteBase(stem(), old);
  std::string idx = inst.readFile(stem() + ".IDX");
  inst.writeFile(stem() + ".IDX", idx.substr(0, 3 * qx::rg::kIndexRecordSize));
  qxtest::WriteStoredMsg(dir(), 2, Reply("re", "1:2/3 9", "1:2/3 1"));
  auto r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const BaseContents b = qxtest::ReadBase(stem());
  ASSERT_EQ(b.messages.size(), 6u);
  ASSERT_EQ(b.index.size(), 6u);
  EXPECT_EQ(b.messages[5].header.replyBack, 4);
  EXPECT_EQ(b.index[3].msgidCrc, 0u);
  EXPECT_EQ(b.index[5].msgidCrc, Crc("1:2/3 9"));
  EXPECT_THAT(r.screen, HasSubstr("Warnings:      0"));
}

// 800 messages, every fifth a reply to one far back (in the file, or still
// in the header batch), tossed with the usual batches and with -): the
// bases are the same but for the dates the clock gives.
TEST(TossBatches, HalvedBatchesWriteTheSameBase) {
  Installation full, half;
  for (Installation* one : {&full, &half}) {
    one->addArea({.baseName = "GENERAL"});
    one->write();
    qxtest::WriteBase(one->hostPath("C:\\RG\\MSGS\\GENERAL"), Existing(20, {{3, "1:2/3 old"}}));
    for (uint32_t n = 2; n < 802; ++n) {
      std::string reply;
      if (n % 5 == 0) reply = n > 400 ? "1:2/3 " + std::to_string(n - 390) : "1:2/3 old";
      StoredMsg m = Reply("m" + std::to_string(n), "1:2/3 " + std::to_string(n), reply);
      m.text += std::string(n % 300, 'x') + "\r";
      qxtest::WriteStoredMsg(one->msgDir(1), n, m);
    }
  }
  auto runFull = full.start({"toss"});
  auto runHalf = half.start({"toss", "-)"});
  auto rf = runFull.wait();
  auto rh = runHalf.wait();
  ASSERT_EQ(rf.exitCode, 0) << rf.screen;
  ASSERT_EQ(rh.exitCode, 0) << rh.screen;
  BaseContents a = qxtest::ReadBase(full.hostPath("C:\\RG\\MSGS\\GENERAL"));
  BaseContents b = qxtest::ReadBase(half.hostPath("C:\\RG\\MSGS\\GENERAL"));
  ASSERT_EQ(a.messages.size(), 820u);
  ASSERT_EQ(b.hdr.size(), a.hdr.size());
  // The dates differ by the seconds between the two starts only.
  for (size_t i = 20; i < 820; ++i) {
    for (std::string* hdr : {&a.hdr, &b.hdr}) hdr->replace(i * 326 + qx::rg::kDate, 4, 4, '\0');
  }
  EXPECT_TRUE(a.hdr == b.hdr);
  EXPECT_TRUE(a.dat == b.dat);
  EXPECT_TRUE(a.idx == b.idx);
  EXPECT_EQ(a.messages[3].header.replyCount, 80);  // every fifth of 2..400
  EXPECT_EQ(a.messages[818].header.replyBack, 390);  // 800 answers 410
  EXPECT_EQ(a.messages[20 + 408].header.replyCount, 1);  // 410 answered by 800
  EXPECT_THAT(rf.screen, HasSubstr(LinkedLine(160)));
  EXPECT_THAT(rh.screen, HasSubstr(LinkedLine(160)));
}

}  // namespace
