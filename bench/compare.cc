// Side-by-side speed comparison of the quernix binary with the floors of
// the same work: `cat` of the stored messages a toss reads, a program
// creating the files a scan writes, `cp` of the base a squash rewrites, and
// crashmail tossing the same messages into JAM when it is installed.
//
// Every row builds its input once, then runs several rounds; in each round
// the inputs of both sides are read once (warm cache) and both sides run one
// after the other (the order alternates between rounds).  A row reports the
// median seconds of each side and the median of the per-round ratios, so
// that a change of machine load between rounds cancels out.  The linking
// row, which looks for a difference of a few percent while single runs
// spread by about ±15 %, takes thirty pairs of runs a round.
//
//   bench_compare [--short] [--rounds N] [--only ROW[,ROW...]]
//
// ROW is toss, crashmail, linking, jam, scan, jamscan, squash or jamsquash.
// The exit code is 0 unless a run failed or gave a wrong result; the ratios
// never fail it.
// QX_BENCH_QUERNIX names another quernix binary to measure (an older build,
// for a before-and-after table).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store/jam_base.h"
#include "support/installation.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

#ifndef QUERNIX_BINARY
#define QUERNIX_BINARY "quernix"
#endif
#ifndef QX_BUILD_TYPE
#define QX_BUILD_TYPE ""
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Settings {
  bool shortForm = false;
  int rounds = 7;
  int tossMessages = 30000;
  int scanBase = 30000;
  int scanEvery = 3;  // one export in every 3 base messages
  int squashRecords = 32000;
  int squashEvery = 10;  // one deleted record in every 10
  std::vector<std::string> only;
  bool wants(const std::string& row) const {
    return only.empty() || std::find(only.begin(), only.end(), row) != only.end();
  }
};

bool g_failed = false;

void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_compare: %s\n", what.c_str());
  g_failed = true;
}

// ---- Processes -------------------------------------------------------------

struct Spawned {
  int exitCode = -1;
  double seconds = 0;
};

// Runs argv[0] (searched in PATH unless it holds a '/') in `cwd`, standard
// output and error into `outPath`, and times it from fork to reap.  `env`
// empty: this process's environment.
Spawned Run(const std::vector<std::string>& args, const std::string& cwd,
            const std::string& outPath, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* const* childEnv = env.empty() ? environ : envp.data();

  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int inFd = ::open("/dev/null", O_RDONLY);
  Spawned result;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvpe(argv[0], argv.data(), childEnv);
    ::_exit(127);
  }
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  auto t1 = std::chrono::steady_clock::now();
  ::close(inFd);
  ::close(outFd);
  result.seconds = std::chrono::duration<double>(t1 - t0).count();
  result.exitCode = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Reads every file once, so that the round starts with a warm cache.
