// The stop sweep: each command is stopped at each operation in turn (by a
// break, by a hard stop, or disturbed there by the BBS posting a message or
// the echomail processor dropping one), run again to completion, settled
// with "toss scan", and every message of the installation is checked (see
// tests/support/sweep.h and README-sweep.md).  The counts of every sweep are
// printed; the invariants in the table below are asserted.

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/sweep.h"

namespace {

using qxtest::FaultEnv;
using qxtest::PointResult;
using qxtest::Stop;
using qxtest::SweepCounts;
using qxtest::SweepWorld;

enum class Kind { kNone, kBreak, kHardStop, kFail, kPost, kDrop };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNone: return "Undisturbed";
    case Kind::kBreak: return "Break";
    case Kind::kHardStop: return "HardStop";
    case Kind::kFail: return "FailedWrite";
    case Kind::kPost: return "BbsPost";
    case Kind::kDrop: return "ProcessorDrop";
  }
  return "";
}

struct Command {
  const char* name;
  std::vector<std::string> args;
  int extraInbound = 0;  // more inbound mail in TECH (SweepWorld)
  qxtest::BaseKind bases = qxtest::BaseKind::kRenegade;
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"Toss", {"toss"}},
      {"Scan", {"scan"}},
      {"TossDelete", {"toss", "delete"}},
      {"Squash", {"squash"}},
      {"JamToss", {"toss", "-J"}, 0, qxtest::BaseKind::kJam},
      {"JamTossDelete", {"toss", "delete", "-J"}, 0, qxtest::BaseKind::kJam},
      {"JamScan", {"scan", "-J"}, 0, qxtest::BaseKind::kJam},
      {"JamSquash", {"squash", "-J"}, 0, qxtest::BaseKind::kJam},
  };
  return commands;
}

// ---- Which invariant is asserted for which command and kind of stop -------
//
// Every invariant is counted and printed for every sweep; a true here makes
// the sweep fail when it is not 0.  The false entries are the faults the
// sweep still finds: turn one on when the fault behind it is mended.
// Duplicates after a hard stop or a failed write stay off: a stop after a
// batch was written whole and before the record of it (mark, sent bit,
// purge) may repeat that batch, and the sweep only counts them.  A sweep
// without a row asserts nothing.
struct Enforced {
  const char* command;
  Kind kind;
  bool lost, overwritten, malformed, halfExports, duplicates, replyCounts, mailWaiting, staleLock;
};

