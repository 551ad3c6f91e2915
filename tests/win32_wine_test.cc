// The Win32 console build run under Wine, its console read back from a tmux
// pane: the usage screen, Ctrl-C typed on the console, and a toss, squash,
// scan and delete whose files and final screens come out as the native
// build's (byte for byte, but for what the run's clock decides).
//
// Skipped unless wine, wineserver and tmux are on PATH and the cross-built
// program exists: QUERNIX_WIN32_EXE when set, otherwise build-win32/quernix.exe
// in the source tree when it is not older than the native build
// (tests/win32/run.sh builds it there and runs these tests).
//
// Wine needs a prefix of its own; building one takes seconds and several
// hundred megabytes, so it is kept between runs: QUERNIX_WINEPREFIX when set,
// otherwise $TMPDIR/quernix-wine-<uid>.  Test processes take turns on it
// (an flock on "<prefix>.lock"), since each points the prefix's drive C
// entries RG and FIDO at its own installation: C:\RG\ of RENEGADE.DAT is
// then the installation's C:\RG\, as the native runs see it through
// QUERNIX_DRIVE_C.  One wineserver serves every run of the process.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/posix/cp437.h"
#include "store/renegade_base.h"
#include "support/installation.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

#ifndef QUERNIX_BINARY
#define QUERNIX_BINARY "quernix"
#endif
#ifndef QUERNIX_SOURCE_DIR
#define QUERNIX_SOURCE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using qxtest::Installation;

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string all = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string candidate = all.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string Win32Exe() {
  const char* exe = std::getenv("QUERNIX_WIN32_EXE");
  if (exe != nullptr && *exe != '\0') return exe;
  return std::string(QUERNIX_SOURCE_DIR) + "/build-win32/quernix.exe";
}

// The checks of the Win32 Env (tests/win32/env_check.cc), built beside the
// program by tests/win32/run.sh.
std::string EnvCheckExe() {
  const std::string exe = Win32Exe();
  const size_t slash = exe.find_last_of('/');
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + "env_check.exe";
}