void Warm(const std::vector<std::string>& paths) {
  static std::vector<char> buf(1 << 20);
  for (const std::string& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

void RemoveAllIn(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

std::vector<std::string> Join(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(qxtest::JoinPath(dir, n));
  return out;
}

// ---- Generated mail --------------------------------------------------------

std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::string StoredMsgid(int n) {
  return "1:234/6 " + Hex8(0x20000000u + static_cast<uint32_t>(n) * 11u);
}

// The message an odd-numbered stored message answers: one of the messages
// before it, spread with a fixed LCG.
int ReplyTarget(int n) {
  if (n % 2 == 0) return -1;
  uint32_t x = static_cast<uint32_t>(n) * 1103515245u + 12345u;
  return static_cast<int>((x >> 8) % static_cast<uint32_t>(n));
}

// About 1.6 KB of echomail text: MSGID, REPLY for every second message, PID,
// 18 lines (one with a tab), tear line, origin, SEEN-BY and PATH.
std::string EchomailText(int n) {
  std::string t = "\x01MSGID: " + StoredMsgid(n) + "\r";
  int target = ReplyTarget(n);
  if (target >= 0) t += "\x01REPLY: " + StoredMsgid(target) + "\r";
  t += "\x01PID: Generator 1.0\r";
  for (int l = 0; l < 18; ++l) {
    t += "Line " + std::to_string(l) + " of stored message " + std::to_string(n) +
         (l == 9 ? ":\tthe" : ": the") + " quick brown fox jumps over the lazy dog again.\r";
  }
  t += "\r--- Generator 1.0\r * Origin: Bench system, somewhere on the net (1:234/6)\r";
  t += "SEEN-BY: 234/5 6 7 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28\r";
  t += "\x01PATH: 234/6 10\r";
  return t;
}

qxtest::StoredMsg MakeStored(int n) {
  qxtest::StoredMsg m;
  m.from = "Sender " + std::to_string(n % 97);
  m.to = "All";
  m.subject = "Generated message " + std::to_string(n);
  m.orig = {1, 234, 6, 0};
  m.dest = {1, 234, 5, 0};
  m.text = EchomailText(n);
  return m;
}

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

void PutZ(std::string& s, const std::string& text) {
  s += text;
  s.push_back('\0');
}

// A type-2+ packet from 1:234/10 to 1:234/5 holding the stored messages as
// echomail of the area BENCH.
std::string MakePacket(int count) {
  std::string p;
  Put16(p, 10);      // origin node
  Put16(p, 5);       // destination node
  Put16(p, 2026);    // year
  Put16(p, 11);      // month (0-based)
  Put16(p, 24);      // day
  Put16(p, 12);      // hour
  Put16(p, 0);       // minute
  Put16(p, 0);       // second
  Put16(p, 0);       // baud
  Put16(p, 2);       // packet type
  Put16(p, 234);     // origin net
  Put16(p, 234);     // destination net
  p.push_back('\xfe');  // product code (low)
  p.push_back('\x01');  // revision (major)
  p.append(8, '\0');    // password
  Put16(p, 1);       // origin zone
  Put16(p, 1);       // destination zone
  Put16(p, 0);       // aux net
  Put16(p, 0x0100);  // capability word, byte-swapped copy
  p.push_back('\0');  // product code (high)
  p.push_back('\0');  // revision (minor)
  Put16(p, 0x0001);  // capability word
  Put16(p, 1);       // origin zone
  Put16(p, 1);       // destination zone
  Put16(p, 0);       // origin point
  Put16(p, 0);       // destination point
  p.append(4, '\0');  // product data
  for (int n = 0; n < count; ++n) {
    qxtest::StoredMsg m = MakeStored(n);
    Put16(p, 2);
    Put16(p, m.orig.node);
    Put16(p, m.dest.node);
    Put16(p, m.orig.net);
    Put16(p, m.dest.net);
    Put16(p, 0);  // attribute
    Put16(p, 0);  // cost
    PutZ(p, m.dateTime);
    PutZ(p, m.to);
    PutZ(p, m.from);
    PutZ(p, m.subject);
    PutZ(p, "AREA:BENCH\r" + m.text);
  }
  Put16(p, 0);
  return p;
}

// ---- Installations ---------------------------------------------------------

// An installation with the echomail area BENCH.
struct Bench {
  qxtest::Installation inst;
  Bench() {
    qxtest::AreaSpec area;
    area.baseName = "BENCH";
    area.maxMsgs = 32000;
    inst.addArea(area);
    inst.write();
  }
  std::string stem() const { return inst.basePath("BENCH", ""); }
  std::string msgDir() const { return inst.msgDir(1); }
  std::vector<std::string> baseFiles() const {
    return {stem() + ".HDR", stem() + ".DAT", stem() + ".IDX"};
  }
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : inst.env) out.push_back(k + "=" + v);
    return out;
  }
  // One run of the binary; false (and the screen reported) on an exit code
  // other than 0.
  bool quernix(const std::vector<std::string>& args, double* seconds) {
    const char* other = std::getenv("QX_BENCH_QUERNIX");
    std::vector<std::string> argv = {other && *other ? other : QUERNIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = inst.root() + "/.quernix.out";
    Spawned s = Run(argv, inst.workDir(), out, env());
    *seconds = s.seconds;
    if (s.exitCode != 0) {
      Fail("quernix " + args[0] + " exited with " + std::to_string(s.exitCode) + ":\n" +
           qxtest::ReadFileBytes(out));
      return false;
    }
    return true;
  }
  int64_t records() const {
    return static_cast<int64_t>(qxtest::ReadFileBytes(stem() + ".HDR").size() / 326);
  }
  void removeBase() {
    std::error_code ec;
    for (const char* ext : {".HDR", ".DAT", ".IDX", ".HD1", ".DA1", ".ID1"})
      fs::remove(stem() + ext, ec);
  }
};

// Remembers files' bytes and puts them back.
struct Snapshot {
  std::map<std::string, std::string> files;
  void take(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) files[p] = qxtest::ReadFileBytes(p);
  }
  void restore() const {
    for (const auto& [p, bytes] : files) qxtest::WriteFileBytes(p, bytes);
  }
};

// ---- Rows --------------------------------------------------------------------

struct Sample {
  double ours = 0;
  double reference = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A 95 % confidence interval of the median of v from its order statistics
// (no assumption about the distribution): false when v is too short for one.
bool MedianInterval(std::vector<double> v, double* low, double* high) {
  const double n = static_cast<double>(v.size());
  const double half = 1.96 * std::sqrt(n) / 2;
  if (n < 10) return false;
  std::sort(v.begin(), v.end());
  const auto lo = static_cast<size_t>(std::max(0.0, std::floor(n / 2 - half)));
  const auto hi = static_cast<size_t>(std::min(n - 1, std::ceil(n / 2 + half)));
  *low = v[lo];
  *high = v[hi];
  return true;
}

struct Row {
  Row(std::string w, std::string r, std::string g, std::string k = "ratio")
      : work(std::move(w)), reference(std::move(r)), goal(std::move(g)), kind(std::move(k)) {}
  std::string work;
  std::string reference;
  std::string goal;
  // "ratio": ours / reference; "faster": reference / ours; "extra": the
  // percentage ours takes beyond the reference.
  std::string kind;
  std::vector<Sample> samples;
};

std::vector<Row> g_rows;

// An extra cost as "+1.2 %".
std::string FormatPercent(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f %%", (ratio - 1) * 100);
  return text;
}

void PrintRow(const Row& r) {
  std::vector<double> ours, ref, ratio;
  for (const Sample& s : r.samples) {
    ours.push_back(s.ours);
    ref.push_back(s.reference);
    ratio.push_back(s.reference > 0 && s.ours > 0
                        ? (r.kind == "faster" ? s.reference / s.ours : s.ours / s.reference)
                        : 0);
  }
  char value[64];
  std::string interval;
  double m = Median(ratio);
  if (r.kind == "faster") {
    std::snprintf(value, sizeof value, "%.2fx faster", m);
  } else if (r.kind == "extra") {
    std::snprintf(value, sizeof value, "%s", FormatPercent(m).c_str());
    // The pairs spread by far more than the difference looked for: the
    // interval says how far the median itself may be off.
    double low = 0, high = 0;
    if (MedianInterval(ratio, &low, &high)) {
      interval = "  (95 %: " + FormatPercent(low) + " to " + FormatPercent(high) + ")";
    }
  } else {
    std::snprintf(value, sizeof value, "%.2fx", m);
  }
  std::printf("%-44s %8.3f s   %-40s %8.3f s   %-14s (goal %s)%s\n", r.work.c_str(),
              Median(ours), r.reference.c_str(), Median(ref), value, r.goal.c_str(),
              interval.c_str());
  std::fflush(stdout);
}

// n with thousands separated by commas.
std::string Count(int n) {
  const std::string digits = std::to_string(n);
  std::string s;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) s.push_back(',');
    s.push_back(digits[i]);
  }
  return s;
}

