// The delete command.  End to end: the real binary purges the stored-message
// directories of a fixture installation, and the tests read what is left,
// HI_WATER.MRK, the log and the final screen.  The status rows, which the
// end of the run overwrites, are checked on purgeArea itself with a recording
// reporter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "maint/purge.h"
#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qxtest::FileNames;
using qxtest::ReadHighWater;
using qxtest::StoredMsg;
using qxtest::WriteStoredMsg;

StoredMsg Msg(const std::string& text) {
  StoredMsg m;
  m.from = "Joe Sysop";
  m.to = "All";
  m.subject = "Hi";
  m.text = text;
  return m;
}

void WriteMessages(const std::string& dir, uint32_t first, uint32_t last) {
  for (uint32_t n = first; n <= last; ++n) WriteStoredMsg(dir, n, Msg("Text " + std::to_string(n) + "\r"));
}

class PurgeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.akas[0] = {1, 234, 5, 0};
    stem = inst.addArea({.baseName = "STEM"});
    one = inst.addArea({.baseName = "ONE"});
    empty = inst.addArea({.baseName = "EMPTY"});
    local = inst.addArea({.baseName = "LOCAL", .type = 0});
    inst.write();
  }
  qxtest::Installation inst;
  int stem = 0, one = 0, empty = 0, local = 0;
};