std::string WinePrefix() {
  const char* prefix = std::getenv("QUERNIX_WINEPREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quernix-wine-" +
         std::to_string(::getuid());
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The variables Wine runs with: its prefix, no debug chatter, no offer to
// install the .NET and browser add-ons.
std::vector<std::string> WineEnvironment() {
  return {"WINEPREFIX=" + WinePrefix(), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree=;mshtml="};
}

// Runs a program with extra variables, its output discarded or written to
// `outFile`; the exit code, or -1.
int RunQuietly(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
               const std::string& outFile = "") {
  std::vector<std::string> strings = args;
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = extraEnv;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    if (!outFile.empty()) {
      const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) ::dup2(out, 1);
    }
    for (auto& e : envCopy) ::putenv(e.data());
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // The tests may themselves run inside tmux; theirs is a server apart.
    ::unsetenv("TMUX");
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Text of a final screen printed by the native build (code page 437 bytes)
// as the tmux pane holds it (UTF-8), without trailing empty lines.
std::string Cp437ScreenAsUtf8(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const uint32_t u = qx::Cp437ToUnicode(c);
    if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

std::string WithoutTrailingEmptyLines(std::string s) {
  while (s.size() >= 2 && s[s.size() - 1] == '\n' && s[s.size() - 2] == '\n') s.pop_back();
  if (s == "\n") s.clear();
  return s;
}

// What a run under Wine left on its console and as its exit code.
struct WineRun {
  int exitCode = -1;
  std::string screen;    // the pane's rows, trailing blanks and empty rows cut
  std::string coloured;  // the same with the pane's colour sequences
};

// The Wine prefix (held for the process), its wineserver, and a tmux server
// on a socket of its own whose 80 x 25 panes are the consoles of the runs.
class WineSession {
 public:
  static WineSession* Get() {
    static WineSession* session = new WineSession;
    return session;
  }

  // Empty when the session is usable, otherwise why not; skip() tells
  // whether the test is to be skipped (something is not installed) or fails.
  const std::string& problem() const { return problem_; }
  bool skip() const { return skip_; }

  // A run under way in a pane of its own.
  struct Pending {
    std::string session;
    std::string rcFile;
  };

  // Starts quernix.exe in a fresh pane, in `workDir`, with the variables.
  Pending start(const std::string& workDir, const std::vector<std::string>& args,
                const std::vector<std::string>& vars) {
    const std::string tag = std::to_string(++runs_);
    const std::string script = dir_ + "/run" + tag + ".sh";
    Pending run{"qx" + tag, dir_ + "/rc" + tag};
    // A Ctrl-C typed into the pane reaches the shell too; it must live on to
    // record the exit code (a handler, unlike an ignore, is not inherited).
    std::string text = "trap true INT\n";
    text += "cd " + ShellQuote(workDir) + " || exit 1\n";
    for (const auto& v : WineEnvironment()) text += "export " + ShellQuote(v) + "\n";
    for (const auto& v : vars) text += "export " + ShellQuote(v) + "\n";
    text += "unset DISPLAY WAYLAND_DISPLAY\n";
    text += ShellQuote(wine_) + " " + ShellQuote(Win32Exe());
    for (const auto& a : args) text += " " + ShellQuote(a);
    // Wine's own messages stay out of the pane.
    text += " 2>" + ShellQuote(dir_ + "/wine" + tag + ".err") + "\n";
    text += "echo $? >" + ShellQuote(run.rcFile + ".tmp") + " && mv " +
            ShellQuote(run.rcFile + ".tmp") + " " + ShellQuote(run.rcFile) + "\nexec sleep 600\n";
    std::ofstream(script) << text;
    if (tmux({"new-session", "-d", "-s", run.session, "-x", "80", "-y", "25",
              "sh " + ShellQuote(script)}) != 0) {
      ADD_FAILURE() << "tmux new-session failed";
    }
    return run;
  }

  // Waits until the pane shows the text; false after `seconds`.
  bool waitForText(const Pending& run, const std::string& text, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (capture(run.session).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || fs::exists(run.rcFile)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Types keys into the pane (tmux key names: "C-c").
  void sendKeys(const Pending& run, const std::string& keys) {
    tmux({"send-keys", "-t", run.session, keys});
  }

  // Waits for the end of the run and reads its console once it has settled.
  WineRun finish(const Pending& run) {
    WineRun result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(run.rcFile) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!fs::exists(run.rcFile)) {
      ADD_FAILURE() << "quernix.exe did not end under Wine: " << capture(run.session);
    } else {
      result.exitCode = std::atoi(ReadAll(run.rcFile).c_str());
      // Wine's console host may still be drawing the last changes: read the
      // pane until it stays the same for a moment.
      std::string last = capture(run.session);
      for (int stable = 0, tries = 0; stable < 4 && tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string now = capture(run.session);
        stable = now == last ? stable + 1 : 0;
        last = std::move(now);
      }
      result.screen = WithoutTrailingEmptyLines(last);
      result.coloured = capture(run.session, true);
    }
    tmux({"kill-session", "-t", run.session});
    return result;
  }

  WineRun run(const std::string& workDir, const std::vector<std::string>& args,
              const std::vector<std::string>& vars) {
    return finish(start(workDir, args, vars));
  }

  // Runs a Win32 program under Wine without a console of its own, in `dir`;
  // its standard output goes to `outFile`.  The exit code, or -1.
  int runPlain(const std::string& exe, const std::vector<std::string>& args,
               std::vector<std::string> vars, const std::string& dir, const std::string& outFile) {
    for (const auto& v : WineEnvironment()) vars.push_back(v);
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir, wine_, exe};
    for (const auto& a : args) argv.push_back(a);
    return RunQuietly(argv, vars, outFile);
  }

  // Points the prefix's C:\RG and C:\FIDO at the installation's.
  void mapDriveC(const Installation& inst) {
    for (const char* name : {"RG", "FIDO"}) {
      const fs::path link = fs::path(WinePrefix()) / "drive_c" / name;
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(link, ec))) fs::remove(link, ec);
      if (fs::exists(fs::symlink_status(link, ec))) {
        ADD_FAILURE() << link << " exists and is not a link of these tests";
        continue;
      }
      fs::create_directory_symlink(fs::path(inst.root()) / name, link, ec);
      if (ec) ADD_FAILURE() << "cannot link " << link << ": " << ec.message();
    }
  }

 private:
  WineSession() {
    wine_ = FindOnPath("wine");
    wineserver_ = FindOnPath("wineserver");
    tmux_ = FindOnPath("tmux");
    if (wine_.empty() || wineserver_.empty()) {
      problem_ = "wine is not installed";
      return;
    }
    if (tmux_.empty()) {
      problem_ = "tmux is not installed";
      return;
    }
    if (::access(Win32Exe().c_str(), R_OK) != 0) {
      problem_ = "no Win32 build at " + Win32Exe() + " (tests/win32/run.sh makes one)";
      return;
    }
    // A build found at the default place that is older than the native one
    // would be compared with sources it was not built from.
    struct stat exe, native;
    const char* given = std::getenv("QUERNIX_WIN32_EXE");
    if ((given == nullptr || *given == '\0') && ::stat(Win32Exe().c_str(), &exe) == 0 &&
        ::stat(QUERNIX_BINARY, &native) == 0 && exe.st_mtime < native.st_mtime) {
      problem_ = Win32Exe() + " is older than the native build (tests/win32/run.sh rebuilds it)";
      return;
    }
    // From here on a problem is a failure: everything needed is installed.
    skip_ = false;
    char pattern[] = "/tmp/qxwine.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      problem_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    owner_ = ::getpid();
    std::atexit([] { Get()->shutDown(); });
    const std::string prefix = WinePrefix();
    lockFd_ = ::open((prefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0) {
      problem_ = "cannot lock " + prefix + ".lock";
      return;
    }
    locked_ = true;
    // The prefix is built the first time; then one server serves every run
    // (and lingers a few seconds after the last, should the process die).
    if (!fs::exists(prefix + "/system.reg")) {
      const std::string boot = FindOnPath("wineboot");
      if (boot.empty() || RunQuietly({boot, "-i"}, WineEnvironment()) != 0 ||
          !fs::is_directory(prefix + "/drive_c")) {
        problem_ = "cannot set up the Wine prefix " + prefix;
        return;
      }
    }
    RunQuietly({wineserver_, "-p10"}, WineEnvironment());
    ready_ = true;
  }

  // At the exit of the process that set the session up (not of a child
  // forked by some other test that ends through exit()).
  void shutDown() {
    if (::getpid() != owner_) return;
    tmux({"kill-server"});
    std::error_code ec;
    if (locked_) {
      if (ready_) RunQuietly({wineserver_, "-k"}, WineEnvironment());
      for (const char* name : {"RG", "FIDO"}) {
        const fs::path link = fs::path(WinePrefix()) / "drive_c" / name;
        if (fs::is_symlink(fs::symlink_status(link, ec))) fs::remove(link, ec);
      }
    }
    if (!dir_.empty() && std::getenv("QX_KEEP_TMP") == nullptr) fs::remove_all(dir_, ec);
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  int tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {tmux_, "-u", "-S", dir_ + "/tmux.sock", "-f", "/dev/null"});
    return RunQuietly(args, {"LC_ALL=C.UTF-8"});
  }

  std::string capture(const std::string& session, bool colours = false) {
    const std::string out = dir_ + "/capture";
    const std::string cmd = ShellQuote(tmux_) + " -u -S " + ShellQuote(dir_ + "/tmux.sock") +
                            " capture-pane -p" + (colours ? " -e" : "") + " -t " +
                            ShellQuote(session) + " >" + ShellQuote(out);
    if (RunQuietly({"/bin/sh", "-c", cmd}, {"LC_ALL=C.UTF-8"}) != 0) return "";
    return ReadAll(out);
  }

  std::string problem_;
  bool skip_ = true;
  bool ready_ = false;
  bool locked_ = false;
  pid_t owner_ = -1;
  std::string wine_, wineserver_, tmux_;
  std::string dir_;
  int lockFd_ = -1;
  int runs_ = 0;
};

class Win32UnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = WineSession::Get();
    if (session_->problem().empty()) return;
    if (session_->skip()) GTEST_SKIP() << session_->problem();
    FAIL() << session_->problem();
  }

  // The installation's environment as the Win32 build sees it: drive C is
  // Wine's, so only RENEGADE and the time zone are passed.
  static std::vector<std::string> WineVars(const Installation& inst) {
    return {"RENEGADE=" + inst.env.at("RENEGADE"), "TZ=" + inst.env.at("TZ"), "LC_ALL=C.UTF-8"};
  }

  WineSession* session_ = nullptr;
};

