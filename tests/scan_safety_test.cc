// The scan beside a live echomail processor: its exports never come back in
// as new mail, its high-water mark never passes inbound mail the toss has
// not imported, and a write that fails part-way leaves no half message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/store_fixture.h"
#include "support/sweep.h"

namespace {

using qxtest::ChildRun;
using qxtest::CheckWorld;
using qxtest::FaultEnv;
using qxtest::Mail;
using qxtest::MailKind;
using qxtest::RunInChild;
using qxtest::Stop;
using qxtest::SweepCounts;
using qxtest::SweepWorld;

std::string Notes(const SweepCounts& c) {
  std::string out = c.summary();
  for (const std::string& n : c.notes) out += "\n  " + n;
  return out;
}

// The sequences that used to lose inbound mail: the scan ran while inbound
// files waited above the mark (alone, or after a toss that the processor
// outran), wrote "first free number - 1" and so moved the mark past them.
TEST(ScanSafety, InboundWaitingIsTossedAndExportsNeverComeBack) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> runs;  // "drop" drops one inbound per area
  };
  const std::vector<Case> cases = {
      {"scan alone with inbound waiting", {{"scan"}, {"toss"}, {"scan"}, {"toss"}}},
      {"toss, new inbound, scan, toss",
       {{"toss"}, {"drop"}, {"scan"}, {"toss"}, {"scan"}, {"toss"}}},
      {"toss scan, new inbound, scan, toss scan",
       {{"toss", "scan"}, {"drop"}, {"scan"}, {"toss", "scan"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SweepWorld world;
    int drops = 0;
    for (const std::vector<std::string>& args : c.runs) {
      if (args[0] == "drop") {
        for (int area : {1, 2}) {
          const std::string tag = "Late " + std::to_string(area) + "." + std::to_string(drops);
          world.processorDrop(area, tag);
          world.mail.push_back(Mail{tag, MailKind::kInbound, area, "", ""});
        }
        ++drops;
        continue;
      }
      const ChildRun r = RunInChild(world.inst, args);
      ASSERT_EQ(r.exitCode, 0) << r.screen;
    }
    const SweepCounts counts = CheckWorld(world);
    EXPECT_TRUE(counts.clean()) << Notes(counts);
  }
}

// A write that fails at any point of a scan that exports (a full disk) ends
// the run or is reported, and afterwards no half message lies in any
// directory and nothing is lost.  An export whose record cannot be marked
// sent is taken back, so that it is not sent twice.
TEST(ScanSafety, AFailedWriteAnywhereLeavesNoHalfExport) {
  for (int at = 0;; ++at) {
    SCOPED_TRACE("write failing at operation " + std::to_string(at));
    SweepWorld world;
    ASSERT_EQ(RunInChild(world.inst, {"toss"}).exitCode, 0);
    const ChildRun failed = RunInChild(world.inst, {"scan"}, Stop{FaultEnv::kFailOnce, at});
    if (!failed.reached) break;
    // A lock file the failed run could not remove is taken away by hand.
    world.inst.removeFile(world.inst.lockPath());
    ASSERT_EQ(RunInChild(world.inst, {"toss", "scan"}).exitCode, 0);
    const SweepCounts counts = CheckWorld(world);
    EXPECT_EQ(counts.halfExports, 0) << Notes(counts);
    EXPECT_EQ(counts.lost, 0) << Notes(counts);
    // A high-water mark that cannot be written ends the run (exit code 5);
    // the exports before it may then come back in once.  Nothing else
    // allows a duplicate.
    if (failed.exitCode != 5)
      EXPECT_EQ(counts.duplicates, 0) << Notes(counts);
  }
}

}  // namespace