// Toss of the generated messages into an empty area against cat of the
// files, against the toss without reply linking (-!), and against crashmail
// tossing the same messages from a packet into a JAM base.
// Pairs of the toss with and without reply linking in each round.
constexpr int kLinkingPairs = 30;

void TossRows(const Settings& st) {
  const bool withCrashmail = st.wants("crashmail") && HaveProgram("crashmail");
  const bool withToss = st.wants("toss");
  const bool withLinking = st.wants("linking");
  const bool withJam = st.wants("jam");
  if (!withToss && !withLinking && !withCrashmail && !withJam) return;
  const int n = st.tossMessages;

  Bench b;
  std::vector<std::string> names;
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    qxtest::StoredMsg m = MakeStored(i);
    qxtest::WriteStoredMsg(b.msgDir(), static_cast<uint32_t>(i + 2), m);
    names.push_back(std::to_string(i + 2) + ".MSG");
    bytes += 190 + m.text.size();
  }
  const std::vector<std::string> paths = Join(b.msgDir(), names);
  const std::string catOut = b.inst.root() + "/cat.out";
  const std::string highWater = qxtest::HighWaterPath(b.msgDir());
  std::printf("# toss input: %s stored messages of %zu bytes on average\n", Count(n).c_str(),
              bytes / static_cast<size_t>(n));

  // crashmail's system: inbound, JAM area BENCH, the packet.
  const std::string peer = b.inst.root() + "/peer/";
  const std::string prefs = peer + "crashmail.prefs";
  const std::string packet = peer + "bench.pkt.src";
  if (withCrashmail) {
    for (const char* sub : {"in", "out", "tmp", "bad", "netmail", "jam"}) fs::create_directories(peer + sub);
    qxtest::WriteFileBytes(packet, MakePacket(n));
    qxtest::WriteFileBytes(
        prefs,
        "SYSOP \"Peer SysOp\"\n"
        "LOGFILE \"" + peer + "crashmail.log\"\n"
        "LOGLEVEL 1\n"
        "DUPEFILE \"" + peer + "dupes\" 200\n"
        "DUPEMODE IGNORE\n"
        "DEFAULTZONE 1\n"
        "INBOUND \"" + peer + "in\"\n"
        "OUTBOUND \"" + peer + "out\"\n"
        "TEMPDIR \"" + peer + "tmp\"\n"
        "CREATEPKTDIR \"" + peer + "tmp\"\n"
        "PACKETDIR \"" + peer + "out\"\n"
        "STATSFILE \"" + peer + "stats\"\n"
        "AKA 1:234/5\n"
        "DOMAIN \"FidoNet\"\n"
        "NODE 1:234/10 \"\" \"\"\n"
        "NETMAIL \"NETMAIL\" 1:234/5 MSG \"" + peer + "netmail\"\n"
        "AREA \"BAD\" 1:234/5 MSG \"" + peer + "bad\"\n"
        "AREA \"BENCH\" 1:234/5 JAM \"" + peer + "jam/bench\"\n"
        "EXPORT 1:234/10\n");
  }

  Row toss{"toss of " + Count(n) + " into an empty area", "cat of the same files into one",
           "<= 1.0x"};
  Row linking{"toss with reply linking", "toss without (-!)", "< 3 %", "extra"};
  Row crash{"toss of " + Count(n) + " into an empty area", "crashmail into JAM",
            ">= 4x faster", "faster"};
  Row jamToss{"toss -J of " + Count(n) + " into an empty JAM base", "cat of the same files into one",
              "<= 1.0x"};
  Row jamCrash{"toss -J of " + Count(n) + " into an empty JAM base", "crashmail into JAM",
               ">= 4x faster", "faster"};
  int linked = 0;
  for (int round = 0; round < st.rounds; ++round) {
    // Every side: set up (untimed), warm its input, run it timed.
    double catSeconds = 0, onSeconds = 0, offSeconds = 0, crashSeconds = 0, jamSeconds = 0;
    std::vector<std::function<bool()>> sides;
    auto tossSide = [&](const std::vector<std::string>& args, double* seconds) {
      b.removeBase();
      std::error_code ec;
      fs::remove(highWater, ec);
      Warm(paths);
      if (!b.quernix(args, seconds)) return false;
      if (b.records() != n) {
        Fail("the toss left " + std::to_string(b.records()) + " records, expected " +
             std::to_string(n));
        return false;
      }
      return true;
    };
    if (withToss || withJam) {
      sides.push_back([&] {
        Warm(paths);
        std::vector<std::string> argv = {"cat"};
        argv.insert(argv.end(), names.begin(), names.end());
        Spawned s = Run(argv, b.msgDir(), catOut);
        catSeconds = s.seconds;
        return s.exitCode == 0;
      });
    }
    sides.push_back([&] {
      if (!tossSide({"toss"}, &onSeconds)) return false;
      if (round == 0) {
        // Every reply answers a message tossed before it.
        qxtest::BaseContents base = qxtest::ReadBase(b.stem());
        for (const qxtest::BaseMsg& m : base.messages) linked += m.header.replyBack != 0;
      }
      return true;
    });
    if (withLinking) sides.push_back([&] { return tossSide({"toss", "-!"}, &offSeconds); });
    if (withJam) {
      sides.push_back([&] {
        // The JAM base lies in the area's directory, beside the messages.
        std::error_code ec;
        for (const std::string& name : qxtest::FileNames(b.msgDir())) {
          std::string lower = name;
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (lower == "bench.jhr" || lower == "bench.jdt" || lower == "bench.jdx" ||
              lower == "bench.jlr") {
            fs::remove(qxtest::JoinPath(b.msgDir(), name), ec);
          }
        }
        fs::remove(highWater, ec);
        Warm(paths);
        if (!b.quernix({"toss", "-J"}, &jamSeconds)) return false;
        int64_t tossed = 0;
        for (const std::string& name : qxtest::FileNames(b.msgDir())) {
          if (name.size() == 9 && (name.substr(5) == ".JDX" || name.substr(5) == ".jdx"))
            tossed = static_cast<int64_t>(qxtest::ReadFileBytes(qxtest::JoinPath(b.msgDir(), name)).size() / 8);
        }
        if (tossed != n) {
          Fail("the JAM toss left " + std::to_string(tossed) + " index records, expected " +
               std::to_string(n));
          return false;
        }
        return true;
      });
    }
    if (withCrashmail) {
      sides.push_back([&] {
        RemoveAllIn(peer + "jam");
        RemoveAllIn(peer + "in");
        RemoveAllIn(peer + "out");
        std::error_code ec;
        fs::remove(peer + "dupes", ec);
        fs::copy_file(packet, peer + "in/12345678.pkt", ec);
        Warm({peer + "in/12345678.pkt"});
        Spawned s = Run({"crashmail", "SETTINGS", prefs, "TOSS"}, peer, peer + "output.txt");
        crashSeconds = s.seconds;
        uintmax_t jdx = fs::file_size(peer + "jam/bench.jdx", ec);
        int64_t tossed = ec ? 0 : static_cast<int64_t>(jdx / 8);
        if (s.exitCode != 0 || tossed != n) {
          Fail("crashmail tossed " + std::to_string(tossed) + " of " + std::to_string(n) +
               " messages (exit code " + std::to_string(s.exitCode) + "):\n" +
               qxtest::ReadFileBytes(peer + "output.txt"));
          return false;
        }
        return true;
      });
    }
    if (round % 2) std::reverse(sides.begin(), sides.end());
    for (auto& side : sides)
      if (!side()) return;
    toss.samples.push_back({onSeconds, catSeconds});
    linking.samples.push_back({onSeconds, offSeconds});
    // The linking row looks for a difference of a few percent, less than
    // the spread of single runs here: each round adds more pairs of the
    // toss with and without it, run back to back in alternating order.
    for (int pair = 1; withLinking && pair < kLinkingPairs; ++pair) {
      double on = 0, off = 0;
      const bool onFirst = (round + pair) % 2 == 0;
      if (!tossSide(onFirst ? std::vector<std::string>{"toss"} : std::vector<std::string>{"toss", "-!"},
                    onFirst ? &on : &off) ||
          !tossSide(onFirst ? std::vector<std::string>{"toss", "-!"} : std::vector<std::string>{"toss"},
                    onFirst ? &off : &on))
        return;
      linking.samples.push_back({on, off});
    }
    crash.samples.push_back({onSeconds, crashSeconds});
    jamToss.samples.push_back({jamSeconds, catSeconds});
    jamCrash.samples.push_back({jamSeconds, crashSeconds});
  }
  if (withToss) PrintRow(toss);
  if (withCrashmail) PrintRow(crash);
  if (withLinking) {
    PrintRow(linking);
    std::printf("# replies linked: %d of %d\n", linked, n / 2);
    if (linked != n / 2) Fail("the toss linked " + std::to_string(linked) + " replies");
  }
  if (withJam) PrintRow(jamToss);
  if (withJam && withCrashmail) PrintRow(jamCrash);
  if (st.wants("crashmail") && !withCrashmail)
    std::printf("%-44s crashmail is not installed: row skipped\n", "toss against crashmail");
}

