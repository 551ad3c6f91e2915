// Line formats of the banner, the log header, the command line and the
// summary.

#include "run/log_format.h"

#include <cstdio>

#include "run/build_settings.h"

namespace qx {

// Builds the banner, log and summary texts as strings and leaves drawing and writing to the
// caller. The fixed-format lines go through snprintf into local buffers, which cuts an overlong
// line instead of overrunning, and come back as string copies. logHeader takes its date from
// timeText, and summaryLog joins the rows that summaryLines made, so screen and log show the same
// figures.
std::string programLine() {
  char line[96];
  std::snprintf(line, sizeof line, "QUERNIX %s%c \371 Renegade Mail Utility", kVersion,
                kVersionSuffix);
  return line;
}

std::string timeText(const CivilTime& t) {
  static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = t.weekday >= 0 && t.weekday < 7 ? kDays[t.weekday] : "???";
  const char* month = t.month >= 1 && t.month <= 12 ? kMonths[t.month - 1] : "???";
  char text[64];
  // The blank-padded day keeps the text at 24 characters for a four-digit year.
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", day, month, t.day, t.hour,
                t.minute, t.second, t.year);
  return text;
}

std::string logHeader(const CivilTime& start) {
  std::string line(24, '\xC4');
  char text[160];
  std::snprintf(text, sizeof text, "%s QUERNIX %s%c \371 %s\n%s\n\n", line.c_str(), kVersion,
                kVersionSuffix, kLogHeaderText, timeText(start).c_str());
  return text;
}

std::string commandLineText(int argc, char** argv) {
  std::string text = "Command line parameters: \"";
  for (int i = 1; i < argc; ++i) {
    text += argv[i];
    text += ' ';
  }
  // The prefix takes 26 characters, so a cut line keeps 100 characters of arguments before its
  // closing quote.
  if (text.size() > kCommandLineLogMax) text.resize(kCommandLineLogMax);
  // The trailing blank (or the last character of a cut line) becomes the
  // closing quote.
  text.back() = '"';
  return text;
}

SummaryLines summaryLines(const RunCounters& c, int64_t elapsed) {
  // Keeps the rate below from dividing by zero; a run of under a second counts as one second and
  // shows 00:01.
  if (elapsed <= 0) elapsed = 1;
  SummaryLines s;
  char line[128];
  std::snprintf(line, sizeof line, "Imported:   %5li  Exported:   %4li  Purged:   %5li",
                static_cast<long>(c.imported), static_cast<long>(c.exported),
                static_cast<long>(c.purged));
  s.line[0] = line;
  std::snprintf(line, sizeof line, "Netmail In:   %3li  Netmail Out: %3li",
                static_cast<long>(c.netmailIn), static_cast<long>(c.netmailOut));
  s.line[1] = line;
  std::snprintf(line, sizeof line, "Linked:     %5li  Filtered:  %5li", static_cast<long>(c.linked),
                static_cast<long>(c.filtered));
  s.line[2] = line;
  std::snprintf(line, sizeof line, "Packed:     %5li  Warnings:     %2i", static_cast<long>(c.packed),
                static_cast<int>(c.warnings));
  s.line[3] = line;
  // The sum is taken as an unsigned count, like the division.
  uint32_t total = static_cast<uint32_t>(c.imported) + static_cast<uint32_t>(c.exported) +
                   static_cast<uint32_t>(c.purged) + static_cast<uint32_t>(c.netmailIn) +
                   static_cast<uint32_t>(c.netmailOut) + static_cast<uint32_t>(c.packed);
  // The division drops the fraction: 250 messages in 60 seconds show as 4.
  std::snprintf(line, sizeof line, "MSGs/sec:   %5u",
                static_cast<unsigned>(total / static_cast<uint64_t>(elapsed)));
  s.line[4] = line;
  // Minutes are not carried into hours: 3725 seconds show as 62:05.
  std::snprintf(line, sizeof line, "Active:    %02li:%02li", static_cast<long>(elapsed / 60),
                static_cast<long>(elapsed % 60));
  s.line[5] = line;
  return s;
}

// The extra line end before the last row matches the gap on the screen between rows 12 and 14.
std::string summaryLog(const SummaryLines& s) {
  return "\n" + s.line[0] + "\n" + s.line[1] + "\n" + s.line[2] + "\n" + s.line[3] + "\n" +
         s.line[4] + "\n" + "\n" + s.line[5] + "\n";
}

}  // namespace qx
