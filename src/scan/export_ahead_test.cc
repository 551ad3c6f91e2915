// The scan with its exports made ahead on a second thread (the real POSIX
// Env) against the scan that makes and publishes each export in turn (the
// same Env behind the fault-injection wrapper, which keeps to one thread):
// the same files, bytes, marks and bases, also when a newcomer ends the
// exports while some are made ahead, and when a break ends the run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan/export_ahead.h"
#include "scan/scan.h"
#include "store/coding.h"
#include "store/jam_base.h"
#include "support/fault_env.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace qx {
namespace {

using qxtest::BaseMsg;
using qxtest::ReadFileBytes;

struct BreakEndsRun {};

class AheadReporter : public Reporter {
 public:
  Env* env = nullptr;
  std::vector<std::string> warnings;
  std::string onStatusText;
  std::function<void()> onStatus;
  void report(const char* text, int kind, int) override {
    if (kind == kReportWarning) warnings.push_back(text);
    if (kind == kReportFatal || kind == kReportOpenFailure) throw std::runtime_error(text);
  }
  void showStatus(const char* text, int, uint8_t) override {
    if (onStatus && onStatusText == text) onStatus();
  }
  void logText(const char*) override {}
  void clearScanPending(uint16_t) override {}
  // The run ends at a break, as the run's own check ends it.
  void checkBreak() override {
    if (env->BreakPending()) throw BreakEndsRun{};
  }
  void openOrDieFailed(const std::string& path) override { throw std::runtime_error(path); }
};

// What a scan left.
struct Outcome {
  std::map<std::string, std::string> files;  // every file of both trees, by path
  int32_t exported = -1;                      // -1: a break ended the run
  int64_t clock = 0;
  int32_t linked = 0;
  std::vector<std::string> warnings;
  size_t threads = 0;  // threads the scan added while it exported

  bool operator==(const Outcome& o) const {
    // The clock of a run that a break ended is no longer used.
    return files == o.files && exported == o.exported &&
           (exported == -1 || clock == o.clock) && linked == o.linked && warnings == o.warnings;
  }
};

enum class Event { kNone, kNewcomer, kBreak };

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class ScanAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qx_ahead_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string dir() const { return root_ + "/ECHO"; }
  std::string stem() const { return root_ + "/MSGS/GENERAL"; }

  // Builds the base afresh with `build` and scans it through `env`; the
  // event happens just before "Exporting: <at>" is shown.
  Outcome Scan(Env* env, const std::function<void()>& build, Event event, int at,
               bool jam, std::function<void()> raiseBreak) {
    std::filesystem::remove_all(root_ + "/MSGS");
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(root_ + "/MSGS");
    std::filesystem::create_directories(dir());
    build();

    RunContext ctx;
    AheadReporter reporter;
    reporter.env = env;
    ctx.env = env;
    ctx.reporter = &reporter;
    ctx.system.msgBaseDir = root_ + "/MSGS/";
    ctx.system.akaTable[0] = FidoAddress{2, 250, 1, 0};
    ctx.area.baseName = "GENERAL";
    ctx.area.msgDir = dir() + "/";
    ctx.area.scanPending = true;
    ctx.area.areaType = 1;
    ctx.area.aka = FidoAddress{1, 234, 56, 0};
    ctx.options.doScan = true;
    ctx.options.replyLinking = true;
    ctx.options.jamBases = jam;
    ctx.options.netmailMode = kNetmailFirst;
    ctx.currentAreaNumber = 1;
    ctx.areaCount = 1;
    ctx.messageClock = 866000000;
    EXPECT_TRUE(ctx.buffers.textBuffer.tryAllocate(2 * kBlock));
    EXPECT_TRUE(ctx.buffers.outputBuffer.tryAllocate(2 * kBlock));
    EXPECT_TRUE(ctx.buffers.headerCache.tryAllocate(4 * rg::kHeaderSize));
    // A text window of a few blocks, so that blocks often cross its end.
    EXPECT_TRUE(ctx.buffers.textCache.tryAllocate(300));

    Outcome out;
    const size_t before = ThreadCount();
    reporter.onStatusText = "Exporting: " + std::to_string(at);
    reporter.onStatus = [&] {
      out.threads = ThreadCount() - before;
      if (event == Event::kNewcomer) qxtest::WriteFileBytes(dir() + "/30.Msg", "inbound");
      if (event == Event::kBreak) raiseBreak();
    };
    try {
      out.exported = scanArea(ctx);
    } catch (const BreakEndsRun&) {
      out.exported = -1;
    }
    out.clock = ctx.messageClock;
    out.linked = ctx.counters.linked;
    out.warnings = reporter.warnings;
    CollectFiles(&out);
    return out;
  }

