// End-to-end tests of the squash command: the real binary packs Renegade
// bases of a fixture installation, and the tests compare the base files it
// leaves byte for byte with the base that holds exactly the expected
// survivors, and read the screen and the log.
//
// The run's clock is the real one, so message dates are set relative to the
// time of the test; the limits are probed ten minutes either side (the exact
// second is shown by the unit tests of the squash).

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qxtest::BaseMsg;

constexpr int64_t kDay = 86400;
constexpr int64_t kMargin = 600;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Message k (1-based): subject "M<k>", a text and a MSGID of its own, dated
// a day before now unless changed.
BaseMsg Msg(int k) {
  BaseMsg m;
  m.header = qxtest::MakeHeader("Writer " + std::to_string(k), "All", "M" + std::to_string(k));
  m.header.date = static_cast<uint32_t>(Now() - kDay);
  m.header.replyBack = static_cast<uint16_t>(k % 3);
  m.header.replyCount = static_cast<uint16_t>(k % 2);
  m.lines = {"Text of message " + std::to_string(k), std::string(static_cast<size_t>(k * 5), 'x')};
  m.msgid = std::to_string(k) + "@1:234/5 0000abcd";
  return m;
}

std::vector<BaseMsg> Messages(int count) {
  std::vector<BaseMsg> v;
  for (int k = 1; k <= count; ++k) v.push_back(Msg(k));
  return v;
}

// Changes to the messages of a case.
using Change = std::function<void(std::vector<BaseMsg>&)>;

Change Permanent(std::vector<int> ks) {
  return [ks](std::vector<BaseMsg>& v) {
    for (int k : ks) v[static_cast<size_t>(k - 1)].header.status |= qx::rg::kPermanent;
  };
}
Change Deleted(std::vector<int> ks) {
  return [ks](std::vector<BaseMsg>& v) {
    for (int k : ks) v[static_cast<size_t>(k - 1)].header.status |= qx::rg::kDeleted;
  };
}
Change Aged(int k, int64_t ageSeconds) {
  return [k, ageSeconds](std::vector<BaseMsg>& v) {
    v[static_cast<size_t>(k - 1)].header.date = static_cast<uint32_t>(Now() - ageSeconds);
  };
}
Change All(std::vector<Change> changes) {
  return [changes](std::vector<BaseMsg>& v) {
    for (const Change& c : changes) c(v);
  };
}

struct Case {
  const char* name;
  int count;               // messages in the base
  uint16_t maxMsgs;        // the area's maximum
  std::vector<std::string> options;
  Change change;
  std::vector<int> survivors;  // message numbers in their new order
  bool rewritten = true;       // false: every file is left as it was
  uint8_t type = 1;            // the area's type (1 echomail)
  bool netmail = false;        // the base is the netmail base EMAIL
};

std::vector<Case> Cases() {
  const Change none = [](std::vector<BaseMsg>&) {};
  const int64_t limitBack = 1095 * kDay, limitAhead = 10950 * kDay;
  return {
      {"TenWithMaximumThree", 10, 3, {}, none, {8, 9, 10}},
      {"FirstPermanent", 10, 3, {}, Permanent({1}), {1, 9, 10}},
      {"FourPermanentMaximumFive", 10, 5, {}, Permanent({2, 4, 6, 8}), {2, 4, 6, 8, 10}},
      {"MaximumOne", 10, 1, {}, none, {10}},
      {"MaximumZero", 10, 0, {}, Permanent({3, 7}), {3, 7}},
      {"ByDateAloneNoneOld", 10, 3, {"-D"}, none, {}, false},
      {"ByDateOldOnesGo", 6, 3, {"-D5"}, All({Aged(2, 6 * kDay + kMargin), Aged(4, 5 * kDay)}),
       {1, 3, 4, 5, 6}},
      {"ByDateWithMaximum", 10, 3, {"-DA"}, none, {8, 9, 10}},
      {"DeletedOnlyAboveMaximum", 10, 3, {"-W"}, Deleted({5}), {1, 2, 3, 4, 6, 7, 8, 9, 10}},
      {"DeletedOnlyNothingDeleted", 10, 3, {"-W"}, none, {}, false},
      {"ThreeEmptyToNames", 4, 100, {},
       [](std::vector<BaseMsg>& v) {
         qxtest::SetField(v[2].header.toName1, "");
         qxtest::SetField(v[2].header.toName2, "");
         qxtest::SetField(v[2].header.toName3, "");
       },
       {1, 2, 4}},
      {"DateLimitBack", 4, 100, {},
       All({Aged(1, limitBack - kMargin), Aged(2, limitBack + kMargin),
            Aged(3, limitBack + kMargin), Permanent({3})}),
       {1, 4}},
      {"DateLimitAhead", 4, 100, {"-D"},
       All({Aged(1, -(limitAhead - kMargin)), Aged(2, -(limitAhead + kMargin)),
            Aged(3, -2 * 3600)}),
       {1, 3, 4}},
      {"NetmailOnlyDeletedAndInvalid", 6, 0, {"-DA1"},
       All({Aged(1, 30 * kDay), Aged(3, 30 * kDay), Deleted({2}), Permanent({5}),
            Aged(6, limitBack + kMargin)}),
       {5, 1, 3, 4}, true, 1, true},
      {"LocalAreaLosesItsIndex", 5, 2, {}, none, {4, 5}, true, 0},
      {"EmptyHeaderFile", 0, 3, {}, none, {}, false},
  };
}

