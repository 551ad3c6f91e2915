// Echomail scan of a large Renegade base in which a few messages are new.

#include <string>

#include "bench_support.h"

namespace {

using qxbench::BenchInstallation;

// Arguments: messages in the base, and one new (unsent) message in every
// `every` messages.
void BM_Scan(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  const int every = static_cast<int>(state.range(1));
  const int fresh = existing / every;
  BenchInstallation b;
  qxtest::WriteBase(b.stem(), qxbench::MakeBase({.messages = existing, .unsentEvery = every}));
  b.snapshot();
  for (auto _ : state) {
    b.restore();
    if (!b.timedRun(state, {"scan", "-A"})) break;
    size_t written = qxtest::MsgNumbers(b.msgDir()).size();
    if (written != static_cast<size_t>(fresh)) {
      state.SkipWithError(("exported " + std::to_string(written) + " messages, expected " +
                           std::to_string(fresh)).c_str());
      break;
    }
  }
  qxbench::ReportPerMessage(state, b, existing);
}
BENCHMARK(BM_Scan)
    ->ArgNames({"base", "every"})
    ->Args({30000, 30})
    ->Args({10000, 10})
    ->Args({30000, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The same scan into a directory that still holds the inbound messages of
// earlier tosses (not yet purged).  Arguments: messages in the base, one new
// in every `every`, stored messages already in the directory.
void BM_ScanBusyDirectory(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  const int every = static_cast<int>(state.range(1));
  const int inbound = static_cast<int>(state.range(2));
  const size_t fresh = static_cast<size_t>(existing / every);
  BenchInstallation b;
  qxtest::WriteBase(b.stem(), qxbench::MakeBase({.messages = existing, .unsentEvery = every}));
  qxbench::WriteStoredMessages(b.msgDir(), 2, inbound, [](int) { return -1; });
  b.snapshot();
  for (auto _ : state) {
    b.restore();
    if (!b.timedRun(state, {"scan", "-A"})) break;
    size_t written = qxtest::MsgNumbers(b.msgDir()).size() - static_cast<size_t>(inbound);
    if (written != fresh) {
      state.SkipWithError(("exported " + std::to_string(written) + " messages, expected " +
                           std::to_string(fresh)).c_str());
      break;
    }
  }
  qxbench::ReportPerMessage(state, b, static_cast<int64_t>(fresh));
}
BENCHMARK(BM_ScanBusyDirectory)
    ->ArgNames({"base", "every", "inbound"})
    ->Args({30000, 30, 0})
    ->Args({30000, 30, 5000})
    ->Args({30000, 30, 20000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