TEST_F(PurgeRun, DeletesEveryMessageFileAndResetsTheMark) {
  const std::string dir = inst.msgDir(stem);
  WriteMessages(dir, 2, 9);
  qxtest::WriteHighWater(dir, 9);
  std::filesystem::create_directory(dir + "X.MSG");  // a directory is no message
  WriteMessages(inst.msgDir(one), 1, 1);
  qxtest::WriteHighWater(inst.msgDir(empty), 7);
  WriteMessages(inst.msgDir(local), 2, 3);  // not an echomail area
  WriteMessages(inst.netmailPath(), 2, 3);
  const std::vector<std::string> netmailBefore = FileNames(inst.netmailPath());

  const qxtest::RunResult r = inst.run({"delete", "-X"});
  EXPECT_EQ(r.exitCode, 0) << r.screen;

  EXPECT_EQ(FileNames(dir), std::vector<std::string>{"HI_WATER.MRK"});
  EXPECT_TRUE(std::filesystem::is_directory(dir + "X.MSG"));
  EXPECT_EQ(ReadHighWater(dir), 0u);
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::HighWaterPath(dir)), std::string(4, '\0'));
  // 1.MSG goes too.
  EXPECT_EQ(FileNames(inst.msgDir(one)), std::vector<std::string>{"HI_WATER.MRK"});
  EXPECT_EQ(ReadHighWater(inst.msgDir(one)), 0u);
  // A directory without message files keeps its mark; the other kinds of
  // area and the netmail directory are not touched.
  EXPECT_EQ(ReadHighWater(inst.msgDir(empty)), 7u);
  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(local)), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(FileNames(inst.netmailPath()), netmailBefore);

  const std::string log = inst.log();
  EXPECT_THAT(log, HasSubstr("Area: STEM     -=-   Purged    8\r\n"));
  EXPECT_THAT(log, HasSubstr("Area: ONE      -=-   Purged    1\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("EMPTY")));
  EXPECT_THAT(log, Not(HasSubstr("EMAIL")));
  EXPECT_THAT(r.screen, HasSubstr("Purged:       9"));
  EXPECT_THAT(log, HasSubstr("Purged:       9"));
}

TEST_F(PurgeRun, FilesThatCannotBeDeletedAreCountedAndStay) {
  const std::string dir = inst.msgDir(stem);
  WriteMessages(dir, 2, 4);
  WriteStoredMsg(dir, 5, Msg("x\r"));
  std::filesystem::rename(qxtest::MsgPath(dir, 5), dir + "5.msg");  // any case is listed
  ASSERT_EQ(chmod(qxtest::MsgPath(dir, 3).c_str(), 0444), 0);
  qxtest::WriteHighWater(dir, 5);

  const qxtest::RunResult r = inst.run({"delete", "-X"});
  EXPECT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(FileNames(dir), (std::vector<std::string>{"3.MSG", "HI_WATER.MRK"}));
  EXPECT_THAT(inst.log(), HasSubstr("Area: STEM     -=-   Purged    4\r\n"));
  // The mark goes on the file that stayed, so that the next toss does not
  // import it again.
  EXPECT_EQ(ReadHighWater(dir), 3u);
  const qxtest::RunResult again = inst.run({"toss"});
  EXPECT_EQ(again.exitCode, 0) << again.screen;
  EXPECT_THAT(again.screen, HasSubstr("Imported:       0"));
}

TEST_F(PurgeRun, OnlyTheLongLogShowsTheAreaLines) {
  WriteMessages(inst.msgDir(stem), 2, 3);
  qxtest::WriteHighWater(inst.msgDir(stem), 3);
  const qxtest::RunResult r = inst.run({"delete", "-L"});
  EXPECT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(inst.log(), Not(HasSubstr("-=-")));
  EXPECT_THAT(inst.log(), HasSubstr("Purged:       2"));
}

TEST_F(PurgeRun, AnEchomailAreaInTheNetmailDirectoryIsNotPurged) {
  inst.area(stem).msgDir = "C:/RG/NETMAIL/";
  inst.write();
  WriteMessages(inst.netmailPath(), 2, 4);
  const qxtest::RunResult r = inst.run({"delete", "-X"});
  EXPECT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(qxtest::MsgNumbers(inst.netmailPath()), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_FALSE(inst.exists(inst.netmailPath() + "HI_WATER.MRK"));
  EXPECT_THAT(inst.log(), HasSubstr("Not purging STEM (its directory is the netmail directory)."));
}

TEST_F(PurgeRun, AMarkThatCannotBeWrittenIsAnOpenFailure) {
  // 1.MSG, which the run does not import, goes, and the mark is reset.
  const std::string dir = inst.msgDir(stem);
  WriteMessages(dir, 1, 1);
  std::filesystem::create_directory(dir + "HI_WATER.MRK");
  const qxtest::RunResult r = inst.run({"delete", "-L"});
  EXPECT_EQ(r.exitCode, 5) << r.screen;
  EXPECT_THAT(inst.log(), HasSubstr("Fatal error: Unable to open file"));
  EXPECT_THAT(inst.log(), HasSubstr("HI_WATER.MRK"));
  EXPECT_TRUE(qxtest::MsgNumbers(dir).empty());
}

TEST_F(PurgeRun, AScanAfterThePurgeNumbersFromTwo) {
  const std::string dir = inst.msgDir(stem);
  WriteMessages(dir, 2, 6);
  qxtest::WriteHighWater(dir, 6);
  inst.area(stem).state = 0x04;  // scan pending
  inst.write();
  qxtest::BaseMsg m;
  m.header = qxtest::MakeHeader("Joe Sysop", "All", "Written here");
  m.lines = {"Hello"};
  qxtest::WriteBase(inst.basePath("STEM", ""), {m});

  const qxtest::RunResult r = inst.run({"delete", "scan"});
  EXPECT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(qxtest::MsgNumbers(dir), std::vector<uint32_t>{2});
  EXPECT_EQ(qxtest::ReadStoredMsg(qxtest::MsgPath(dir, 2)).subject, "Written here");
  EXPECT_EQ(ReadHighWater(dir), 2u);
}

// The purge after the toss deletes only what the toss dealt with.  Files
// above a gap in the numbers stay, the last one imported stays beside them
// with the mark on it, and the next run imports the rest and empties the
// directory.
TEST_F(PurgeRun, FilesTheTossNeverReachedStay) {
  const std::string dir = inst.msgDir(stem);
  for (uint32_t n : {2, 3, 4, 6, 7}) WriteStoredMsg(dir, n, Msg("Text " + std::to_string(n) + "\r"));
  qxtest::RunResult r = inst.run({"toss", "delete", "-X"});
  EXPECT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(qxtest::ReadBase(inst.basePath("STEM", "")).messages.size(), 3u);
  EXPECT_EQ(qxtest::MsgNumbers(dir), (std::vector<uint32_t>{4, 6, 7}));
  EXPECT_EQ(ReadHighWater(dir), 4u);
  EXPECT_THAT(inst.log(), HasSubstr("Area: STEM     -=-   Purged    2\r\n"));

  r = inst.run({"toss", "delete"});
  EXPECT_EQ(r.exitCode, 0) << r.screen;
  const qxtest::BaseContents b = qxtest::ReadBase(inst.basePath("STEM", ""));
  ASSERT_EQ(b.messages.size(), 5u);
  EXPECT_EQ(b.messages[4].lines, std::vector<std::string>{"Text 7"});
  EXPECT_TRUE(qxtest::MsgNumbers(dir).empty());
  EXPECT_EQ(ReadHighWater(dir), 0u);
}

// A toss that imports nothing into the area (a JAM base it cannot use)
// lets the purge delete nothing; without a toss the mark alone tells what
// was dealt with, and the file it names stays beside those above it.
TEST_F(PurgeRun, NothingBeyondTheMarkGoesWithoutAnImport) {
  const std::string dir = inst.msgDir(stem);
  WriteMessages(dir, 2, 5);
  qxtest::WriteHighWater(dir, 3);
  // A JAM base the toss cannot use: the toss of -J imports nothing.
  qxtest::WriteFileBytes(dir + "STEM.JHR", std::string(1024, 'x'));
  const std::vector<std::pair<std::vector<std::string>, std::vector<uint32_t>>> runs = {
      {{"toss", "delete", "-J"}, {2, 3, 4, 5}},
      {{"delete"}, {3, 4, 5}},
  };
  for (const auto& [args, left] : runs) {
    SCOPED_TRACE(args.size());
    const qxtest::RunResult r = inst.run(args);
    EXPECT_EQ(r.exitCode, 0) << r.screen;
    EXPECT_EQ(qxtest::MsgNumbers(dir), left);
    EXPECT_EQ(ReadHighWater(dir), 3u);
  }
  WriteMessages(inst.msgDir(one), 2, 3);  // no mark at all
  const qxtest::RunResult r = inst.run({"delete"});
  EXPECT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(one)), (std::vector<uint32_t>{2, 3}));
}