  void CollectFiles(Outcome* out) const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file()) continue;
      std::string bytes = ReadFileBytes(e.path().string());
      if (e.path().extension() == ".JHR") ClearDatesProcessed(&bytes);
      out->files[e.path().string().substr(root_.size())] = bytes;
    }
  }

  // The same in a child process, for a break: the process's break flag
  // stays set once a break has arrived.
  Outcome ScanInChild(const std::function<void()>& build, Event event, int at, bool jam) {
    const std::string summary = root_ + ".out";
    const pid_t pid = fork();
    if (pid == 0) {
      Env::Default()->InstallBreakHandler();
      const Outcome o = Scan(Env::Default(), build, event, at, jam, [] { raise(SIGINT); });
      std::string text = std::to_string(o.exported) + "\n" + std::to_string(o.clock) + "\n" +
                         std::to_string(o.linked) + "\n" + std::to_string(o.threads) + "\n";
      for (const std::string& w : o.warnings) text += w + "\n";
      qxtest::WriteFileBytes(summary, text);
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Outcome out;
    std::istringstream in(ReadFileBytes(summary));
    std::filesystem::remove(summary);
    std::string line;
    std::getline(in, line);
    out.exported = std::stoi(line);
    std::getline(in, line);
    out.clock = std::stoll(line);
    std::getline(in, line);
    out.linked = std::stoi(line);
    std::getline(in, line);
    out.threads = std::stoul(line);
    while (std::getline(in, line)) out.warnings.push_back(line);
    CollectFiles(&out);
    return out;
  }

  // DateProcessed comes from the clock of the run: left out of the
  // comparison.
  static void ClearDatesProcessed(std::string* jhr) {
    for (size_t at = jam::kBaseHeaderSize; at + jam::kHeaderSize <= jhr->size();) {
      qxtest::PutLe32(jhr, at + jam::kDateProcessed, 0);
      at += jam::kHeaderSize + qxtest::Le32(*jhr, at + jam::kSubfieldLen);
    }
  }

  // A Renegade base of 40 messages: every fifth sent, replies to the message
  // before (exported just before) and to older ones, a record without
  // readable text, and a number in the directory taken by another file.
  void BuildRenegade() {
    std::vector<BaseMsg> messages;
    for (int i = 0; i < 40; ++i) {
      BaseMsg m;
      m.header = qxtest::MakeHeader("JOHN SMITH", "ALL", "Subject " + std::to_string(i),
                                    i % 5 == 4 ? rg::kSent : 0);
      m.lines = {"Line one of " + std::to_string(i), "--- old tear", " * Origin: here (1:2/3)"};
      if (i % 5 == 4) m.msgid = "1:2/3 " + std::to_string(1000 + i);
      if (i % 3 == 1) m.header.replyBack = 1;
      if (i % 7 == 6) m.header.replyBack = 6;
      messages.push_back(m);
    }
    qxtest::WriteBase(stem(), messages);
    std::string hdr = ReadFileBytes(stem() + ".HDR");
    EncodeFixed32(reinterpret_cast<uint8_t*>(&hdr[17 * rg::kHeaderSize + rg::kTextPointer]), 0);
    qxtest::WriteFileBytes(stem() + ".HDR", hdr);
    qxtest::WriteFileBytes(qxtest::MsgPath(dir(), 9), "not ours");
  }

  // A JAM base of 40 messages: every fifth sent, one text larger than an
  // export made ahead holds, one with more file names than its subject
  // holds, one with its text outside the text file.
  void BuildJam() {
    std::vector<qxtest::JamMsg> messages;
    for (uint32_t i = 0; i < 40; ++i) {
      qxtest::JamMsg m;
      m.number = i + 1;
      m.attribute = jam::MSG_LOCAL | (i % 5 == 4 ? jam::MSG_SENT : 0);
      m.dateWritten = 866000000 + i;
      m.subfields = {{jam::kSenderName, "John Smith"},
                     {jam::kSubject, "Subject " + std::to_string(i)},
                     {jam::kMsgId, "1:234/56 " + std::to_string(7000 + i)}};
      m.text = "Text of " + std::to_string(i) + "\r";
      if (i == 11) m.text = std::string(140000, 'x');
      if (i == 13) {
        for (int k = 0; k < 4; ++k)
          m.subfields.push_back({jam::kEnclosedFile, std::string(30, 'a' + k) + ".ZIP"});
      }
      messages.push_back(m);
    }
    qxtest::JamFiles files = qxtest::BuildJamBase(messages);
    qxtest::WriteJamBase(dir() + "/GENERAL", files);
    // The text of message 16 runs past the end of the text file.
    const qxtest::JamContents c = qxtest::ReadJamContents(dir() + "/GENERAL");
    qxtest::PutLe32(&files.jhr, c.messages[16].hdrOffset + jam::kTxtLen, 1u << 30);
    qxtest::WriteJamBase(dir() + "/GENERAL", files);
  }

  void Compare(Event event, int at, bool jam) {
    qxtest::FaultEnv oneThread(Env::Default());
    auto build = [&] { jam ? BuildJam() : BuildRenegade(); };
    const Outcome inline_ = Scan(&oneThread, build, event, at, jam,
                                 [&] { oneThread.breakPending = true; });
    const Outcome ahead = event == Event::kBreak
                              ? ScanInChild(build, event, at, jam)
                              : Scan(Env::Default(), build, event, at, jam, {});
    EXPECT_EQ(inline_.threads, 0u);
    EXPECT_GE(ahead.threads, 1u);  // the worker made exports ahead
    EXPECT_TRUE(inline_ == ahead);
    EXPECT_EQ(inline_.exported, ahead.exported);
    if (event != Event::kBreak) EXPECT_EQ(inline_.clock, ahead.clock);
    EXPECT_EQ(inline_.linked, ahead.linked);
    EXPECT_EQ(inline_.warnings, ahead.warnings);
    for (const auto& [path, bytes] : inline_.files) {
      auto it = ahead.files.find(path);
      if (it == ahead.files.end()) {
        ADD_FAILURE() << path << " only on one thread";
      } else if (it->second != bytes) {
        ADD_FAILURE() << path << " differs";
      }
    }
    for (const auto& [path, bytes] : ahead.files)
      if (!inline_.files.count(path)) ADD_FAILURE() << path << " only with the worker";
    expected_ = inline_;
  }

  std::string root_;
  Outcome expected_;
};

