// End-to-end tests of start-up, the area loop and shutdown: the lock file,
// finding RENEGADE.DAT and RENEGADE.EXE, the area cache QUERNIX.DAT,
// MBASES.DAT's time stamp, the warning area, the log formats, Ctrl-C and the
// repair of a base whose replacement was cut off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "run/build_settings.h"
#include "support/fault_env.h"
#include "support/installation.h"
#include "support/store_fixture.h"
#include "support/sweep.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qxtest::Installation;
using qxtest::ScreenRow;
using qxtest::StoredMsg;

StoredMsg Echo(const std::string& subject) { return qxtest::InboundMsg("Joe Sysop", subject); }

std::string AreaName(int n) { return "AREA" + std::to_string(n); }

// ---- Lock file -------------------------------------------------------------

// A lock file that its run holds: the run is alive, the new one stops.
TEST(RunLock, ABusyLockFileStopsTheRunAndStays) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.write();
  inst.writeFile(inst.lockPath(), "");
  const int held = ::open(inst.lockPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, Echo("Hi"));
  const qxtest::RunResult r = inst.run({"toss", "-L"});
  ::close(held);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ScreenRow(r.screen, 4), "QUERNIX is currently busy in another task.");
  EXPECT_EQ(ScreenRow(r.screen, 5), "If this is incorrect, please delete the file QUERNIX.USE.");
  EXPECT_TRUE(qxtest::FileExists(inst.lockPath()));
  EXPECT_FALSE(qxtest::FileExists(inst.cachePath()));
  EXPECT_FALSE(qxtest::FileExists(inst.logPath()));
  EXPECT_FALSE(qxtest::FileExists(inst.basePath("GENERAL", ".HDR")));
}

// A lock file nobody holds was left by a run that was killed (or a machine
// that went down): the next run says so, does its work, and removes it.
TEST(RunLock, ALockFileLeftByADeadRunIsTakenOver) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.write();
  inst.writeFile(inst.lockPath(), "");
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, Echo("Hi"));
  const qxtest::RunResult r = inst.run({"toss", "-L"});
  EXPECT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("Imported:       1"));
  EXPECT_THAT(inst.log(),
              HasSubstr("Warning: QUERNIX.USE was left by a run that is gone; it is taken over.\r\n"));
  EXPECT_FALSE(qxtest::FileExists(inst.lockPath()));
}

