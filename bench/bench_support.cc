/*
 * Generates message bases and stored messages, and runs the binary on them from a repeatable
 * state. Content follows from the message index, so a stored message can name the MSGID of a base
 * message without any lookup. Once the files are in place, snapshot() records them, and it has to
 * come before the first restore(). timedRun() adds up wall and CPU seconds over its runs, which
 * ReportPerMessage() divides by runs and messages.
 */
#include "bench_support.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace qxbench {

namespace fs = std::filesystem;

// The two serial ranges start far apart, so base and stored serials stay distinct at benchmark
// sizes: BaseSerial(3) is 0x10000015, StoredSerial(3) is 0x20000021.
uint32_t BaseSerial(int i) { return 0x10000000u + static_cast<uint32_t>(i) * 7u; }
uint32_t StoredSerial(int n) { return 0x20000000u + static_cast<uint32_t>(n) * 11u; }

static std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::string BaseMsgid(int i) { return "1:234/7 " + Hex8(BaseSerial(i)); }
std::string StoredMsgid(int n) { return "1:234/6 " + Hex8(StoredSerial(n)); }

std::vector<qxtest::BaseMsg> MakeBase(const BaseShape& shape) {
  std::vector<qxtest::BaseMsg> out;
  out.reserve(static_cast<size_t>(shape.messages));
  uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (int i = 0; i < shape.messages; ++i) {
    qxtest::BaseMsg m;
    uint8_t status = qx::rg::kSent;
    // With unsentEvery 3 this picks i = 2, 5, 8; the zero test also keeps the modulo from dividing
    // by zero.
    if (shape.unsentEvery > 0 && i % shape.unsentEvery == shape.unsentEvery - 1) status = 0;
    // Added with |= after the sent bit is settled, so a message can be both unsent and deleted: i
    // = 20 with unsentEvery 3 and deletedEvery 10.
    if (shape.deletedEvery > 0 && i % shape.deletedEvery == 0) status |= qx::rg::kDeleted;
    m.header = qxtest::MakeHeader("Writer " + std::to_string(i % 101), "All",
                                  "Base message " + std::to_string(i), status);
    m.header.date = now - static_cast<uint32_t>(shape.messages - i) * 60u;
    m.header.fromZone = 1;
    m.header.fromNet = 234;
    m.header.fromNode = 7;
    m.header.toZone = 1;
    m.header.toNet = 234;
    m.header.toNode = 5;
    for (int l = 0; l < shape.lines; ++l)
      m.lines.push_back("Line " + std::to_string(l) + " of base message " + std::to_string(i) +
                        ", written to give the text file a realistic size.");
    m.msgid = BaseMsgid(i);
    out.push_back(std::move(m));
  }
  return out;
}

std::string EchomailText(int n, int replyTarget) {
  std::string t = "\x01MSGID: " + StoredMsgid(n) + "\r";
  // Index 0 is a valid target; only a negative one leaves the line out.
  if (replyTarget >= 0) t += "\x01REPLY: " + BaseMsgid(replyTarget) + "\r";
  t += "\x01PID: Generator 1.0\r";
  // The literal is split after \x03 because a hex escape would otherwise take the following "c" as
  // another digit.
  for (int l = 0; l < 8; ++l)
    t += "Line " + std::to_string(l) + " of stored message " + std::to_string(n) +
         "\twith a tab and a \x03" "colour code of a foreign editor.\r";
  t += "--- Generator 1.0\r * Origin: Bench system (1:234/6)\r";
  t += "SEEN-BY: 234/5 6 7\r\x01PATH: 234/6\r";
  return t;
}

void WriteStoredMessages(const std::string& dir, int first, int count,
                         const std::function<int(int)>& replyTo) {
  for (int n = first; n < first + count; ++n) {
    qxtest::StoredMsg m;
    m.from = "Sender " + std::to_string(n % 97);
    m.to = "All";
    m.subject = "Generated message " + std::to_string(n);
    m.orig = {1, 234, 6, 0};
    m.dest = {1, 234, 5, 0};
    m.text = EchomailText(n, replyTo(n));
    qxtest::WriteStoredMsg(dir, static_cast<uint32_t>(n), m);
  }
}

BenchInstallation::BenchInstallation() {
  qxtest::AreaSpec area;
  area.baseName = "BENCH";
  area.maxMsgs = 32000;
  inst_.addArea(area);
  inst_.write();
}

void BenchInstallation::snapshot() {
  // A base file that is absent now stays out of the map, which tells restore() to delete it.
  saved_.clear();
  for (const char* ext : {".HDR", ".DAT", ".IDX"}) {
    std::string p = stem() + ext;
    if (qxtest::FileExists(p)) saved_[p] = qxtest::ReadFileBytes(p);
  }
  dirFiles_ = qxtest::FileNames(msgDir());
  std::string hw = qxtest::HighWaterPath(msgDir());
  hadHighWater_ = qxtest::FileExists(hw);
  if (hadHighWater_) highWater_ = qxtest::ReadFileBytes(hw);
}

void BenchInstallation::restore() {
  // The last three extensions are never in the snapshot, so such files are always removed.
  for (const char* ext : {".HDR", ".DAT", ".IDX", ".HD1", ".DA1", ".ID1"}) {
    std::string p = stem() + ext;
    auto it = saved_.find(p);
    if (it != saved_.end()) {
      qxtest::WriteFileBytes(p, it->second);
    } else {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
  // Only names are compared here: additions go, while the contents of earlier files are left
  // alone.
  std::vector<std::string> now = qxtest::FileNames(msgDir());
  for (const std::string& name : now) {
    bool known = false;
    for (const std::string& old : dirFiles_) known = known || old == name;
    if (!known) {
      std::error_code ec;
      fs::remove(qxtest::JoinPath(msgDir(), name), ec);
    }
  }
  // The mark's bytes are put back separately, since the name comparison above can't undo a changed
  // value.
  std::string hw = qxtest::HighWaterPath(msgDir());
  if (hadHighWater_) {
    qxtest::WriteFileBytes(hw, highWater_);
  } else {
    std::error_code ec;
    fs::remove(hw, ec);
  }
}

static double ChildCpuSeconds() {
  // RUSAGE_CHILDREN is a running total over children already waited for, so callers take
  // differences.
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool BenchInstallation::timedRun(benchmark::State& state, const std::vector<std::string>& args) {
  double cpu0 = ChildCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  last_ = inst_.run(args);
  auto t1 = std::chrono::steady_clock::now();
  double wall = std::chrono::duration<double>(t1 - t0).count();
  state.SetIterationTime(wall);
  wallSeconds_ += wall;
  cpuSeconds_ += ChildCpuSeconds() - cpu0;
  // The times above are already counted for a failed run; on false the caller should leave its
  // benchmark loop.
  if (last_.exitCode != 0) {
    std::string what = "quernix exited with " + std::to_string(last_.exitCode) + ": " + last_.screen;
    state.SkipWithError(what.c_str());
    return false;
  }
  return true;
}

void ReportPerMessage(benchmark::State& state, const BenchInstallation& b, int64_t messages) {
  double runs = static_cast<double>(state.iterations());
  if (runs <= 0 || messages <= 0) return;
  // Two runs of 1000 messages taking 0.5 s in total give 0.5 * 1e6 / 2000 = 250 µs per message.
  double per = runs * static_cast<double>(messages);
  state.counters["wall_us_per_msg"] = b.wallSeconds() * 1e6 / per;
  state.counters["cpu_us_per_msg"] = b.cpuSeconds() * 1e6 / per;
  state.counters["child_cpu_s"] = b.cpuSeconds() / runs;
}

}  // namespace qxbench
