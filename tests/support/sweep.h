// The stop sweep: a small installation with mail in every place, a run of
// one command stopped (or disturbed by the BBS) at a chosen operation, the
// run again to completion, a final settling run, and a check of every
// message against where it must be.  See README-sweep.md.
//
//   qxtest::SweepWorld world;                       // fresh installation
//   qxtest::Stop stop{qxtest::FaultEnv::kHardStop, 12};
//   qxtest::SweepCounts c = qxtest::SweepPoint(world, {"toss"}, stop);
//
// Every run goes through qx::runQuernix in a forked child with a FaultEnv
// (fault_env.h), so a hard stop kills only the child and the order of
// operations is the same each time.

#ifndef QUERNIX_TESTS_SUPPORT_SWEEP_H_
#define QUERNIX_TESTS_SUPPORT_SWEEP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fault_env.h"
#include "support/installation.h"

namespace qxtest {

// ---- The world -------------------------------------------------------------

// Where and how a run is disturbed.
struct Stop {
  FaultEnv::Mode mode = FaultEnv::kOff;
  int at = -1;
  bool countEvery = false;             // count every operation (FaultEnv)
  std::function<void()> action = {};   // for kAct
};

// Where a message of the world starts and what must become of it.
enum class MailKind {
  kInbound,    // echomail *.MSG in an area's directory: imported exactly once
  kNetmailIn,  // netmail *.MSG for a local user: imported into EMAIL once
  kPost,       // echomail written on the BBS: stays once, exported exactly once
  kNetPost,    // netmail written on the BBS (EMAIL): exported exactly once
  kOld,        // already in a base and exported: stays once, never exported
  kDeleted,    // in a base, marked deleted: kept once or packed away
};

struct Mail {
  std::string tag;   // the subject, unique in the world
  MailKind kind;
  int area;          // area number; 0 for EMAIL and the netmail directory
  std::string msgid;     // MSGID text of inbound and old mail ("" none)
  std::string replyTo;   // tag of the message it answers ("" none)
};

// The texts every message carries, so that a record showing another
// message's text, or an export cut short, is seen.
std::string BodyLine(const std::string& tag);  // "Body of <tag>"
std::string EndLine(const std::string& tag);   // "End of <tag>"

// The kind of the world's bases.  With kJam every command runs with -J, the
// bases are JAM bases in the areas' directories (EMAIL in the netmail
// directory), they hold no netmail written on the BBS, and the settling run
// is "toss scan -J".
enum class BaseKind { kRenegade, kJam };

// The installation: main address 1:234/5, users "Sysop" (0) and "Joe
// Reader" (1), echomail areas 1 GENERAL and 2 TECH (scan pending, maximum
// 200 messages), each base holding old, deleted and new BBS mail, inbound
// echomail (with replies to old and to new messages) in both directories,
// two netmails for Joe Reader and one netmail written by him on the BBS.
// MBASES.DAT is dated a day back, so that any change to it shows.
class SweepWorld {
 public:
  // `extraInbound` more inbound messages in TECH's directory ("X2-<k>",
  // every 40th a reply to the one before), so that a toss crosses its
  // batch boundaries.
  explicit SweepWorld(int extraInbound = 0, BaseKind kind = BaseKind::kRenegade);
  SweepWorld(const SweepWorld&) = delete;
  SweepWorld& operator=(const SweepWorld&) = delete;

  Installation inst;
  std::vector<Mail> mail;
  BaseKind baseKind = BaseKind::kRenegade;
  // The run that settles the world before the check.
  std::vector<std::string> settleArgs = {"toss", "scan"};

  const Mail* find(const std::string& tag) const;
  // Native stem of an area's base (area 0: EMAIL).
  std::string stem(int area) const;
  // Native stored-message directory (area 0: the netmail directory).
  std::string dir(int area) const;

  // ---- Other programs at work (also called from a FaultEnv action) -------

