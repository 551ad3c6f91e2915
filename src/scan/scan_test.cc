// scanArea called directly on bases in a temporary directory, with a
// recording reporter: the handling of damaged bases and of directories whose
// numbers are taken.  The normal paths are proven end to end in tests/.

#include "scan/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/coding.h"
#include "store/jam_base.h"
#include "support/fault_env.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace qx {
namespace {

using ::testing::HasSubstr;
using qxtest::BaseMsg;
using qxtest::MakeHeader;
using qxtest::ReadFileBytes;

class RecordingReporter : public Reporter {
 public:
  std::vector<std::string> warnings;
  std::vector<uint16_t> cleared;
  void report(const char* text, int kind, int) override {
    if (kind == kReportWarning) warnings.push_back(text);
    if (kind == kReportFatal || kind == kReportOpenFailure) throw std::runtime_error(text);
  }
  // Runs before the status line `onStatusText` is shown.
  std::string onStatusText;
  std::function<void()> onStatus;
  void showStatus(const char* text, int, uint8_t) override {
    if (onStatus && onStatusText == text) onStatus();
  }
  void logText(const char*) override {}
  // Runs when the area's scan-pending flag is cleared.
  std::function<void()> onClear;
  void clearScanPending(uint16_t areaNumber) override {
    cleared.push_back(areaNumber);
    if (onClear) onClear();
  }
  void openOrDieFailed(const std::string& path) override { throw std::runtime_error(path); }
};

class ScanHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qx_scan_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/MSGS");
    std::filesystem::create_directories(root_ + "/ECHO");
    ctx_.env = Env::Default();
    ctx_.reporter = &reporter_;
    ctx_.system.msgBaseDir = root_ + "/MSGS/";
    ctx_.system.akaTable[0] = FidoAddress{2, 250, 1, 0};
    ctx_.area.baseName = "GENERAL";
    ctx_.area.msgDir = root_ + "/ECHO/";
    ctx_.area.scanPending = true;
    ctx_.area.areaType = 1;
    ctx_.area.aka = FidoAddress{1, 234, 56, 0};
    ctx_.options.doScan = true;
    ctx_.options.netmailMode = kNetmailFirst;
    ctx_.currentAreaNumber = 1;
    ctx_.areaCount = 1;
    ctx_.messageClock = 866000000;
    ASSERT_TRUE(ctx_.buffers.textBuffer.tryAllocate(2 * kBlock));
    ASSERT_TRUE(ctx_.buffers.outputBuffer.tryAllocate(2 * kBlock));
    // Two records per batch, so that a walk crosses batch boundaries.
    ASSERT_TRUE(ctx_.buffers.headerCache.tryAllocate(2 * rg::kHeaderSize));
    // A text window smaller than some blocks: they are read on their own.
    ASSERT_TRUE(ctx_.buffers.textCache.tryAllocate(64));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string stem() const { return root_ + "/MSGS/GENERAL"; }
  std::string dir() const { return root_ + "/ECHO"; }
  static BaseMsg Message(const std::string& line, uint8_t status = 0) {
    BaseMsg m;
    m.header = MakeHeader("JOHN SMITH", "ALL", "Hello", status);
    m.lines = {line};
    return m;
  }
  // The text of an exported message after its MSGID and PID lines.
  static std::string Body(const qxtest::StoredMsg& m) {
    const size_t pid = m.text.find("\x01PID:");
    return pid == std::string::npos ? "" : m.text.substr(m.text.find('\r', pid) + 1);
  }
  std::string record(const std::string& hdr, size_t n) const {
    return hdr.substr(n * rg::kHeaderSize, rg::kHeaderSize);
  }

  std::string root_;
  RecordingReporter reporter_;
  RunContext ctx_;
};

TEST_F(ScanHarness, HeaderFileWithAPartialRecordAtTheEnd) {
  qxtest::WriteBase(stem(), {Message("one"), Message("two"), Message("three")});
  std::string hdr = ReadFileBytes(stem() + ".HDR") + std::string(100, '\x00');
  qxtest::WriteFileBytes(stem() + ".HDR", hdr);

  EXPECT_EQ(scanArea(ctx_), 3);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(qxtest::ReadHighWater(dir()), 4u);
  const std::string after = ReadFileBytes(stem() + ".HDR");
  ASSERT_EQ(after.size(), hdr.size());
  EXPECT_EQ(after.substr(3 * rg::kHeaderSize), std::string(100, '\x00'));
  for (size_t n = 0; n < 3; ++n) EXPECT_EQ(after[n * rg::kHeaderSize + rg::kStatus], rg::kSent);
  EXPECT_EQ(reporter_.cleared, (std::vector<uint16_t>{1}));
}

