// End-to-end tests of a run beside a live BBS and of runs that stop or fail
// part way: small files replaced whole, MBASES.DAT's date put back only over
// what the run left, writes that fail being reported, files in the message
// directories that are symbolic links, and base names that are no file
// names.  Runs that need a fault at a chosen file operation go through
// qx::runQuernix in a forked child, with an Env that watches the operations
// by path.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run/run.h"
#include "support/fault_env.h"
#include "support/installation.h"
#include "support/store_fixture.h"
#include "support/sweep.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using qxtest::Installation;
using qxtest::StoredMsg;

// A FaultEnv that also hands each open, write and date change to `hook`
// with the path it concerns, before doing it; the hook may act (as the BBS
// would at that moment) and returns true to make the operation fail.
class WatchEnv : public qxtest::FaultEnv {
 public:
  using Hook = std::function<bool(const char* op, const std::string& path)>;
  WatchEnv(qx::Env* base, Hook hook) : FaultEnv(base), hook_(std::move(hook)) {}

  bool Open(const std::string& path, qx::OpenMode mode, qx::Share share,
            qx::File* file) override {
    const qx::OpenMode base = qx::BaseMode(mode);
    const bool creates = base != qx::OpenMode::kRead && base != qx::OpenMode::kUpdate;
    if (hook_(creates ? "create" : "open", path)) return false;
    if (!FaultEnv::Open(path, mode, share, file)) return false;
    paths_[file->handle()] = path;
    return true;
  }
  bool FileWrite(intptr_t h, const void* buf, size_t n) override {
    auto it = paths_.find(h);
    if (it != paths_.end() && hook_("write", it->second)) return false;
    return FaultEnv::FileWrite(h, buf, n);
  }
  bool RenameFile(const std::string& from, const std::string& to) override {
    return !hook_("rename", to) && FaultEnv::RenameFile(from, to);
  }
  bool SetFileDosTime(const std::string& p, uint16_t d, uint16_t t) override {
    return !hook_("date", p) && FaultEnv::SetFileDosTime(p, d, t);
  }

 private:
  Hook hook_;
  std::map<intptr_t, std::string> paths_;
};

// Runs quernix with the arguments in a forked child, in the installation's
// working directory and environment, through a WatchEnv; the exit code.
int RunWatched(const Installation& inst, std::vector<std::string> args, WatchEnv::Hook hook) {
  args.insert(args.begin(), "quernix");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(inst.workDir().c_str()) != 0) std::_Exit(126);
    ::clearenv();
    for (const auto& [k, v] : inst.env) ::setenv(k.c_str(), v.c_str(), 1);
    ::tzset();
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    WatchEnv env(qx::Env::Default(), std::move(hook));
    env.throwOnExit = true;
    int code = -1;
    try {
      code = qx::runQuernix(static_cast<int>(argv.size() - 1), argv.data(), &env);
    } catch (const qxtest::ExitRequest& e) {
      code = e.code;
    }
    std::_Exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

StoredMsg Echo(const std::string& subject) { return qxtest::InboundMsg("Joe Caller", subject); }

// ---- Small files replaced whole --------------------------------------------

// The toss rewrites HI_WATER.MRK and (its date being stale) QUERNIX.DAT.
// Killed at any file operation, it leaves each of them as it was or whole
// and new, never cut: a mark of 0 bytes would make the next toss import the
// whole directory again.
TEST(SmallFiles, AHardStopAnywhereLeavesTheOldFileOrTheNewOne) {
  const std::string oldCache = "\x00\x21\x43\x65\x87" + std::string(62, 'x');
  int stops = 0;
  for (int at = 0;; ++at) {
    Installation inst;
    inst.addArea({.baseName = "GENERAL"});
    inst.write();
    const std::string dir = inst.msgDir(1);
    qxtest::WriteStoredMsg(dir, 2, Echo("Old"));
    qxtest::WriteStoredMsg(dir, 3, Echo("New"));
    qxtest::WriteHighWater(dir, 2);
    inst.writeFile(inst.cachePath(), oldCache);
    const qxtest::ChildRun r =
        qxtest::RunInChild(inst, {"toss"}, {qxtest::FaultEnv::kHardStop, at});
    if (!r.reached) {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(qxtest::ReadHighWater(dir), std::optional<uint32_t>(3));
      break;
    }
    ++stops;
    const std::string mark = qxtest::ReadFileBytes(qxtest::HighWaterPath(dir));
    EXPECT_EQ(mark.size(), 4u) << "stopped at operation " << at;
    const std::string cache = qxtest::ReadFileBytes(inst.cachePath());
    EXPECT_TRUE(cache == oldCache || cache.size() == 62 + 5) << "stopped at operation " << at;
  }
  EXPECT_GT(stops, 5);
}