// The base of every case, squashed by the binary, equals byte for byte the
// base that holds exactly the survivors: packed texts in order, every other
// header field kept, the reply index carried over for echomail areas and
// gone for the others.  The summary shows the count and -X logs it (the
// status row is drawn over by the end of the run; see the terminal test).
TEST(SquashRun, SurvivorsTheirOrderAndTheFiles) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    qxtest::Installation inst;
    const std::string stemName = c.netmail ? "EMAIL" : "GENERAL";
    inst.addArea({.baseName = c.netmail ? "OTHER" : "GENERAL", .type = c.type,
                  .maxMsgs = c.maxMsgs});
    inst.write();
    const std::string stem = inst.hostPath("C:\\RG\\MSGS\\" + stemName);
    std::vector<BaseMsg> old = Messages(c.count);
    c.change(old);
    qxtest::WriteBase(stem, old);
    const qxtest::BaseContents before = qxtest::ReadBase(stem);
    ASSERT_TRUE(qxtest::FileExists(stem + ".HDR"));

    std::vector<std::string> args = {"squash", "-X"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const qxtest::RunResult r = inst.run(args);
    ASSERT_EQ(r.exitCode, 0) << r.screen;

    const qxtest::BaseContents after = qxtest::ReadBase(stem);
    const int removed = c.rewritten ? c.count - static_cast<int>(c.survivors.size()) : 0;
    if (!c.rewritten) {
      EXPECT_EQ(after.hdr, before.hdr);
      EXPECT_EQ(after.dat, before.dat);
      EXPECT_EQ(after.idx, before.idx);
      EXPECT_THAT(r.screen, Not(HasSubstr("Squashed")));
      EXPECT_THAT(inst.log(), Not(HasSubstr("Squashed")));
    } else {
      qxtest::TempDir expectedDir;
      std::vector<BaseMsg> kept;
      for (int k : c.survivors) kept.push_back(old[static_cast<size_t>(k - 1)]);
      const std::string expectedStem = expectedDir.path() + "X";
      qxtest::WriteBase(expectedStem, kept);
      const qxtest::BaseContents expected = qxtest::ReadBase(expectedStem);
      EXPECT_EQ(after.hdr, expected.hdr);
      EXPECT_EQ(after.dat, expected.dat);
      const bool indexCarried = c.type == 1 && !c.netmail;
      EXPECT_EQ(after.hasIndex, indexCarried);
      if (indexCarried) EXPECT_EQ(after.idx, expected.idx);
      char line[64];
      std::snprintf(line, sizeof line, "Area: %-8s -=- Squashed %4i\r\n", stemName.c_str(),
                    removed);
      EXPECT_THAT(inst.log(), HasSubstr(line));
    }
    char packed[64];
    std::snprintf(packed, sizeof packed, "Packed:     %5i  Warnings:      0", removed);
    EXPECT_THAT(r.screen, HasSubstr(packed));
    for (const std::string& name : qxtest::FileNames(inst.hostPath("C:\\RG\\MSGS\\")))
      EXPECT_THAT(name, Not(::testing::AnyOf(HasSubstr(".HD1"), HasSubstr(".DA1"),
                                             HasSubstr(".ID1"), HasSubstr(".SQ!"))));
  }
}


// ---- Runs in a prepared installation ---------------------------------------

class SquashArea : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.addArea({.baseName = "GENERAL", .maxMsgs = 3});
    inst.write();
  }
  std::string stem() const { return inst.hostPath("C:\\RG\\MSGS\\GENERAL"); }
  std::string file(const std::string& ext) const { return stem() + ext; }

  qxtest::Installation inst;
};

TEST_F(SquashArea, ABaseHeldByAnotherProgramIsLeftAlone) {
  qxtest::WriteBase(stem(), Messages(10));
  const qxtest::BaseContents before = qxtest::ReadBase(stem());
  const int fd = ::open(file(".HDR").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const qxtest::RunResult r = inst.run({"squash", "-L"});
  ::close(fd);
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("Packed:         0  Warnings:      1"));
  EXPECT_THAT(inst.log(), HasSubstr("Not squashing GENERAL (unable to lock base)."));
  const qxtest::BaseContents after = qxtest::ReadBase(stem());
  EXPECT_EQ(after.hdr, before.hdr);
  EXPECT_EQ(after.dat, before.dat);
  EXPECT_EQ(after.idx, before.idx);
  EXPECT_EQ(qxtest::FileNames(inst.hostPath("C:\\RG\\MSGS\\")),
            (std::vector<std::string>{"GENERAL.DAT", "GENERAL.HDR", "GENERAL.IDX"}));
}

