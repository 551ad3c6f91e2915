// Reading ahead on a second thread: the toss of an area gives the same
// bases, marks, files and warnings whether its stored messages are read on
// a second thread or one by one on the toss's own, on the real file system,
// also when the run ends early with files already read ahead.  tossArea
// runs in this process over the real Env with a fixed clock.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/run_context.h"
#include "platform/env.h"
#include "support/forwarding_env.h"
#include "support/quiet_reporter.h"
#include "support/store_fixture.h"
#include "toss/message_reader.h"
#include "toss/toss.h"

namespace {

using Fatal = qxtest::ReportedFatal;
using qxtest::QuietReporter;

// The real Env with a fixed clock, a second thread allowed or not, a break
// that arrives at a chosen check, and an action done right after the area
// is listed.  Files and directories are the real Env's own; the names of
// the files opened in a directory are kept, and the opens counted that
// another thread made.
class ThreadEnv : public qxtest::ForwardingEnv {
 public:
  ThreadEnv(qx::Env* base, bool threads) : ForwardingEnv(base), threads_(threads) {}

  int breakAt = -1;                   // BreakPending() is true from this call on
  std::function<void(int)> onCheck;    // called with the number of each check
  std::function<void(const std::string&)> onFailedOpen;  // (any thread)
  std::function<void()> afterListing;  // done once, after the first listing
  std::set<std::string> opened;  // names opened in a directory
  std::string missingAhead;       // missing once when the second thread opens it
  int openedAhead = 0;           // opens made by another thread

  bool AllowsWorkerThread() const override { return threads_; }

  qx::OpenStatus OpenInDirectory(const qx::Directory& d, const std::string& name, qx::OpenMode m,
                                 qx::Share s, qx::File* f) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      opened.insert(name);
      if (std::this_thread::get_id() != main_) {
        ++openedAhead;
        // As a file being renamed into place: gone for a moment.
        if (name == missingAhead) {
          missingAhead.clear();
          f->Close();
          return qx::OpenStatus::kNotFound;
        }
      }
    }
    const qx::OpenStatus status = ForwardingEnv::OpenInDirectory(d, name, m, s, f);
    if (status == qx::OpenStatus::kFailed && onFailedOpen) onFailedOpen(name);
    return status;
  }
  std::vector<std::string> ListFiles(const std::string& d, const std::string& p) override {
    std::vector<std::string> names = ForwardingEnv::ListFiles(d, p);
    if (afterListing) {
      afterListing();
      afterListing = nullptr;
    }
    return names;
  }
  void InstallBreakHandler() override {}
  bool BreakPending() override {
    const int check = checks_++;
    if (onCheck) onCheck(check);
    return breakAt >= 0 && check >= breakAt;
  }
  void IgnoreBreaks() override {}
  int64_t NowUtc() override { return 1700000000; }
  int64_t StandardOffsetSeconds() override { return 0; }
  qx::CivilTime LocalCalendar(int64_t t) override { return qx::CivilFromSeconds(t); }
  void SleepSeconds(int) override {}
  bool ConsoleIsInteractive() override { return false; }
  void ConsoleSize(int* c, int* r) override { *c = 80, *r = 25; }
  uint8_t ConsoleAttributeAtCursor() override { return 7; }
  void ConsoleDraw(int, int, const uint8_t*, const uint8_t*, size_t) override {}
  void ConsoleSetCursor(int, int) override {}
  void WriteStandardOutput(const char*, size_t) override {}

 private:
  bool threads_;
  int checks_ = 0;
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
};

constexpr uint32_t kMessages = 300;  // numbered 2 .. 301
constexpr size_t kFullBase = 32767;

// How a case disturbs the area; each is run with and without the thread.
struct Case {
  const char* name;
  bool jam;
  uint32_t gap = 0;          // this message file is missing from the start
  uint32_t vanish = 0;       // deleted after the listing
  uint32_t locked = 0;       // held by another open (flock) after the listing
  uint32_t link = 0;         // a symbolic link instead of a message
  // The held file is let go at this check between messages, or right
  // after an open of it fails before then (read ahead of its turn).
  int releaseAt = -1;
  int breakAt = -1;          // the break arrives at this check between messages
  size_t baseRoom = 0;       // a Renegade base with room for only this many
  uint32_t missingAhead = 0;  // missing for a moment when read ahead of its turn
};

