// Run control: start-up, the area loop and shutdown of one run.

#include "run/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/screen.h"
#include "core/run_context.h"
#include "maint/base_replace.h"
#include "maint/jam_squash.h"
#include "maint/purge.h"
#include "maint/range_copy.h"
#include "maint/squash.h"
#include "renegade/area_table.h"
#include "renegade/gecho.h"
#include "renegade/system_files.h"
#include "run/build_settings.h"
#include "run/log_format.h"
#include "run/options.h"
#include "run/reporter.h"
#include "scan/scan.h"
#include "store/jam_base.h"
#include "store/renegade_base.h"
#include "store/stored_message.h"
#include "toss/filters.h"
#include "toss/toss.h"

namespace qx {

namespace {

constexpr const char* kLockFileName = "QUERNIX.USE";
constexpr uint64_t kMinimumFreeSpace = 5242880;

// Everything the exit handler needs: the one piece of process-wide state,
// set while a run is under way.
struct ExitState {
  Env* env = nullptr;
  Screen* screen = nullptr;
  RunReporter* reporter = nullptr;
  File* lock = nullptr;     // QUERNIX.USE, held open (and locked) by the run
  bool lockCreated = false;  // the run owns QUERNIX.USE and removes it
};
ExitState g_exit;

// Runs on every exit after start-up: removes the lock file the run created,
// closes the log and prints the final screen when it is not drawn live.
void onExit() {
  if (g_exit.env == nullptr) return;
  // Deleted while still held: a run starting meanwhile either finds the
  // file held or finds none, never a file it could take over while this one
  // removes it.
  if (g_exit.lockCreated) {
    g_exit.env->DeleteFile(kLockFileName);
    g_exit.lockCreated = false;
  }
  if (g_exit.lock != nullptr) g_exit.lock->Close();
  if (g_exit.reporter != nullptr) g_exit.reporter->closeLog();
  if (g_exit.screen != nullptr) g_exit.screen->finish();
  g_exit = ExitState{};
}

class Run {
 public:
  Run(int argc, char** argv, Env* env) : env_(env), screen_(env_), reporter_(ctx_, screen_) {
    ctx_.env = env_;
    ctx_.reporter = &reporter_;
    ctx_.argc = argc;
    ctx_.argv = argv;
  }

  int execute();

 private:
  void drawBanner();
  [[noreturn]] void showUsage(bool more);
  [[noreturn]] void invalidParameter(const char* argument);
  [[noreturn]] void conflict();
  void takeLock();
  bool areaIsSafe();
  void restoreMbasesDate();
  std::string locate(const char* name);
  std::string locateOrEnd(const char* name, const char* notFound);
  void readConfiguration();
  void openLog();
  void writeLogHeader();
  void allocateBuffers();
  void detectVersion();
  void checkDiskSpace();
  void areaLoop();
  void setUpNetmailPass();
  bool recoverBase();
  void workOnArea();
  int finish();