// A run stopped in the middle of a squash leaves the old base beside the new
// files, or a base half-replaced and the marker that lists what is left to
// do.  The next squash first completes the one or cleans up the other, says
// so, and then packs as usual.
TEST_F(SquashArea, WhatAStoppedSquashLeftIsMendedFirst) {
  const std::vector<BaseMsg> old = Messages(3);
  const std::vector<BaseMsg> fresh = {old[1], old[2]};
  qxtest::TempDir scratch;
  qxtest::WriteBase(scratch.path() + "OLD", old);
  qxtest::WriteBase(scratch.path() + "NEW", fresh);
  const qxtest::BaseContents oldBase = qxtest::ReadBase(scratch.path() + "OLD");
  const qxtest::BaseContents newBase = qxtest::ReadBase(scratch.path() + "NEW");
  const std::string marker =
      "QUERNIX BASE REPLACEMENT\r\nRENAME .DA1 .DAT\r\nRENAME .HD1 .HDR\r\n"
      "RENAME .ID1 .IDX\r\nEND\r\n";
  const std::string shownStem = "C:\\RG\\MSGS\\GENERAL";

  struct Left {
    const char* name;
    bool markerWritten;  // the replacement was decided
    bool datReplaced;    // the first rename was made
    const qxtest::BaseContents* result;
    std::string warning;
  };
  const Left cases[] = {
      {"StoppedWhileWritingTheNewFiles", false, false, &oldBase,
       "Removed the work files of an unfinished squash of " + shownStem + "."},
      {"StoppedBeforeTheFirstRename", true, false, &newBase,
       "Completed the interrupted squash of " + shownStem + "."},
      {"StoppedBetweenTheRenames", true, true, &newBase,
       "Completed the interrupted squash of " + shownStem + "."},
  };
  for (const Left& c : cases) {
    SCOPED_TRACE(c.name);
    inst.writeFile(file(".HDR"), oldBase.hdr);
    inst.writeFile(file(".IDX"), oldBase.idx);
    inst.writeFile(file(c.datReplaced ? ".DAT" : ".DA1"), newBase.dat);
    if (!c.datReplaced) inst.writeFile(file(".DAT"), oldBase.dat);
    inst.writeFile(file(".HD1"), newBase.hdr);
    // Stopped while writing: the new header file is cut short.
    if (!c.markerWritten) inst.writeFile(file(".HD1"), newBase.hdr.substr(0, 100));
    inst.writeFile(file(".ID1"), newBase.idx);
    if (c.markerWritten) inst.writeFile(file(".SQ!"), marker);

    const qxtest::RunResult r = inst.run({"squash", "-L"});
    ASSERT_EQ(r.exitCode, 0) << r.screen;
    EXPECT_THAT(inst.log(), HasSubstr(c.warning));
    EXPECT_THAT(r.screen, HasSubstr("Packed:         0  Warnings:      1"));
    const qxtest::BaseContents after = qxtest::ReadBase(stem());
    EXPECT_EQ(after.hdr, c.result->hdr);
    EXPECT_EQ(after.dat, c.result->dat);
    EXPECT_EQ(after.idx, c.result->idx);
    EXPECT_EQ(qxtest::FileNames(inst.hostPath("C:\\RG\\MSGS\\")),
              (std::vector<std::string>{"GENERAL.DAT", "GENERAL.HDR", "GENERAL.IDX"}));
    inst.removeFile(inst.logPath());
  }
}

// Runs the binary on an 80 x 25 pseudo-terminal, where the program draws
// as it goes, and returns what it drew with the terminal's control
// sequences taken out.
std::string RunOnTerminal(const qxtest::Installation& inst, const std::vector<std::string>& args) {
  std::vector<std::string> strings = {QUERNIX_BINARY};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : inst.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string work = inst.workDir();

  struct winsize ws {};
  ws.ws_col = 80;
  ws.ws_row = 25;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string drawn;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      drawn.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the child has closed the terminal
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string text;
  for (size_t i = 0; i < drawn.size(); ++i) {
    if (drawn[i] == '\x1b' && i + 1 < drawn.size() && drawn[i + 1] == '[') {
      i += 2;
      while (i < drawn.size() && !(drawn[i] >= 0x40 && drawn[i] <= 0x7e)) ++i;
      continue;
    }
    text += drawn[i];
  }
  return text;
}

TEST_F(SquashArea, TheStatusRowShowsTheAreaAndTheCount) {
  qxtest::WriteBase(stem(), Messages(10));
  const std::string drawn = RunOnTerminal(inst, {"squash"});
  EXPECT_THAT(drawn, HasSubstr("Area: 'GENERAL' - Squashed 7")) << drawn;
  EXPECT_EQ(qxtest::ReadBase(stem()).messages.size(), 3u);
}

}  // namespace
