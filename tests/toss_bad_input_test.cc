// End-to-end tests of the echomail toss on damaged and hostile input:
// stored messages that are cut short, oversized or full of control bytes,
// overlong control lines, and bases whose files do not agree.  The run must
// go on and every record it writes must be well-formed.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <unistd.h>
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
using qxtest::StoredMsg;

StoredMsg Message(const std::string& subject, const std::string& text) {
  return qxtest::InboundMsg("Joe", subject, text);
}

// Every line of every block lies inside its block, no line is longer than
// 79 characters, and the blocks lie inside the .DAT file one after another.
void ExpectWellFormed(const BaseContents& b) {
  uint64_t end = 0;
  for (size_t i = 0; i < b.messages.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const qx::RenegadeHeader& h = b.messages[i].header;
    EXPECT_LE(h.fromName1[0], 36);
    EXPECT_LE(h.toName1[0], 36);
    EXPECT_LE(h.subject[0], 40);
    EXPECT_LE(h.originDate[0], 19);
    ASSERT_GE(h.textPointer, 1u);
    ASSERT_LE(h.textPointer - 1 + h.textLength, b.dat.size());
    if (end != 0) {
      EXPECT_EQ(h.textPointer - 1, end);
    }
    end = h.textPointer - 1 + h.textLength;
    const std::string block = b.dat.substr(h.textPointer - 1, h.textLength);
    size_t p = 0;
    while (p < block.size()) {
      const auto n = static_cast<uint8_t>(block[p]);
      EXPECT_LE(n, 79);
      p += 1 + n;
    }
    EXPECT_EQ(p, block.size());
  }
}

class TossBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.addArea({.baseName = "GENERAL"});
    inst.write();
  }
  std::string stem() { return inst.hostPath("C:\\RG\\MSGS\\GENERAL"); }
  std::string dir() { return inst.msgDir(1); }
  BaseContents base() { return qxtest::ReadBase(stem()); }

  Installation inst;
};

