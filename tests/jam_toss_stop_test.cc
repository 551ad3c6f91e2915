// A JAM toss stopped at every operation (a hard stop, as by a power cut, or
// a break): no inbound message is lost, the base stays one that every JAM
// reader reads, what another program put there is kept, and the run after
// it imports what is left.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/fault_env.h"
#include "support/installation.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"
#include "support/sweep.h"

namespace {

using qxtest::FaultEnv;

constexpr uint16_t kSubject = 6;

struct World {
  qxtest::Installation inst;
  int area = 0;
  std::string dir, stem;
  qxtest::JamFiles old;

  World() {
    area = inst.addArea({.baseName = "GENERAL"});
    inst.write();
    dir = inst.msgDir(area);
    stem = dir + "GENERAL";
    // A base that another program has written to already.
    qxtest::JamMsg bbs;
    bbs.number = 1;
    bbs.subfields = {{2, "Sysop"}, {3, "All"}, {kSubject, "old"}};
    bbs.text = "Old text\r";
    old = qxtest::BuildJamBase({bbs});
    qxtest::WriteJamBase(stem, old);
    for (uint32_t n = 2; n <= 5; ++n) {
      const std::string tag = "m" + std::to_string(n);
      qxtest::WriteStoredMsg(dir, n, qxtest::InboundMsg("Bob", tag, "Text of " + tag + "\r * Origin: x\r"));
    }
  }

  // Checks the state after a run, stopped or not: every message of the
  // base is whole and is one that went in; every inbound message is in the
  // base or still in the directory.  Returns the count of each subject.
  // After a hard stop the .JDX may end in a piece of the record whose write
  // was cut (`stopped`): readers take the whole records, and so does the
  // check; the next toss cuts the piece off.
  std::map<std::string, int> check(const std::string& where, bool stopped = false) {
    SCOPED_TRACE(where);
    qxtest::JamFiles files = qxtest::ReadJamFiles(stem);
    if (stopped) files.jdx.resize(files.jdx.size() / 8 * 8);
    const qxtest::JamContents c = qxtest::DecodeJamContents(files);
    EXPECT_EQ(c.fault, "");
    EXPECT_EQ(c.files.jhr.substr(24, old.jhr.size() - 24), old.jhr.substr(24));
    EXPECT_EQ(c.files.jdt.substr(0, old.jdt.size()), old.jdt);
    EXPECT_EQ(c.files.jdx.substr(0, old.jdx.size()), old.jdx);
    std::map<std::string, int> seen;
    uint32_t number = 0;
    for (const qxtest::JamMsg& m : c.messages) {
      const std::string tag = m.subfield(kSubject);
      ++seen[tag];
      EXPECT_EQ(m.number, ++number);
      if (tag != "old") EXPECT_EQ(m.text, "Text of " + tag + "\r * Origin: x\r");
    }
    EXPECT_EQ(seen["old"], 1);
    const std::vector<uint32_t> left = qxtest::MsgNumbers(dir);
    for (uint32_t n = 2; n <= 5; ++n) {
      const std::string tag = "m" + std::to_string(n);
      const bool inDir = std::find(left.begin(), left.end(), n) != left.end();
      EXPECT_TRUE(seen[tag] > 0 || inDir) << tag << " lost";
    }
    return seen;
  }
};

void Sweep(const std::vector<std::string>& args, FaultEnv::Mode mode, bool countEvery) {
  int total = 0;
  {
    World w;
    const qxtest::ChildRun r = qxtest::RunInChild(w.inst, args, {.countEvery = countEvery});
    ASSERT_EQ(r.exitCode, 0) << r.screen;
    total = r.ops;
  }
  ASSERT_GT(total, 0);
  for (int at = 0; at <= total; ++at) {
    SCOPED_TRACE("stop at " + std::to_string(at));
    World w;
    const qxtest::ChildRun first =
        qxtest::RunInChild(w.inst, args, {.mode = mode, .at = at, .countEvery = countEvery});
    w.check("after the stopped run", mode == FaultEnv::kHardStop);
    // The run again, as the SysOp's next batch: it finds the lock file of a
    // run that ended without its exit handlers gone.
    w.inst.removeFile(w.inst.lockPath());
    const qxtest::ChildRun again = qxtest::RunInChild(w.inst, args);
    EXPECT_EQ(again.exitCode, 0) << again.screen;
    std::map<std::string, int> seen = w.check("after the run again");
    for (uint32_t n = 2; n <= 5; ++n) {
      const std::string tag = "m" + std::to_string(n);
      EXPECT_GE(seen[tag], 1) << tag;
      // A break ends the run at a safe point: nothing comes in twice.  (A
      // stop or a failed write between a message's index record and the
      // mark can bring it in again.)
      if (mode == FaultEnv::kBreak) EXPECT_EQ(seen[tag], 1) << tag;
    }
    if (!first.reached) break;
  }
}

TEST(JamTossStop, HardStopAtEveryChange) { Sweep({"toss", "-J"}, FaultEnv::kHardStop, false); }
TEST(JamTossStop, HardStopAtEveryChangeBeforeAPurge) {
  Sweep({"toss", "delete", "-J"}, FaultEnv::kHardStop, false);
}
TEST(JamTossStop, BreakAtEveryOperationBeforeAPurge) {
  Sweep({"toss", "delete", "-J"}, FaultEnv::kBreak, true);
}
TEST(JamTossStop, FailedWriteAtEveryChange) { Sweep({"toss", "delete", "-J"}, FaultEnv::kFailOnce, false); }

}  // namespace
