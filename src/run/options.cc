// The command-line parser and the -S expansion.

#include "run/options.h"

#include <cstring>

#include "platform/names.h"

namespace qx {

// Turns the argument vector into RunOptions and the -S list into one flag per area, and holds the
// usage texts. parseCommandLine goes through the arguments once, left to right, and tests
// forbidden combinations after the last one. It merely stores the -S text, because the number of
// areas is not known yet; expandBaseSelection must be called with that number later. Option values
// go through parseDecimal, which wraps, while the -S numbers have their own 64-bit reader so that
// the range tests see a huge number as huge.
int32_t parseDecimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  // Negating the unsigned value is defined for every input: 5 becomes 4294967291, which the cast
  // turns into -5.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

namespace {

// Reads a decimal number of at most 10 digits (after blanks and a sign) as a
// 64-bit value, so that a huge number in a -S list is large, not wrapped.
int64_t parseSelectionNumber(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  int64_t value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    // Once the value reaches 100000000000 further digits are skipped, so twenty nines stop at
    // twelve. That cannot overflow and still lies far above any 16-bit area count.
    if (value < 100000000000LL) value = value * 10 + (*p - '0');
    ++p;
  }
  return negative ? -value : value;
}

}  // namespace

// Options take effect in *o as they are met, also when the parse then stops early, so *o is
// complete only with kRun. The outcome starts as kRun and changes only where a case below says so.
ParseResult parseCommandLine(int argc, char** argv, RunOptions* o) {
  ParseResult result;
  if (argc < 2) {
    result.outcome = ParseOutcome::kMainUsage;
    return result;
  }
  bool haveCommand = false;
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (arg[0] == '/' || arg[0] == '-') {
      char letter = arg[1];
      if (letter >= 'a' && letter <= 'z') {
        letter = static_cast<char>(letter - 'a' + 'A');
        arg[1] = letter;
      }
      // A lone "-" or "/" has no letter; rest then stays on the terminator instead of pointing
      // past it, and the switch ends in the default case.
      const char* rest = letter != '\0' ? arg + 2 : arg + 1;
      switch (letter) {
        // The two options add up, so that -1 with -2 gives 3, which the conflict test refuses.
        // Giving -1 twice makes 2, the same as one -2.
        case '1': o->oneMsgMode = static_cast<uint8_t>(o->oneMsgMode + 1); break;
        case '2': o->oneMsgMode = static_cast<uint8_t>(o->oneMsgMode + 2); break;
        case 'A': o->absoluteScan = true; break;
        case 'B':
          // A bare -B switches expansion off, while -B4 sets the width to 4 and leaves the switch
          // as it was.
          if (*rest == '\0') {
            o->tabExpansion = false;
          } else {
            o->tabWidth = static_cast<uint8_t>(parseDecimal(rest));
          }
          break;
        case 'C': o->useAreaCache = false; break;
        case 'D':
          o->squashByDate = true;
          // "-DA45" sets both the maximum-messages flag and 45 days; "-DA" and "-D" leave the
          // number of days at its default.
          if (*rest == 'A' || *rest == 'a') {
            o->squashByMaxMsgs = true;
            if (rest[1] != '\0') o->squashDays = static_cast<uint8_t>(parseDecimal(rest + 1));
          } else if (*rest != '\0') {
            o->squashDays = static_cast<uint8_t>(parseDecimal(rest));
          }
          break;
        case 'E': o->specialErrorlevel = true; break;
        case 'F': o->filterIncoming = true; break;
        case 'G':
          o->gechoMode = true;
          o->gechoDir = rest;
          // "c:\gecho" becomes "c:\gecho\". An empty directory gets no backslash, since that alone
          // would name the root of the drive.
          if (!o->gechoDir.empty() && o->gechoDir.back() != '\\') o->gechoDir += '\\';
          break;
        case 'H': o->deleteHighWater = true; break;
        case 'I': o->importFromAkas = true; break;
        case 'J': o->jamBases = true; break;
        case 'K': o->keepNetmail = true; break;
        case 'L': o->logLevel = 1; break;
        case 'M': result.outcome = ParseOutcome::kMoreUsage; return result;
        case 'N': o->netmailMode = kNetmailNone; break;
        // The order counts: -N before -O gives the conflict value, while a later -N overrides an
        // -O and the run goes on without netmail.
        case 'O': o->netmailMode = o->netmailMode == kNetmailNone ? kNetmailConflict : kNetmailOnly; break;
        case 'R': o->importReceived = true; break;
        case 'S':
          o->selectBases = true;
          o->selectArgIndex = i;
          o->selectText = rest;
          break;
        case 'T':
          if (i + 1 >= argc) {
            result.outcome = ParseOutcome::kInvalidParameter;
            result.badArgument = i;
            return result;
          }
          o->retear = true;
          // Steps over the tear text, so that a text such as "toss" is not also read as a command.
          // Text attached to -T itself is ignored.
          ++i;
          o->retearArgIndex = i;
          o->retearText = argv[i];
          break;
        case 'U':
          o->skipUser = true;
          o->skipUserNumber = *rest != '\0' ? static_cast<uint16_t>(parseDecimal(rest)) : 1;
          break;
        case 'W': o->squashDeletedOnly = true; break;
        case 'X': o->logLevel = 2; break;
        case 'Z': o->noZoneAssumption = true; break;
        case '!': o->replyLinking = false; break;
        case '\\': o->colourConversion = false; break;
        case ')':
          // Each further -) halves the sizes again, rounding down.
          o->headerBufferRecords = static_cast<uint16_t>(o->headerBufferRecords / 2);
          o->indexBufferRecords = static_cast<uint16_t>(o->indexBufferRecords / 2);
          o->textBufferBlocks = static_cast<uint16_t>(o->textBufferBlocks / 2);
          break;
        case '?': result.outcome = ParseOutcome::kMainUsage; return result;
        default:
          result.outcome = ParseOutcome::kInvalidParameter;
          result.badArgument = i;
          return result;
      }
    } else if (EqualIgnoringAsciiCase(arg, "toss")) {
      // Command words add up, in any letter case. A word that matches none of them is passed over
      // without an error, so "hello" alone ends as a conflict for want of a command.
      o->doToss = haveCommand = true;
    } else if (EqualIgnoringAsciiCase(arg, "scan")) {
      o->doScan = haveCommand = true;
    } else if (EqualIgnoringAsciiCase(arg, "delete")) {
      o->doDelete = haveCommand = true;
    } else if (EqualIgnoringAsciiCase(arg, "squash")) {
      o->doSquash = haveCommand = true;
    }
  }
  // Done after the loop, so that -J has this effect wherever it stands.
  if (o->jamBases) o->replyLinking = false;

  // Tested once all arguments are known, so that "squash toss" and "toss squash" fail alike. Toss,
  // scan and delete may be combined with each other, but squash must stand alone.
  const bool conflict = !haveCommand || o->netmailMode == kNetmailConflict ||
                        (o->gechoMode && o->doScan) || o->oneMsgMode == 3 ||
                        (!o->useAreaCache && o->gechoMode) ||
                        (o->specialErrorlevel && o->netmailMode == kNetmailOnly) ||
                        (o->doSquash && (o->doToss || o->doScan || o->doDelete));
  if (conflict) result.outcome = ParseOutcome::kConflict;
  return result;
}