// The floor of the scan: a program that creates the given files, each
// exclusively, and writes its bytes.  The files come as one blob: for each,
// a line "<name> <size>\n" and the bytes.  The Python program prints the
// seconds of its own work, which leave out the interpreter's start-up.
const char kPythonFloor[] =
    "import os, sys, time\n"
    "t0 = time.perf_counter()\n"
    "blob = open(sys.argv[1], 'rb').read()\n"
    "out = sys.argv[2]\n"
    "pos = 0\n"
    "while pos < len(blob):\n"
    "    nl = blob.index(b'\\n', pos)\n"
    "    name, size = blob[pos:nl].split(b' ')\n"
    "    size = int(size)\n"
    "    with open(os.path.join(out, name.decode()), 'xb') as f:\n"
    "        f.write(blob[nl + 1:nl + 1 + size])\n"
    "    pos = nl + 1 + size\n"
    "print(time.perf_counter() - t0)\n";

// The same in C++, for machines without python3 (bench_compare --write-files).
int WriteFilesFloor(const std::string& blobPath, const std::string& out) {
  std::string blob = qxtest::ReadFileBytes(blobPath);
  size_t pos = 0;
  while (pos < blob.size()) {
    size_t nl = blob.find('\n', pos);
    size_t sp = blob.find(' ', pos);
    if (nl == std::string::npos || sp == std::string::npos || sp > nl) return 1;
    std::string name = blob.substr(pos, sp - pos);
    size_t size = std::strtoul(blob.c_str() + sp + 1, nullptr, 10);
    std::string path = out + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return 1;
    if (::write(fd, blob.data() + nl + 1, size) != static_cast<ssize_t>(size)) return 1;
    ::close(fd);
    pos = nl + 1 + size;
  }
  return 0;
}