TEST_F(Win32UnderWine, UsageScreenIsTheNativeOne) {
  Installation inst;
  inst.write();
  const qxtest::RunResult native = inst.run({});
  ASSERT_EQ(native.exitCode, 0);
  ASSERT_THAT(native.screen, HasSubstr("Commands:"));
  session_->mapDriveC(inst);
  const WineRun wine = session_->run(inst.workDir(), {}, WineVars(inst));
  EXPECT_EQ(wine.exitCode, 0);
  EXPECT_EQ(wine.screen, WithoutTrailingEmptyLines(Cp437ScreenAsUtf8(native.screen)));
  // Drawn through the console, in colour: the banner is yellow (attribute
  // 14), not a plain print.
  EXPECT_THAT(wine.coloured, HasSubstr("\x1b[93mQUERNIX"));
}

// Ctrl-C on the console reaches the program's handler: the pause after a
// command line without a command ends at once and the run ends normally with the usage
// screen (without the handler the console would end the process).
TEST_F(Win32UnderWine, CtrlCEndsThePauseAndIsNotFatal) {
  Installation inst;
  inst.write();
  session_->mapDriveC(inst);
  const auto run = session_->start(inst.workDir(), {"-L"}, WineVars(inst));
  ASSERT_TRUE(session_->waitForText(run, "Invalid parameter(s) or parameters conflict.", 60));
  const auto sent = std::chrono::steady_clock::now();
  session_->sendKeys(run, "C-c");
  const WineRun wine = session_->finish(run);
  // The pause lasts 5 seconds; the break cuts it short.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(4));
  EXPECT_EQ(wine.exitCode, 0);
  EXPECT_THAT(wine.screen, HasSubstr("Commands:"));
  EXPECT_FALSE(inst.exists(inst.lockPath()));
}

// Zeroes the import date of each header record: it comes from the clock of
// the run.
std::string WithoutDates(std::string hdr) {
  for (size_t at = 0; at + qx::rg::kHeaderSize <= hdr.size(); at += qx::rg::kHeaderSize) {
    hdr.replace(at + qx::rg::kDate, 4, 4, '\0');
  }
  return hdr;
}

// A screen without its trailing empty rows and without the rows of the
// run's speed and duration, which depend on the clock.
std::string WithoutTimings(const std::string& screen) {
  std::string out;
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    end = end == std::string::npos ? screen.size() : end + 1;
    const std::string line = screen.substr(start, end - start);
    if (line.rfind("MSGs/sec:", 0) != 0 && line.rfind("Active:", 0) != 0) out += line;
    start = end;
  }
  return WithoutTrailingEmptyLines(out);
}

// A log without the date of its header (its second line) and the rows of
// the run's speed and duration.
std::string LogWithoutClock(const std::string& log) {
  std::string out;
  size_t start = 0;
  for (int line = 0; start < log.size(); ++line) {
    size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string text = log.substr(start, end - start);
    if (line != 1 && text.rfind("MSGs/sec:", 0) != 0 && text.rfind("Active:", 0) != 0) out += text;
    start = end;
  }
  return out;
}