  Env* env_;
  Screen screen_;
  RunContext ctx_;
  RunReporter reporter_;
  File lock_;
  bool staleLock_ = false;
  File mbases_;
  bool mbasesDated_ = false;
  AreaTable table_;
  GechoState gecho_;
  uint16_t mbasesDate_ = 0;
  uint16_t mbasesTime_ = 0;
};

void Run::drawBanner() {
  std::string line = programLine();
  screen_.writeAt(1, 1, 14, line.data(), line.size());
  screen_.writeAt(48, 1, 14, kBannerSideText, std::strlen(kBannerSideText));
  screen_.writeAt(1, 2, 15, kNoticeText, std::strlen(kNoticeText));
}

void Run::showUsage(bool more) {
  const auto& lines = more ? moreUsageLines() : mainUsageLines();
  int row = 4;
  for (const char* line : lines) screen_.writeAt(1, row++, 10, line, std::strlen(line));
  reporter_.endProcess(more ? kMoreUsageCursorRow : kMainUsageCursorRow, 0);
}

void Run::invalidParameter(const char* argument) {
  std::string message = std::string("Invalid parameter specified: \"") + argument + "\"";
  screen_.writeAt(1, 4, 7, message.data(), message.size());
  env_->SleepSeconds(5);
  std::string blanks(message.size(), ' ');
  screen_.writeAt(1, 4, 7, blanks.data(), blanks.size());
  showUsage(false);
}

void Run::conflict() {
  const char* message = "Invalid parameter(s) or parameters conflict.";
  screen_.writeAt(1, 4, 7, message, std::strlen(message));
  env_->SleepSeconds(5);
  std::string blanks(44, ' ');
  screen_.writeAt(1, 4, 7, blanks.data(), blanks.size());
  showUsage(false);
}

// The lock file is created exclusively, so that two runs started at the same
// moment cannot both pass, and held open with a lock for the whole run.  An
// existing file whose lock is held means another run is busy.  One whose
// lock can be had was left by a run that is gone (killed, or the machine
// went down): the run takes it over and says so.
void Run::takeLock() {
  g_exit.lock = &lock_;
  // A file that vanishes between the tries is another run's ending: try
  // again a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (env_->Open(kLockFileName, OpenMode::kCreateNew, Share::kDenyWrite, &lock_)) {
      g_exit.lockCreated = true;
      return;
    }
    if (env_->Open(kLockFileName, OpenMode::kUpdate, Share::kDenyWrite, &lock_)) {
      g_exit.lockCreated = true;
      staleLock_ = true;
      return;
    }
    if (env_->FileExists(kLockFileName)) {
      const char* busy = "QUERNIX is currently busy in another task.";
      const char* hint = "If this is incorrect, please delete the file QUERNIX.USE.";
      screen_.writeAt(1, 4, 15, busy, std::strlen(busy));
      screen_.writeAt(1, 5, 15, hint, std::strlen(hint));
      reporter_.endProcess(6, 0);
    }
  }
  // Neither created nor present: the working directory cannot take it.
  reporter_.openOrDieFailed(kLockFileName);
}

// Looks for RENEGADE.DAT or RENEGADE.EXE in the current directory, then
// along PATH, then along RENEGADE.  "" when not found.
std::string Run::locate(const char* name) {
  std::string found = env_->FindFileInDirectory("", name);
  if (!found.empty()) return found;
  for (const char* variable : {"PATH", "RENEGADE"}) {
    for (const std::string& dir : env_->SearchDirectories(variable)) {
      found = env_->FindFileInDirectory(dir, name);
      if (!found.empty()) return found;
    }
  }
  return std::string();
}

// locate(), ending the run (exit code 5) with "Error locating" and the
// second line given when the file is not found.
std::string Run::locateOrEnd(const char* name, const char* notFound) {
  std::string found = locate(name);
  if (found.empty()) {
    const std::string error = std::string("Error locating \"") + name + "\".";
    // Written as status rows, so that nothing of the start-up status text
    // (which can be longer) is left beside them.
    reporter_.showStatus(error.c_str(), 4, 4);
    reporter_.showStatus(notFound, 5, 4);
    reporter_.endProcess(6, 5);
  }
  return found;
}

void Run::readConfiguration() {
  std::string datPath = locateOrEnd(
      "RENEGADE.DAT", "Not found in the current directory, path, or by environment variable.");
  File dat;
  openOrDie(ctx_, datPath, OpenMode::kRead, Share::kDenyNone, &dat);
  readDataDir(&dat, &ctx_.system);
  if (ctx_.options.logLevel > 0) {
    std::string logPath;
    if (!env_->GetVariable("QUERNIX", &logPath)) {
      readLogDir(&dat, &ctx_.system);
      logPath = ctx_.system.logDir + "QUERNIX.LOG";
    }
    if (!reporter_.openLog(logPath)) reporter_.openOrDieFailed(logPath);
  }
  openOrDie(ctx_, ctx_.system.mbasesPath, OpenMode::kUpdate, Share::kDenyNone, &mbases_);
  readSystemAddresses(&dat, &ctx_.system);
  dat.Close();
  ctx_.areaCount = areaCountOfSize(mbases_.Size());
}

