// Generated Renegade installations for the benchmarks: a base of many
// messages, a directory of stored messages, and a snapshot of the files a
// run changes so that every iteration starts from the same state.
//
// The benchmarks run the real quernix binary in the installation and time
// the run itself (wall clock and the child's CPU time); generating and
// restoring the files is outside the measured time.

#ifndef QUERNIX_BENCH_BENCH_SUPPORT_H_
#define QUERNIX_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/installation.h"
#include "support/store_fixture.h"

namespace qxbench {

// The MSGID serial of base message i (0-based) and of stored message n.
uint32_t BaseSerial(int i);
uint32_t StoredSerial(int n);
// The MSGID texts as they stand in the reply index (lower case).
std::string BaseMsgid(int i);
std::string StoredMsgid(int n);

struct BaseShape {
  int messages = 0;
  // Every `unsentEvery`-th message has no sent bit (0: none): new for the scan.
  int unsentEvery = 0;
  // Every `deletedEvery`-th message is deleted (0: none): work for squash.
  int deletedEvery = 0;
  int lines = 6;  // text lines per message
};

// The messages of a generated base; message i has the MSGID BaseMsgid(i) in
// the reply index and dates one minute apart ending now.
std::vector<qxtest::BaseMsg> MakeBase(const BaseShape& shape);

// Writes stored messages first..first+count-1 into dir, each with a MSGID
// and the usual echomail trailer.  replyTo(n) gives, for message n, the base
// message index it answers (negative: no REPLY line).
void WriteStoredMessages(const std::string& dir, int first, int count,
                         const std::function<int(int)>& replyTo);

// An installation with one echomail area "BENCH" whose base and directory
// the benchmark fills, and a snapshot of the base files.
class BenchInstallation {
 public:
  BenchInstallation();
  qxtest::Installation& inst() { return inst_; }
  std::string stem() const { return inst_.basePath("BENCH", ""); }
  std::string msgDir() const { return inst_.msgDir(1); }

  // Remembers the current base files (.HDR, .DAT, .IDX) and the names of the
  // files in the area's directory.
  void snapshot();
  // Puts the base files back as snapshot() found them, removes the files the
  // run added to the directory and HI_WATER.MRK when the snapshot had none.
  void restore();

  // Runs the binary, adding the run's wall time to `state` (manual time) and
  // the child's CPU seconds to cpuSeconds().  Fails the benchmark on an exit
  // code other than 0.
  bool timedRun(benchmark::State& state, const std::vector<std::string>& args);
  double cpuSeconds() const { return cpuSeconds_; }
  double wallSeconds() const { return wallSeconds_; }
  const qxtest::RunResult& lastResult() const { return last_; }

 private:
  qxtest::Installation inst_;
  std::map<std::string, std::string> saved_;  // base file path -> bytes
  std::vector<std::string> dirFiles_;
  bool hadHighWater_ = false;
  std::string highWater_;
  double cpuSeconds_ = 0;
  double wallSeconds_ = 0;
  qxtest::RunResult last_;
};

// Sets the counters every benchmark reports: per-message wall and CPU
// microseconds of the measured runs, over `messages` messages per run.
void ReportPerMessage(benchmark::State& state, const BenchInstallation& b, int64_t messages);

}  // namespace qxbench

#endif  // QUERNIX_BENCH_BENCH_SUPPORT_H_