// purgeArea on its own, for the status rows and the netmail pass.
class RecordingReporter : public qx::Reporter {
 public:
  std::vector<std::tuple<std::string, int, int>> status;
  std::vector<std::string> logged;
  std::vector<std::string> warnings;
  void report(const char* text, int kind, int) override {
    if (kind == qx::kReportWarning) warnings.push_back(text);
    if (kind == qx::kReportFatal || kind == qx::kReportOpenFailure) throw std::runtime_error(text);
  }
  void showStatus(const char* text, int row, uint8_t colour) override {
    status.emplace_back(text, row, colour);
  }
  void logText(const char* text) override { logged.push_back(text); }
  void clearScanPending(uint16_t) override {}
  void openOrDieFailed(const std::string& path) override { throw std::runtime_error(path); }
};

class PurgeArea : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.env = qx::Env::Default();
    ctx.reporter = &reporter;
    ctx.area.baseName = "STEM";
    ctx.area.msgDir = dir.path();
    ctx.area.areaType = 1;
    ctx.system.netmailDir = netmail.path();
    ctx.options.doDelete = true;
    ctx.options.logLevel = 2;
    ctx.options.netmailMode = qx::kNetmailNone;
    ctx.currentAreaNumber = 1;
  }
  qxtest::TempDir dir, netmail;
  RecordingReporter reporter;
  qx::RunContext ctx;
};

TEST_F(PurgeArea, StatusRowsAndLogLine) {
  WriteMessages(dir.path(), 2, 9);
  qxtest::WriteHighWater(dir.path(), 9);
  EXPECT_EQ(qx::purgeArea(ctx), 8);
  using Row = std::tuple<std::string, int, int>;
  EXPECT_EQ(reporter.status, (std::vector<Row>{Row{"Purging", 5, 14},
                                               Row{"Area: 'STEM' - Purged:    8", 6, 15}}));
  EXPECT_EQ(reporter.logged, std::vector<std::string>{"Area: STEM     -=-   Purged    8\n"});
  EXPECT_TRUE(reporter.warnings.empty());
  EXPECT_FALSE(ctx.netmailPassDone);
}

// Files that arrive after the toss (5 and 6 here, beyond the 4 it got to)
// stay for the next toss, which starts after the mark.
TEST_F(PurgeArea, FilesArrivedAfterTheTossStay) {
  WriteMessages(dir.path(), 2, 6);
  ctx.tossed.known = true;
  ctx.tossed.through = 4;
  EXPECT_EQ(qx::purgeArea(ctx), 2);
  EXPECT_EQ(qxtest::MsgNumbers(dir.path()), (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_EQ(ReadHighWater(dir.path()), 4u);
}

TEST_F(PurgeArea, NothingToPurgeShowsNothing) {
  qxtest::WriteHighWater(dir.path(), 5);
  EXPECT_EQ(qx::purgeArea(ctx), 0);
  EXPECT_TRUE(reporter.status.empty());
  EXPECT_TRUE(reporter.logged.empty());
  EXPECT_EQ(ReadHighWater(dir.path()), 5u);
}

TEST_F(PurgeArea, TheNetmailPassDeletesNothingAndEndsThePass) {
  for (uint8_t mode : {qx::kNetmailPass, qx::kNetmailOnlyPass}) {
    ctx.netmailPassDone = false;
    ctx.options.netmailMode = mode;
    ctx.area.msgDir = netmail.path();
    WriteMessages(netmail.path(), 2, 3);
    EXPECT_EQ(qx::purgeArea(ctx), 0);
    EXPECT_TRUE(ctx.netmailPassDone);
    EXPECT_EQ(qxtest::MsgNumbers(netmail.path()), (std::vector<uint32_t>{2, 3}));
    EXPECT_TRUE(reporter.status.empty());
  }
}

}  // namespace
