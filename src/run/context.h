// The run state of one Quernix run, owned by run control and handed to the
// command code (toss, scan, delete, squash).  The commands read the options,
// the current area and the shared buffers from here, add to the counters, and
// report through the Reporter interface; they never end the process on their
// own except through Reporter::report with a fatal kind.

#ifndef QUERNIX_RUN_CONTEXT_H_
#define QUERNIX_RUN_CONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/env.h"

namespace qx {

// The program's version text and the suffix character of the build.
inline constexpr const char* kVersion = "v1.13F";
inline constexpr char kVersionSuffix = 'W';

// A FidoNet address: four 16-bit numbers, little-endian wherever stored.
struct FidoAddress {
  uint16_t zone = 0;
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;
};

inline bool operator==(const FidoAddress& a, const FidoAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

inline constexpr int kAkaCount = 20;

// Values of RunOptions::netmailMode.
enum : uint8_t {
  kNetmailNone = 0,       // -N: no netmail pass
  kNetmailFirst = 1,      // default: netmail pass before the areas
  kNetmailOnly = 2,       // -O: netmail pass only
  kNetmailPass = 3,       // the netmail pass is under way
  kNetmailOnlyPass = 4,   // the netmail pass is under way, only netmail
  kNetmailConflict = 5,   // -N followed by -O
};

// The commands and options of the run, built once by the command-line parser
// before any file is touched.
struct RunOptions {
  bool doToss = false;
  bool doScan = false;
  bool doDelete = false;
  bool doSquash = false;
  uint8_t oneMsgMode = 0;  // 0 none, 1 import 1.MSG, 2 smart, 3 conflict, >=4 acts as 1
  bool absoluteScan = false;
  uint8_t logLevel = 0;  // 0, 1 (-L) or 2 (-X)
  bool jamBases = false;
  bool gechoMode = false;
  std::string gechoDir;  // ends in '\'
  bool filterIncoming = false;
  bool retear = false;
  int retearArgIndex = 0;      // index into argv of the tear text; 0 = none
  std::string retearText;      // the tear text itself (argv[retearArgIndex])
  bool selectBases = false;
  int selectArgIndex = 0;     // index into argv of the -S argument
  std::string selectText;      // the text after "-S"
  std::vector<uint8_t> baseSelection;  // areaCount + 1 flags, index 0 = netmail pass
  bool squashByDate = false;
  bool squashByMaxMsgs = false;
  uint8_t squashDays = 10;
  bool squashDeletedOnly = false;
  bool deleteHighWater = false;
  uint8_t netmailMode = kNetmailFirst;
  bool specialErrorlevel = false;
  bool skipUser = false;
  uint16_t skipUserNumber = 1;
  bool importReceived = false;
  bool keepNetmail = false;
  bool importFromAkas = false;
  bool noZoneAssumption = false;
  bool replyLinking = true;
  bool colourConversion = true;
  bool tabExpansion = true;
  uint8_t tabWidth = 8;
  bool useAreaCache = true;
  uint16_t headerBufferRecords = 750;
  uint16_t indexBufferRecords = 630;  // 65535 / 104
  uint16_t textBufferBlocks = 4;

  // True while the netmail pass is under way.
  bool inNetmailPass() const { return netmailMode > kNetmailOnly && netmailMode < kNetmailConflict; }
};

// The run's counters, shown in the summary.
struct RunCounters {
  int32_t imported = 0;
  int32_t exported = 0;
  int32_t purged = 0;
  int32_t packed = 0;
  int32_t netmailIn = 0;
  int32_t netmailOut = 0;
  int32_t linked = 0;
  int32_t filtered = 0;
  uint8_t warnings = 0;  // wraps after 255
};

// Bits of CurrentArea::options.
enum : uint8_t {
  kOptRealNames = 0x02,
  kOptStripHigh = 0x10,
  kOptStripKludges = 0x20,
  kOptStripSeenBy = 0x40,
  kOptStripTearOrigin = 0x80,
};

// The area being worked on, filled by run control before the commands run.
struct CurrentArea {
  std::string baseName;  // at most 8 characters; "EMAIL" in the netmail pass
  std::string msgDir;    // stored-message directory, ends in a separator
  uint8_t options = 0;
  bool scanPending = false;
  bool privateAllowed = false;
  uint16_t areaType = 0;  // 1 = echomail
  FidoAddress aka;
  uint16_t maxMsgs = 0;
};

// What RENEGADE.DAT and RENEGADE.EXE tell about the system.
struct SystemConfig {
  std::string dataDir;     // ends in '\'
  std::string logDir;
  std::string msgBaseDir;  // Renegade bases: msgBaseDir + stem + extension
  std::string netmailDir;
  FidoAddress akaTable[kAkaCount];
  std::string usersPath;   // dataDir + "USERS.DAT"
  std::string mbasesPath;  // dataDir + "MBASES.DAT"
  // USERS.DAT layout chosen by the size of RENEGADE.EXE.
  uint32_t usersRecordSize = 512;
  uint32_t mailWaitingOffset = 456;
};

// One rule of QUERNIX.CFG.
struct FilterRule {
  uint8_t direction = 0;  // 0 = inbound
  uint8_t method = 0;     // 0 from, 1 to, 2 subject, 3 header, 4 message, 5 all
  char searchText[32] = {};
  uint8_t action = 0;     // 0 drop, 1 replace, 2 screen
  int16_t baseNumber = 0;
  uint8_t baseFlags = 0;  // 0x01 all bases, 0x02 every base except baseNumber
  char replacement[32] = {};
};

// A block of memory allocated once.  Allocation never throws.
class Buffer {
 public:
  // Allocates `size` zeroed bytes, replacing what was held.  False (and the
  // old contents kept) when memory is short.
  bool tryAllocate(size_t size) {
    std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!p) return false;
    std::memset(p.get(), 0, size ? size : 1);
    data_ = std::move(p);
    size_ = size;
    return true;
  }
  void release() {
    data_.reset();
    size_ = 0;
  }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

inline constexpr size_t kBlock = 65535;
inline constexpr size_t kRenegadeHeaderSize = 326;
inline constexpr size_t kReplyIndexRecordSize = 104;
inline constexpr size_t kStoredHeaderSize = 190;

// The shared work buffers, allocated once by run control (zero-filled).
struct WorkBuffers {
  Buffer textBuffer;     // 2 blocks: the message text
  Buffer outputBuffer;   // 2 blocks: composed or encoded text
  Buffer seenByBuffer;   // 1024, grows
  Buffer replyIndex;     // 620 x 104 at first, grows (reply linking)
  Buffer headerCache;    // headerBufferRecords x 326
  Buffer indexCache;     // indexBufferRecords x 104
  Buffer textCache;      // textBufferBlocks blocks (Renegade bases)
  Buffer squashMarks;    // 1 block (squash)
  Buffer squashHeaders;  // headerBufferRecords x 326 (squash of Renegade bases)
  // Reused strings for building paths and short lines; they keep their
  // capacity, so building a path does not allocate once they have grown.
  std::string pathBuffer;
  std::string lineBuffer;
};

// Kinds of Reporter::report.
enum : int {
  kReportWarning = 0,
  kReportFatal = 1,
  kReportClearWarnings = 2,
  kReportOpenFailure = 3,
};

// The interface run control gives the command code.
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
};

// Everything one run knows.  One instance, owned by run control.
struct RunContext {
  Env* env = nullptr;
  Reporter* reporter = nullptr;

