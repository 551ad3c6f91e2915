// The command line: parsing into RunOptions, the base selection of -S, and
// the texts of the two usage screens.  Parsing touches no file and draws
// nothing; run control shows the result.

#ifndef QUERNIX_RUN_OPTIONS_H_
#define QUERNIX_RUN_OPTIONS_H_

#include <cstdint>
#include <vector>

#include "core/run_context.h"

namespace qx {

// What the parse decided.
enum class ParseOutcome {
  kRun,               // options are complete and consistent
  kMainUsage,         // no arguments, or -?
  kMoreUsage,         // -M
  kInvalidParameter,  // an unknown option letter (or -T with nothing after it)
  kConflict,          // no command word, or a forbidden combination
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kRun;
  int badArgument = 0;  // argv index of the invalid parameter
};

// Parses argv[1..argc-1] into *options (which starts from its defaults).
// Option letters a-z are upper-cased in argv itself, so the logged command
// line shows them that way.  Stops at -M, -? and the first invalid option.
// The argument after -T is the tear text; -T as the last argument is an
// invalid parameter.  -G without a directory leaves gechoDir empty (GEcho's
// files are then looked for in the current directory).
ParseResult parseCommandLine(int argc, char** argv, RunOptions* options);

// Expands the text after "-S" against the number of areas into
// areaCount + 1 flags (index 0 = netmail pass).  False when the list names
// an area above areaCount or a range whose lower end exceeds its upper end.
bool expandBaseSelection(const char* text, uint16_t areaCount, std::vector<uint8_t>* selection);

// The decimal conversion the options use: leading blanks and one sign,
// digits up to the first non-digit, no digits gives 0.  Wraps modulo 2^32
// instead of overflowing.
int32_t parseDecimal(const char* text);

// The lines of the usage screens, from row 4 on, and the row the cursor goes
// to afterwards.
const std::vector<const char*>& mainUsageLines();
const std::vector<const char*>& moreUsageLines();
inline constexpr int kMainUsageCursorRow = 24;
inline constexpr int kMoreUsageCursorRow = 12;

}  // namespace qx

#endif  // QUERNIX_RUN_OPTIONS_H_
