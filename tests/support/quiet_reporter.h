// A reporter for commands run inside the test process: warnings are kept,
// and a fatal error is thrown where the program would end.

#ifndef QUERNIX_TESTS_SUPPORT_QUIET_REPORTER_H_
#define QUERNIX_TESTS_SUPPORT_QUIET_REPORTER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/reporter.h"

namespace qxtest {

// The fatal error a command reported: its text (the path, for a file that
// could not be opened) and the exit code the program would end with.
struct ReportedFatal {
  std::string text;
  int code = 0;
};

class QuietReporter : public qx::Reporter {
 public:
  std::vector<std::string> warnings;
  void report(const char* text, int kind, int exitCode) override {
    if (kind == qx::kReportWarning) {
      warnings.push_back(text);
      return;
    }
    if (kind == qx::kReportClearWarnings) return;
    throw ReportedFatal{text, exitCode};
  }
  void showStatus(const char*, int, uint8_t) override {}
  void logText(const char*) override {}
  void clearScanPending(uint16_t) override {}
  void openOrDieFailed(const std::string& path) override { throw ReportedFatal{path, 5}; }
};

}  // namespace qxtest

#endif  // QUERNIX_TESTS_SUPPORT_QUIET_REPORTER_H_