// ---- MBASES.DAT's date and time --------------------------------------------

class MbasesDate : public ::testing::Test {
 protected:
  // GENERAL and TECH each hold a message written on the BBS and waiting to
  // go out.
  void SetUp() override {
    inst.addArea({.baseName = "GENERAL", .state = 0x04});
    inst.addArea({.baseName = "TECH", .state = 0x04});
    inst.write();
    std::vector<qxtest::BaseMsg> messages(1);
    messages[0].header = qxtest::MakeHeader("SYSOP", "ALL", "First post", 0);
    messages[0].lines = {"Written on the BBS"};
    qxtest::WriteBase(inst.basePath("GENERAL", ""), messages);
    qxtest::WriteBase(inst.basePath("TECH", ""), messages);
    inst.setMtime(inst.mbasesPath(), kDated);
  }
  // The BBS raises GENERAL's scan-pending bit again (a user posted).
  void bbsRaisesScanPending() const {
    std::string bytes = inst.readFile(inst.mbasesPath());
    bytes[200] = static_cast<char>(bytes[200] | 0x04);
    inst.writeFile(inst.mbasesPath(), bytes);
  }

  static constexpr int64_t kDated = 1700000000;
  Installation inst;
};

// The scan clears the bits and writes the cache; MBASES.DAT then gets its
// date back, so that the cache stays valid.  But a change the BBS made during
// the run keeps its date: the next run rebuilds the cache from it, and sees
// the new post.
TEST_F(MbasesDate, IsPutBackOnlyOverWhatTheRunLeft) {
  ASSERT_EQ(RunWatched(inst, {"scan"}, [](const char*, const std::string&) { return false; }), 0);
  EXPECT_EQ(inst.mtime(inst.mbasesPath()), kDated);
  EXPECT_EQ(inst.readFile(inst.mbasesPath())[200] & 0x04, 0);

  // New posts in both areas; while the scan exports TECH's, after it is
  // done with GENERAL, a user posts in GENERAL again.
  std::vector<qxtest::BaseMsg> messages(2);
  messages[0].header = qxtest::MakeHeader("SYSOP", "ALL", "First post", qx::rg::kSent);
  messages[0].lines = {"Written on the BBS"};
  messages[1].header = qxtest::MakeHeader("SYSOP", "ALL", "Second post", 0);
  messages[1].lines = {"Written later"};
  qxtest::WriteBase(inst.basePath("TECH", ""), messages);
  inst.area(1).state = 0x04;
  inst.area(2).state = 0x04;
  inst.writeMbases();
  inst.setMtime(inst.mbasesPath(), kDated + 3600);
  const std::string techDir = "C:\\FIDO\\TECH\\";
  // (The hook runs in the run's process: `posted` is the child's.)
  bool posted = false;
  ASSERT_EQ(RunWatched(inst, {"scan"},
                       [&](const char* op, const std::string& path) {
                         if (!posted && std::string(op) == "create" && path.rfind(techDir, 0) == 0) {
                           posted = true;
                           bbsRaisesScanPending();
                         }
                         return false;
                       }),
            0);
  EXPECT_NE(inst.mtime(inst.mbasesPath()), kDated + 3600);
  EXPECT_NE(inst.readFile(inst.mbasesPath())[200] & 0x04, 0);
  // The next run sees the bit (the cache is rebuilt, not trusted) and scans
  // GENERAL again, which clears it.
  ASSERT_EQ(inst.run({"scan"}).exitCode, 0);
  EXPECT_EQ(inst.readFile(inst.mbasesPath())[200] & 0x04, 0);
}