TEST_F(ScanHarness, RecordsWhoseTextLiesOutsideTheTextFileAreLeftAsTheyAre) {
  std::vector<BaseMsg> messages = {Message("before"), Message("pointer past"),
                                   Message("length past"), Message("pointer zero"),
                                   Message("after"), Message("")};
  qxtest::WriteBase(stem(), messages);
  std::string hdr = ReadFileBytes(stem() + ".HDR");
  const uint32_t datLength = static_cast<uint32_t>(ReadFileBytes(stem() + ".DAT").size());
  auto at = [&](size_t n, size_t field) {
    return reinterpret_cast<uint8_t*>(&hdr[n * rg::kHeaderSize + field]);
  };
  EncodeFixed32(at(1, rg::kTextPointer), datLength + 10);
  EncodeFixed16(at(2, rg::kTextLength), 60000);
  EncodeFixed32(at(3, rg::kTextPointer), 0);
  // An empty text (length 0) is exported empty, wherever its pointer points.
  EncodeFixed32(at(5, rg::kTextPointer), 0);
  EncodeFixed16(at(5, rg::kTextLength), 0);
  qxtest::WriteFileBytes(stem() + ".HDR", hdr);

  EXPECT_EQ(scanArea(ctx_), 3);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(Body(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 2))), "before\r");
  EXPECT_EQ(Body(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 3))), "after\r");
  EXPECT_EQ(Body(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 4))), "");
  const std::string after = ReadFileBytes(stem() + ".HDR");
  for (size_t n : {1u, 2u, 3u}) EXPECT_EQ(record(after, n), record(hdr, n)) << n;
  EXPECT_EQ(reporter_.warnings.size(), 3u);
  EXPECT_THAT(reporter_.warnings[0], HasSubstr("Message 2 of GENERAL"));
  // Two messages exported, so two MSGIDs in the reply index; the rest stay empty.
  const qxtest::BaseContents base = qxtest::ReadBase(stem());
  ASSERT_EQ(base.index.size(), 6u);
  EXPECT_NE(base.index[0].msgidCrc, 0u);
  EXPECT_EQ(base.index[1].msgidCrc, 0u);
  EXPECT_NE(base.index[4].msgidCrc, 0u);
  EXPECT_NE(base.index[5].msgidCrc, 0u);
}

TEST_F(ScanHarness, LengthBytesPastTheBlockAndOverlongNames) {
  BaseMsg m = Message("");
  m.rawBlock = std::string("\x02hi\x40trunc", 9);  // the second line claims 64 bytes
  // Length bytes of 255 in the names: only the field's 36 characters count,
  // and the stored message keeps 35 of them and a NUL.
  m.header.fromName1[0] = 255;
  std::memset(m.header.fromName1 + 1, 'A', 36);
  m.header.toName1[0] = 200;
  std::memset(m.header.toName1 + 1, 'B', 36);
  m.header.subject[0] = 255;
  std::memset(m.header.subject + 1, 'S', 40);
  qxtest::WriteBase(stem(), {m});

  EXPECT_EQ(scanArea(ctx_), 1);
  const qxtest::StoredMsg out = qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 2));
  EXPECT_EQ(Body(out), "hi\rtrunc\r");
  EXPECT_EQ(out.from, "A" + std::string(34, 'a'));  // 35 characters and a NUL
  EXPECT_EQ(out.to, "B" + std::string(34, 'b'));
  EXPECT_EQ(out.subject, std::string(40, 'S'));
}

TEST_F(ScanHarness, ReplyBackBeyondTheStartAndAShortIndex) {
  std::vector<BaseMsg> messages = {Message("first", rg::kSent), Message("second", rg::kSent),
                                   Message("reply"), Message("reply too")};
  messages[0].msgid = "1:2/3 abc";
  messages[2].header.replyBack = 3;      // would lie before the first record
  messages[3].header.replyBack = 65535;
  qxtest::WriteBase(stem(), messages);
  // An index of one record beside four headers, the last of them unsent.
  const std::string idx = ReadFileBytes(stem() + ".IDX");
  qxtest::WriteFileBytes(stem() + ".IDX", idx.substr(0, rg::kIndexRecordSize));

  EXPECT_EQ(scanArea(ctx_), 2);
  for (uint32_t n : {2u, 3u})
    EXPECT_THAT(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), n)).text,
                ::testing::Not(HasSubstr("REPLY")));
  EXPECT_EQ(ctx_.counters.linked, 0);
  const qxtest::BaseContents base = qxtest::ReadBase(stem());
  ASSERT_EQ(base.index.size(), 4u);
  EXPECT_EQ(std::string(base.index[0].msgidText), "1:2/3 abc");
  EXPECT_EQ(std::string(base.index[2].msgidText), "1:234/56 339d7272");
  EXPECT_EQ(std::string(base.index[3].msgidText), "1:234/56 339d7273");
}

