// Squash of a large Renegade base with deleted messages.

#include <string>

#include "bench_support.h"

namespace {

using qxbench::BenchInstallation;

// Arguments: messages in the base, and one deleted message in every `every`.
void BM_Squash(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  const int every = static_cast<int>(state.range(1));
  const int kept = existing - (existing + every - 1) / every;
  BenchInstallation b;
  qxtest::WriteBase(b.stem(), qxbench::MakeBase({.messages = existing, .deletedEvery = every}));
  b.snapshot();
  for (auto _ : state) {
    b.restore();
    if (!b.timedRun(state, {"squash"})) break;
    size_t records = qxtest::ReadFileBytes(b.stem() + ".HDR").size() / 326;
    if (records != static_cast<size_t>(kept)) {
      state.SkipWithError(("squashed base holds " + std::to_string(records) +
                           " records, expected " + std::to_string(kept)).c_str());
      break;
    }
  }
  qxbench::ReportPerMessage(state, b, existing);
}
BENCHMARK(BM_Squash)
    ->ArgNames({"base", "every"})
    ->Args({10000, 10})
    ->Args({30000, 10})
    ->Args({30000, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