void Run::writeLogHeader() {
  if (ctx_.options.logLevel == 0) return;
  reporter_.logString(logHeader(env_->LocalCalendar(ctx_.startTime)));
  reporter_.logString(commandLineText(ctx_.argc, ctx_.argv) + "\n\n");
}

void Run::allocateBuffers() {
  WorkBuffers& b = ctx_.buffers;
  const RunOptions& o = ctx_.options;
  checkedAlloc(ctx_, &b.textBuffer, 2 * kBlock);
  checkedAlloc(ctx_, &b.outputBuffer, 2 * kBlock);
  checkedAlloc(ctx_, &b.headerCache, static_cast<size_t>(o.headerBufferRecords) * rg::kHeaderSize);
  checkedAlloc(ctx_, &b.indexCache, static_cast<size_t>(o.indexBufferRecords) * rg::kIndexRecordSize);
  if (!o.jamBases) checkedAlloc(ctx_, &b.textCache, static_cast<size_t>(o.textBufferBlocks) * kBlock);
  if (o.doSquash) {
    checkedAlloc(ctx_, &b.squashMarks, kBlock);
    checkedAlloc(ctx_, &b.squashQueue, RangeCopy::kQueueBytes);
    if (o.jamBases) checkedAlloc(ctx_, &b.jdxChunk, kJamSquashChunkRecords * jam::kIndexRecordSize);
    if (!o.jamBases) {
      checkedAlloc(ctx_, &b.squashHeaders,
                   static_cast<size_t>(o.headerBufferRecords) * rg::kHeaderSize);
    }
  }
}

void Run::detectVersion() {
  std::string exePath =
      locateOrEnd("RENEGADE.EXE", "File not found in current directory OR path.");
  File exe;
  openOrDie(ctx_, exePath, OpenMode::kRead, Share::kDenyNone, &exe);
  int64_t size = exe.Size();
  exe.Close();
  if (!classifyRenegadeVersion(size, &ctx_.system)) {
    reporter_.report(kUnrecognizedVersionWarning, kReportWarning, 0);
  }
}

// Ends the run when the mail drive has less than 5 MB free.  The free space
// is that of the file system holding the message base directory; when it
// cannot be queried there, the drive's root is asked, and when that fails
// too the run goes on (nothing is known to be short).
void Run::checkDiskSpace() {
  uint64_t free = 0;
  const std::string& dir = ctx_.system.msgBaseDir;
  bool known = env_->FreeSpace(dir, &free);
  if (!known && dir.size() >= 2 && dir[1] == ':') known = env_->FreeSpace(dir.substr(0, 2) + "\\", &free);
  if (!known && !dir.empty() && dir[0] == '\\') known = env_->FreeSpace("\\", &free);
  if (known && free < kMinimumFreeSpace) {
    reporter_.fatal("Warning!  Less than 5 megs free on mail drive!  Aborting!", 6);
  }
}

void Run::setUpNetmailPass() {
  RunOptions& o = ctx_.options;
  size_t fileCount = 0;
  if (!o.doSquash) {
    fileCount = ListMessageNumbers(env_, ctx_.system.netmailDir, &ctx_.netmailNumbers);
    ctx_.area.msgDir = ctx_.system.netmailDir;
  }
  ctx_.area.baseName = "EMAIL";
  o.netmailMode = o.netmailMode == kNetmailOnly ? kNetmailOnlyPass : kNetmailPass;
  if (fileCount == 0) ctx_.netmailPassEmpty = true;
  ctx_.area.areaType = 1;
  ctx_.area.scanPending = true;
}

