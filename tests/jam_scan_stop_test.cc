// A JAM scan stopped at every operation (a hard stop, as by a power cut, a
// break, or a write that fails once): the base stays one every JAM reader
// reads, with nothing changed but the sent marks and the counter, every
// export left is whole, the high-water mark covers the exports, and the run
// after it exports what is left.  A break ends the run between two
// messages, so nothing goes out twice.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/export_check.h"
#include "support/fault_env.h"
#include "support/installation.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"
#include "support/sweep.h"

namespace {

using qxtest::FaultEnv;

constexpr uint16_t kSubject = 6;
constexpr uint32_t kSent = 0x10;

struct World {
  qxtest::Installation inst;
  int area = 0;
  std::string dir, stem;
  qxtest::JamFiles old;

  World() {
    area = inst.addArea({.baseName = "GENERAL", .state = 0x04});
    inst.write();
    dir = inst.msgDir(area);
    stem = dir + "GENERAL";
    std::vector<qxtest::JamMsg> messages;
    for (uint32_t n = 1; n <= 4; ++n) {
      qxtest::JamMsg m;
      m.number = n;
      m.attribute = n == 2 ? kSent : 0;
      m.subfields = {{2, "Sysop"}, {3, "All"}, {kSubject, "p" + std::to_string(n)}};
      m.text = "Text of p" + std::to_string(n) + "\r";
      messages.push_back(m);
    }
    old = qxtest::BuildJamBase(messages);
    qxtest::WriteJamBase(stem, old);
  }

  // The exports in the directory by subject, after checking the base and
  // the files.
  std::map<std::string, int> check(const std::string& where, bool hardStopped = false) {
    SCOPED_TRACE(where);
    const qxtest::JamContents c = qxtest::ReadJamContents(stem);
    EXPECT_EQ(c.fault, "");
    EXPECT_EQ(c.files.jdt, old.jdt);
    EXPECT_EQ(c.files.jdx, old.jdx);
    EXPECT_EQ(c.files.jhr.size(), old.jhr.size());
    // Only ModCounter, DateProcessed and Attribute may differ.
    std::string masked = c.files.jhr;
    masked.replace(8, 4, old.jhr.substr(8, 4));
    for (const qxtest::JamMsg& m : c.messages) {
      masked.replace(m.hdrOffset + 44, 4, old.jhr.substr(m.hdrOffset + 44, 4));
      masked.replace(m.hdrOffset + 52, 4, old.jhr.substr(m.hdrOffset + 52, 4));
    }
    EXPECT_EQ(masked, old.jhr);
    std::map<std::string, int> seen;
    uint32_t highest = 0;
    for (uint32_t n : qxtest::MsgNumbers(dir)) {
      const qxtest::StoredMsg m = qxtest::ReadStoredMsg(qxtest::MsgPath(dir, n));
      ++seen[m.subject];
      EXPECT_EQ(m.text, qxtest::kPidLine + "Text of " + m.subject + "\r") << n;
      highest = n;
    }
    // A message marked sent has gone out; the mark covers every export.
    for (const qxtest::JamMsg& m : c.messages) {
      const std::string tag = m.subfield(kSubject);
      if ((m.attribute & kSent) && tag != "p2") EXPECT_GE(seen[tag], 1) << tag << " lost";
    }
    // After a hard stop the mark may lag: the exports carry Local and are
    // never taken for inbound mail.
    if (highest > 0 && !hardStopped) {
      const std::optional<uint32_t> mark = qxtest::ReadHighWater(dir);
      EXPECT_TRUE(mark.has_value() && *mark >= highest);
    }
    return seen;
  }
};

void Sweep(FaultEnv::Mode mode, bool countEvery) {
  const std::vector<std::string> args = {"scan", "-J"};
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
    // The mark may lag after a hard stop, or when its own write failed.
    w.check("after the stopped run", mode == FaultEnv::kHardStop ||
                                         first.screen.find("HI_WATER") != std::string::npos);
    w.inst.removeFile(w.inst.lockPath());
    const qxtest::ChildRun again = qxtest::RunInChild(w.inst, args);
    EXPECT_EQ(again.exitCode, 0) << again.screen;
    std::map<std::string, int> seen = w.check("after the run again");
    EXPECT_EQ(seen["p2"], 0);
    for (const char* tag : {"p1", "p3", "p4"}) {
      EXPECT_GE(seen[tag], 1) << tag;
      // A stop between an export and its mark sends the message again; a
      // break or a failed write does not.
      if (mode != FaultEnv::kHardStop) EXPECT_EQ(seen[tag], 1) << tag;
    }
    if (!first.reached) break;
  }
}

TEST(JamScanStop, HardStopAtEveryChange) { Sweep(FaultEnv::kHardStop, false); }
TEST(JamScanStop, BreakAtEveryOperation) { Sweep(FaultEnv::kBreak, true); }
TEST(JamScanStop, FailedWriteAtEveryChange) { Sweep(FaultEnv::kFailOnce, false); }

}  // namespace