TEST_F(Win32UnderWine, TossWritesTheBaseFilesOfTheNativeBuild) {
  // Two identical installations, one for each build.
  Installation native;
  Installation win32;
  for (Installation* inst : {&native, &win32}) {
    inst->addArea({.baseName = "GENERAL", .name = "General chat"});
    inst->addUser({.nameA = "SysOp"});
    inst->write();
    const qxtest::StoredMsg m = qxtest::InboundMsg(
        "Joe Caller", "Tossed under \x82 Wine",
        "\x01MSGID: 1:234/10 12345678\rHello from afar\r\x8A line two\r\r--- \r * Origin: There (1:234/10)\r");
    qxtest::WriteStoredMsg(inst->msgDir(1), 2, m);
    // The same MBASES.DAT date, so that the area caches agree as well.
    inst->setMtime(inst->mbasesPath(), 1700000000);
  }
  const int64_t before = native.mtime(native.mbasesPath());

  const qxtest::RunResult n = native.run({"toss", "-L"});
  ASSERT_EQ(n.exitCode, 0) << n.screen;
  session_->mapDriveC(win32);
  const WineRun w = session_->run(win32.workDir(), {"toss", "-L"}, WineVars(win32));
  ASSERT_EQ(w.exitCode, 0) << w.screen;

  const std::string nativeHdr = native.readFile(native.basePath("GENERAL", ".HDR"));
  ASSERT_EQ(nativeHdr.size(), qx::rg::kHeaderSize);
  EXPECT_EQ(WithoutDates(win32.readFile(win32.basePath("GENERAL", ".HDR"))), WithoutDates(nativeHdr));
  for (const char* ext : {".DAT", ".IDX"}) {
    EXPECT_EQ(win32.readFile(win32.basePath("GENERAL", ext)), native.readFile(native.basePath("GENERAL", ext)))
        << ext;
  }
  EXPECT_EQ(qxtest::FileNames(win32.msgDir(1)), qxtest::FileNames(native.msgDir(1)));
  EXPECT_EQ(qxtest::ReadHighWater(win32.msgDir(1)), qxtest::ReadHighWater(native.msgDir(1)));
  EXPECT_EQ(win32.readFile(win32.cachePath()), native.readFile(native.cachePath()));
  // MBASES.DAT keeps its date and time (DOS time has two-second steps).
  EXPECT_EQ(win32.mtime(win32.mbasesPath()), before);
  EXPECT_EQ(native.mtime(native.mbasesPath()), before);
  EXPECT_FALSE(win32.exists(win32.lockPath()));
  // The log, but for the run's date and its timings, line ends included.
  EXPECT_THAT(win32.log(), HasSubstr("Command line parameters: \"toss -L\"\r\n"));
  EXPECT_EQ(LogWithoutClock(win32.log()), LogWithoutClock(native.log()));
  EXPECT_THAT(w.screen, HasSubstr("Imported:       1"));
  EXPECT_EQ(WithoutTimings(w.screen), WithoutTimings(Cp437ScreenAsUtf8(n.screen)));
}

TEST_F(Win32UnderWine, SquashPacksTheBaseAsTheNativeBuild) {
  Installation native;
  Installation win32;
  for (Installation* inst : {&native, &win32}) {
    inst->addArea({.baseName = "GENERAL"});
    inst->addArea({.baseName = "LOCAL", .type = 0});
    inst->write();
    std::vector<qxtest::BaseMsg> messages(3);
    messages[0].header = qxtest::MakeHeader("Joe", "All", "First", qx::rg::kSent);
    messages[0].lines = {"one", "kept"};
    messages[0].msgid = "1:234/10 00000001";
    messages[1].header = qxtest::MakeHeader("Ann", "All", "Second", qx::rg::kDeleted);
    messages[1].lines = {"two", "deleted"};
    messages[1].msgid = "1:234/10 00000002";
    messages[2].header = qxtest::MakeHeader("Bob", "Joe", "Re: First", qx::rg::kSent);
    messages[2].lines = {"three"};
    messages[2].msgid = "1:234/10 00000003";
    // A day old: inside the range of valid dates.
    for (auto& m : messages) m.header.date = static_cast<uint32_t>(std::time(nullptr) - 86400);
    qxtest::WriteBase(inst->hostPath("C:\\RG\\MSGS\\GENERAL"), messages);
    qxtest::WriteBase(inst->hostPath("C:\\RG\\MSGS\\LOCAL"), {messages[1], messages[0]});
  }
  const qxtest::RunResult n = native.run({"squash", "-W"});
  ASSERT_EQ(n.exitCode, 0) << n.screen;
  session_->mapDriveC(win32);
  const WineRun w = session_->run(win32.workDir(), {"squash", "-W"}, WineVars(win32));
  ASSERT_EQ(w.exitCode, 0) << w.screen;

  for (const char* stem : {"GENERAL", "LOCAL"}) {
    for (const char* ext : {".HDR", ".DAT", ".IDX"}) {
      EXPECT_EQ(win32.readFile(win32.basePath(stem, ext)), native.readFile(native.basePath(stem, ext)))
          << stem << ext;
    }
  }
  EXPECT_EQ(qxtest::ReadBase(native.basePath("GENERAL", "")).messages.size(), 2u);
  // No work file is left beside the bases.
  EXPECT_EQ(qxtest::FileNames(win32.hostPath("C:\\RG\\MSGS\\")),
            qxtest::FileNames(native.hostPath("C:\\RG\\MSGS\\")));
  EXPECT_EQ(WithoutTimings(w.screen), WithoutTimings(Cp437ScreenAsUtf8(n.screen)));
}

