// End-to-end tests of the toss against a base that fills up: a Renegade base
// holds at most 32767 records (the BBS counts them as a 16-bit signed
// number).  The toss stops appending there, leaves the rest of the messages
// where they are for a run after a squash, and says so once per area.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qxtest::Installation;
using qxtest::StoredMsg;

constexpr size_t kHeader = 326;
constexpr size_t kIndex = 104;
constexpr size_t kFull = 32767;
constexpr uint16_t kReceived = 0x0004;

StoredMsg Message(const std::string& subject, qxtest::Address orig, qxtest::Address dest,
                  const std::string& to = "All") {
  StoredMsg m;
  m.from = "Joe";
  m.to = to;
  m.subject = subject;
  m.orig = orig;
  m.dest = dest;
  m.text = "Text of " + subject + "\r";
  return m;
}

const qxtest::Address kMain = {1, 234, 5, 0};
const qxtest::Address kRemote = {1, 234, 10, 0};

// `records` zero-filled header records (each an empty text, sent bit clear)
// with an index in step and an empty text file, written in one go each.
void WriteBlankBase(const std::string& stem, size_t records) {
  qxtest::WriteFileBytes(stem + ".HDR", std::string(records * kHeader, '\0'));
  qxtest::WriteFileBytes(stem + ".IDX", std::string(records * kIndex, '\0'));
  qxtest::WriteFileBytes(stem + ".DAT", "");
}

std::string Subject(const std::string& hdr, size_t record) {
  return qxtest::getString(hdr, record * kHeader + qx::rg::kSubject, qx::rg::kSubjectField);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr const char* kGeneralFull =
    "Base GENERAL is full (32767 messages); the rest is left for the next run.";

class TossLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.addArea({.baseName = "GENERAL"});
    inst.addUser({.nameA = "SysOp"});
    inst.addUser({.nameA = "Jane Q"});
    inst.write();
  }
  std::string stem() const { return inst.hostPath("C:\\RG\\MSGS\\GENERAL"); }
  std::string dir() const { return inst.msgDir(1); }
  void writeMessages() {
    for (uint32_t n = 2; n <= 6; ++n) {
      qxtest::WriteStoredMsg(dir(), n, Message("m" + std::to_string(n), kRemote, kMain));
    }
  }
  qxtest::RunResult run(std::vector<std::string> args) {
    args.push_back("-X");
    auto r = inst.run(args);
    EXPECT_EQ(r.exitCode, 0) << r.screen;
    return r;
  }

  Installation inst;
};

// Two records free: messages 2 and 3 go in, the mark stays on 3, and 4 to 6
// wait in the directory; a second run adds nothing and warns again.
TEST_F(TossLimit, StopsAtTheLimitAndLeavesTheRest) {
  WriteBlankBase(stem(), kFull - 2);
  writeMessages();
  auto r = run({"toss"});

  const std::string hdr = qxtest::ReadFileBytes(stem() + ".HDR");
  ASSERT_EQ(hdr.size(), kFull * kHeader);
  EXPECT_EQ(Subject(hdr, kFull - 2), "m2");
  EXPECT_EQ(Subject(hdr, kFull - 1), "m3");
  EXPECT_EQ(qxtest::ReadFileBytes(stem() + ".IDX").size(), kFull * kIndex);
  EXPECT_EQ(qxtest::ReadHighWater(dir()), 3u);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2, 3, 4, 5, 6}));
  const std::string log = inst.log();
  EXPECT_EQ(Count(log, kGeneralFull), 1u) << log;
  EXPECT_THAT(log, HasSubstr("Area: GENERAL  -=- Imported    2"));

  const std::string dat = qxtest::ReadFileBytes(stem() + ".DAT");
  run({"toss"});
  EXPECT_EQ(qxtest::ReadFileBytes(stem() + ".HDR"), hdr);
  EXPECT_EQ(qxtest::ReadFileBytes(stem() + ".DAT"), dat);
  EXPECT_EQ(qxtest::ReadHighWater(dir()), 3u);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2, 3, 4, 5, 6}));
  const std::string second = inst.log().substr(log.size());
  EXPECT_EQ(Count(second, kGeneralFull), 1u) << second;
  EXPECT_THAT(second, Not(HasSubstr("-=- Imported")));
}

// A base that is full, or holds more than the BBS can count (made by
// another program), takes nothing: its files stay byte for byte, the mark
// is not written and the area warns.  A base exactly filled by the last
// message in the directory gives no warning.
TEST_F(TossLimit, FullOrOverfullBaseTakesNothing) {
  struct Case {
    size_t records;
    bool partialRecord;  // a cut record at the end, which is left alone too
  } cases[] = {{kFull, false}, {kFull + 1, false}, {kFull, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + (c.partialRecord ? " + partial" : ""));
    WriteBlankBase(stem(), c.records);
    if (c.partialRecord) {
      qxtest::WriteFileBytes(stem() + ".HDR",
                             std::string(c.records * kHeader + 100, '\0'));
    }
    qxtest::WriteFileBytes(stem() + ".IDX", "");  // would be rebuilt if touched
    inst.removeFile(qxtest::HighWaterPath(dir()));
    writeMessages();
    const std::string hdr = qxtest::ReadFileBytes(stem() + ".HDR");
    const size_t before = inst.log().size();
    run({"toss"});
    EXPECT_EQ(qxtest::ReadFileBytes(stem() + ".HDR"), hdr);
    EXPECT_EQ(qxtest::ReadFileBytes(stem() + ".DAT"), "");
    EXPECT_EQ(qxtest::ReadFileBytes(stem() + ".IDX"), "");
    EXPECT_FALSE(qxtest::ReadHighWater(dir()).has_value());
    EXPECT_EQ(qxtest::MsgNumbers(dir()).size(), 5u);
    const std::string log = inst.log().substr(before);
    EXPECT_EQ(Count(log, kGeneralFull), 1u) << log;
    EXPECT_THAT(log, Not(HasSubstr("-=- Imported")));
  }

  // Five records free for five messages: all in, no warning.
  WriteBlankBase(stem(), kFull - 5);
  inst.removeFile(qxtest::HighWaterPath(dir()));
  const size_t before = inst.log().size();
  run({"toss"});
  EXPECT_EQ(qxtest::ReadFileBytes(stem() + ".HDR").size(), kFull * kHeader);
  EXPECT_EQ(qxtest::ReadHighWater(dir()), 6u);
  EXPECT_THAT(inst.log().substr(before), Not(HasSubstr("is full")));
}