TEST_F(ScanHarness, NumbersTakenByFilesAndDirectoriesArePassedOver) {
  qxtest::WriteBase(stem(), {Message("a"), Message("b"), Message("c")});
  qxtest::WriteFileBytes(qxtest::MsgPath(dir(), 3), "not ours");
  std::filesystem::create_directory(dir() + "/4.MSG");
  qxtest::WriteFileBytes(qxtest::MsgPath(dir(), 6), "not ours either");

  EXPECT_EQ(scanArea(ctx_), 3);
  EXPECT_EQ(Body(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 2))), "a\r");
  EXPECT_EQ(ReadFileBytes(qxtest::MsgPath(dir(), 3)), "not ours");
  EXPECT_TRUE(std::filesystem::is_directory(dir() + "/4.MSG"));
  EXPECT_EQ(Body(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 5))), "b\r");
  EXPECT_EQ(ReadFileBytes(qxtest::MsgPath(dir(), 6)), "not ours either");
  EXPECT_EQ(Body(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 7))), "c\r");
  EXPECT_EQ(qxtest::ReadHighWater(dir()), 7u);
}

// A temporary export file left by a run that was stopped while one was
// written under that name is removed by the next scan that exports.
TEST_F(ScanHarness, AStaleTemporaryExportIsRemoved) {
  qxtest::WriteBase(stem(), {Message("a")});
  qxtest::WriteFileBytes(dir() + "/QX$$$$$$.$$$", "half an export");
  EXPECT_EQ(scanArea(ctx_), 1);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/QX$$$$$$.$$$"));
  EXPECT_EQ(Body(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 2))), "a\r");
  EXPECT_EQ(qxtest::FileNames(dir()), (std::vector<std::string>{"2.msg", "HI_WATER.MRK"}));
}

// The real Env without its watch of directories, as on a system that has
// none: every number is then looked up before it is used.
class UnwatchedEnv : public qxtest::FaultEnv {
 public:
  UnwatchedEnv() : FaultEnv(Env::Default()) {}
  bool WatchDirectory(const Directory&, const std::string&, DirectoryWatch* watch,
                      std::vector<std::string>* others) override {
    watch->Close();
    others->clear();
    return false;
  }
};

// A file that another program writes while the scan works, in a spelling
// other than the one exports get, ends the exports before its number, and
// the mark stays below it: seen by the watch, or by looking the number up.
TEST_F(ScanHarness, ANewcomerInAnotherSpellingEndsTheExports) {
  UnwatchedEnv unwatched;
  for (Env* env : {Env::Default(), static_cast<Env*>(&unwatched)}) {
    ctx_.env = env;
    struct Case {
      const char* status;  // shown just before the newcomer appears
      const char* name;
      std::vector<uint32_t> exported;
    } cases[] = {
        {"Exporting: 2", "3.MSG", {2}},
        {"Exporting: 1", "4.Msg", {2, 3}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (env == &unwatched ? " (looked up)" : " (watched)"));
      std::filesystem::remove_all(dir());
      std::filesystem::create_directories(dir());
      qxtest::WriteBase(stem(), {Message("a"), Message("b"), Message("c")});
      reporter_.warnings.clear();
      reporter_.onStatusText = c.status;
      reporter_.onStatus = [&] { qxtest::WriteFileBytes(dir() + "/" + c.name, "inbound"); };

      EXPECT_EQ(scanArea(ctx_), static_cast<int32_t>(c.exported.size()));
      std::vector<uint32_t> numbers = c.exported;
      numbers.push_back(static_cast<uint32_t>(std::stoul(c.name)));
      EXPECT_EQ(qxtest::MsgNumbers(dir()), numbers);
      EXPECT_EQ(ReadFileBytes(dir() + "/" + c.name), "inbound");
      EXPECT_EQ(qxtest::ReadHighWater(dir()), c.exported.back());
      EXPECT_THAT(reporter_.warnings,
                  ::testing::Contains(HasSubstr("stopped (new inbound mail arrived)")));
    }
  }
}

// The real Env, with the BBS posting a message to the base at `stem` (its
// text, then its header) right after the text file is measured, once armed.
class PostingEnv : public qxtest::FaultEnv {
 public:
  explicit PostingEnv(std::string stem) : FaultEnv(Env::Default()), stem_(std::move(stem)) {}
  bool armed = false;
  bool posted = false;
  bool Open(const std::string& path, OpenMode mode, Share share, File* file) override {
    const bool ok = FaultEnv::Open(path, mode, share, file);
    if (ok && path == stem_ + ".DAT") texts_.push_back(file->handle());
    return ok;
  }
  void FileClose(intptr_t h) override {
    texts_.erase(std::remove(texts_.begin(), texts_.end(), h), texts_.end());
    FaultEnv::FileClose(h);
  }
  int64_t FileLength(intptr_t h) override {
    const int64_t length = FaultEnv::FileLength(h);
    if (armed && std::find(texts_.begin(), texts_.end(), h) != texts_.end()) {
      armed = false;
      posted = true;
      qxtest::PostOnTheBbs(stem_);
    }
    return length;
  }

