// The run's reporter.

#include "run/reporter.h"

#include <cstring>

namespace qx {

// Puts the run's messages on the screen and in the log, and ends the process when one is fatal.
// Warnings run down from row 11, with warningRow_ as the next free row, while showStatus remembers
// in widths_ how much of each row to blank. Fatal paths end in endProcess, which stops background
// work before it exits.
void RunReporter::report(const char* text, int kind, int exitCode) {
  if (kind == kReportClearWarnings || warningRow_ >= 24) {
    static const char kBlanks[80] = "                                                                               ";
    for (int row = 11; row < warningRow_; ++row) screen_.writeAt(1, row, 7, kBlanks, 79);
    warningRow_ = 11;
  }
  if (kind == kReportWarning || kind == kReportFatal) {
    screen_.writeAt(1, warningRow_, 12, text, std::strlen(text));
    ++warningRow_;
    if (ctx_.options.logLevel > 0) {
      logText(text);
      logText("\n");
    }
    ctx_.counters.warnings = static_cast<uint8_t>(ctx_.counters.warnings + 1);
  } else if (kind == kReportOpenFailure) {
    std::string line = std::string("Error opening \"") + text + "\".";
    screen_.writeAt(1, warningRow_, 12, line.data(), line.size());
  }
  // A fatal text in row 11 has moved warningRow_ to 12, so the cursor goes to row 13; an open
  // failure did not move it.
  if (kind == kReportFatal || kind == kReportOpenFailure) endProcess(warningRow_ + 1, exitCode);
}

void RunReporter::showStatus(const char* text, int row, uint8_t colour) {
  // The row indexes widths_, which has 256 entries.
  if (row < 1 || row > 255) return;
  const size_t len = std::strlen(text);
  const size_t width = widths_[row];
  if (width > len) {
    std::string blanks(width - len, ' ');
    // The blanks start on the new text's last column, so the text must be written after them.
    screen_.writeAt(len > 0 ? static_cast<int>(len) : 1, row, 7, blanks.data(), blanks.size());
  }
  screen_.writeAt(1, row, colour, text, len);
  // The extra 10 columns also cover what is drawn beside the text, such as the area label at
  // column 12.
  widths_[row] = static_cast<uint8_t>((len + 10) % 256);
}

void RunReporter::logText(const char* text) {
  if (!log_.IsOpen()) return;
  logLine_.clear();
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') logLine_ += '\r';
    logLine_ += *p;
  }
  log_.Write(logLine_.data(), logLine_.size());
}

void RunReporter::clearScanPending(uint16_t areaNumber) {
  if (mbases_ == nullptr || table_ == nullptr) return;
  // Left set, the bit only makes the next scan look at the area again.
  if (!clearScanPendingBit(mbases_, table_, areaNumber)) {
    const std::string text = "Warning: Unable to write \"" + ctx_.system.mbasesPath + "\".";
    report(text.c_str(), kReportWarning, 0);
  }
}

void RunReporter::checkBreak() {
  if (breakEndsRun_ && ctx_.env->BreakPending()) report(kBreakText, kReportFatal, 10);
}

void RunReporter::openOrDieFailed(const std::string& path) {
  // Logged here because report does not log an open failure and does not come back from it.
  if (ctx_.options.logLevel > 0 && log_.IsOpen()) {
    std::string line = "Fatal error: Unable to open file \"" + path + "\".\nPossibly does not exist.\n\n";
    logText(line.c_str());
  }
  report(path.c_str(), kReportOpenFailure, 5);
  // Not reached after that kind of report, but report is not declared noreturn and this function
  // is.
  endProcess(warningRow_ + 1, 5);
}

bool RunReporter::openLog(const std::string& path) {
  return ctx_.env->Open(path, OpenMode::kAppendText, Share::kDenyNone, &log_);
}

void RunReporter::endProcess(int row, int code) {
  // A second thread still reading or writing its own files ends first.
  if (ctx_.background != nullptr) {
    BackgroundWork* work = ctx_.background;
    // Cleared before the call, so that an endProcess entered again meanwhile does not stop the
    // work twice.
    ctx_.background = nullptr;
    work->stopBackground();
  }
  screen_.setCursor(1, row);
  screen_.setColour(7);
  // Exit must not return, as the next line tells the compiler; it may throw.
  ctx_.env->Exit(code);
  __builtin_unreachable();
}

}  // namespace qx
