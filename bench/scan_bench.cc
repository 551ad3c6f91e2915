// Echomail scan of a large Renegade base, and of a JAM base, in which a few
// messages are new.

#include <string>
#include <vector>

#include "bench_support.h"
#include "support/jam_fixture.h"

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

// The scan of a JAM base (-J) in which a few messages are new.  Arguments:
// messages in the base, and one new (unsent) message in every `every`.
void BM_ScanJam(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  const int every = static_cast<int>(state.range(1));
  BenchInstallation b;
  const std::string stem = qxtest::JoinPath(b.msgDir(), "BENCH");
  std::vector<qxtest::JamMsg> messages(static_cast<size_t>(existing));
  size_t fresh = 0;
  for (int i = 0; i < existing; ++i) {
    qxtest::JamMsg& m = messages[static_cast<size_t>(i)];
    m.number = static_cast<uint32_t>(i + 1);
    m.attribute = (i + 1) % every == 0 ? 0 : 0x10;
    if (m.attribute == 0) ++fresh;
    m.subfields = {{0, "1:234/5"}, {2, "Sender"}, {3, "All"},
                   {6, "Message " + std::to_string(i)}, {4, "1:234/5 " + std::to_string(i)}};
    m.text = "A message written on the BBS\r--- x\r * Origin: x (1:234/5)\r";
  }
  const qxtest::JamFiles base = qxtest::BuildJamBase(messages);
  b.snapshot();
  for (auto _ : state) {
    b.restore();
    qxtest::WriteJamBase(stem, base);
    if (!b.timedRun(state, {"scan", "-J"})) break;
    const size_t written = qxtest::MsgNumbers(b.msgDir()).size();
    if (written != fresh) {
      state.SkipWithError(("exported " + std::to_string(written) + " messages, expected " +
                           std::to_string(fresh)).c_str());
      break;
    }
  }
  qxbench::ReportPerMessage(state, b, existing);
}
BENCHMARK(BM_ScanJam)
    ->ArgNames({"base", "every"})
    ->Args({30000, 30})
    ->Args({30000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