qxtest::BaseMsg BaseMessage(int i, int total, uint8_t status, uint32_t now) {
  qxtest::BaseMsg m;
  m.header = qxtest::MakeHeader("Writer " + std::to_string(i % 101), "All",
                                "Base message " + std::to_string(i), status);
  m.header.date = now - static_cast<uint32_t>(total - i) * 60u;
  m.header.fromZone = 1;
  m.header.fromNet = 234;
  m.header.fromNode = 5;
  m.header.toZone = 1;
  m.header.toNet = 234;
  m.header.toNode = 10;
  for (int l = 0; l < 12; ++l)
    m.lines.push_back("Line " + std::to_string(l) + " of base message " + std::to_string(i) +
                      ", written to give the text a realistic size.");
  m.msgid = "1:234/5 " + Hex8(0x10000000u + static_cast<uint32_t>(i) * 7u);
  return m;
}

// Runs a scan row: one scan gives the files the floor writes (the files of
// the message directory but those whose names `skip` starts, the base
// itself); then rounds of the scan beside python3 (or the C++ floor)
// creating the same files.
template <class Scan>
void RunScanRow(const std::string& label, Bench& b, const Settings& st, const std::string& self,
                const char* skip, Scan scan) {
  double ignored = 0;
  if (!scan(&ignored)) return;
  const std::string blobPath = b.inst.root() + "/exports.blob";
  std::string blob;
  for (const std::string& name : qxtest::FileNames(b.msgDir())) {
    if (skip != nullptr && name.rfind(skip, 0) == 0) continue;
    std::string bytes = qxtest::ReadFileBytes(qxtest::JoinPath(b.msgDir(), name));
    blob += name + " " + std::to_string(bytes.size()) + "\n" + bytes;
  }
  qxtest::WriteFileBytes(blobPath, blob);
  const std::string floorDir = b.inst.root() + "/floor";
  fs::create_directories(floorDir);
  std::vector<std::string> floorArgs;
  std::string floorName;
  bool pythonTimed = false;
  if (HaveProgram("python3")) {
    const std::string script = b.inst.root() + "/write_files.py";
    qxtest::WriteFileBytes(script, kPythonFloor);
    floorArgs = {"python3", script, blobPath, floorDir};
    floorName = "python3 creating the files (own timer)";
    pythonTimed = true;
  } else {
    floorArgs = {self, "--write-files", blobPath, floorDir};
    floorName = "C++ creating the same files";
  }

  Row row{label, floorName, "<= 1.05x"};
  for (int round = 0; round < st.rounds; ++round) {
    Sample s;
    auto ours = [&] { return scan(&s.ours); };
    auto floor = [&] {
      RemoveAllIn(floorDir);
      Warm({blobPath});
      const std::string out = b.inst.root() + "/floor.out";
      Spawned r = Run(floorArgs, b.inst.root(), out);
      s.reference = pythonTimed ? std::atof(qxtest::ReadFileBytes(out).c_str()) : r.seconds;
      if (r.exitCode != 0) Fail("the file-creation floor failed");
      return r.exitCode == 0;
    };
    bool ok = round % 2 ? floor() && ours() : ours() && floor();
    if (!ok) return;
    row.samples.push_back(s);
  }
  PrintRow(row);
}