const Enforced kEnforced[] = {
    // command       kind           lost   overwr malfor halfEx dupl   reply  waitng stale
    {"Toss",        Kind::kNone,       true , true , true , true , true , true , true , true },
    {"Toss",        Kind::kBreak,      true , true , true , true , true , true , true , true },
    {"Toss",        Kind::kHardStop,   true , true , true , true , false, true , true , true },
    {"Toss",        Kind::kFail,       true , true , true , true , false, true , true , true },
    {"Toss",        Kind::kPost,       true , true , true , true , true , true , true , true },
    {"Toss",        Kind::kDrop,       true , true , true , true , true , true , true , true },
    {"Scan",        Kind::kNone,       true , true , true , true , true , true , true , true },
    {"Scan",        Kind::kBreak,      true , true , true , true , true , true , true , true },
    {"Scan",        Kind::kHardStop,   true , true , true , true , false, true , true , true },
    {"Scan",        Kind::kFail,       true , true , true , true , false, true , true , true },
    {"Scan",        Kind::kPost,       true , true , true , true , true , true , true , true },
    {"Scan",        Kind::kDrop,       true , true , true , true , true , true , true , true },
    {"TossDelete",  Kind::kNone,       true , true , true , true , true , true , true , true },
    {"TossDelete",  Kind::kBreak,      true , true , true , true , true , true , true , true },
    {"TossDelete",  Kind::kHardStop,   true , true , true , true , false, true , true , true },
    {"TossDelete",  Kind::kFail,       true , true , true , true , false, true , true , true },
    {"TossDelete",  Kind::kPost,       true , true , true , true , true , true , true , true },
    {"TossDelete",  Kind::kDrop,       true , true , true , true , true , true , true , true },
    {"Squash",      Kind::kNone,       true , true , true , true , true , true , true , true },
    {"Squash",      Kind::kBreak,      true , true , true , true , true , true , true , true },
    {"Squash",      Kind::kHardStop,   true , true , true , true , false, true , true , true },
    {"Squash",      Kind::kFail,       true , true , true , true , false, true , true , true },
    {"Squash",      Kind::kPost,       true , true , true , true , true , true , true , true },
    {"Squash",      Kind::kDrop,       true , true , true , true , true , true , true , true },
    {"TossBatches", Kind::kHardStop,   true , true , true , true , false, true , true , true },
    {"TossBatches", Kind::kFail,       true , true , true , true , false, true , true , true },
    {"JamToss",     Kind::kNone,       true , true , true , true , true , true , true , true },
    {"JamToss",     Kind::kBreak,      true , true , true , true , true , true , true , true },
    {"JamToss",     Kind::kHardStop,   true , true , true , true , false, true , true , true },
    {"JamToss",     Kind::kFail,       true , true , true , true , false, true , true , true },
    {"JamToss",     Kind::kDrop,       true , true , true , true , true , true , true , true },
    {"JamTossDelete", Kind::kNone,       true , true , true , true , true , true , true , true },
    {"JamTossDelete", Kind::kBreak,      true , true , true , true , true , true , true , true },
    {"JamTossDelete", Kind::kHardStop,   true , true , true , true , false, true , true , true },
    {"JamTossDelete", Kind::kFail,       true , true , true , true , false, true , true , true },
    {"JamTossDelete", Kind::kDrop,       true , true , true , true , true , true , true , true },
    {"JamScan",     Kind::kNone,       true , true , true , true , true , true , true , true },
    {"JamScan",     Kind::kBreak,      true , true , true , true , true , true , true , true },
    {"JamScan",     Kind::kHardStop,   true , true , true , true , false, true , true , true },
    {"JamScan",     Kind::kFail,       true , true , true , true , false, true , true , true },
    {"JamScan",     Kind::kDrop,       true , true , true , true , true , true , true , true },
    {"JamSquash",   Kind::kNone,       true , true , true , true , true , true , true , true },
    {"JamSquash",   Kind::kBreak,      true , true , true , true , true , true , true , true },
    {"JamSquash",   Kind::kHardStop,   true , true , true , true , false, true , true , true },
    {"JamSquash",   Kind::kFail,       true , true , true , true , false, true , true , true },
    {"JamSquash",   Kind::kDrop,       true , true , true , true , true , true , true , true },
};

const Enforced& EnforcedFor(const std::string& command, Kind kind) {
  for (const Enforced& e : kEnforced) {
    if (command == e.command && kind == e.kind) return e;
  }
  static const Enforced none{};
  return none;
}

// About this many stop points per sweep in the short form.
constexpr int kShortPoints = 12;

void ExpectEnforced(const Enforced& e, const SweepCounts& c, const std::string& where) {
  std::string notes;
  for (const std::string& n : c.notes) notes += "\n  " + n;
  if (e.lost) EXPECT_EQ(c.lost, 0) << where << notes;
  if (e.overwritten) EXPECT_EQ(c.overwritten, 0) << where << notes;
  if (e.malformed) EXPECT_EQ(c.malformed, 0) << where << notes;
  if (e.halfExports) EXPECT_EQ(c.halfExports, 0) << where << notes;
  if (e.duplicates) EXPECT_EQ(c.duplicates, 0) << where << notes;
  if (e.replyCounts) EXPECT_EQ(c.replyCounts, 0) << where << notes;
  if (e.mailWaiting) EXPECT_EQ(c.mailWaiting, 0) << where << notes;
  if (e.staleLock) EXPECT_EQ(c.staleLock, 0) << where << notes;
}

Stop MakeStop(Kind kind, int at, SweepWorld& world) {
  switch (kind) {
    case Kind::kNone: return {};
    case Kind::kBreak: return {FaultEnv::kBreak, at, true};
    case Kind::kHardStop: return {FaultEnv::kHardStop, at};
    case Kind::kFail: return {FaultEnv::kFailOnce, at};
    case Kind::kPost: return world.postAt(at, "B" + std::to_string(at));
    case Kind::kDrop: return world.dropAt(at, "F" + std::to_string(at));
  }
  return {};
}