// Every way a run that took the lock can end removes it.
TEST(RunLock, TheLockFileIsRemovedOnEveryExitPath) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    void (*prepare)(Installation&);
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"normal end", {"toss", "scan", "-L"}, 0, [](Installation&) {}, {}},
      {"bad -S", {"toss", "-S9"}, 7, [](Installation&) {}, {}},
      {"no RENEGADE.DAT", {"toss"}, 5, [](Installation& i) { i.removeFile(i.renegadeDatPath()); }, {}},
      {"no RENEGADE.EXE", {"toss"}, 5, [](Installation& i) { i.removeFile(i.renegadeExePath()); }, {}},
      {"log cannot be opened", {"toss", "-L"}, 5, [](Installation&) {},
       {{"QUERNIX", "C:\\NO\\SUCH\\DIR\\Q.LOG"}}},
      {"filter configuration error", {"toss", "-F"}, 8,
       [](Installation& i) { i.writeFile(i.workDir() + "/QUERNIX.CFG", "1,sideways,from,x,drop\r\n"); },
       {}},
      {"base cannot be opened", {"toss"}, 5,
       [](Installation& i) { i.makeDirs(i.basePath("AREA1", ".HDR")); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    inst.addArea({.baseName = "AREA1"});
    inst.write();
    qxtest::WriteStoredMsg(inst.msgDir(1), 2, Echo("Hi"));
    c.prepare(inst);
    const qxtest::RunResult r = inst.run(c.args, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.screen;
    EXPECT_FALSE(qxtest::FileExists(inst.lockPath()));
  }
}

// ---- RENEGADE.DAT and RENEGADE.EXE -------------------------------------------

TEST(RunLocate, RenegadeDatIsFoundInTheCurrentDirectoryPathOrRenegade) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool copyToWork;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"RENEGADE", {}, false, 0},
      {"RENEGADE list, second entry", {{"RENEGADE", "C:\\NOPE\\;c:\\rg"}}, false, 0},
      {"PATH", {{"RENEGADE", ""}, {"PATH", "/nonexistent:@RG@"}}, false, 0},
      {"current directory", {{"RENEGADE", ""}}, true, 0},
      {"nowhere", {{"RENEGADE", "C:\\NOPE\\"}}, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    inst.addArea({.baseName = "AREA1"});
    inst.write();
    if (c.copyToWork) {
      inst.writeFile(inst.workDir() + "/renegade.dat", inst.readFile(inst.renegadeDatPath()));
      inst.writeFile(inst.workDir() + "/Renegade.Exe", inst.readFile(inst.renegadeExePath()));
      inst.removeFile(inst.renegadeDatPath());
      inst.removeFile(inst.renegadeExePath());
    }
    qxtest::WriteStoredMsg(inst.msgDir(1), 2, Echo("Hi"));
    std::map<std::string, std::string> env = c.env;
    if (env.count("PATH")) env["PATH"].replace(env["PATH"].find("@RG@"), 4, inst.hostPath("C:\\RG\\"));
    const qxtest::RunResult r = inst.run({"toss"}, env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.screen;
    if (c.exitCode == 0) {
      EXPECT_EQ(qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\AREA1")).messages.size(), 1u);
    } else {
      EXPECT_EQ(ScreenRow(r.screen, 4), "Error locating \"RENEGADE.DAT\".");
      EXPECT_EQ(ScreenRow(r.screen, 5),
                "Not found in the current directory, path, or by environment variable.");
      EXPECT_FALSE(qxtest::FileExists(inst.cachePath()));
    }
    EXPECT_FALSE(qxtest::FileExists(inst.lockPath()));
  }
}

TEST(RunLocate, MissingRenegadeExeEndsWithFive) {
  Installation inst;
  inst.exeSize = -1;
  inst.write();
  const qxtest::RunResult r = inst.run({"toss"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(ScreenRow(r.screen, 4), "Error locating \"RENEGADE.EXE\".");
  EXPECT_EQ(ScreenRow(r.screen, 5), "File not found in current directory OR path.");
}

TEST(RunLocate, AnUnrecognisedRenegadeExeIsAWarningAndTheRunGoesOn) {
  for (long size : {0L, 85745L, 100000L}) {
    SCOPED_TRACE(size);
    Installation inst;
    inst.exeSize = size;
    inst.write();
    const qxtest::RunResult r = inst.run({"toss", "-L"});
    EXPECT_EQ(r.exitCode, 0) << r.screen;
    EXPECT_THAT(inst.log(), HasSubstr("\r\nWarning: Unrecognized Renegade version.  Assuming "
                                      "04-05/05-11 structures.\r\n"));
    EXPECT_EQ(ScreenRow(r.screen, 11), "Packed:         0  Warnings:      1");
  }
  for (long size : {85216L, 85744L, 86304L, 86784L, 87376L, 90528L, 92032L}) {
    SCOPED_TRACE(size);
    Installation inst;
    inst.exeSize = size;
    inst.write();
    const qxtest::RunResult r = inst.run({"toss", "-L"});
    EXPECT_EQ(r.exitCode, 0) << r.screen;
    EXPECT_THAT(inst.log(), Not(HasSubstr("Unrecognized")));
  }
}

// ---- Area cache --------------------------------------------------------------

// The 62-byte entry the cache holds for a record, built here from the field
// offsets.
std::string ExpectedEntry(const std::string& record, const qxtest::Address& aka) {
  std::string e(62, '\0');
  e.replace(0, 9, record.substr(41, 9));
  e.replace(9, 41, record.substr(50, 41));
  const uint8_t options = static_cast<uint8_t>(record[199]);
  const uint8_t state = static_cast<uint8_t>(record[200]);
  e[50] = static_cast<char>((options & ~0x0C) | ((state & 0x04) ? 0x04 : 0) | ((state & 0x01) ? 0x08 : 0));
  e[51] = record[201];
  qxtest::put16(e, 52, aka.zone);
  qxtest::put16(e, 54, aka.net);
  qxtest::put16(e, 56, aka.node);
  qxtest::put16(e, 58, aka.point);
  e.replace(60, 2, record.substr(175, 2));
  return e;
}

uint16_t DosDateOf(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);  // the runs use TZ=UTC
  return static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}
uint16_t DosTimeOf(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  return static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

class RunCache : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.akas[3] = {2, 250, 7, 1};
    inst.addArea({.baseName = "AREA1", .options = 0xF6, .state = 0x05, .akaIndex = 3, .maxMsgs = 300});
    inst.addArea({.baseName = "AREA2", .type = 0, .maxMsgs = 0x1234});
    inst.write();
    // A date the tests can put back, even seconds (DOS times have 2 s steps).
    mbasesTime = 1700000000;
    inst.setMtime(inst.mbasesPath(), mbasesTime);
  }
  void toss() {
    const qxtest::RunResult r = inst.run({"toss"});
    ASSERT_EQ(r.exitCode, 0) << r.screen;
  }
  Installation inst;
  int64_t mbasesTime = 0;
};

TEST_F(RunCache, CreatedOnTheFirstRunReusedWhileValidRebuiltWhenMbasesChanges) {
  toss();
  const std::string mbases = inst.readFile(inst.mbasesPath());
  std::string expected(1, '\0');
  qxtest::put16(expected, 1, DosDateOf(mbasesTime));
  qxtest::put16(expected, 3, DosTimeOf(mbasesTime));
  expected += ExpectedEntry(mbases.substr(0, 272), inst.akas[3]);
  expected += ExpectedEntry(mbases.substr(272, 272), inst.akas[0]);
  EXPECT_EQ(inst.readFile(inst.cachePath()), expected);

  // Reused: a cache entry changed behind MBASES.DAT's back is what the run
  // uses, as long as MBASES.DAT keeps its date and time.
  std::string cache = expected;
  qxtest::putString(cache, 5 + 62 + 0, 9, "CACHED");
  cache[5 + 62 + 51] = 1;  // area 2 is echomail in the cache only
  inst.writeFile(inst.cachePath(), cache);
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, Echo("One"));
  qxtest::WriteStoredMsg(inst.msgDir(2), 2, Echo("Two"));
  toss();
  EXPECT_TRUE(qxtest::FileExists(inst.basePath("CACHED", ".HDR")));
  EXPECT_FALSE(qxtest::FileExists(inst.basePath("AREA2", ".HDR")));
  EXPECT_EQ(inst.readFile(inst.cachePath()), cache);
  EXPECT_EQ(inst.mtime(inst.mbasesPath()), mbasesTime);

  // Rebuilt: MBASES.DAT touched (a new time); the cache follows the file.
  inst.setMtime(inst.mbasesPath(), mbasesTime + 3600);
  toss();
  std::string rebuilt = expected;
  qxtest::put16(rebuilt, 3, DosTimeOf(mbasesTime + 3600));
  EXPECT_EQ(inst.readFile(inst.cachePath()), rebuilt);
}