// Mends the area's base before any command opens it: a squash that was cut
// off (power loss, a killed run) is completed or rolled back.  What was done
// is reported as a warning; false when the base could not be mended and the
// area is left alone this run.
bool Run::recoverBase() {
  const std::string& dir = ctx_.options.jamBases ? ctx_.area.msgDir : ctx_.system.msgBaseDir;
  std::string stem;
  BaseStemPath(dir, ctx_.area.baseName, &stem);
  return recoverBaseBeforeUse(ctx_, stem);
}

// An area whose files would lead outside the installation is left alone
// this run, with a warning: a base name that is no plain file name
// ("..\..\X" would put X.HDR, X.DAT and X.IDX anywhere), or a high-water
// mark that is a symbolic link (the toss would start again at its first
// message, and the mark would be written through the link).
bool Run::areaIsSafe() {
  const RunOptions& o = ctx_.options;
  std::string text;
  if (!isPlainBaseName(ctx_.area.baseName)) {
    text = "Warning: Base name \"" + ctx_.area.baseName + "\" of area " +
           std::to_string(ctx_.currentAreaNumber) + " is not a file name; area skipped.";
  } else if (o.doToss || o.doScan || o.doDelete) {
    const std::string mark = ctx_.area.msgDir + kHighWaterName;
    if (env_->IsSymbolicLink(mark)) {
      text = "Warning: \"" + mark + "\" is a symbolic link; area skipped.";
    }
  }
  if (text.empty()) return true;
  reporter_.report(text.c_str(), kReportWarning, 0);
  return false;
}

void Run::workOnArea() {
  RunOptions& o = ctx_.options;
  reporter_.showStatus("Processing ", 4, 7);
  char label[16];
  if (o.inNetmailPass()) {
    std::snprintf(label, sizeof label, "%s", o.doSquash ? "E-Mail" : "Netmail");
  } else {
    std::snprintf(label, sizeof label, "%-8.8s", ctx_.area.baseName.c_str());
  }
  screen_.writeAt(12, 4, 15, label, std::strlen(label));
  reporter_.showStatus("Scanning", 5, 14);
  if (o.doToss && !o.doDelete) checkDiskSpace();
  // The squash mends its base itself, and the delete command opens none.
  // When the base cannot be mended, nothing is done in the area: a purge
  // after a skipped toss would delete messages that never reached the base.
  if ((o.doToss || o.doScan) && !recoverBase()) return;
  ctx_.tossLeftMessages = false;
  ctx_.tossed = TossedMessages();
  if (o.doToss) ctx_.counters.imported += tossArea(ctx_);
  // Messages a full base could not take stay for a run after a squash.
  if (o.doDelete && !ctx_.tossLeftMessages) ctx_.counters.purged += purgeArea(ctx_);
  if (o.doScan) ctx_.counters.exported += scanArea(ctx_);
  if (o.doSquash) ctx_.counters.packed += squashArea(ctx_);
  if (o.netmailMode != kNetmailNone && (ctx_.netmailPassDone || ctx_.netmailPassEmpty)) {
    o.netmailMode = kNetmailNone;
  }
}