// A stored message with what depends on the run's clock taken out: the date
// and the serial of the MSGID.
std::string WithoutClock(const std::string& bytes) {
  qxtest::StoredMsg m;
  if (!qxtest::DecodeStoredMsg(bytes, &m)) return bytes;
  m.dateTime.clear();
  const std::string key = "\x01MSGID: ";
  const size_t at = m.text.find(key);
  if (at != std::string::npos) {
    const size_t space = m.text.find(' ', at + key.size());
    const size_t end = m.text.find('\r', at);
    if (space != std::string::npos && end != std::string::npos && space < end) {
      m.text.replace(space + 1, end - space - 1, "<serial>");
    }
  }
  return qxtest::EncodeStoredMsg(m);
}

// A reply index without the CRCs and the serials of its MSGID texts.
std::string IndexWithoutSerials(std::string idx) {
  for (size_t at = 0; at + qx::rg::kIndexRecordSize <= idx.size(); at += qx::rg::kIndexRecordSize) {
    idx.replace(at, 4, 4, '\0');
    const size_t text = at + 4;
    const size_t end = idx.find('\0', text);
    const size_t space = idx.rfind(' ', end == std::string::npos ? idx.size() : end);
    if (space != std::string::npos && space > text && space < at + qx::rg::kIndexRecordSize) {
      idx.replace(space + 1, at + qx::rg::kIndexRecordSize - space - 1,
                  at + qx::rg::kIndexRecordSize - space - 1, '\0');
    }
  }
  return idx;
}

TEST_F(Win32UnderWine, ScanExportsTheMessagesOfTheNativeBuild) {
  Installation native;
  Installation win32;
  for (Installation* inst : {&native, &win32}) {
    inst->addArea({.baseName = "GENERAL", .state = 0x04});
    inst->write();
    std::vector<qxtest::BaseMsg> messages(2);
    messages[0].header = qxtest::MakeHeader("SYSOP", "ALL", "Written on the BBS", 0);
    messages[0].lines = {"Hello from the BBS", "\x84 second line"};
    messages[1].header = qxtest::MakeHeader("JOE", "ALL", "Came in by mail", qx::rg::kSent);
    messages[1].lines = {"not exported again"};
    for (auto& m : messages) m.header.date = static_cast<uint32_t>(std::time(nullptr) - 3600);
    qxtest::WriteBase(inst->hostPath("C:\\RG\\MSGS\\GENERAL"), messages);
    inst->setMtime(inst->mbasesPath(), 1700000000);
  }
  const qxtest::RunResult n = native.run({"scan"});
  ASSERT_EQ(n.exitCode, 0) << n.screen;
  session_->mapDriveC(win32);
  const WineRun w = session_->run(win32.workDir(), {"scan"}, WineVars(win32));
  ASSERT_EQ(w.exitCode, 0) << w.screen;

  // The same files; the native build gives message files the lower-case
  // names that the FidoNet programs of POSIX systems look for, the Win32
  // build the names as written.
  const std::vector<std::string> names = qxtest::FileNames(native.msgDir(1));
  ASSERT_FALSE(names.empty());
  const std::vector<std::string> win32Names = qxtest::FileNames(win32.msgDir(1));
  ASSERT_EQ(win32Names.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::string dosName = names[i];
    for (char& c : dosName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(win32Names[i], dosName);
    EXPECT_EQ(WithoutClock(win32.readFile(win32.msgDir(1) + win32Names[i])),
              WithoutClock(native.readFile(native.msgDir(1) + names[i])))
        << names[i];
  }
  for (const char* ext : {".HDR", ".DAT"}) {
    EXPECT_EQ(win32.readFile(win32.basePath("GENERAL", ext)),
              native.readFile(native.basePath("GENERAL", ext)))
        << ext;
  }
  // The reply index holds the exported MSGID, serial included.
  EXPECT_EQ(IndexWithoutSerials(win32.readFile(win32.basePath("GENERAL", ".IDX"))),
            IndexWithoutSerials(native.readFile(native.basePath("GENERAL", ".IDX"))));
  // The scan-pending flag cleared in MBASES.DAT, its date kept, and the cache
  // written back.
  EXPECT_EQ(win32.readFile(win32.mbasesPath()), native.readFile(native.mbasesPath()));
  EXPECT_EQ(win32.mtime(win32.mbasesPath()), 1700000000);
  EXPECT_EQ(win32.readFile(win32.cachePath()), native.readFile(native.cachePath()));
  EXPECT_EQ(WithoutTimings(w.screen), WithoutTimings(Cp437ScreenAsUtf8(n.screen)));
}

// A lock file that no run holds, as a run that Windows or Wine ended left
// it: the Win32 build says so, goes on, and removes it at its end.
TEST_F(Win32UnderWine, ALockFileLeftBehindIsTakenOver) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.write();
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, qxtest::InboundMsg("Joe", "Hello"));
  inst.writeFile(inst.lockPath(), "");
  session_->mapDriveC(inst);
  const WineRun w = session_->run(inst.workDir(), {"toss", "-L"}, WineVars(inst));
  EXPECT_EQ(w.exitCode, 0) << w.screen;
  EXPECT_THAT(w.screen, HasSubstr("Imported:       1"));
  EXPECT_THAT(inst.log(), HasSubstr("Warning: QUERNIX.USE was left by a run that is gone"));
  EXPECT_FALSE(inst.exists(inst.lockPath()));
}