TEST_F(TossBadInput, ShortFilesAreSkippedWithAWarning) {
  qxtest::WriteStoredMsg(dir(), 2, Message("two", "Two\r"));
  const std::string cut = qxtest::EncodeStoredMsg(Message("three", "")).substr(0, 100);
  inst.writeFile(qxtest::MsgPath(dir(), 3), cut);
  inst.writeFile(qxtest::MsgPath(dir(), 4), "");
  // Only a header: imported with an empty text.
  qxtest::WriteStoredMsg(dir(), 5, Message("five", ""));
  auto r = inst.run({"toss", "-L"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const BaseContents b = base();
  ASSERT_EQ(b.messages.size(), 2u);
  EXPECT_EQ(qxtest::Name(b.messages[0].header.subject), "two");
  EXPECT_EQ(qxtest::Name(b.messages[1].header.subject), "five");
  EXPECT_EQ(b.messages[1].header.textLength, 0);
  ExpectWellFormed(b);
  EXPECT_EQ(qxtest::ReadHighWater(dir()), 5u);
  EXPECT_EQ(inst.readFile(qxtest::MsgPath(dir(), 3)), cut);
  EXPECT_THAT(inst.log(), HasSubstr("3.MSG\" is shorter than a message header."));
  EXPECT_THAT(inst.log(), HasSubstr("4.MSG\" is shorter than a message header."));
  EXPECT_THAT(r.screen, HasSubstr("Warnings:      2"));
}

// Texts around the limits: at most 65,534 bytes of a longer text are read,
// and the encoded block never outgrows its 16-bit length.  A message that
// loses text either way gets one warning, logged and counted.
TEST_F(TossBadInput, OversizedTexts) {
  struct Case {
    size_t size;
    bool lines;             // lines of 78 characters, or one long run of letters
    uint16_t textLength;    // of the encoded block
    bool cut;               // text was lost
  };
  const std::vector<Case> cases = {
      {65534, true, 65535, false},  // 829 lines and 43 characters
      {65535, true, 65491, true},   // read whole; the last line does not fit
      {65536, true, 65535, true},   // more than 65,535: 65,534 read
      {70000, true, 65535, true},
      {70000, false, 65520, true},  // 819 lines of 79 fit, the rest is dropped
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string text;
    if (cases[i].lines) {
      while (text.size() < cases[i].size) text += std::string(78, 'a') + "\r";
      text.resize(cases[i].size);
    } else {
      text.assign(cases[i].size, 'b');
    }
    qxtest::WriteStoredMsg(dir(), static_cast<uint32_t>(i + 2), Message("big", text));
  }
  auto r = inst.run({"toss", "-L"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const BaseContents b = base();
  ASSERT_EQ(b.messages.size(), cases.size());
  ExpectWellFormed(b);
  const std::string log = inst.log();
  int cuts = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].size);
    EXPECT_EQ(b.messages[i].header.textLength, cases[i].textLength);
    const std::string name = "\\" + std::to_string(i + 2) + ".MSG\" is too long; its text was cut.";
    const size_t at = log.find(name);
    EXPECT_EQ(at != std::string::npos, cases[i].cut) << log;
    if (at != std::string::npos) EXPECT_EQ(log.find(name, at + 1), std::string::npos);
    cuts += cases[i].cut;
  }
  EXPECT_THAT(r.screen, HasSubstr("Warnings:      " + std::to_string(cuts)));
}

TEST_F(TossBadInput, EveryByteValueInNamesSubjectAndText) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  for (int shift = 0; shift < 4; ++shift) {
    StoredMsg m = Message("", all.substr(static_cast<size_t>(shift)) + all + std::string("\0tail", 5));
    m.from = all.substr(static_cast<size_t>(shift) * 36, 36);
    m.to = all.substr(static_cast<size_t>(shift) * 36 + 100, 36);
    m.subject = all.substr(static_cast<size_t>(shift) * 50, 72);
    m.dateTime = all.substr(static_cast<size_t>(shift) * 20 + 150, 20);
    m.orig = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    m.dest = {0x8000, 0x8000, 0x8000, 0x8000};
    m.attribute = 0xFFFF;
    qxtest::WriteStoredMsg(dir(), static_cast<uint32_t>(shift + 2), m);
  }
  for (uint8_t options : std::vector<uint8_t>{0x00, 0xF0}) {
    inst.area(1).options = options;
    inst.writeMbases();
    inst.removeFile(qxtest::HighWaterPath(dir()));
    auto r = inst.run({"toss"});
    ASSERT_EQ(r.exitCode, 0) << r.screen;
  }
  const BaseContents b = base();
  ASSERT_EQ(b.messages.size(), 8u);
  ExpectWellFormed(b);
  ASSERT_EQ(b.index.size(), 8u);
  for (const auto& m : b.messages) EXPECT_EQ(m.header.status, 0x02);
}

TEST_F(TossBadInput, OverlongAndMalformedControlLines) {
  const std::string longId = std::string(10000, 'A');
  // A MSGID line of 10,000 characters keeps its first 70 after the
  // keyword; the rest of the line is body text.
  qxtest::WriteStoredMsg(dir(), 2, Message("long", "\x01MSGID: " + longId + "\rBody\r"));
  // A REPLY just as long names that MSGID by the same first 70 characters.
  qxtest::WriteStoredMsg(dir(), 3, Message("reply", "\x01REPLY: " + longId + "\rBody\r"));
  // A MSGID without ':' or serial, zones beyond 16 bits, a bare keyword,
  // and a text that ends inside the control lines.
  qxtest::WriteStoredMsg(dir(), 4, Message("no colon", "\x01MSGID: 99999\rBody\r"));
  qxtest::WriteStoredMsg(dir(), 5, Message("bare", "\x01MSGID:\r\x01REPLY:\r\x01"));
  qxtest::WriteStoredMsg(dir(), 6, Message("only", "\x01MSGID: 70000:1/1 1"));
  auto r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const BaseContents b = base();
  ASSERT_EQ(b.messages.size(), 5u);
  ExpectWellFormed(b);
  const std::string kept = std::string(70, 'a');
  EXPECT_EQ(std::string(b.index[0].msgidText), kept);
  EXPECT_EQ(b.index[0].msgidCrc, qx::Crc32Update(kept.data(), kept.size(), 0xFFFFFFFFu));
  EXPECT_EQ(b.messages[1].header.replyBack, 1);
  EXPECT_EQ(b.messages[0].header.replyCount, 1);
  EXPECT_EQ(b.messages[2].header.fromZone, static_cast<uint16_t>(99999));
  EXPECT_STREQ(b.index[2].msgidText, "99999");
  // "\x01MSGID:" alone has no text: an empty MSGID, recorded with the CRC of
  // nothing, and links nothing.
  EXPECT_EQ(b.messages[3].header.replyBack, 0);
  EXPECT_EQ(b.messages[4].header.fromZone, static_cast<uint16_t>(70000));
  EXPECT_STREQ(b.index[4].msgidText, "70000:1/1 1");
}

