// The fixed line formats of the screen and the log that run control writes:
// the banner's program line, the log header, the logged command line and the
// summary block.

#ifndef QUERNIX_RUN_LOG_FORMAT_H_
#define QUERNIX_RUN_LOG_FORMAT_H_

#include <cstdint>
#include <string>

#include "core/run_context.h"
#include "platform/env.h"

namespace qx {

// "QUERNIX v1.13FW \371 Renegade Mail Utility".
std::string programLine();

// The 24-character form of a calendar time: "Sat Jun  7 17:53:54 1997".
std::string timeText(const CivilTime& t);

// The log header: a line of 24 bytes 0xC4, the program and build text, and
// the start time followed by an empty line ("\n" line ends).
std::string logHeader(const CivilTime& start);

// The longest command-line log line, without its line ends.
inline constexpr size_t kCommandLineLogMax = 127;

// "Command line parameters: \"toss -L\"": every argument after the program
// name, separated by blanks, in double quotes.  A longer command line is cut
// so that the line, closing quote included, stays within kCommandLineLogMax
// characters.
std::string commandLineText(int argc, char** argv);

// The six summary lines, in the order of rows 8, 9, 10, 11, 12 and 14.
struct SummaryLines {
  std::string line[6];
};
inline constexpr int kSummaryRows[6] = {8, 9, 10, 11, 12, 14};
SummaryLines summaryLines(const RunCounters& counters, int64_t elapsedSeconds);
// The summary as the log holds it ("\n" line ends).
std::string summaryLog(const SummaryLines& lines);

}  // namespace qx

#endif  // QUERNIX_RUN_LOG_FORMAT_H_