// The directory search returns files only, whatever the case of their names,
// and a read-only message file stays (counted all the same).
TEST_F(Win32UnderWine, DeleteLeavesWhatTheNativeBuildLeaves) {
  Installation native;
  Installation win32;
  for (Installation* inst : {&native, &win32}) {
    inst->addArea({.baseName = "GENERAL"});
    inst->write();
    const std::string dir = inst->msgDir(1);
    for (const char* name : {"1.MSG", "2.MSG", "10.msg", "7.MSG", "NOTE.TXT", "3.MSGX"}) {
      inst->writeFile(dir + name, std::string(200, 'x'));
    }
    qxtest::WriteHighWater(dir, 10);
    inst->makeDirs(dir + "5.MSG");
    ::chmod((dir + "7.MSG").c_str(), 0444);
  }
  const qxtest::RunResult n = native.run({"delete"});
  ASSERT_EQ(n.exitCode, 0) << n.screen;
  session_->mapDriveC(win32);
  const WineRun w = session_->run(win32.workDir(), {"delete"}, WineVars(win32));
  ASSERT_EQ(w.exitCode, 0) << w.screen;

  EXPECT_EQ(qxtest::FileNames(native.msgDir(1)),
            (std::vector<std::string>{"3.MSGX", "7.MSG", "HI_WATER.MRK", "NOTE.TXT"}));
  EXPECT_EQ(qxtest::FileNames(win32.msgDir(1)), qxtest::FileNames(native.msgDir(1)));
  EXPECT_TRUE(fs::is_directory(win32.msgDir(1) + "5.MSG"));
  // The mark goes on the file that could not be deleted.
  EXPECT_EQ(qxtest::ReadHighWater(win32.msgDir(1)), std::optional<uint32_t>(7));
  EXPECT_EQ(qxtest::ReadHighWater(native.msgDir(1)), std::optional<uint32_t>(7));
  EXPECT_THAT(w.screen, HasSubstr("Purged:       4"));
  EXPECT_EQ(WithoutTimings(w.screen), WithoutTimings(Cp437ScreenAsUtf8(n.screen)));
}

// The JAM base of the toss with -J, as the native build writes it: the same
// bytes but for the dates taken from the run's clock.
TEST_F(Win32UnderWine, JamTossWritesTheBaseOfTheNativeBuild) {
  Installation native;
  Installation win32;
  for (Installation* inst : {&native, &win32}) {
    inst->addArea({.baseName = "GENERAL"});
    inst->write();
    qxtest::WriteStoredMsg(inst->msgDir(1), 2, qxtest::InboundMsg(
        "Joe Caller", "Tossed under Wine",
        "\x01MSGID: 1:234/10 12345678\r\x01PID: Ed 1\rHello from afar\r * Origin: There (1:234/10)\r"
        "SEEN-BY: 234/5 10\r\x01PATH: 234/10\r"));
    qxtest::WriteStoredMsg(inst->msgDir(1), 3, qxtest::InboundMsg("Ann", "Second", "Text\r * Origin: x\r"));
    inst->setMtime(inst->mbasesPath(), 1700000000);
  }
  const qxtest::RunResult n = native.run({"toss", "-J"});
  ASSERT_EQ(n.exitCode, 0) << n.screen;
  session_->mapDriveC(win32);
  const WineRun w = session_->run(win32.workDir(), {"toss", "-J"}, WineVars(win32));
  ASSERT_EQ(w.exitCode, 0) << w.screen;

  // DateCreated and each message's DateProcessed come from the clock.
  auto withoutDates = [](std::string jhr) {
    if (jhr.size() >= 8) jhr.replace(4, 4, 4, '\0');
    for (size_t at = 1024; at + 76 <= jhr.size();) {
      jhr.replace(at + 44, 4, 4, '\0');
      at += 76 + qxtest::Le32(jhr, at + 8);
    }
    return jhr;
  };
  const std::string stemN = native.msgDir(1) + "GENERAL", stemW = win32.msgDir(1) + "GENERAL";
  const std::string jhr = native.readFile(stemN + ".JHR");
  ASSERT_GT(jhr.size(), 1024u);
  EXPECT_EQ(withoutDates(win32.readFile(stemW + ".JHR")), withoutDates(jhr));
  EXPECT_EQ(win32.readFile(stemW + ".JDT"), native.readFile(stemN + ".JDT"));
  EXPECT_EQ(win32.readFile(stemW + ".JDX"), native.readFile(stemN + ".JDX"));
  EXPECT_EQ(qxtest::ReadHighWater(win32.msgDir(1)), qxtest::ReadHighWater(native.msgDir(1)));
  EXPECT_THAT(w.screen, HasSubstr("Imported:       2"));
}