// Takes the list piece by piece between commas; a piece holding a '-' is a range. On false the
// flags of earlier pieces may already be set, so the selection must not be used.
bool expandBaseSelection(const char* text, uint16_t areaCount, std::vector<uint8_t>* selection) {
  selection->assign(static_cast<size_t>(areaCount) + 1, 0);
  const char* p = text;
  for (;;) {
    const char* end = p;
    while (*end != '\0' && *end != ',' && *end != '-') ++end;
    const char* separator = end;
    if (*end == '-') {
      // The lower text ends before the first '-', so lower cannot be negative. With nothing there
      // it is 0: "-2" selects 0, 1 and 2.
      int64_t lower = parseSelectionNumber(p, end);
      const char* upperStart = end + 1;
      const char* upperEnd = upperStart;
      while (*upperEnd != '\0' && *upperEnd != ',') ++upperEnd;
      // The upper text runs to the comma, but reading stops at the first non-digit: "3-5-7"
      // selects 3 to 5.
      int64_t upper = parseSelectionNumber(upperStart, upperEnd);
      // With lower at least 0, these two tests keep every index of the loop inside the vector.
      if (lower > upper || upper > areaCount) return false;
      for (int64_t n = lower; n <= upper; ++n) (*selection)[static_cast<size_t>(n)] = 1;
      separator = upperEnd;
    } else {
      // A piece without digits reads as 0 and so selects the netmail pass: "3," gives 0 and 3, and
      // an empty list gives 0.
      int64_t value = parseSelectionNumber(p, end);
      if (value > areaCount || value < 0) return false;
      (*selection)[static_cast<size_t>(value)] = 1;
    }
    if (*separator == '\0') break;
    p = separator + 1;
  }
  return true;
}

// The list is built on the first call and lives until the process ends, so the reference stays
// valid. Its 20 lines fill rows 4 to 23; another line would run into kMainUsageCursorRow.
const std::vector<const char*>& mainUsageLines() {
  static const std::vector<const char*> lines = {
      "Commands:",
      "  Toss        Toss inbound messages",
      "  Scan        Scan outbound messages",
      "  Delete      Purge all .MSG files",
      "  Squash      Pack message bases",
      "Options:                          Netmail Options:",
      "  -1     Import 1.MSGs               -N    No netmail",
      "  -2     Smart 1.MSG handling        -O    Only netmail",
      "  -A     Absolute scan               -E    Special Errorlevel",
      "  -L     Logging enabled             -Ux   Do not import for user #x (assume #1)",
      "  -X     Xtended logging enabled     -R    Import received messages",
      "  -J     JAM processing              -K    Keep imported Netmail",
      "  -Gdir  Path to GEcho directory     -I    Import netmail from your AKAs",
      "  -F     Filter incoming messages",
      "  -Tmsg  Retear echomail messages",
      "  -Sx,x  Specific base(s)",
      "  -D(A)x Squash by date(def = 10 days), A = pack by maxmsg too",
      "  -W     Squash deleted and bad messages only",
      "  -H     Delete HI_WATER.MRK",
      "  -M     Display other options",
  };
  return lines;
}

// Seven lines, in rows 4 to 10, which leaves row 11 empty above kMoreUsageCursorRow.
const std::vector<const char*>& moreUsageLines() {
  static const std::vector<const char*> lines = {
      "More options:",
      "   -Z    Do not assume destZone is origZone",
      "   -!    Disable reply linking",
      "   -\\    Disable colour code conversion",
      "   -B    Disable tab expansion",
      "   -C    Do not use QUERNIX.DAT",
      "   -)    Use half buffer size",
  };
  return lines;
}

}  // namespace qx