// A cache that cannot be written is reported, and MBASES.DAT keeps its new
// date so that the next run does not trust the old cache.
TEST_F(MbasesDate, StaysNewWhenTheCacheCannotBeWritten) {
  ASSERT_EQ(inst.run({"toss"}).exitCode, 0);  // a valid cache
  inst.setMtime(inst.mbasesPath(), kDated);
  inst.area(1).state = 0x04;
  ASSERT_EQ(RunWatched(inst, {"scan", "-L"},
                       [](const char* op, const std::string& path) {
                         return std::string(op) == "rename" && EndsWith(path, "QUERNIX.DAT");
                       }),
            0);
  EXPECT_THAT(inst.log(), HasSubstr("Warning: Unable to write \"QUERNIX.DAT\".\r\n"));
  EXPECT_NE(inst.mtime(inst.mbasesPath()), kDated);
}

// A date that cannot be set back is reported.
TEST_F(MbasesDate, AFailureToPutTheDateBackIsReported) {
  ASSERT_EQ(RunWatched(inst, {"scan", "-L"},
                       [](const char* op, const std::string& path) {
                         return std::string(op) == "date" && EndsWith(path, "MBASES.DAT");
                       }),
            0);
  EXPECT_THAT(inst.log(), HasSubstr("Warning: Unable to set the date and time of \""));
}

// ---- Writes that fail -------------------------------------------------------

// The announcement of a new version is made before its marker is written: a
// run that fails to write the announcement leaves the marker, and the next
// run announces.
TEST(FailedWrites, AnAnnouncementThatFailsIsMadeByTheNextRun) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.write();
  const std::string marker = inst.workDir() + "/QUERNIX.VER";
  qxtest::WriteStoredMsg(
      inst.msgDir(1), 2,
      qxtest::InboundMsg("Joe", "Hello", "\x01MSGID: 1:234/10 1\r\x01QUERNIX: v1.14\rHello\r"));
  const std::string netmail = inst.netmailPath();
  const int code = RunWatched(inst, {"toss", "-N"}, [&](const char* op, const std::string& path) {
    return std::string(op) == "create" && path.rfind(inst.netmailDir, 0) == 0;
  });
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(qxtest::MsgNumbers(netmail).empty());
  EXPECT_NE(qxtest::ReadFileBytes(marker).size(), 136u);

  // The message is tossed again (the failed run wrote no mark) and announces.
  ASSERT_EQ(inst.run({"toss", "-N"}).exitCode, 0);
  EXPECT_EQ(qxtest::MsgNumbers(netmail).size(), 1u);
  EXPECT_EQ(qxtest::ReadFileBytes(marker).size(), 136u);
}

// The mail-waiting byte counts netmail that is in the base: a run whose base
// write fails raises nothing, and its retry raises once.
TEST(FailedWrites, MailWaitingIsRaisedOnlyOnceTheBaseHoldsTheMessage) {
  Installation inst;
  inst.addUser({.nameA = "Sysop"});
  inst.addUser({.nameA = "Joe Reader"});
  inst.write();
  StoredMsg m = qxtest::InboundMsg("Far Away", "For you", "Hello\r", "Joe Reader");
  m.attribute = 0x0001;
  qxtest::WriteStoredMsg(inst.netmailPath(), 2, m);
  const int code = RunWatched(inst, {"toss"}, [](const char* op, const std::string& path) {
    return std::string(op) == "write" && EndsWith(path, "EMAIL.HDR");
  });
  EXPECT_NE(code, 0);
  const size_t waitingAt = 1 * (inst.usersBytes().size() / 2) + 456;
  EXPECT_EQ(inst.readFile(inst.usersPath())[waitingAt], 0);
  ASSERT_EQ(inst.run({"toss"}).exitCode, 0);
  EXPECT_EQ(inst.readFile(inst.usersPath())[waitingAt], 1);
  EXPECT_EQ(qxtest::ReadBase(inst.basePath("EMAIL", "")).messages.size(), 1u);
}

// ---- Symbolic links in the message directories ------------------------------