// A JAM base with deleted messages in the middle and a locked message above
// the lowest kept one is packed by the Win32 build into the same files as by
// the native one.
TEST_F(Win32UnderWine, JamSquashPacksTheBaseAsTheNativeBuild) {
  Installation native;
  Installation win32;
  std::vector<qxtest::JamMsg> messages;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (uint32_t n = 1; n <= 8; ++n) {
    qxtest::JamMsg m;
    m.number = n;
    m.dateProcessed = now - 3600;
    m.subfields = {{2, "Writer " + std::to_string(n)}, {3, "All"}, {6, "M" + std::to_string(n)}};
    m.text = "Text " + std::to_string(n) + "\r";
    messages.push_back(m);
  }
  messages[2].attribute = 0x80000000u;  // deleted
  messages[5].attribute = 0x80000000u;
  messages[6].attribute = 0x40000000u;  // locked
  const qxtest::JamFiles base = qxtest::BuildJamBase(messages);
  for (Installation* inst : {&native, &win32}) {
    inst->addArea({.baseName = "GENERAL", .maxMsgs = 3});
    inst->write();
    qxtest::WriteJamBase(inst->msgDir(1) + "GENERAL", base);
    inst->setMtime(inst->mbasesPath(), 1700000000);
  }
  const qxtest::RunResult n = native.run({"squash", "-J"});
  ASSERT_EQ(n.exitCode, 0) << n.screen;
  session_->mapDriveC(win32);
  const WineRun w = session_->run(win32.workDir(), {"squash", "-J"}, WineVars(win32));
  ASSERT_EQ(w.exitCode, 0) << w.screen;

  const std::string stemN = native.msgDir(1) + "GENERAL", stemW = win32.msgDir(1) + "GENERAL";
  for (const char* ext : {".JHR", ".JDT", ".JDX"})
    EXPECT_EQ(win32.readFile(stemW + ext), native.readFile(stemN + ext)) << ext;
  // Kept: 7 (locked), 5 and 8; the index runs from 5 to 8.
  const qxtest::JamContents c = qxtest::ReadJamContents(stemN);
  EXPECT_EQ(c.base.baseMsgNum, 5u);
  EXPECT_EQ(c.messages.size(), 3u);
  EXPECT_EQ(qxtest::FileNames(win32.msgDir(1)), qxtest::FileNames(native.msgDir(1)));
  EXPECT_FALSE(win32.exists(win32.workDir() + "/QUERNIX.TMP"));
  EXPECT_THAT(w.screen, HasSubstr("Packed:         5"));
}

// The byte-0 lock of the Win32 build (LockFile) meets the fcntl lock of a
// POSIX JAM program: while that program holds byte 0 the toss waits, and
// Ctrl-C ends the wait with nothing written.
TEST_F(Win32UnderWine, JamTossWaitsForTheLockOfAPosixProgram) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.write();
  const std::string stem = inst.msgDir(1) + "GENERAL";
  std::string header(1024, '\0');
  header.replace(0, 4, std::string("JAM\0", 4));
  header[20] = 1;  // BaseMsgNum
  inst.writeFile(stem + ".JHR", header);
  inst.writeFile(stem + ".JDT", "");
  inst.writeFile(stem + ".JDX", "");
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, qxtest::InboundMsg("Joe", "Waits", "Text\r * Origin: x\r"));
  const int fd = ::open((stem + ".JHR").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);

  session_->mapDriveC(inst);
  const auto run = session_->start(inst.workDir(), {"toss", "-J", "-L"}, WineVars(inst));
  ASSERT_TRUE(session_->waitForText(run, "Waiting for access to message base (GENERAL)...", 60));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(inst.readFile(stem + ".JHR"), header);
  session_->sendKeys(run, "C-c");
  const WineRun wine = session_->finish(run);
  ::close(fd);
  EXPECT_EQ(wine.exitCode, 10) << wine.screen;
  EXPECT_EQ(inst.readFile(stem + ".JHR"), header);
  EXPECT_EQ(inst.readFile(stem + ".JDX"), "");
  EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(1)), std::vector<uint32_t>{2});
}