// ---- The undisturbed runs ---------------------------------------------------

// Each command run once without a stop, then settled: the yardstick of the
// sweeps (a finding here is a fault of the plain path).
TEST(StopSweep, UndisturbedRuns) {
  for (const Command& cmd : Commands()) {
    SweepWorld world(0, cmd.bases);
    const PointResult r = qxtest::SweepPoint(world, cmd.args, {});
    EXPECT_EQ(r.first.exitCode, 0) << cmd.name;
    std::printf("[sweep] %-13s %-13s %s\n", cmd.name, "Undisturbed", r.counts.summary().c_str());
    if (qxtest::SweepVerbose()) {
      for (const std::string& n : r.counts.notes) std::printf("          %s\n", n.c_str());
    }
    ExpectEnforced(EnforcedFor(cmd.name, Kind::kNone), r.counts, cmd.name);
  }
}

// ---- The sweeps --------------------------------------------------------------

struct SweepCase {
  Command command;
  Kind kind;
};

// Shown in test listings in place of the bytes of the case.
void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << c.command.name << " " << KindName(c.kind);
}

class Sweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(Sweep, EveryStopPoint) {
  const SweepCase& sc = GetParam();
  // A break or another program can come between any two operations; a hard
  // stop or a failure matters only where it keeps a change from being made.
  const bool every = sc.kind == Kind::kBreak || sc.kind == Kind::kPost || sc.kind == Kind::kDrop;
  const int total =
      qxtest::CountOperations(sc.command.args, every, sc.command.extraInbound, sc.command.bases);
  ASSERT_GT(total, 0);
  const Enforced& enforced = EnforcedFor(sc.command.name, sc.kind);
  SweepCounts sum;
  int points = 0, withFindings = 0;
  for (int at : qxtest::SweepPoints(total, kShortPoints)) {
    SweepWorld world(sc.command.extraInbound, sc.command.bases);
    const Stop stop = MakeStop(sc.kind, at, world);
    const PointResult r = qxtest::SweepPoint(world, sc.command.args, stop);
    const std::string where = std::string(sc.command.name) + " " + KindName(sc.kind) +
                              " at operation " + std::to_string(at);
    if (sc.kind == Kind::kBreak || sc.kind == Kind::kHardStop) {
      EXPECT_TRUE(r.first.reached) << where;
    }
    if (sc.kind == Kind::kBreak && r.first.reached) {
      EXPECT_TRUE(r.first.exitCode == 10 || r.first.exitCode == 0) << where << ": exit "
                                                                   << r.first.exitCode;
    }
    ++points;
    if (!r.counts.clean()) ++withFindings;
    if (qxtest::SweepVerbose() && !r.counts.notes.empty()) {
      std::printf("[sweep] %s (exit %d): %s\n", where.c_str(), r.first.exitCode,
                  r.counts.summary().c_str());
      for (const std::string& n : r.counts.notes) std::printf("          %s\n", n.c_str());
    }
    ExpectEnforced(enforced, r.counts, where);
    sum += r.counts;
  }
  std::printf("[sweep] %-13s %-13s %3d of %3d operations, %3d points with findings: %s\n",
              sc.command.name, KindName(sc.kind), points, total, withFindings,
              sum.summary().c_str());
}

std::vector<SweepCase> SweepCases() {
  std::vector<SweepCase> cases;
  for (const Command& cmd : Commands()) {
    for (Kind k : {Kind::kBreak, Kind::kHardStop, Kind::kFail, Kind::kPost, Kind::kDrop}) {
      // The BBS side writes no JAM base here.
      if (k == Kind::kPost && cmd.bases == qxtest::BaseKind::kJam) continue;
      cases.push_back({cmd, k});
    }
  }
  // A toss of more messages than one header batch holds: a stop or a full
  // disk between the batches of one area.
  const Command batches{"TossBatches", {"toss"}, 760};
  for (Kind k : {Kind::kHardStop, Kind::kFail}) cases.push_back({batches, k});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(StopSweep, Sweep, ::testing::ValuesIn(SweepCases()),
                         [](const auto& info) {
                           return std::string(info.param.command.name) + "_" +
                                  KindName(info.param.kind);
                         });

}  // namespace