// Everything a toss leaves: every file of the installation with its bytes,
// the warnings, the count, a fatal end, how far the purge may go.
struct Outcome {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> warnings;
  int32_t imported = -1;
  std::string fatal;
  uint32_t through = 0;
  bool leftBehind = false;
};

class Area {
 public:
  explicit Area(const Case& c, bool threads) : env_(qx::Env::Default(), threads), case_(c) {
    ctx.env = &env_;
    ctx.reporter = &reporter_;
    ctx.system.msgBaseDir = tmp_.path();
    ctx.area.baseName = "GENERAL";
    ctx.area.msgDir = tmp_.path() + "MSGS/";
    ctx.area.areaType = 1;
    ctx.options.doToss = true;
    ctx.options.jamBases = c.jam;
    env_.breakAt = c.breakAt;
    for (uint32_t n = 2; n < kMessages + 2; ++n) {
      if (n == c.gap) continue;
      const std::string path = qxtest::MsgPath(ctx.area.msgDir, n);
      if (n == c.link) {
        qxtest::WriteFileBytes(tmp_.path() + "elsewhere", "not a message");
        EXPECT_EQ(symlink((tmp_.path() + "elsewhere").c_str(), path.c_str()), 0);
        continue;
      }
      if (n == 17) {
        qxtest::WriteFileBytes(path, "too short for a header");
        continue;
      }
      qxtest::StoredMsg m;
      m.from = "Joe";
      m.to = "All";
      m.subject = "s" + std::to_string(n);
      m.text = "\x01MSGID: 1:2/3 " + std::to_string(n) + "\r";
      if (n > 2) m.text += "\x01REPLY: 1:2/3 " + std::to_string(n / 2 + 1) + "\r";
      // Every 40th is too large for a slot of the ring, one larger than a
      // text block.
      const size_t body = n == 250 ? 70000 : n % 40 == 0 ? 20000 : 300 + n * 7 % 1500;
      for (size_t i = 0; i < body; i += 60) m.text += std::string(59, static_cast<char>('a' + n % 26)) + "\r";
      m.text += "--- \r * Origin: here (1:2/3)\rSEEN-BY: 2/3 4\r\x01PATH: 2/3\r";
      qxtest::WriteStoredMsg(ctx.area.msgDir, n, m);
    }
    if (c.baseRoom > 0) {
      const std::string stem = tmp_.path() + "GENERAL";
      qxtest::WriteFileBytes(stem + ".HDR", std::string((kFullBase - c.baseRoom) * 326, '\0'));
      qxtest::WriteFileBytes(stem + ".IDX", std::string((kFullBase - c.baseRoom) * 104, '\0'));
      qxtest::WriteFileBytes(stem + ".DAT", "");
    }
    if (c.missingAhead) env_.missingAhead = std::to_string(c.missingAhead) + ".MSG";
    env_.onCheck = [this](int check) {
      if (check == case_.releaseAt) release();
    };
    env_.onFailedOpen = [this](const std::string& name) {
      if (case_.releaseAt >= 0 && name == std::to_string(case_.locked) + ".MSG") release();
    };
    env_.afterListing = [this] {
      if (case_.vanish) std::remove(qxtest::MsgPath(ctx.area.msgDir, case_.vanish).c_str());
      if (case_.locked) {
        lockFd_ = open(qxtest::MsgPath(ctx.area.msgDir, case_.locked).c_str(), O_RDONLY);
        ASSERT_GE(lockFd_, 0);
        ASSERT_EQ(flock(lockFd_, LOCK_EX | LOCK_NB), 0);
      }
    };
  }
  ~Area() { release(); }

  // Lets the held file go (from either thread).
  void release() {
    std::lock_guard<std::mutex> lock(lockMutex_);
    if (lockFd_ >= 0) close(lockFd_);
    lockFd_ = -1;
  }