void Run::areaLoop() {
  RunOptions& o = ctx_.options;
  const int last = ctx_.areaCount;
  // The area number is kept in an int so that the end test also holds for
  // 65535 areas.
  int n = (o.netmailMode == kNetmailFirst || o.netmailMode == kNetmailOnly) ? 0 : 1;
  while (n != last + 1) {
    reporter_.checkBreak();
    if (o.selectBases) {
      if (o.baseSelection.empty() || o.baseSelection[0] == 0) {
        if (!o.inNetmailPass()) o.netmailMode = kNetmailNone;
      }
      while (n <= last && o.baseSelection[static_cast<size_t>(n)] == 0) ++n;
      if (n > last) break;
    }
    ctx_.currentAreaNumber = static_cast<uint16_t>(n);
    if (o.netmailMode == kNetmailFirst || o.netmailMode == kNetmailOnly) {
      setUpNetmailPass();
    }
    if (o.netmailMode < kNetmailPass) {
      if (n == 0) {
        // Netmail pass switched off by the selection: go on with area 1.
        ++n;
        continue;
      }
      loadCurrentArea(ctx_, table_, &mbases_, static_cast<uint16_t>(n));
      if (o.gechoMode && ctx_.area.areaType == 1 && !gecho_.marked(static_cast<uint16_t>(n))) {
        ctx_.area.areaType = 0;
      }
    }
    const bool netmailPass = o.inNetmailPass();
    const bool onlyNetmail = o.netmailMode == kNetmailOnlyPass && (o.doToss || o.doScan);
    if ((ctx_.area.areaType == 1 || o.doSquash) && areaIsSafe()) workOnArea();
    // There is one netmail pass per run: the next iteration is an ordinary
    // area even when no command marked the pass as done.  With only-netmail
    // the toss and the scan end the loop after it, also when their work was
    // skipped.
    if (netmailPass) o.netmailMode = kNetmailNone;
    if (onlyNetmail) break;
    // A command may end the loop by setting the current area to the last.
    n = ctx_.currentAreaNumber;
    ++n;
  }
}

// Puts MBASES.DAT's date and time back as they were at start-up, so that
// the cache stays valid although the scan cleared flags in the file.  Only
// while the file holds what this run left in it: a change by the BBS during
// the run keeps its new date, and the next run rebuilds the cache.  Nor
// when the cache could not be written: the next run rebuilds it then too.
void Run::restoreMbasesDate() {
  const std::string& path = ctx_.system.mbasesPath;
  if (!mbasesDated_ || !mbases_.IsOpen() || !mbasesMatchesCopy(&mbases_, table_.mbasesCopy)) return;
  bool ok = env_->SetFileDosTime(path, mbasesDate_, mbasesTime_);
  // Somebody who wrote between the comparison and the date would be hidden:
  // the file is dated now instead.
  if (ok && !mbasesMatchesCopy(&mbases_, table_.mbasesCopy)) {
    const CivilTime now = env_->LocalCalendar(env_->NowUtc());
    ok = env_->SetFileDosTime(path, DosDate(now), DosTime(now));
  }
  if (!ok) {
    const std::string text = "Warning: Unable to set the date and time of \"" + path + "\".";
    reporter_.report(text.c_str(), kReportWarning, 0);
  }
}

int Run::finish() {
  RunOptions& o = ctx_.options;
  bool cacheWritten = true;
  if (o.doScan && ctx_.counters.exported > 0 && o.useAreaCache) {
    cacheWritten = saveAreaTable(ctx_, table_);
  }
  reporter_.setBreakEndsRun(false);
  env_->IgnoreBreaks();
  if (cacheWritten) restoreMbasesDate();
  mbases_.Close();
  int64_t elapsed = env_->NowUtc() - ctx_.startTime;
  if (elapsed <= 0) elapsed = 1;
  reporter_.report("", kReportClearWarnings, 0);
  SummaryLines summary = summaryLines(ctx_.counters, elapsed);
  for (int i = 0; i < 6; ++i) {
    screen_.writeAt(1, kSummaryRows[i], 7, summary.line[i].data(), summary.line[i].size());
  }
  if (o.logLevel > 0) reporter_.logString(summaryLog(summary));
  reporter_.showStatus(" ", 5, 7);
  reporter_.showStatus("Complete.", 6, 7);
  reporter_.closeLog();
  int code = 0;
  if (o.specialErrorlevel) {
    if (ctx_.netmailExported && !ctx_.echomailExported) code = 1;
    if (ctx_.echomailExported && !ctx_.netmailExported) code = 2;
  }
  screen_.setCursor(1, 20);
  screen_.setColour(7);
  return code;
}

