// The interface through which the commands warn, show their progress, log
// and fail.  Run control implements it; the commands only hold a pointer to
// it and never end the process on their own.

#ifndef QUERNIX_CORE_REPORTER_H_
#define QUERNIX_CORE_REPORTER_H_

#include <cstdint>
#include <string>

namespace qx {

// Kinds of Reporter::report.
enum : int {
  kReportWarning = 0,
  kReportFatal = 1,
  kReportClearWarnings = 2,
  kReportOpenFailure = 3,
};

inline constexpr const char* kMemoryErrorText =
    "Memory allocation error!  Possible insufficient memory.";

class Reporter {
 public:
  virtual ~Reporter() = default;
  // The reporter: kind 0 warning, 1 fatal error (ends the run with the exit
  // code), 2 clear the warning area, 3 the file named by the text cannot be
  // opened (ends the run with the exit code).  Kinds 1 and 3 do not return.
  virtual void report(const char* text, int kind, int exitCode) = 0;
  // Writes a status row, clearing what is left of the previous text.
  virtual void showStatus(const char* text, int row, uint8_t colour) = 0;
  // Appends text to the log file when it is open (the caller decides on the
  // level and writes "\n" line ends; the log holds "\r\n").
  virtual void logText(const char* text) = 0;
  // Clears the scan-pending bit of area n (1..areaCount) in MBASES.DAT (byte
  // 200 of its record, written back in place, file position restored) and in
  // the area table.
  virtual void clearScanPending(uint16_t areaNumber) = 0;

  // A safe point: while the area loop runs, a pending Ctrl-C or Ctrl-Break
  // ends the run here (exit code 10).  Commands call it between messages,
  // never in the middle of writing a file.
  virtual void checkBreak() {}

  [[noreturn]] void fatal(const char* text, int exitCode) {
    report(text, kReportFatal, exitCode);
    __builtin_unreachable();
  }
  // Logs "Fatal error: Unable to open file ..." and ends the run (exit 5).
  [[noreturn]] virtual void openOrDieFailed(const std::string& path) = 0;
  // Ends the run for want of memory (exit 3).
  [[noreturn]] void memoryShort() { fatal(kMemoryErrorText, 3); }
};

}  // namespace qx

#endif  // QUERNIX_CORE_REPORTER_H_