// With the delete command in the same run, the messages a full base could
// not take are not purged, and the mark is written on the last one imported
// so that the next run goes on after it rather than importing it again.
TEST_F(TossLimit, DeleteInTheSameRunKeepsWhatWasNotImported) {
  WriteBlankBase(stem(), kFull - 2);
  writeMessages();
  run({"toss", "delete"});
  EXPECT_EQ(qxtest::ReadFileBytes(stem() + ".HDR").size(), kFull * kHeader);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(qxtest::ReadHighWater(dir()), 3u);

  // Once the base has room again (here: it is emptied), the rest follows.
  WriteBlankBase(stem(), 0);
  run({"toss", "delete"});
  const qxtest::BaseContents b = qxtest::ReadBase(stem());
  ASSERT_EQ(b.messages.size(), 3u);
  EXPECT_EQ(qxtest::Name(b.messages[0].header.subject), "m4");
  EXPECT_EQ(qxtest::Name(b.messages[2].header.subject), "m6");
  EXPECT_TRUE(qxtest::MsgNumbers(dir()).empty());
}

// A reply index of 32768 records or more (beside a base at or below its
// limit) is counted wide: the toss and the scan go on working, and a full
// base is only skipped with its warning.
TEST_F(TossLimit, AnIndexBeyondTheSixteenBitCountKeepsTheAreaWorking) {
  for (const size_t records : {kFull - 2, kFull}) {
    SCOPED_TRACE(records);
    WriteBlankBase(stem(), records);
    qxtest::WriteFileBytes(stem() + ".IDX", std::string((kFull + 1) * kIndex, '\0'));
    inst.removeFile(qxtest::HighWaterPath(dir()));
    writeMessages();
    const size_t before = inst.log().size();
    run({"toss"});
    run({"scan"});
    const std::string hdr = qxtest::ReadFileBytes(stem() + ".HDR");
    ASSERT_EQ(hdr.size(), kFull * kHeader);
    const std::string log = inst.log().substr(before);
    EXPECT_EQ(Count(log, kGeneralFull), 1u) << log;
    if (records < kFull) {
      EXPECT_EQ(Subject(hdr, kFull - 1), "m3");
      EXPECT_EQ(qxtest::ReadFileBytes(stem() + ".IDX").size(), kFull * kIndex);
      EXPECT_EQ(qxtest::ReadHighWater(dir()), 3u);
    }
  }
}

// Netmail into a full EMAIL base: the first message fills it, the others
// stay untouched (neither deleted nor marked Received, also with -K), and
// only the addressee of the one delivered is told of mail.
TEST_F(TossLimit, NetmailStopsAtTheLimit) {
  const std::string email = inst.hostPath("C:\\RG\\MSGS\\EMAIL");
  const std::string net = inst.netmailPath();
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "-K" : "delete");
    inst.write();  // users' mail-waiting bytes back to 0
    WriteBlankBase(email, kFull - 1);
    qxtest::WriteStoredMsg(net, 2, Message("n2", kRemote, kMain, "SysOp"));
    qxtest::WriteStoredMsg(net, 3, Message("n3", kRemote, kMain, "Jane Q"));
    qxtest::WriteStoredMsg(net, 4, Message("n4", kRemote, kMain, "Jane Q"));
    const std::string three = qxtest::ReadFileBytes(qxtest::MsgPath(net, 3));
    const std::string four = qxtest::ReadFileBytes(qxtest::MsgPath(net, 4));
    const size_t before = inst.log().size();
    std::vector<std::string> args = {"toss"};
    if (keep) args.push_back("-K");
    run(args);

    const std::string hdr = qxtest::ReadFileBytes(email + ".HDR");
    ASSERT_EQ(hdr.size(), kFull * kHeader);
    EXPECT_EQ(Subject(hdr, kFull - 1), "n2");
    if (keep) {
      EXPECT_TRUE(qxtest::ReadStoredMsg(qxtest::MsgPath(net, 2)).attribute & kReceived);
    } else {
      EXPECT_FALSE(qxtest::FileExists(qxtest::MsgPath(net, 2)));
    }
    EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(net, 3)), three);
    EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(net, 4)), four);
    const std::string users = qxtest::ReadFileBytes(inst.usersPath());
    EXPECT_EQ(static_cast<uint8_t>(users[0 * 512 + 456]), 1);
    EXPECT_EQ(static_cast<uint8_t>(users[1 * 512 + 456]), 0);
    const std::string log = inst.log().substr(before);
    EXPECT_EQ(Count(log, "Base EMAIL is full (32767 messages); the rest is left for the next run."),
              1u)
        << log;
    EXPECT_THAT(log, HasSubstr("Area: NETMAIL  -=- Imported    1"));
    inst.removeFile(qxtest::MsgPath(net, 2));
    inst.removeFile(qxtest::MsgPath(net, 3));
    inst.removeFile(qxtest::MsgPath(net, 4));
  }
}

}  // namespace