TEST_F(RunCache, WithoutTheCacheEveryAreaComesFromMbases) {
  inst.writeFile(inst.cachePath(), "stale");
  std::string mbases = inst.readFile(inst.mbasesPath());
  qxtest::putString(mbases, 272 + 41, 9, "DIRECT");
  mbases[272 + 201] = 1;
  inst.writeFile(inst.mbasesPath(), mbases);
  qxtest::WriteStoredMsg(inst.msgDir(2), 2, Echo("Two"));
  const qxtest::RunResult r = inst.run({"toss", "-C"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(inst.readFile(inst.cachePath()), "stale");
  EXPECT_EQ(qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\DIRECT")).messages.size(), 1u);
}

// The cache is rebuilt from MBASES.DAT whatever QUERNIX.DAT holds, as long as
// its size or stamp does not fit.
TEST_F(RunCache, ACacheOfAnySizeOrContentIsRebuilt) {
  toss();
  const std::string good = inst.readFile(inst.cachePath());
  std::string wrongStamp = good;
  wrongStamp[3] ^= 0x01;
  std::string gechoSized = good;  // 113c+9 bytes, but an old stamp
  gechoSized.resize(113 * 2 + 9, '\x7F');
  gechoSized[1] ^= 0x40;
  const std::vector<std::string> caches = {
      "", "\x01", std::string(4, '\xFF'), std::string(5, '\0'), good.substr(0, good.size() - 1),
      good + "x", wrongStamp, gechoSized, std::string(100000, '\xEE'),
  };
  for (size_t i = 0; i < caches.size(); ++i) {
    SCOPED_TRACE(i);
    inst.writeFile(inst.cachePath(), caches[i]);
    toss();
    EXPECT_EQ(inst.readFile(inst.cachePath()), good);
  }
  // A valid stamp on a cache that carries a GEcho part: accepted as it is.
  std::string withGecho = good;
  withGecho[0] = 1;
  withGecho.resize(113 * 2 + 9, '\0');
  inst.writeFile(inst.cachePath(), withGecho);
  toss();
  EXPECT_EQ(inst.readFile(inst.cachePath()), withGecho);
}

// ---- MBASES.DAT time stamp -------------------------------------------------------

TEST(RunShutdown, MbasesKeepsItsDateAndTimeAfterAScanThatClearedFlags) {
  Installation inst;
  inst.addArea({.baseName = "AREA1", .state = 0x04});
  inst.write();
  qx::RenegadeHeader h = qxtest::MakeHeader("SysOp", "All", "Hello", 0);
  h.toZone = 1, h.toNet = 2, h.toNode = 3;
  qxtest::BaseMsg m;
  m.header = h;
  m.lines = {"Hi"};
  qxtest::WriteBase(inst.hostPath("C:\\RG\\MSGS\\AREA1"), {m});
  inst.setMtime(inst.mbasesPath(), 1600000000);
  const qxtest::RunResult r = inst.run({"toss", "scan"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("Exported:      1"));
  EXPECT_EQ(inst.readFile(inst.mbasesPath())[200] & 0x04, 0);
  EXPECT_EQ(inst.mtime(inst.mbasesPath()), 1600000000);
  // The cache holds the cleared flag and keeps the stamp it was made with.
  const std::string cache = inst.readFile(inst.cachePath());
  ASSERT_EQ(cache.size(), 62u + 5u);
  EXPECT_EQ(cache[5 + 50] & 0x04, 0);
  EXPECT_EQ(qxtest::get16(cache, 1), DosDateOf(1600000000));
  EXPECT_EQ(qxtest::get16(cache, 3), DosTimeOf(1600000000));
}

// ---- Warning area ----------------------------------------------------------------

// With -G and an empty GEcho area index every echomail area is a warning;
// the missing SUMMARY.LOG then ends the run with the open failure, which is
// written at the warning row, so the final screen shows the warning area.
TEST(RunWarnings, TheWarningAreaIsClearedAndRefilledAfterThirteenWarnings) {
  for (int areas : {12, 13, 14}) {
    SCOPED_TRACE(areas);
    Installation inst;
    for (int i = 1; i <= areas; ++i) inst.addArea({.baseName = AreaName(i)});
    inst.write();
    inst.writeFile("C:\\GE\\AREAFILE.GE", "");
    inst.writeFile("C:\\GE\\AREAFILE.GEX", "");
    const qxtest::RunResult r = inst.run({"toss", "-L", "-GC:\\GE"});
    EXPECT_EQ(r.exitCode, 5);
    auto warning = [](int n) {
      return "Warning: Area for directory \"C:\\FIDO\\" + AreaName(n) + "\\\" not found in GEcho.";
    };
    const std::string failure = "Error opening \"C:\\GE\\SUMMARY.LOG\".";
    std::vector<std::string> expected;
    if (areas == 12) {
      for (int i = 1; i <= 12; ++i) expected.push_back(warning(i));
      expected.push_back(failure);
    } else if (areas == 13) {
      expected.push_back(failure);  // the area was full: cleared for the failure
      expected.resize(13);
    } else {
      expected.push_back(warning(14));
      expected.push_back(failure);
      expected.resize(13);
    }
    std::vector<std::string> rows;
    for (int row = 11; row <= 23; ++row) rows.push_back(ScreenRow(r.screen, row));
    EXPECT_EQ(rows, expected);
    // Every warning reaches the log, then the open failure.
    const std::string log = inst.log();
    size_t at = 0;
    for (int i = 1; i <= areas; ++i) {
      at = log.find(warning(i) + "\r\n", at);
      ASSERT_NE(at, std::string::npos) << i;
    }
    EXPECT_NE(log.find("Fatal error: Unable to open file \"C:\\GE\\SUMMARY.LOG\".\r\n"
                       "Possibly does not exist.\r\n\r\n",
                       at),
              std::string::npos);
    EXPECT_FALSE(qxtest::FileExists(inst.lockPath()));
  }
}

// ---- Log -------------------------------------------------------------------------

TEST(RunLog, HeaderCommandLineAreaLinesAndSummaryAreWrittenInTheirFormats) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.addArea({.baseName = "EMPTY"});
  inst.write();
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, Echo("One"));
  qxtest::WriteStoredMsg(inst.msgDir(1), 3, Echo("Two"));
  const qxtest::RunResult r = inst.run({"toss", "-x", "-N"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const std::string log = inst.log();

  // The start time line: the 24-character calendar form.
  const std::string head = std::string(24, '\xC4') + " QUERNIX v1.13FW \xF9 " + qx::kLogHeaderText + "\r\n";
  ASSERT_EQ(log.compare(0, head.size(), head), 0) << log;
  const std::string time = log.substr(head.size(), 24);
  EXPECT_TRUE(std::regex_match(time, std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
                                                "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] 2[0-9]{3}")))
      << time;
  // The run lasts a second or two: the rate and the time depend on it.
  const std::smatch m = [&] {
    std::smatch sm;
    std::regex_search(log, sm, std::regex("MSGs/sec:   ( *[0-9]+)\r\n\r\nActive:    ([0-9]{2}:[0-9]{2})\r\n$"));
    return sm;
  }();
  ASSERT_EQ(m.size(), 3u) << log;
  const std::string expected = head + time + "\r\n\r\n" +
                               "Command line parameters: \"toss -X -N\"\r\n\r\n" +
                               "Area: GENERAL  -=- Imported    2\r\n" +
                               "\r\nImported:       2  Exported:      0  Purged:       0\r\n" +
                               "Netmail In:     0  Netmail Out:   0\r\n" +
                               "Linked:         0  Filtered:      0\r\n" +
                               "Packed:         0  Warnings:      0\r\n" +
                               "MSGs/sec:   " + m[1].str() + "\r\n\r\nActive:    " + m[2].str() + "\r\n";
  EXPECT_EQ(log, expected);
  EXPECT_EQ(m[1].str().size(), 5u);

  // The screen holds the same summary rows, and the end rows.
  EXPECT_EQ(ScreenRow(r.screen, 8), "Imported:       2  Exported:      0  Purged:       0");
  EXPECT_EQ(ScreenRow(r.screen, 9), "Netmail In:     0  Netmail Out:   0");
  EXPECT_EQ(ScreenRow(r.screen, 14), "Active:    " + m[2].str());
  EXPECT_EQ(ScreenRow(r.screen, 6), "Complete.");

  // A second run appends; at level 1 there are no area lines.
  qxtest::WriteStoredMsg(inst.msgDir(1), 4, Echo("Three"));
  ASSERT_EQ(inst.run({"toss", "-L", "-N"}).exitCode, 0);
  const std::string second = inst.log().substr(log.size());
  EXPECT_EQ(second.compare(0, head.size(), head), 0);
  EXPECT_THAT(second, HasSubstr("Command line parameters: \"toss -L -N\"\r\n\r\n\r\nImported:       1"));
}

TEST(RunLog, TheQuernixVariableNamesTheLogFile) {
  Installation inst;
  inst.logDir = "Q:\\UNREACHABLE\\";  // never read while QUERNIX is set
  inst.write();
  const qxtest::RunResult r =
      inst.run({"toss", "-L"}, {{"QUERNIX", "C:\\RG\\OTHER.LOG"}});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(inst.readFile("C:\\RG\\OTHER.LOG"), HasSubstr("Command line parameters: \"toss -L\""));

  // Without it the log directory is used, and failing to open the log ends
  // the run with the open failure.
  const qxtest::RunResult bad = inst.run({"toss", "-L"});
  EXPECT_EQ(bad.exitCode, 5);
  EXPECT_EQ(ScreenRow(bad.screen, 11), "Error opening \"Q:\\UNREACHABLE\\QUERNIX.LOG\".");
}

TEST(RunLog, AnOverlongCommandLineIsCutInTheLog) {
  Installation inst;
  inst.write();
  const std::string word(300, 'w');
  const qxtest::RunResult r = inst.run({"toss", "-L", word});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const std::string line = "Command line parameters: \"toss -L " + word;
  EXPECT_THAT(inst.log(), HasSubstr(line.substr(0, 126) + "\"\r\n\r\n"));
}

// ---- Ctrl-C ------------------------------------------------------------------------

// A break that arrives while the area loop runs ends the run at the next
// safe point with exit code 10, leaves the bases it wrote whole and removes
// the lock file.  The break comes through the platform layer halfway through
// the file operations of the same run undisturbed, so it always lands inside
// the loop.
TEST(RunBreak, ABreakDuringTheLoopEndsTheRunWithTen) {
  constexpr int kAreas = 30;
  auto make = [&](Installation& inst) {
    for (int i = 1; i <= kAreas; ++i) inst.addArea({.baseName = AreaName(i)});
    inst.write();
    for (int i = 1; i <= kAreas; ++i) {
      for (uint32_t n = 2; n <= 4; ++n) qxtest::WriteStoredMsg(inst.msgDir(i), n, Echo("Hi"));
    }
  };
  const std::vector<std::string> args = {"toss", "-L", "-N"};
  int operations = 0;
  {
    Installation undisturbed;
    make(undisturbed);
    // A break armed past the end counts every operation and never comes.
    const qxtest::ChildRun r =
        qxtest::RunInChild(undisturbed, args, {qxtest::FaultEnv::kBreak, INT_MAX, true});
    ASSERT_EQ(r.exitCode, 0) << r.screen;
    operations = r.ops;
  }

  Installation inst;
  make(inst);
  const qxtest::ChildRun r =
      qxtest::RunInChild(inst, args, {qxtest::FaultEnv::kBreak, operations / 2, true});
  ASSERT_TRUE(r.reached);
  EXPECT_EQ(r.exitCode, 10) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("Ctrl-Break pressed.  Abnormal program termination."));
  EXPECT_THAT(inst.log(), HasSubstr("Ctrl-Break pressed.  Abnormal program termination.\r\n"));
  EXPECT_THAT(inst.log(), Not(HasSubstr("Imported:")));
  EXPECT_FALSE(qxtest::FileExists(inst.lockPath()));
  // Every base written is whole and its high-water mark tells how far the
  // toss got, so the next run goes on from there; the areas after the
  // interrupted one were not touched.
  int tossed = 0;
  bool stopped = false;
  for (int i = 1; i <= kAreas; ++i) {
    SCOPED_TRACE(i);
    const std::string dir = inst.msgDir(i);
    const qxtest::BaseContents b = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\" + AreaName(i)));
    for (const auto& msg : b.messages) EXPECT_TRUE(msg.textOk);
    if (b.messages.empty()) {
      EXPECT_FALSE(qxtest::ReadHighWater(dir).has_value());
      stopped = true;
      continue;
    }
    EXPECT_FALSE(stopped) << "an area after the interrupted one was tossed";
    EXPECT_EQ(qxtest::ReadHighWater(dir), b.messages.size() + 1);
    if (b.messages.size() < 3) stopped = true;
    ++tossed;
  }
  EXPECT_GE(tossed, 1);
  EXPECT_LT(tossed, kAreas);
}

// ---- Repair of an interrupted base replacement ------------------------------------

// A squash was cut off after it had decided the replacement (the marker is
// whole) and deleted the old index: the old .HDR and .DAT are still there
// beside the new .HD1 and .DA1.  The next toss completes the replacement
// before it opens the base and appends to the new base.
TEST(RunRecovery, AnInterruptedReplacementIsCompletedBeforeTheBaseIsUsed) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.write();
  const std::string stem = inst.hostPath("C:\\RG\\MSGS\\GENERAL");
  auto message = [](const std::string& subject) {
    qxtest::BaseMsg m;
    m.header = qxtest::MakeHeader("Ann", "All", subject, 0x02);
    m.lines = {"Text of " + subject};
    return m;
  };
  // The new base, moved to the work names.
  qxtest::WriteBase(stem, {message("kept one"), message("kept two")});
  const std::string newHdr = inst.readFile(stem + ".HDR");
  const std::string newDat = inst.readFile(stem + ".DAT");
  inst.writeFile(stem + ".HD1", newHdr);
  inst.writeFile(stem + ".DA1", newDat);
  // The old base, three messages, one deleted, index already gone.
  qxtest::WriteBase(stem, {message("kept one"), message("deleted"), message("kept two")}, {.writeIndex = false});
  inst.writeFile(stem + ".SQ!",
                 "QUERNIX BASE REPLACEMENT\r\nDELETE .IDX\r\nRENAME .DA1 .DAT\r\nRENAME .HD1 .HDR\r\nEND\r\n");
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, Echo("new one"));

  const qxtest::RunResult r = inst.run({"toss", "-L"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  for (const char* ext : {".HD1", ".DA1", ".ID1", ".SQ!"}) {
    EXPECT_FALSE(qxtest::FileExists(stem + ext)) << ext;
  }
  const qxtest::BaseContents b = qxtest::ReadBase(stem);
  ASSERT_EQ(b.messages.size(), 3u);
  EXPECT_EQ(qxtest::Name(b.messages[0].header.subject), "kept one");
  EXPECT_EQ(qxtest::Name(b.messages[1].header.subject), "kept two");
  EXPECT_EQ(qxtest::Name(b.messages[2].header.subject), "new one");
  for (const auto& msg : b.messages) EXPECT_TRUE(msg.textOk);
  EXPECT_EQ(b.messages[1].lines, std::vector<std::string>{"Text of kept two"});
  EXPECT_EQ(b.hdr.substr(0, newHdr.size()), newHdr);
  EXPECT_EQ(b.dat.substr(0, newDat.size()), newDat);
  // The replacement dropped the old index, which the toss then rebuilds.
  EXPECT_THAT(inst.log(), HasSubstr("\r\n\r\nCompleted the interrupted squash of C:\\RG\\MSGS\\GENERAL.\r\n"
                                    "Regenerating C:\\RG\\MSGS\\GENERAL.IDX...\r\n"));
  EXPECT_EQ(b.index.size(), 3u);
}

// A base that cannot be mended (here: its marker is held by another program,
// so it cannot be read) is left alone for the run, and so are the area's
// stored messages: a purge after the skipped toss would lose them.
TEST(RunRecovery, ABaseThatCannotBeMendedIsSkippedWithItsMessages) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.write();
  const std::string stem = inst.hostPath("C:\\RG\\MSGS\\GENERAL");
  inst.writeFile(stem + ".HD1", "new header");
  const std::string marker = "QUERNIX BASE REPLACEMENT\r\nRENAME .HD1 .HDR\r\nEND\r\n";
  inst.writeFile(stem + ".SQ!", marker);
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, Echo("waiting"));
  const int fd = ::open((stem + ".SQ!").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  const qxtest::RunResult r = inst.run({"toss", "delete", "-L"});
  ::close(fd);
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(inst.log(), HasSubstr("Unable to repair base C:\\RG\\MSGS\\GENERAL (C:\\RG\\MSGS\\GENERAL.SQ! "
                                    "failed); base skipped.\r\n"));
  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(1)), std::vector<uint32_t>{2});
  EXPECT_FALSE(qxtest::FileExists(stem + ".HDR"));
  EXPECT_EQ(inst.readFile(stem + ".HD1"), "new header");
  EXPECT_EQ(inst.readFile(stem + ".SQ!"), marker);

  // Once the marker can be read, the next run completes the replacement.
  ASSERT_EQ(inst.run({"scan"}).exitCode, 0);
  EXPECT_EQ(inst.readFile(stem + ".HDR"), "new header");
  EXPECT_FALSE(qxtest::FileExists(stem + ".SQ!"));
}

}  // namespace
