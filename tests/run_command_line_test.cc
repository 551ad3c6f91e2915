// End-to-end tests of the command line: the usage screens, the invalid
// parameter and conflict paths (all end with exit code 0 before any file is
// touched), the upper-casing of option letters in the log, and the -S base
// selection with its exit code 7.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "run/options.h"
#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using qxtest::Installation;
using qxtest::ScreenRow;
using qxtest::StoredMsg;

// Rows 4 on of the final screen, as many as `count`.
std::vector<std::string> Rows(const std::string& screen, int first, int count) {
  std::vector<std::string> rows;
  for (int r = first; r < first + count; ++r) rows.push_back(ScreenRow(screen, r));
  return rows;
}

std::vector<std::string> Lines(const std::vector<const char*>& lines) {
  return std::vector<std::string>(lines.begin(), lines.end());
}

// The run touched nothing: no lock file left, no cache, no log.
void ExpectUntouched(const Installation& inst) {
  EXPECT_FALSE(qxtest::FileExists(inst.lockPath()));
  EXPECT_FALSE(qxtest::FileExists(inst.cachePath()));
  EXPECT_FALSE(qxtest::FileExists(inst.logPath()));
}

TEST(RunUsage, NoArgumentsAndHelpShowTheMainScreenMoreShowsTheOther) {
  struct Case {
    std::vector<std::string> args;
    bool more;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"-?"}, false},
      {{"toss", "/?"}, false},
      {{"-M"}, true},
      {{"toss", "-m", "-Q", "squash"}, true},  // -M ends the parse at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Installation inst;
    inst.write();
    const qxtest::RunResult r = inst.run(c.args);
    EXPECT_EQ(r.exitCode, 0);
    const auto& expected = c.more ? qx::moreUsageLines() : qx::mainUsageLines();
    EXPECT_EQ(Rows(r.screen, 4, static_cast<int>(expected.size())), Lines(expected));
    EXPECT_THAT(ScreenRow(r.screen, 1), HasSubstr("QUERNIX v1.13FW \xF9 Renegade Mail Utility"));
    ExpectUntouched(inst);
  }
}

// Invalid parameters and conflicts pause for five seconds before the usage
// screen, so the cases run side by side.
TEST(RunUsage, InvalidParametersAndEveryConflictEndWithTheUsageScreen) {
  const std::vector<std::vector<std::string>> cases = {
      {"toss", "-Q"},              // unknown letter
      {"toss", "-P"},
      {"toss", "-9"},
      {"toss", "/["},
      {"toss", "-"},               // a prefix without a letter
      {"toss", "-T"},              // no tear text follows
      {"-L"},                      // no command word
      {"hello", "-X"},
      {"toss", "-n", "-o"},        // -N followed by -O
      {"scan", "-Gc:\\gecho\\"},   // -G with scan
      {"toss", "-1", "-2"},        // one-message modes 1 and 2
      {"toss", "-C", "-Gc:\\ge"},  // -C with -G
      {"toss", "-E", "-O"},        // -E with only-netmail
      {"squash", "toss"},          // squash with another command
      {"squash", "scan"},
      {"delete", "squash"},
  };
  std::vector<std::unique_ptr<Installation>> installations;
  std::vector<qxtest::RunningProcess> runs;
  for (const auto& args : cases) {
    installations.push_back(std::make_unique<Installation>());
    installations.back()->write();
    runs.push_back(installations.back()->start(args));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(cases[i]));
    const qxtest::RunResult r = runs[i].wait();
    EXPECT_EQ(r.exitCode, 0);
    // The message at row 4 was blanked completely before the usage screen
    // took its place: nothing of it is left beside "Commands:".
    EXPECT_EQ(Rows(r.screen, 4, 20), Lines(qx::mainUsageLines()));
    ExpectUntouched(*installations[i]);
  }
}

// Accepted combinations run (the cache file shows that a run took place).
TEST(RunUsage, AcceptedCombinationsRun) {
  const std::vector<std::vector<std::string>> cases = {
      {"toss", "-o", "-n"},         // -O then -N: no netmail pass
      {"toss", "hello"},            // an extra word is passed over
      {"toss", "-1", "-1"},         // smart mode
      {"TOSS", "/l", "-Lxyz"},      // case of the command word; rest ignored
      {"squash", "-D30"},
      {"scan", "-T", "scan"},       // the tear text is not a command word
      {"toss", "-Gc:\\gecho"},      // (fails later: no GEcho files; not a conflict)
      {"toss", "-G"},               // GEcho's files in the current directory
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Installation inst;
    inst.write();
    const qxtest::RunResult r = inst.run(args);
    if (args.back().rfind("-G", 0) == 0) {
      EXPECT_EQ(r.exitCode, 5);
      const std::string dir = args.back().size() > 2 ? "c:\\gecho\\" : "";
      EXPECT_THAT(r.screen, HasSubstr("Error opening \"" + dir + "AREAFILE.GE\"."));
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.screen;
      EXPECT_EQ(ScreenRow(r.screen, 6), "Complete.");
      EXPECT_TRUE(qxtest::FileExists(inst.cachePath()));
    }
    EXPECT_FALSE(qxtest::FileExists(inst.lockPath()));
  }
}