void ScanRow(const Settings& st, const std::string& self) {
  if (!st.wants("scan")) return;
  const int total = st.scanBase;
  const int fresh = total / st.scanEvery;
  Bench b;
  std::vector<qxtest::BaseMsg> base;
  uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (int i = 0; i < total; ++i) {
    uint8_t status = i % st.scanEvery == st.scanEvery - 1 ? 0 : qx::rg::kSent;
    base.push_back(BaseMessage(i, total, status, now));
  }
  qxtest::WriteBase(b.stem(), base);
  Snapshot snap;
  snap.take(b.baseFiles());
  const std::string highWater = qxtest::HighWaterPath(b.msgDir());

  auto scan = [&](double* seconds) {
    snap.restore();
    RemoveAllIn(b.msgDir());
    Warm(b.baseFiles());
    if (!b.quernix({"scan", "-A"}, seconds)) return false;
    size_t written = qxtest::MsgNumbers(b.msgDir()).size();
    if (written != static_cast<size_t>(fresh)) {
      Fail("the scan exported " + std::to_string(written) + " messages, expected " +
           std::to_string(fresh));
      return false;
    }
    return true;
  };

  RunScanRow("scan of " + Count(total) + ", " + Count(fresh) + " exports", b, st, self, nullptr,
             scan);
}

