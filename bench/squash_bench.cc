// Squash of a large Renegade base, and of a large JAM base, with deleted
// messages.

#include <ctime>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/jam_fixture.h"

namespace {

using qxbench::BenchInstallation;

// Arguments: messages in the base, and one deleted message in every `every`.
void BM_Squash(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  const int every = static_cast<int>(state.range(1));
  // Rounds the number of deleted messages up, because the first message of each group is the
  // deleted one: 25 messages with every = 10 would lose 1, 11 and 21, and (25 + 9) / 10 gives 3.
  // For 30000 and 10 it leaves 27000.
  const int kept = existing - (existing + every - 1) / every;
  BenchInstallation b;
  qxtest::WriteBase(b.stem(), qxbench::MakeBase({.messages = existing, .deletedEvery = every}));
  b.snapshot();
  for (auto _ : state) {
    // A squash removes the deleted records, so each pass has to start from the saved base again;
    // otherwise later passes would find nothing to remove.
    b.restore();
    if (!b.timedRun(state, {"squash"})) break;
    // A header record takes 326 bytes, so the file size gives the record count without parsing the
    // base.
    size_t records = qxtest::ReadFileBytes(b.stem() + ".HDR").size() / 326;
    if (records != static_cast<size_t>(kept)) {
      state.SkipWithError(("squashed base holds " + std::to_string(records) +
                           " records, expected " + std::to_string(kept)).c_str());
      break;
    }
  }
  // The cost is spread over the messages before the squash, deleted ones included, as the run has
  // to go through them too.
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

// The same for a JAM base in the area's directory (-J): one deleted message
// in every `every`, texts of about 600 bytes.
void BM_SquashJam(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  const int every = static_cast<int>(state.range(1));
  const int kept = existing - (existing + every - 1) / every;
  BenchInstallation b;
  // Read once, so that all messages of the base carry the same processing time, one hour back.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  std::vector<qxtest::JamMsg> messages;
  for (int n = 1; n <= existing; ++n) {
    qxtest::JamMsg m;
    m.number = static_cast<uint32_t>(n);
    m.dateProcessed = now - 3600;
    // Deletes messages 1, 11, 21 and so on for every = 10, which is the pattern the rounding in
    // kept relies on.
    if ((n - 1) % every == 0) m.attribute = 0x80000000u;  // deleted
    m.subfields = {{0, "1:234/10"}, {2, "Writer " + std::to_string(n)}, {3, "All"},
                   {4, "1:234/10 " + std::to_string(n)}, {6, "Subject " + std::to_string(n)},
                   {2001, "234/5 10 11 12"}, {2002, "234/10"}};
    m.text = std::string(600, 'x') + "\r * Origin: There (1:234/10)\r";
    messages.push_back(m);
  }
  // Built once outside the loop; writing the finished files anew before each run takes the place
  // of snapshot and restore here.
  const qxtest::JamFiles files = qxtest::BuildJamBase(messages);
  const std::string stem = b.msgDir() + "BENCH";
  for (auto _ : state) {
    qxtest::WriteJamBase(stem, files);
    if (!b.timedRun(state, {"squash", "-J"})) break;
    const size_t records = qxtest::ReadJamContents(stem).messages.size();
    if (records != static_cast<size_t>(kept)) {
      state.SkipWithError(("squashed JAM base holds " + std::to_string(records) +
                           " messages, expected " + std::to_string(kept)).c_str());
      break;
    }
  }
  qxbench::ReportPerMessage(state, b, existing);
}
BENCHMARK(BM_SquashJam)
    ->ArgNames({"base", "every"})
    ->Args({30000, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