 private:
  std::string stem_;
  std::vector<intptr_t> texts_;
};

// After the walk the base is measured again for messages posted meanwhile:
// the header file first, then the text file, so that a message the BBS
// posts in between (text first, then header) is either walked with its text
// inside the measured length or left whole for the next scan, never found
// without readable text.
TEST_F(ScanHarness, AMessagePostedWhileTheBaseIsMeasuredAgainIsNotMissed) {
  qxtest::WriteBase(stem(), {Message("a")});
  PostingEnv env(stem());
  ctx_.env = &env;
  reporter_.onClear = [&] { env.armed = true; };
  EXPECT_EQ(scanArea(ctx_), 1);
  EXPECT_TRUE(env.posted);
  EXPECT_TRUE(reporter_.warnings.empty()) << reporter_.warnings.front();
  reporter_.onClear = nullptr;
  reporter_.warnings.clear();
  // The next scan exports it.
  EXPECT_EQ(scanArea(ctx_), 1);
  EXPECT_EQ(Body(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 3))), "Posted on the BBS\r");
  EXPECT_TRUE(reporter_.warnings.empty());
}

TEST_F(ScanHarness, NetmailBaseWithDamagedRecords) {
  ctx_.options.netmailMode = kNetmailPass;
  ctx_.currentAreaNumber = 0;
  ctx_.area.baseName = "EMAIL";
  ctx_.messageClock = 1800000000;
  auto netmail = [](const std::string& line) {
    BaseMsg m;
    m.header = MakeHeader("SYSOP", "JOE", "Hi", rg::kNetmail);
    m.header.date = 1800000000u - 100;
    m.header.toZone = 1, m.header.toNet = 2, m.header.toNode = 3;
    m.lines = {line};
    return m;
  };
  std::vector<BaseMsg> messages = {netmail("ok"), netmail("bad pointer"), netmail("ok too")};
  qxtest::WriteBase(root_ + "/MSGS/EMAIL", messages, {.writeIndex = false});
  std::string hdr = ReadFileBytes(root_ + "/MSGS/EMAIL.HDR");
  EncodeFixed32(reinterpret_cast<uint8_t*>(&hdr[rg::kHeaderSize + rg::kTextPointer]), 999999);
  qxtest::WriteFileBytes(root_ + "/MSGS/EMAIL.HDR", hdr + "xyz");  // and a partial record
  std::filesystem::create_directories(root_ + "/ECHO/9.MSG");     // a directory is no message

  EXPECT_EQ(scanArea(ctx_), 0);
  EXPECT_EQ(ctx_.counters.netmailOut, 2);
  EXPECT_TRUE(ctx_.netmailPassDone);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2, 3}));
  const std::string after = ReadFileBytes(root_ + "/MSGS/EMAIL.HDR");
  EXPECT_EQ(record(after, 1), record(hdr, 1));
  EXPECT_EQ(after[rg::kStatus], rg::kNetmail | rg::kSent | rg::kDeleted);
  EXPECT_FALSE(qxtest::FileExists(root_ + "/MSGS/EMAIL.IDX"));
  EXPECT_FALSE(qxtest::ReadHighWater(dir()).has_value());
  EXPECT_TRUE(reporter_.cleared.empty());
}

TEST_F(ScanHarness, JamBasesAreScannedFromTheMessageDirectory) {
  // The JAM base lies in the area's message directory; the Renegade base of
  // the same name is not looked at, and the scan-pending flag does not
  // decide whether the base is scanned.
  ctx_.options.jamBases = true;
  ctx_.options.deleteHighWater = true;
  ctx_.area.scanPending = false;
  qxtest::WriteBase(stem(), {Message("a")});
  qxtest::JamMsg m;
  m.number = 1;
  m.subfields = {{jam::kSubject, "From JAM"}};
  m.text = "j\r";
  qxtest::WriteJamBase(dir() + "/GENERAL", qxtest::BuildJamBase({m}));
  qxtest::WriteHighWater(dir(), 5);
  EXPECT_EQ(scanArea(ctx_), 1);
  EXPECT_EQ(qxtest::MsgNumbers(dir()), (std::vector<uint32_t>{2}));
  EXPECT_EQ(qxtest::ReadStoredMsg(qxtest::MsgPath(dir(), 2)).subject, "From JAM");
  EXPECT_FALSE(qxtest::ReadHighWater(dir()).has_value());  // -H
  EXPECT_EQ(reporter_.cleared, (std::vector<uint16_t>{ctx_.currentAreaNumber}));
}

}  // namespace
}  // namespace qx