// The scan of a JAM base of the scan row's size, one message in every
// scanEvery new (written on the BBS, not yet sent), against the same floor:
// a program creating the files the scan writes.
void JamScanRow(const Settings& st, const std::string& self) {
  if (!st.wants("jamscan")) return;
  const int total = st.scanBase;
  const int fresh = total / st.scanEvery;
  Bench b;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  std::vector<qxtest::JamMsg> messages;
  messages.reserve(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) {
    qxtest::JamMsg m;
    m.number = static_cast<uint32_t>(i + 1);
    m.attribute = qx::jam::MSG_LOCAL;
    if (i % st.scanEvery != st.scanEvery - 1) m.attribute |= qx::jam::MSG_SENT;
    m.dateWritten = now - static_cast<uint32_t>(total - i) * 60u;
    m.dateProcessed = m.dateWritten;
    const std::string msgid = "1:234/5 " + Hex8(0x10000000u + static_cast<uint32_t>(i) * 7u);
    m.msgIdCrc = qxtest::JamUserCrc(msgid);
    m.subfields = {{qx::jam::kOAddress, "1:234/5"},
                   {qx::jam::kDAddress, "1:234/10"},
                   {qx::jam::kSenderName, "Writer " + std::to_string(i % 101)},
                   {qx::jam::kReceiverName, "All"},
                   {qx::jam::kSubject, "Base message " + std::to_string(i)},
                   {qx::jam::kMsgId, msgid}};
    for (int l = 0; l < 12; ++l)
      m.text += "Line " + std::to_string(l) + " of base message " + std::to_string(i) +
                ", written to give the text a realistic size.\r";
    messages.push_back(std::move(m));
  }
  // Under the lower-case names the JAM programs of POSIX systems use.
  const std::string stem = qxtest::JoinPath(b.msgDir(), "bench");
  const qxtest::JamFiles jam = qxtest::BuildJamBase(messages);
  const std::vector<std::string> files = {stem + ".jhr", stem + ".jdt", stem + ".jdx",
                                          stem + ".jlr"};
  auto putBase = [&] {
    RemoveAllIn(b.msgDir());
    qxtest::WriteFileBytes(stem + ".jhr", jam.jhr);
    qxtest::WriteFileBytes(stem + ".jdt", jam.jdt);
    qxtest::WriteFileBytes(stem + ".jdx", jam.jdx);
    qxtest::WriteFileBytes(stem + ".jlr", "");
  };
  auto scan = [&](double* seconds) {
    putBase();
    Warm(files);
    if (!b.quernix({"scan", "-J", "-A"}, seconds)) return false;
    const size_t written = qxtest::MsgNumbers(b.msgDir()).size();
    if (written != static_cast<size_t>(fresh)) {
      Fail("the JAM scan exported " + std::to_string(written) + " messages, expected " +
           std::to_string(fresh));
      return false;
    }
    return true;
  };

  RunScanRow("scan -J of " + Count(total) + ", " + Count(fresh) + " exports", b, st, self, "bench.",
             scan);
}

void SquashRow(const Settings& st) {
  if (!st.wants("squash")) return;
  const int total = st.squashRecords;
  const int kept = total - (total + st.squashEvery - 1) / st.squashEvery;
  Bench b;
  std::vector<qxtest::BaseMsg> base;
  uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (int i = 0; i < total; ++i) {
    uint8_t status = qx::rg::kSent;
    if (i % st.squashEvery == 0) status |= qx::rg::kDeleted;
    base.push_back(BaseMessage(i, total, status, now));
  }
  qxtest::WriteBase(b.stem(), base);
  Snapshot snap;
  snap.take(b.baseFiles());
  const std::string copyDir = b.inst.root() + "/copy";
  fs::create_directories(copyDir);

  Row row{"squash of " + Count(total) + " records, 1 in " + std::to_string(st.squashEvery) +
              " deleted",
          "cp of the three base files", "<= 1.5x"};
  for (int round = 0; round < st.rounds; ++round) {
    Sample s;
    auto ours = [&] {
      b.removeBase();
      snap.restore();
      Warm(b.baseFiles());
      if (!b.quernix({"squash"}, &s.ours)) return false;
      if (b.records() != kept) {
        Fail("the squash left " + std::to_string(b.records()) + " records, expected " +
             std::to_string(kept));
        return false;
      }
      return true;
    };
    auto floor = [&] {
      snap.restore();
      RemoveAllIn(copyDir);
      Warm(b.baseFiles());
      std::vector<std::string> argv = {"cp"};
      for (const std::string& p : b.baseFiles()) argv.push_back(p);
      argv.push_back(copyDir + "/");
      Spawned r = Run(argv, b.inst.root(), b.inst.root() + "/cp.out");
      s.reference = r.seconds;
      return r.exitCode == 0;
    };
    bool ok = round % 2 ? floor() && ours() : ours() && floor();
    if (!ok) return;
    row.samples.push_back(s);
  }
  PrintRow(row);
}

