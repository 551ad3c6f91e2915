// The run state of one Quernix run: the options, the counters, the area
// being worked on, the system's settings, the work buffers and the clock, in
// one object that run control builds and hands to the commands (toss, scan,
// delete, squash).  The commands read the options, the current area and the
// shared buffers from here, add to the counters, and report through the
// Reporter they were given.

#ifndef QUERNIX_CORE_RUN_CONTEXT_H_
#define QUERNIX_CORE_RUN_CONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/reporter.h"
#include "core/types.h"
#include "platform/env.h"

namespace qx {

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

// The shared work buffers, allocated once by run control (zero-filled).
struct WorkBuffers {
  Buffer textBuffer;     // 2 blocks: the message text
  Buffer outputBuffer;   // 2 blocks: composed or encoded text
  Buffer seenByBuffer;   // 1024, grows
  Buffer replyIndex;     // 620 x 104 at first, grows (reply linking)
  Buffer headerCache;    // headerBufferRecords x 326
  Buffer indexCache;     // indexBufferRecords x 104
  Buffer textCache;      // textBufferBlocks blocks (Renegade bases)
  Buffer exportAhead;    // the scan's exports made ahead on a second thread
  Buffer squashMarks;    // 1 block (squash)
  Buffer squashHeaders;  // headerBufferRecords x 326 (squash of Renegade bases)
  Buffer squashQueue;    // the ranges of text given to the squash's copy
  Buffer jdxChunk;       // 8000 index records (squash of JAM bases)
  Buffer readAhead;      // 64 x 16 KB: stored messages read ahead (toss)
  // Reused strings for building paths and short lines; they keep their
  // capacity, so building a path does not allocate once they have grown.
  std::string pathBuffer;
  std::string lineBuffer;
};

// What the toss of the current area took from its directory, for the purge
// that follows it: whatever kind of base the toss writes, it says how far it
// got, and the purge deletes nothing beyond that.
struct TossedMessages {
  bool known = false;    // the toss of this area ran and filled this in
  // Every message file numbered from 1 up to this one was imported, dropped
  // by a filter, passed over on purpose or lay at or below the mark.
  uint32_t through = 0;
};

// Everything one run knows.  One instance, owned by run control.
// Work that a command hands to a second thread (reading or writing ahead).
// While it runs it is entered in the run's context, so that a run ending on
// its fatal path stops and joins the thread before the process exits.
class BackgroundWork {
 public:
  // Stops the second thread and joins it; harmless when it has ended.
  virtual void stopBackground() = 0;

 protected:
  ~BackgroundWork() = default;
};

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
  TossedMessages tossed;  // reset by run control before each area's toss
  std::vector<uint16_t> netmailNumbers;  // sorted ascending

  int64_t messageClock = 0;  // seconds since 1970
  int64_t startTime = 0;     // UTC seconds at start-up
  int startDayOfWeek = 0;    // local day of week of the start time, 0 = Sunday

  WorkBuffers buffers;
  std::vector<FilterRule> filters;

  // The work running on a second thread, or nullptr (one at a time).
  BackgroundWork* background = nullptr;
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

// Allocates a zero-filled buffer or ends the run (exit code 3).
inline void checkedAlloc(RunContext& ctx, Buffer* buffer, size_t size) {
  if (!buffer->tryAllocate(size)) ctx.reporter->memoryShort();
}

// Makes sure a work buffer holds at least `size` bytes, or ends the run (exit
// code 3).  Run control sizes the buffers once per run; this allocates only
// when a buffer was left smaller, so it never runs per message.
inline void ensureBuffer(RunContext& ctx, Buffer* buffer, size_t size) {
  if (buffer->size() < size) checkedAlloc(ctx, buffer, size);
}

}  // namespace qx

#endif  // QUERNIX_CORE_RUN_CONTEXT_H_