  int argc = 0;
  char** argv = nullptr;

  RunOptions options;
  RunCounters counters;
  CurrentArea area;
  SystemConfig system;

  uint16_t areaCount = 0;
  uint16_t currentAreaNumber = 0;  // 0 = netmail pass

  bool netmailPassDone = false;
  bool netmailPassEmpty = false;
  bool netmailExported = false;
  bool echomailExported = false;
  // Set by the toss of an area whose base filled up before every new
  // message was in: those messages must not be purged in the same run.
  bool tossLeftMessages = false;
  std::vector<uint16_t> netmailNumbers;  // sorted ascending

  int64_t messageClock = 0;  // seconds since 1970
  int64_t startTime = 0;     // UTC seconds at start-up
  int startDayOfWeek = 0;    // local day of week of the start time, 0 = Sunday

  WorkBuffers buffers;
  std::vector<FilterRule> filters;
};

// Opens a file or ends the run (exit code 5).  kUpdate creates a missing file
// empty first.
inline void openOrDie(RunContext& ctx, const std::string& path, OpenMode mode,
                      Share share, File* file) {
  if (mode == OpenMode::kUpdate && !ctx.env->FileExists(path)) {
    File create;
    ctx.env->Open(path, OpenMode::kCreateNew, Share::kDenyNone, &create);
  }
  if (!ctx.env->Open(path, mode, share, file)) ctx.reporter->openOrDieFailed(path);
}

inline constexpr const char* kMemoryErrorText =
    "Memory allocation error!  Possible insufficient memory.";

// Allocates a zero-filled buffer or ends the run (exit code 3).
inline void checkedAlloc(RunContext& ctx, Buffer* buffer, size_t size) {
  if (!buffer->tryAllocate(size)) ctx.reporter->fatal(kMemoryErrorText, 3);
}

}  // namespace qx

#endif  // QUERNIX_RUN_CONTEXT_H_