  Outcome toss() {
    Outcome o;
    try {
      o.imported = qx::tossArea(ctx);
    } catch (const Fatal& f) {
      o.fatal = f.text;
    }
    release();
    for (const std::string& dir : {tmp_.path(), ctx.area.msgDir}) {
      for (const std::string& name : qxtest::FileNames(dir)) {
        const std::string path = dir + name;
        // Nothing is left held: every file the toss opened is closed.
        const int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0) {
          EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << path << " is still held";
          close(fd);
        }
        o.files.emplace_back(name, qxtest::ReadFileBytes(path));
      }
    }
    o.warnings = reporter_.warnings;
    for (std::string& w : o.warnings) {
      // The paths name the temporary directory of the run.
      for (size_t at; (at = w.find(tmp_.path())) != std::string::npos;) w.erase(at, tmp_.path().size());
    }
    if (size_t at = o.fatal.find(tmp_.path()); at != std::string::npos) {
      o.fatal.erase(at, tmp_.path().size());
    }
    o.through = ctx.tossed.through;
    o.leftBehind = ctx.tossLeftMessages;
    return o;
  }

  const std::set<std::string>& opened() const { return env_.opened; }
  int openedAhead() const { return env_.openedAhead; }
  qx::RunContext ctx;

 private:
  qxtest::TempDir tmp_;
  ThreadEnv env_;
  QuietReporter reporter_;
  Case case_;
  std::mutex lockMutex_;
  int lockFd_ = -1;
};

// The highest message number among the names.
uint32_t Highest(const std::set<std::string>& names) {
  uint32_t most = 0;
  for (const std::string& n : names) {
    if (n[0] >= '1' && n[0] <= '9') most = std::max(most, static_cast<uint32_t>(std::stoul(n)));
  }
  return most;
}

TEST(TossReadAhead, GivesWhatReadingOneByOneGives) {
  const Case cases[] = {
      {"whole area", false},
      {"whole area, JAM", true},
      {"a missing number", false, 150},
      {"a missing number, JAM", true, 150},
      {"a file gone after the listing", false, 0, 120},
      {"a file gone after the listing, JAM", true, 0, 120},
      {"a file held by another program", false, 0, 0, 90},
      {"a file held by another program, JAM", true, 0, 0, 90},
      // Without the thread the file is tried at its turn, right before check
      // 87, when it is free again.
      {"a file held for a moment", false, 0, 0, 90, 0, 86},
      {"a file held for a moment, JAM", true, 0, 0, 90, 0, 86},
      {"a symbolic link", false, 0, 0, 0, 60},
      {"a break", false, 0, 0, 0, 0, -1, 100},
      {"a break, JAM", true, 0, 0, 0, 0, -1, 100},
      {"a full base", false, 0, 0, 0, 0, -1, -1, 70},
      {"a file missing for a moment", false, 0, 0, 0, 0, -1, -1, 0, 200},
      {"a file missing for a moment, JAM", true, 0, 0, 0, 0, -1, -1, 0, 200},
  };
  int readOnTheSecondThread = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Area oneByOne(c, false);
    const Outcome expected = oneByOne.toss();
    Area ahead(c, true);
    const Outcome got = ahead.toss();
    EXPECT_EQ(oneByOne.openedAhead(), 0);
    readOnTheSecondThread += ahead.openedAhead();

    EXPECT_EQ(got.imported, expected.imported);
    EXPECT_EQ(got.fatal, expected.fatal);
    EXPECT_EQ(got.warnings, expected.warnings);
    EXPECT_EQ(got.through, expected.through);
    EXPECT_EQ(got.leftBehind, expected.leftBehind);
    ASSERT_EQ(got.files.size(), expected.files.size());
    for (size_t i = 0; i < got.files.size(); ++i) {
      EXPECT_EQ(got.files[i].first, expected.files[i].first);
      EXPECT_TRUE(got.files[i].second == expected.files[i].second) << got.files[i].first << " differs";
    }
    // Where the run ends early, files past the last one taken were read (the
    // next one at least, often many more), and dropped.
    if (c.locked && c.releaseAt < 0) EXPECT_GE(Highest(ahead.opened()), c.locked);
    if (c.breakAt >= 0 || c.baseRoom > 0) {
      EXPECT_LT(got.through, kMessages);
      EXPECT_GT(Highest(ahead.opened()), got.through);
    }
  }
  // Which thread reads which file depends on their speed; over all cases
  // the second one read a share.
  EXPECT_GT(readOnTheSecondThread, 0);
}

}  // namespace