TEST_F(TossBadInput, BaseFilesThatDisagree) {
  std::vector<BaseMsg> old(5);
  for (size_t i = 0; i < old.size(); ++i) {
    old[i].header = qxtest::MakeHeader("Old", "All", "old", 0x02);
    old[i].lines = {"x"};
  }
  old[4].header.status = 0;  // the index is padded, never rebuilt
  qxtest::WriteBase(stem(), old);
  const std::string hdr = inst.readFile(stem() + ".HDR");
  const std::string idx = inst.readFile(stem() + ".IDX");
  // A partial header record at the end, and an index one record longer
  // than the header file and with a partial record of its own.
  inst.writeFile(stem() + ".HDR", hdr + std::string(100, '\xEE'));
  inst.writeFile(stem() + ".IDX", idx + std::string(104, '\0') + std::string(50, '\xEE'));
  qxtest::WriteStoredMsg(dir(), 2, Message("new", "\x01MSGID: 1:2/3 1\rNew\r"));
  auto r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const BaseContents b = base();
  EXPECT_EQ(b.hdr.size(), 6 * qx::rg::kHeaderSize);
  EXPECT_EQ(b.hdr.substr(0, hdr.size()), hdr);
  ASSERT_EQ(b.messages.size(), 6u);
  EXPECT_EQ(qxtest::Name(b.messages[5].header.subject), "new");
  ExpectWellFormed(b);
  // The new message's index record lands beside its header.
  EXPECT_EQ(b.idx.size(), 6 * qx::rg::kIndexRecordSize);
  EXPECT_STREQ(b.index[5].msgidText, "1:2/3 1");
}

}  // namespace

namespace {

// A stored message that another program holds cannot be opened with
// exclusive sharing: the run ends with the open failure, and nothing of
// the area reaches the base or the mark, so the next run imports it all
// once.
TEST(TossHeldMessage, EndsTheRunWithoutAHalfImport) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.write();
  for (uint32_t n = 2; n <= 4; ++n) {
    qxtest::WriteStoredMsg(inst.msgDir(1), n, Message("m" + std::to_string(n), "Text\r"));
  }
  const std::string stem = inst.hostPath("C:\\RG\\MSGS\\GENERAL");
  const int fd = ::open(qxtest::MsgPath(inst.msgDir(1), 3).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  auto r = inst.run({"toss"});
  ::close(fd);
  EXPECT_EQ(r.exitCode, 5) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("Error opening \"C:\\FIDO\\GENERAL\\3.MSG\"."));
  EXPECT_TRUE(qxtest::ReadBase(stem).messages.empty());
  EXPECT_FALSE(qxtest::ReadHighWater(inst.msgDir(1)).has_value());

  r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const BaseContents b = qxtest::ReadBase(stem);
  ASSERT_EQ(b.messages.size(), 3u);
  EXPECT_EQ(qxtest::Name(b.messages[2].header.subject), "m4");
  EXPECT_EQ(qxtest::ReadHighWater(inst.msgDir(1)), 4u);
}

}  // namespace