TEST(RunUsage, OptionLettersAreLoggedUpperCased) {
  Installation inst;
  inst.write();
  const qxtest::RunResult r = inst.run({"toss", "-l", "/x", "-n", "-b4"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(inst.log(), HasSubstr("Command line parameters: \"toss -L /X -N -B4\"\r\n\r\n"));
}

// -S: which areas a toss visits.  Every area and the netmail directory hold
// one message; a visited area gets a base, the netmail pass an EMAIL base.
class RunSelection : public ::testing::Test {
 protected:
  static constexpr int kAreas = 10;
  void SetUp() override {
    for (int i = 1; i <= kAreas; ++i) inst.addArea({.baseName = "AREA" + std::to_string(i)});
    inst.write();
    refill();
  }
  // One message in every area and in the netmail directory; no bases.
  void refill() {
    inst.removeFile(inst.basePath("EMAIL", ".HDR"));
    for (int i = 1; i <= kAreas; ++i) {
      inst.removeFile(inst.basePath(stem(i), ".HDR"));
      inst.removeFile(qxtest::HighWaterPath(inst.msgDir(i)));
    }
    const StoredMsg m = qxtest::InboundMsg("Joe", "Hi", "Hello\r", "SysOp");
    for (int i = 1; i <= kAreas; ++i) qxtest::WriteStoredMsg(inst.msgDir(i), 2, m);
    qxtest::WriteStoredMsg(inst.netmailPath(), 2, m);
  }
  // The bases the run created: "EMAIL" and area numbers.
  std::vector<std::string> visited() const {
    std::vector<std::string> v;
    if (qxtest::FileExists(inst.basePath("EMAIL", ".HDR"))) v.push_back("EMAIL");
    for (int i = 1; i <= kAreas; ++i) {
      if (qxtest::FileExists(inst.basePath(stem(i), ".HDR"))) {
        v.push_back(std::to_string(i));
      }
    }
    return v;
  }
  static std::string stem(int area) { return "AREA" + std::to_string(area); }
  Installation inst;
};

TEST_F(RunSelection, ListsAndRangesSelectAreasAndTheNetmailPass) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> visited;
  };
  const std::vector<Case> cases = {
      {{"-S3,5-7"}, {"3", "5", "6", "7"}},
      {{"-S0,3"}, {"EMAIL", "3"}},
      {{"-S3,"}, {"EMAIL", "3"}},  // an empty item is 0
      {{"-S"}, {"EMAIL"}},
      {{"-S2", "-N"}, {"2"}},
      {{"-S0", "-N"}, {}},
      {{"-S0"}, {"EMAIL"}},
      {{"-S10"}, {"10"}},
      {{"-S9-10,1"}, {"1", "9", "10"}},
      {{"-Sabc"}, {"EMAIL"}},       // no digits reads as 0
      {{"-S 4,+5"}, {"4", "5"}},     // blanks and a sign as the decimal reading takes them
      {{"-S4-4-9"}, {"4"}},          // the upper end stops at its first non-digit
      {{"-S-1"}, {"EMAIL", "1"}},    // an empty lower end is 0
      {{"-O"}, {"EMAIL"}},           // only netmail: the loop ends after the pass
      {{"-N"}, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {{"-S2,4", "-O"}, {"2", "4"}},  // no netmail pass selected: the areas are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    refill();
    std::vector<std::string> args = {"toss"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const qxtest::RunResult r = inst.run(args);
    ASSERT_EQ(r.exitCode, 0) << r.screen;
    EXPECT_EQ(visited(), c.visited);
  }
}

// Only the toss and the scan end the loop after an only-netmail pass.
TEST_F(RunSelection, DeleteWithOnlyNetmailStillVisitsEveryArea) {
  // Marked as imported, so that the purge may take them.
  for (int i = 1; i <= kAreas; ++i) qxtest::WriteHighWater(inst.msgDir(i), 2);
  const qxtest::RunResult r = inst.run({"delete", "-O"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  for (int i = 1; i <= kAreas; ++i) EXPECT_TRUE(qxtest::MsgNumbers(inst.msgDir(i)).empty()) << i;
  EXPECT_THAT(r.screen, HasSubstr("Purged:      10"));
}

TEST_F(RunSelection, InvalidSelectionEndsWithExitCodeSeven) {
  const std::vector<std::string> cases = {
      "-S11", "-S9-11", "-S5-3", "-S3-x", "-S1--2", "-S99999999999999999999999",
      "-S1,2,3,4,5,6,7,8,9,10,11", "-S" + std::string(5000, '7'),
  };
  for (const std::string& selection : cases) {
    SCOPED_TRACE(selection.substr(0, 40));
    const qxtest::RunResult r = inst.run({"toss", "-L", selection});
    EXPECT_EQ(r.exitCode, 7) << r.screen;
    EXPECT_EQ(ScreenRow(r.screen, 11), "Error!  Invalid base selection for '-S' parameter.");
    EXPECT_THAT(inst.log(), HasSubstr("Error!  Invalid base selection for '-S' parameter.\r\n"));
    EXPECT_FALSE(qxtest::FileExists(inst.lockPath()));
    EXPECT_TRUE(visited().empty());
  }
}

}  // namespace
