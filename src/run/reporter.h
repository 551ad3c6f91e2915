// The reporter of the run: status rows, the scrolling warning area, the log
// file, fatal errors and the break safe point.  One instance per run, owned
// by run control.

#ifndef QUERNIX_RUN_REPORTER_H_
#define QUERNIX_RUN_REPORTER_H_

#include <cstdint>
#include <string>

#include "console/screen.h"
#include "core/run_context.h"
#include "renegade/area_table.h"

namespace qx {

inline constexpr const char* kBreakText = "Ctrl-Break pressed.  Abnormal program termination.";

class RunReporter : public Reporter {
 public:
  RunReporter(RunContext& ctx, Screen& screen) : ctx_(ctx), screen_(screen) {}

  // Kinds 0 and 1 write the text at the warning row (colour 12), log it and
  // count it; kind 2 clears rows 11 up to the warning row; kind 3 writes
  // "Error opening ..." without advancing.  The area is cleared and refilled
  // from row 11 once the warning row reaches 24.  Kinds 1 and 3 end the run.
  void report(const char* text, int kind, int exitCode) override;
  // Writes text at column 1 of the row, first blanking what the row's last
  // text (plus 10 characters) left beyond it.
  void showStatus(const char* text, int row, uint8_t colour) override;
  // Appends text to the open log, each "\n" written as "\r\n".
  void logText(const char* text) override;
  void clearScanPending(uint16_t areaNumber) override;
  void checkBreak() override;
  [[noreturn]] void openOrDieFailed(const std::string& path) override;

  // Opens the log for appending; false when it cannot be opened.
  bool openLog(const std::string& path);
  void closeLog() { log_.Close(); }
  bool logOpen() const { return log_.IsOpen(); }
  void logString(const std::string& text) { logText(text.c_str()); }

  // Breaks end the run at safe points from now on (true) or are ignored.
  void setBreakEndsRun(bool on) { breakEndsRun_ = on; }
  // The MBASES.DAT handle and table that clearScanPending updates.
  void attachAreas(File* mbases, AreaTable* table) {
    mbases_ = mbases;
    table_ = table;
  }
  int warningRow() const { return warningRow_; }

  // Puts the cursor at column 1 of the row, sets colour 7 and ends the
  // process with the code (the exit handler runs).
  [[noreturn]] void endProcess(int row, int code);

 private:
  RunContext& ctx_;
  Screen& screen_;
  File log_;
  std::string logLine_;  // reused for the "\r\n" conversion
  int warningRow_ = 11;
  uint8_t widths_[256] = {};
  bool breakEndsRun_ = false;
  File* mbases_ = nullptr;
  AreaTable* table_ = nullptr;
};

}  // namespace qx

#endif  // QUERNIX_RUN_REPORTER_H_