// An Env that allows the worker but makes each file under the temporary
// name until it is published, as where files without a name cannot be made.
class TemporaryNamesEnv : public qxtest::FaultEnv {
 public:
  TemporaryNamesEnv() : FaultEnv(Env::Default()) {}
  bool AllowsWorkerThread() const override { return true; }
  bool CreateUnpublished(const Directory& dir, const std::string& tempName,
                         UnpublishedFile* file) override {
    return Env::CreateUnpublished(dir, tempName, file);
  }
};

// The temporary name is one per directory: the exports are then made and
// published one at a time, on the scan's thread, with the results of one
// thread and no temporary file left.
TEST_F(ScanAhead, TemporaryNamesAreUsedOneAtATime) {
  for (bool jam : {false, true}) {
    SCOPED_TRACE(jam ? "JAM" : "Renegade");
    qxtest::FaultEnv oneThread(Env::Default());
    TemporaryNamesEnv named;
    auto build = [&] { jam ? BuildJam() : BuildRenegade(); };
    const Outcome plain = Scan(&oneThread, build, Event::kNewcomer, 20, jam, {});
    const Outcome made = Scan(&named, build, Event::kNewcomer, 20, jam, {});
    EXPECT_EQ(made.threads, 0u);
    EXPECT_TRUE(plain == made);
    EXPECT_FALSE(made.files.count("/ECHO/QX$$$$$$.$$$"));
  }
}

TEST_F(ScanAhead, RenegadeExportsAsOnOneThread) {
  Compare(Event::kNone, 10, false);
  EXPECT_EQ(expected_.exported, 31);
  EXPECT_GT(expected_.linked, 5);
  Compare(Event::kNewcomer, 20, false);
  EXPECT_EQ(expected_.exported, 27);  // 2..28 and the other file at 9
  EXPECT_TRUE(expected_.files.count("/ECHO/30.Msg"));
}

TEST_F(ScanAhead, RenegadeBreakAsOnOneThread) {
  Compare(Event::kBreak, 12, false);
  EXPECT_EQ(expected_.exported, -1);
  EXPECT_EQ(qxtest::MsgNumbers(dir()).size(), 13u);  // 12 exports and the other file
  EXPECT_EQ(qxtest::ReadHighWater(dir()), 14u);
}

TEST_F(ScanAhead, JamExportsAsOnOneThread) {
  Compare(Event::kNone, 10, true);
  EXPECT_EQ(expected_.exported, 33);  // 30 messages, 3 of them with a second file
  Compare(Event::kNewcomer, 20, true);
  EXPECT_TRUE(expected_.files.count("/ECHO/30.Msg"));
}

TEST_F(ScanAhead, JamBreakAsOnOneThread) {
  Compare(Event::kBreak, 12, true);
  EXPECT_EQ(expected_.exported, -1);
  EXPECT_EQ(qxtest::ReadHighWater(dir()), 15u);  // and two exports of file names
}

}  // namespace
}  // namespace qx