int Run::execute() {
  g_exit.env = env_;
  g_exit.screen = &screen_;
  g_exit.reporter = &reporter_;
  static const bool registered = (std::atexit(onExit), true);
  (void)registered;

  screen_.consoleInit();
  ctx_.buffers.pathBuffer.reserve(ctx_.options.jamBases ? 2 * kBlock : 128);
  ctx_.buffers.lineBuffer.reserve(128);
  checkedAlloc(ctx_, &ctx_.buffers.seenByBuffer, 1024);
  env_->InstallBreakHandler();
  ctx_.messageClock = env_->NowUtc();
  ctx_.startTime = ctx_.messageClock;
  ctx_.startDayOfWeek = env_->LocalCalendar(ctx_.startTime).weekday;
  screen_.clearScreen();
  drawBanner();

  ParseResult parsed = parseCommandLine(ctx_.argc, ctx_.argv, &ctx_.options);
  switch (parsed.outcome) {
    case ParseOutcome::kMainUsage: showUsage(false);
    case ParseOutcome::kMoreUsage: showUsage(true);
    case ParseOutcome::kInvalidParameter: invalidParameter(ctx_.argv[parsed.badArgument]);
    case ParseOutcome::kConflict: conflict();
    case ParseOutcome::kRun: break;
  }
  RunOptions& o = ctx_.options;
  if (o.jamBases) ctx_.buffers.pathBuffer.reserve(2 * kBlock);

  takeLock();
  reporter_.setBreakEndsRun(true);
  reporter_.checkBreak();
  if (o.replyLinking) checkedAlloc(ctx_, &ctx_.buffers.replyIndex, 620 * rg::kIndexRecordSize);

  readConfiguration();
  if (o.selectBases && !expandBaseSelection(o.selectText.c_str(), ctx_.areaCount, &o.baseSelection)) {
    reporter_.fatal("Error!  Invalid base selection for '-S' parameter.", 7);
  }
  writeLogHeader();
  if (staleLock_) {
    reporter_.report("Warning: QUERNIX.USE was left by a run that is gone; it is taken over.",
                     kReportWarning, 0);
  }
  reporter_.checkBreak();

  reporter_.showStatus("Analysing...", 4, 7);
  table_.count = ctx_.areaCount;
  checkedAlloc(ctx_, &table_.entries, kAreaEntrySize * ctx_.areaCount);
  mbasesDated_ = env_->GetFileDosTime(ctx_.system.mbasesPath, &mbasesDate_, &mbasesTime_);
  // What MBASES.DAT holds now, so that the end of the run can tell whether
  // anybody else wrote it.  A write between the date and the copy would go
  // unseen: then no date is put back.
  uint16_t date = 0;
  uint16_t time = 0;
  if (!takeMbasesCopy(&mbases_, &table_.mbasesCopy) ||
      !env_->GetFileDosTime(ctx_.system.mbasesPath, &date, &time) || date != mbasesDate_ ||
      time != mbasesTime_) {
    table_.mbasesCopy.size = -1;
  }
  reporter_.attachAreas(&mbases_, &table_);
  if (o.useAreaCache) {
    if (o.gechoMode) openGechoAreaFile(ctx_, &gecho_);
    loadAreaTable(ctx_, &mbases_, mbasesDate_, mbasesTime_, &table_, &gecho_);
  }
  reporter_.checkBreak();
  allocateBuffers();
  if (o.filterIncoming && o.doToss) loadFilters(ctx_);
  detectVersion();
  if (o.gechoMode) readGechoSummary(ctx_, &gecho_);
  checkDiskSpace();

  areaLoop();
  return finish();
}

}  // namespace

int runQuernix(int argc, char** argv) { return runQuernix(argc, argv, Env::Default()); }

int runQuernix(int argc, char** argv, Env* env) {
  // Fatal errors end the process from deep inside the run, and the exit
  // handler still uses its screen and log then: the run is never destroyed
  // on that path.  On a normal return, or when a wrapping Env's Exit throws,
  // the exit work is done here and the run is freed.
  Run* run = new Run(argc, argv, env);
  struct Finish {
    Run* run;
    ~Finish() {
      onExit();
      delete run;
    }
  } finish{run};
  return run->execute();
}

}  // namespace qx
