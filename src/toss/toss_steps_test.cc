// Unit tests of the toss steps that do not need an installation.

#include "toss/toss_steps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qx {
namespace {

class StatusReporter : public Reporter {
 public:
  void report(const char*, int, int) override {}
  void showStatus(const char* text, int row, uint8_t) override {
    shown = text;
    shownRow = row;
  }
  void logText(const char*) override {}
  void clearScanPending(uint16_t) override {}
  [[noreturn]] void openOrDieFailed(const std::string&) override { throw 0; }

  std::string shown;
  int shownRow = 0;
};

// The status row is put together by hand; it reads as "%8lu" would.
TEST(ShowImporting, ReadsAsTheNumberRightAlignedInEightColumns) {
  StatusReporter reporter;
  RunContext ctx;
  ctx.reporter = &reporter;
  for (uint32_t n : {0u, 2u, 10u, 9999999u, 12345678u, 100000000u, 4294967295u}) {
    showImporting(ctx, n);
    char expected[40];
    std::snprintf(expected, sizeof expected, "Importing: %8lu", static_cast<unsigned long>(n));
    EXPECT_EQ(reporter.shown, expected);
    EXPECT_EQ(reporter.shownRow, 5);
  }
}

}  // namespace
}  // namespace qx