// The scan of a JAM base with -J, as the native build does it: the same
// exports and the same base but for DateProcessed, taken from the clock;
// and while a POSIX JAM program holds byte 0 of the .JHR the scan waits,
// Ctrl-C ending the wait with nothing written or exported.
TEST_F(Win32UnderWine, JamScanExportsAsTheNativeBuildAndWaitsForTheLock) {
  Installation native;
  Installation win32;
  std::vector<qxtest::JamMsg> messages(3);
  for (uint32_t i = 0; i < 3; ++i) {
    messages[i].number = i + 1;
    messages[i].dateWritten = 865533012 + i;
    messages[i].subfields = {{2, "Sysop"}, {3, "All"}, {6, "Posted " + std::to_string(i)},
                             {0, "1:234/5"}, {4, "1:234/5 0000000" + std::to_string(i)}};
    messages[i].text = "Text " + std::to_string(i) + "\r";
  }
  messages[1].attribute = 0x10;  // sent already
  messages[2].subfields.push_back({9, std::string(40, 'F')});
  messages[2].subfields.push_back({9, std::string(40, 'G')});
  const qxtest::JamFiles base = qxtest::BuildJamBase(messages);
  for (Installation* inst : {&native, &win32}) {
    inst->addArea({.baseName = "GENERAL", .state = 0x04});
    inst->write();
    qxtest::WriteJamBase(inst->msgDir(1) + "GENERAL", base);
    inst->setMtime(inst->mbasesPath(), 1700000000);
  }
  const qxtest::RunResult n = native.run({"scan", "-J"});
  ASSERT_EQ(n.exitCode, 0) << n.screen;
  session_->mapDriveC(win32);
  const WineRun w = session_->run(win32.workDir(), {"scan", "-J"}, WineVars(win32));
  ASSERT_EQ(w.exitCode, 0) << w.screen;

  ASSERT_EQ(qxtest::MsgNumbers(native.msgDir(1)), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(qxtest::MsgNumbers(win32.msgDir(1)), qxtest::MsgNumbers(native.msgDir(1)));
  for (uint32_t number : {2u, 3u, 4u}) {
    EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(win32.msgDir(1), number)),
              qxtest::ReadFileBytes(qxtest::MsgPath(native.msgDir(1), number)))
        << number;
  }
  auto withoutProcessed = [](std::string jhr) {
    for (size_t at = 1024; at + 76 <= jhr.size();) {
      jhr.replace(at + 44, 4, 4, '\0');
      at += 76 + qxtest::Le32(jhr, at + 8);
    }
    return jhr;
  };
  const qxtest::JamFiles nb = qxtest::ReadJamFiles(native.msgDir(1) + "GENERAL");
  const qxtest::JamFiles wb = qxtest::ReadJamFiles(win32.msgDir(1) + "GENERAL");
  EXPECT_EQ(withoutProcessed(wb.jhr), withoutProcessed(nb.jhr));
  EXPECT_NE(nb.jhr, base.jhr);
  EXPECT_EQ(wb.jdt, base.jdt);
  EXPECT_EQ(wb.jdx, base.jdx);
  EXPECT_EQ(qxtest::ReadHighWater(win32.msgDir(1)), qxtest::ReadHighWater(native.msgDir(1)));
  EXPECT_EQ(win32.readFile(win32.mbasesPath()), native.readFile(native.mbasesPath()));

  // The lock: a fresh base, held by a POSIX program.
  Installation held;
  held.addArea({.baseName = "GENERAL", .state = 0x04});
  held.write();
  const std::string stem = held.msgDir(1) + "GENERAL";
  qxtest::WriteJamBase(stem, base);
  const qxtest::JamFiles before = qxtest::ReadJamFiles(stem);
  const int fd = ::open((stem + ".JHR").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  session_->mapDriveC(held);
  const auto run = session_->start(held.workDir(), {"scan", "-J", "-L"}, WineVars(held));
  ASSERT_TRUE(session_->waitForText(run, "Waiting for access to message base (GENERAL)...", 60));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  session_->sendKeys(run, "C-c");
  const WineRun stopped = session_->finish(run);
  ::close(fd);
  EXPECT_EQ(stopped.exitCode, 10) << stopped.screen;
  EXPECT_EQ(qxtest::ReadJamFiles(stem).jhr, before.jhr);
  EXPECT_TRUE(qxtest::MsgNumbers(held.msgDir(1)).empty());
}

// The Win32 Env against its contract, checked from inside a Win32 program:
// sharing modes, the byte lock, appends, renames, read-only files, the
// directory search, variables, free space and DOS file times.
TEST_F(Win32UnderWine, EnvKeepsItsContract) {
  if (::access(EnvCheckExe().c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no " << EnvCheckExe() << " (tests/win32/run.sh builds it)";
  }
  qxtest::TempDir dir;
  for (const char* sub : {"MSGS/3.MSG", "SUB"}) fs::create_directories(dir.path() + sub);
  std::string dosDir = "Z:" + dir.path();
  std::replace(dosDir.begin(), dosDir.end(), '/', '\\');
  const std::string out = dir.path() + "check.out";
  const int rc = session_->runPlain(EnvCheckExe(), {dosDir},
                                    {"QX_CHECK_DIRS=C:\\A;D:\\B\\;\"E:\\C D\"", "TZ=UTC"},
                                    dir.path(), out);
  EXPECT_EQ(rc, 0) << ReadAll(out);
}

// File dates carry the daylight saving of their own date, as the native
// build reads and sets them, whatever the date of the run: a file written in
// summer keeps its DOS time through the winter.
TEST_F(Win32UnderWine, FileTimesUseTheDaylightSavingOfTheirOwnDate) {
  if (::access(EnvCheckExe().c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no " << EnvCheckExe() << " (tests/win32/run.sh builds it)";
  }
  qxtest::TempDir dir;
  const int64_t summer = 1721065530;  // 2024-07-15 17:45:30 UTC, 13:45:30 EDT
  const int64_t winter = 1705344330;  // 2024-01-15 18:45:30 UTC, 13:45:30 EST
  for (const auto& [name, when] : {std::pair{"SUMMER.DAT", summer}, std::pair{"WINTER.DAT", winter}}) {
    std::ofstream(dir.path() + name) << "t";
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + name).c_str(), times, 0), 0);
  }
  std::string dosDir = "Z:" + dir.path();
  std::replace(dosDir.begin(), dosDir.end(), '/', '\\');
  const std::string out = dir.path() + "check.out";
  const int rc = session_->runPlain(EnvCheckExe(), {dosDir}, {"QX_CHECK_DST=1", "TZ=EST5EDT"},
                                    dir.path(), out);
  EXPECT_EQ(rc, 0) << ReadAll(out);
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "SET7.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, summer);
  ASSERT_EQ(::stat((dir.path() + "SET1.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, winter);
}

}  // namespace