// A message file that links elsewhere is not imported, whatever it points
// to; the link stays, and the target is not touched.
TEST(Links, AMessageFileThatIsALinkIsNotImported) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.write();
  const std::string dir = inst.msgDir(1);
  qxtest::WriteStoredMsg(dir, 2, Echo("Real"));
  const std::string outside = inst.root() + "/outside.msg";
  qxtest::WriteFileBytes(outside, qxtest::EncodeStoredMsg(Echo("Outside")));
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "3.MSG").c_str()), 0);
  qxtest::WriteStoredMsg(dir, 4, Echo("Also real"));

  const qxtest::RunResult r = inst.run({"toss", "-L"});
  EXPECT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(qxtest::Subjects(qxtest::ReadBase(inst.basePath("GENERAL", ""))),
            (std::vector<std::string>{"Real", "Also real"}));
  EXPECT_THAT(inst.log(), HasSubstr("3.MSG\" is a symbolic link; not imported.\r\n"));
  EXPECT_TRUE(fs::is_symlink(dir + "3.MSG"));
  EXPECT_EQ(qxtest::ReadFileBytes(outside), qxtest::EncodeStoredMsg(Echo("Outside")));
}

// A high-water mark that links elsewhere is never written through, by the
// toss or by the scan: the area is left alone, with a warning.
TEST(Links, AnAreaWhoseMarkIsALinkIsSkipped) {
  for (const char* command : {"toss", "scan"}) {
    Installation inst;
    inst.addArea({.baseName = "GENERAL", .state = 0x04});
    inst.write();
    const std::string dir = inst.msgDir(1);
    qxtest::WriteStoredMsg(dir, 2, Echo("Inbound"));
    std::vector<qxtest::BaseMsg> posts(1);
    posts[0].header = qxtest::MakeHeader("SYSOP", "ALL", "Post", 0);
    posts[0].lines = {"Written on the BBS"};
    qxtest::WriteBase(inst.basePath("GENERAL", ""), posts);
    const std::string outside = inst.root() + "/outside.dat";
    qxtest::WriteFileBytes(outside, "keep");
    ASSERT_EQ(::symlink(outside.c_str(), qxtest::HighWaterPath(dir).c_str()), 0);

    const qxtest::RunResult r = inst.run({command, "-L"});
    EXPECT_EQ(r.exitCode, 0) << command;
    EXPECT_EQ(qxtest::ReadFileBytes(outside), "keep") << command;
    EXPECT_THAT(inst.log(), HasSubstr("HI_WATER.MRK\" is a symbolic link; area skipped.\r\n"))
        << command;
    EXPECT_EQ(qxtest::MsgNumbers(dir), std::vector<uint32_t>{2}) << command;
    EXPECT_EQ(qxtest::ReadBase(inst.basePath("GENERAL", "")).messages.size(), 1u) << command;
  }
}

// ---- Base names --------------------------------------------------------------

// A base name is a file name in the message base directory: one that names
// another directory or drive is refused, with a warning, and its area
// skipped by every command.
TEST(BaseNames, ANameThatLeadsElsewhereSkipsTheArea) {
  const char* names[] = {"..\\..\\X", "../../X", "SUB\\X", "C:X", ".."};
  for (const char* name : names) {
    for (const char* command : {"toss", "squash"}) {
      Installation inst;
      inst.addArea({.baseName = name, .msgDir = "C:\\FIDO\\AREA\\"});
      inst.addArea({.baseName = "GENERAL"});
      inst.write();
      qxtest::WriteStoredMsg(inst.msgDir(1), 2, Echo("Here"));
      qxtest::WriteStoredMsg(inst.msgDir(2), 2, Echo("There"));
      const qxtest::RunResult r = inst.run({command, "-L"});
      const std::string where = std::string(command) + " " + name;
      EXPECT_EQ(r.exitCode, 0) << where << r.screen;
      EXPECT_THAT(inst.log(), HasSubstr(std::string("Warning: Base name \"") + name +
                                        "\" of area 1 is not a file name; area skipped.\r\n"))
          << where;
      // Nothing was made anywhere but the bases of the message directory.
      for (const auto& entry : fs::recursive_directory_iterator(inst.root())) {
        const std::string p = entry.path().string();
        EXPECT_FALSE(EndsWith(p, ".HDR") && p.find("/RG/MSGS/") == std::string::npos)
            << where << ": " << p;
      }
      EXPECT_EQ(qxtest::MsgNumbers(inst.msgDir(1)), std::vector<uint32_t>{2}) << where;
    }
  }
}

}  // namespace
