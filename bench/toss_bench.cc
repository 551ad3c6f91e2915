// Toss of generated echomail into a Renegade base that already holds many
// messages, and reply linking of replies against a large base.

#include <algorithm>
#include <string>

#include "bench_support.h"
#include "support/jam_fixture.h"

namespace {

using qxbench::BenchInstallation;

// Header records of the base after a run.
int64_t Records(const BenchInstallation& b) {
  return static_cast<int64_t>(qxtest::ReadFileBytes(b.stem() + ".HDR").size() / 326);
}

// Arguments: stored messages to toss, messages already in the base.
void BM_Toss(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int existing = static_cast<int>(state.range(1));
  // A base takes at most 32767 records; the rest stays in the directory.
  const int expected = std::min(existing + n, 32767);
  BenchInstallation b;
  qxtest::WriteBase(b.stem(), qxbench::MakeBase({.messages = existing}));
  qxbench::WriteStoredMessages(b.msgDir(), 2, n, [](int) { return -1; });
  b.snapshot();
  for (auto _ : state) {
    b.restore();
    if (!b.timedRun(state, {"toss"})) break;
    if (Records(b) != expected) {
      state.SkipWithError(("base holds " + std::to_string(Records(b)) + " records, expected " +
                           std::to_string(expected)).c_str());
      break;
    }
  }
  qxbench::ReportPerMessage(state, b, expected - existing);
}
BENCHMARK(BM_Toss)
    ->ArgNames({"msgs", "base"})
    ->Args({1000, 0})
    ->Args({20000, 0})
    ->Args({1000, 30000})
    ->Args({20000, 10000})
    ->Args({20000, 30000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A toss of the newest stored messages of a directory that still holds the
// ones imported before (no purge yet), found through HI_WATER.MRK.
// Arguments: new messages, messages already imported from the directory.
void BM_TossAfterHighWater(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int old = static_cast<int>(state.range(1));
  BenchInstallation b;
  qxtest::WriteBase(b.stem(), qxbench::MakeBase({.messages = old}));
  qxbench::WriteStoredMessages(b.msgDir(), 2, old + n, [](int) { return -1; });
  qxtest::WriteHighWater(b.msgDir(), static_cast<uint32_t>(old + 1));
  b.snapshot();
  for (auto _ : state) {
    b.restore();
    if (!b.timedRun(state, {"toss"})) break;
    if (Records(b) != old + n) {
      state.SkipWithError(("base holds " + std::to_string(Records(b)) + " records, expected " +
                           std::to_string(old + n)).c_str());
      break;
    }
  }
  qxbench::ReportPerMessage(state, b, n);
}
BENCHMARK(BM_TossAfterHighWater)
    ->ArgNames({"msgs", "imported"})
    ->Args({1000, 0})
    ->Args({1000, 20000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Arguments: replies to toss, messages in the base, and whether the
// answered messages are in the base (1) or missing (0, so every lookup
// walks the whole index).
void BM_ReplyLink(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int existing = static_cast<int>(state.range(1));
  const bool hits = state.range(2) != 0;
  BenchInstallation b;
  qxtest::WriteBase(b.stem(), qxbench::MakeBase({.messages = existing}));
  // Answered messages spread over the whole base with a fixed LCG.
  qxbench::WriteStoredMessages(b.msgDir(), 2, n, [&](int m) {
    uint32_t x = static_cast<uint32_t>(m) * 1103515245u + 12345u;
    int target = static_cast<int>((x >> 8) % static_cast<uint32_t>(existing));
    return hits ? target : existing + target;
  });
  b.snapshot();
  for (auto _ : state) {
    b.restore();
    if (!b.timedRun(state, {"toss"})) break;
  }
  if (hits && state.iterations() > 0) {
    // Every reply must have found its message: the replies' replyBack fields.
    qxtest::BaseContents base = qxtest::ReadBase(b.stem());
    int linked = 0;
    for (size_t i = static_cast<size_t>(existing); i < base.messages.size(); ++i)
      linked += base.messages[i].header.replyBack != 0;
    state.counters["linked"] = linked;
  }
  qxbench::ReportPerMessage(state, b, n);
}
BENCHMARK(BM_ReplyLink)
    ->ArgNames({"replies", "base", "hits"})
    ->Args({1000, 30000, 1})
    ->Args({2500, 30000, 1})
    ->Args({1000, 30000, 0})
    ->Args({2500, 30000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The toss into a JAM base (-J) in the area's directory that already holds
// messages.  Arguments: stored messages to toss, messages already in the
// base.
void BM_TossJam(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int existing = static_cast<int>(state.range(1));
  BenchInstallation b;
  const std::string stem = qxtest::JoinPath(b.msgDir(), "BENCH");
  std::vector<qxtest::JamMsg> old(static_cast<size_t>(existing));
  for (int i = 0; i < existing; ++i) {
    qxtest::JamMsg& m = old[static_cast<size_t>(i)];
    m.number = static_cast<uint32_t>(i + 1);
    m.attribute = 0x10;
    m.subfields = {{0, "1:234/10"}, {1, "1:234/5"}, {2, "Sender"}, {3, "All"},
                   {6, "Old message " + std::to_string(i)}};
    m.text = "An old message\r--- x\r * Origin: x (1:234/10)\r";
  }
  const qxtest::JamFiles base = qxtest::BuildJamBase(old);
  qxbench::WriteStoredMessages(b.msgDir(), 2, n, [](int) { return -1; });
  b.snapshot();
  for (auto _ : state) {
    b.restore();
    if (existing > 0) qxtest::WriteJamBase(stem, base);
    if (!b.timedRun(state, {"toss", "-J"})) break;
    const size_t records = qxtest::ReadFileBytes(stem + ".JDX").size() / 8;
    if (records != static_cast<size_t>(existing + n)) {
      state.SkipWithError(("base holds " + std::to_string(records) + " messages, expected " +
                           std::to_string(existing + n)).c_str());
      break;
    }
  }
  qxbench::ReportPerMessage(state, b, n);
}
BENCHMARK(BM_TossJam)
    ->ArgNames({"msgs", "base"})
    ->Args({1000, 0})
    ->Args({20000, 0})
    ->Args({1000, 30000})
    ->Args({20000, 30000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