  // The BBS posts a new echomail message in the area (or, for area 0, a
  // netmail in EMAIL): its text block at the end of the .DAT, its header at
  // the end of the .HDR (the BBS knows nothing of the reply index), and the
  // area's scan-pending bit raised in MBASES.DAT.  Like the BBS, it takes a
  // shared lock on the files first; when a file is held exclusively (a
  // squash) the post waits: false is returned and nothing is written.
  bool bbsPost(int area, const std::string& tag);
  // The echomail processor drops a new inbound message in the area's
  // directory, numbered one above the highest file there.
  void processorDrop(int area, const std::string& tag);

  // A stop that lets the BBS post (or the processor drop) one message in
  // each of EMAIL (the netmail directory), GENERAL and TECH at operation
  // `at` of the run, counting every operation, tagged `tag` + ".0", ".1",
  // ".2", and the expectations for them.  When the run never reaches that
  // operation, or a post has to wait for a lock, SweepPoint does it after
  // the run.
  Stop postAt(int at, const std::string& tag);
  Stop dropAt(int at, const std::string& tag);

  struct Action {
    bool post;  // false: a processor drop
    int area;
    std::string tag;
  };
  std::vector<Action> actions;
};

// ---- Runs ------------------------------------------------------------------

struct ChildRun {
  int exitCode = -1;        // the run's exit code, kHardStopStatus, or -1
  bool reached = false;     // the stop's operation was reached
  int ops = 0;              // operations counted (not known after a hard stop)
  std::string screen;       // the final screen (empty after a hard stop)
};

// Runs quernix with the arguments (no program name) in a forked child, in
// the world's working directory and environment, through a FaultEnv armed
// with the stop.
ChildRun RunInChild(const Installation& inst, const std::vector<std::string>& args,
                    const Stop& stop = {});

// ---- The check -------------------------------------------------------------

struct SweepCounts {
  int lost = 0;           // a message gone, or a BBS post never exported
  int overwritten = 0;    // a record showing another text, an unknown record
  int malformed = 0;      // bases with a bad length, a text outside the .DAT,
                          // overlapping texts, an index longer than the
                          // headers or a record's index entry another's
  int halfExports = 0;    // a *.MSG shorter than its header or with its text cut
  int duplicates = 0;     // a message twice in its base, or exported twice
  int replyCounts = 0;    // a reply count above the replies in the base
  int mailWaiting = 0;    // a mail-waiting count above the netmail delivered
  int staleLock = 0;      // a run after the stop ended "busy"
  std::vector<std::string> notes;  // what was found, one line each

  SweepCounts& operator+=(const SweepCounts& o);
  bool clean() const;
  std::string summary() const;  // "lost 0, overwritten 0, ..."
};

// Checks every message of the world against the files.
SweepCounts CheckWorld(const SweepWorld& world);

// One stop point: runs the command with the stop, then the command again
// to completion unless "toss scan" holds it (toss, scan), then "toss scan"
// twice to settle (mail that one run leaves for the next is done by then),
// and checks.  So after a stopped scan the next run is a toss,
// as in a SysOp's nightly batch.  A run that ends "busy" on the lock file
// left behind is counted and, unless `keepStaleLock`, run again after the
// file is removed, as a SysOp would.
struct PointResult {
  ChildRun first;
  SweepCounts counts;
};
PointResult SweepPoint(SweepWorld& world, const std::vector<std::string>& args,
                       const Stop& stop, bool keepStaleLock = false);

// ---- The sweep driver ------------------------------------------------------

// The operations of an undisturbed run of the command on a fresh world
// (changing ones, or every one).
int CountOperations(const std::vector<std::string>& args, bool countEvery,
                    int extraInbound = 0, BaseKind kind = BaseKind::kRenegade);

// Which stop points a sweep visits: every `stride`-th operation from 0.
// QX_SWEEP_FULL=1 gives stride 1; QX_SWEEP_STRIDE=n sets it; QX_SWEEP_AT=n
// visits only operation n.  Otherwise about `shortPoints` points spread
// over the `total` operations.
std::vector<int> SweepPoints(int total, int shortPoints);

// Whether QX_SWEEP_VERBOSE is set: every point's findings are printed.
bool SweepVerbose();

}  // namespace qxtest

#endif  // QUERNIX_TESTS_SUPPORT_SWEEP_H_