// The JAM squash: a base of the same size as the squash row's, 1 in 10
// deleted, against cp of its four files.
void JamSquashRow(const Settings& st) {
  if (!st.wants("jamsquash")) return;
  const int total = st.squashRecords;
  const int kept = total - (total + st.squashEvery - 1) / st.squashEvery;
  Bench b;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  std::vector<qxtest::JamMsg> messages;
  messages.reserve(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) {
    qxtest::JamMsg m;
    m.number = static_cast<uint32_t>(i + 1);
    m.attribute = 0x01000000u;  // echomail
    if (i % st.squashEvery == 0) m.attribute |= qx::jam::MSG_DELETED;
    m.dateWritten = now - static_cast<uint32_t>(total - i) * 60u;
    m.dateProcessed = m.dateWritten;
    const std::string msgid = "1:234/5 " + Hex8(0x10000000u + static_cast<uint32_t>(i) * 7u);
    m.msgIdCrc = qxtest::JamUserCrc(msgid);
    m.subfields = {{qx::jam::kOAddress, "1:234/5"},
                   {qx::jam::kSenderName, "Writer " + std::to_string(i % 101)},
                   {qx::jam::kReceiverName, "All"},
                   {qx::jam::kSubject, "Base message " + std::to_string(i)},
                   {qx::jam::kMsgId, msgid},
                   {qx::jam::kPid, "Generator 1.0"},
                   {qx::jam::kSeenBy2D, "234/5 6 7 10 11 12 13 14 15 16 17 18 19 20"},
                   {qx::jam::kPath2D, "234/6 5"}};
    for (int l = 0; l < 12; ++l)
      m.text += "Line " + std::to_string(l) + " of base message " + std::to_string(i) +
                ", written to give the text a realistic size.\r";
    messages.push_back(std::move(m));
  }
  // Under the lower-case names the JAM programs of POSIX systems use.
  const std::string stem = qxtest::JoinPath(b.msgDir(), "bench");
  const qxtest::JamFiles jam = qxtest::BuildJamBase(messages);
  qxtest::WriteFileBytes(stem + ".jhr", jam.jhr);
  qxtest::WriteFileBytes(stem + ".jdt", jam.jdt);
  qxtest::WriteFileBytes(stem + ".jdx", jam.jdx);
  qxtest::WriteFileBytes(stem + ".jlr", "");
  const std::vector<std::string> files = {stem + ".jhr", stem + ".jdt", stem + ".jdx",
                                          stem + ".jlr"};
  Snapshot snap;
  snap.take(files);
  const std::string copyDir = b.inst.root() + "/copy";
  fs::create_directories(copyDir);

  Row row{"squash -J of " + Count(total) + " messages, 1 in " + std::to_string(st.squashEvery) +
              " deleted",
          "cp of the four base files", "<= 1.5x"};
  for (int round = 0; round < st.rounds; ++round) {
    Sample s;
    auto ours = [&] {
      std::error_code ec;
      for (const std::string& p : files) fs::remove(p, ec);
      snap.restore();
      Warm(files);
      if (!b.quernix({"squash", "-J"}, &s.ours)) return false;
      const qxtest::JamContents c = qxtest::DecodeJamContents(
          {qxtest::ReadFileBytes(stem + ".jhr"), qxtest::ReadFileBytes(stem + ".jdt"),
           qxtest::ReadFileBytes(stem + ".jdx")});
      if (!c.fault.empty() || c.messages.size() != static_cast<size_t>(kept)) {
        Fail("the JAM squash left " + std::to_string(c.messages.size()) + " messages, expected " +
             std::to_string(kept) + (c.fault.empty() ? "" : " (" + c.fault + ")"));
        return false;
      }
      return true;
    };
    auto floor = [&] {
      snap.restore();
      RemoveAllIn(copyDir);
      Warm(files);
      std::vector<std::string> argv = {"cp"};
      for (const std::string& p : files) argv.push_back(p);
      argv.push_back(copyDir + "/");
      Spawned r = Run(argv, b.inst.root(), b.inst.root() + "/cp.out");
      s.reference = r.seconds;
      return r.exitCode == 0;
    };
    bool ok = round % 2 ? floor() && ours() : ours() && floor();
    if (!ok) return;
    row.samples.push_back(s);
  }
  PrintRow(row);
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--write-files") == 0)
    return WriteFilesFloor(argv[2], argv[3]);
  Settings st;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--short") {
      st.shortForm = true;
    } else if (a == "--rounds" && i + 1 < argc) {
      st.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      st.only = Split(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--short] [--rounds N] [--only toss,crashmail,linking,jam,scan,jamscan,squash,jamsquash]\n",
                   argv[0]);
      return 2;
    }
  }
  if (st.shortForm) {
    st.tossMessages = 3000;
    st.scanBase = 3000;
    st.squashRecords = 3200;
    bool roundsGiven = false;
    for (int i = 1; i < argc; ++i) roundsGiven = roundsGiven || std::strcmp(argv[i], "--rounds") == 0;
    if (!roundsGiven) st.rounds = 3;
  }
  std::printf("# quernix against the floors of the same work: %d rounds a row, warm cache,\n"
              "# median seconds of each side and median of the per-round ratios\n"
              "# build type: %s%s\n",
              st.rounds, *QX_BUILD_TYPE ? QX_BUILD_TYPE : "(none)",
              std::strcmp(QX_BUILD_TYPE, "Release") == 0 ? "" : " (not Release: no fair figures)");
  std::printf("%-44s %10s   %-40s %10s   %s\n", "work", "quernix", "reference", "", "ratio");
  std::fflush(stdout);
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  TossRows(st);
  ScanRow(st, self.empty() ? std::string(argv[0]) : self);
  JamScanRow(st, self.empty() ? std::string(argv[0]) : self);
  SquashRow(st);
  JamSquashRow(st);
  return g_failed ? 1 : 0;
}
