// The area table: the 62 bytes per area that Quernix needs from MBASES.DAT,
// kept between runs in the cache file QUERNIX.DAT, and the filling of
// CurrentArea from the table or straight from MBASES.DAT (-C).
//
// QUERNIX.DAT: byte 0 = 1 with a GEcho part; MBASES.DAT's DOS date (1) and
// time (3); the table (5, 62 x areaCount); with the GEcho part AREAFILE.GE's
// DOS date and time and 51 x areaCount tag bytes.  The cache is valid while
// its size fits areaCount and the stored date and time equal MBASES.DAT's.

#ifndef QUERNIX_RENEGADE_AREA_TABLE_H_
#define QUERNIX_RENEGADE_AREA_TABLE_H_

#include <cstdint>
#include <string>

#include "core/run_context.h"
#include "platform/env.h"

namespace qx {

struct GechoState;

inline constexpr size_t kAreaEntrySize = 62;
inline constexpr size_t kGechoTagSize = 51;
inline constexpr const char* kCacheFileName = "QUERNIX.DAT";

// Offsets within an AreaEntry.
inline constexpr size_t kAeBaseName = 0;   // 9 bytes, length-prefixed
inline constexpr size_t kAeMsgDir = 9;     // 41 bytes, length-prefixed
inline constexpr size_t kAeFlags = 50;     // options; 0x04 scan pending, 0x08 private
inline constexpr size_t kAeType = 51;
inline constexpr size_t kAeAddress = 52;   // zone, net, node, point
inline constexpr size_t kAeMaxMsgs = 60;
inline constexpr uint8_t kAeScanPending = 0x04;
inline constexpr uint8_t kAePrivateAllowed = 0x08;

// MBASES.DAT as this run last left it: its bytes as read at start-up, with
// the run's own writes put in.  The run puts MBASES.DAT's date and time back
// at its end only while the file still holds exactly these bytes: otherwise
// somebody else (the BBS) wrote it meanwhile, and its new date stays so that
// the next run rebuilds the cache.
struct MbasesCopy {
  Buffer bytes;
  int64_t size = -1;  // -1: no copy could be taken (nothing is put back)
};

// Takes the copy; false (and no copy) when the file cannot be read whole or
// memory is short.  The file position is left at its start.
bool takeMbasesCopy(File* mbases, MbasesCopy* copy);
// True when the file holds exactly the bytes of the copy.
bool mbasesMatchesCopy(File* mbases, const MbasesCopy& copy);

// The table of the run: one zero-filled block of count x 62 bytes.
struct AreaTable {
  uint16_t count = 0;
  Buffer entries;
  MbasesCopy mbasesCopy;
  uint8_t* entry(uint16_t index) { return entries.data() + kAreaEntrySize * index; }
  const uint8_t* entry(uint16_t index) const { return entries.data() + kAreaEntrySize * index; }
};

// Which way the cache was taken.
enum class CacheState { kValid, kRebuildAll, kRebuildGecho };

// Builds an entry from a whole 272-byte MBASES.DAT record.
void buildAreaEntry(const uint8_t* record, const SystemConfig& system, uint8_t* entry);
// Fills the area from an entry, or from a whole MBASES.DAT record.  Strings
// end at their length or at a NUL within it.
void areaFromEntry(const uint8_t* entry, CurrentArea* area);
void areaFromRecord(const uint8_t* record, const SystemConfig& system, CurrentArea* area);

// The sizes a cache file of `count` areas may have.
inline int64_t cacheSizePlain(uint16_t count) { return 62 * static_cast<int64_t>(count) + 5; }
inline int64_t cacheSizeGecho(uint16_t count) { return 113 * static_cast<int64_t>(count) + 9; }

// Validates, loads or rebuilds the table from QUERNIX.DAT in the current
// directory (ctx.areaCount areas; MBASES.DAT's DOS date and time as read at
// start-up).  With ctx.options.gechoMode the GEcho part is handled through
// `gecho` as well (the tag table is allocated here; failure turns GEcho mode
// off with a warning).  MBASES.DAT is left positioned at its start.  Fatal
// errors (memory, open failures) end the run through the reporter.
CacheState loadAreaTable(RunContext& ctx, File* mbases, uint16_t mbasesDate, uint16_t mbasesTime,
                         AreaTable* table, GechoState* gecho);

// Whether a base name from MBASES.DAT is a plain DOS file stem, to be
// joined to a directory as it stands: no path separator, no drive and no
// "." or "..", which would put the base's files somewhere else.
bool isPlainBaseName(const std::string& name);

// Fills ctx.area for area n (1..areaCount): from the table, or with the
// cache off from MBASES.DAT record n - 1 (the file is left at its start).
void loadCurrentArea(RunContext& ctx, const AreaTable& table, File* mbases, uint16_t n);

// Clears the scan-pending bit of area n in MBASES.DAT (byte 200 of its
// record, written back in place, the file position restored), and then in
// the table entry and the copy of MBASES.DAT.  False when the byte cannot be
// read or written: nothing else is changed then.
bool clearScanPendingBit(File* mbases, AreaTable* table, uint16_t n);

// Replaces QUERNIX.DAT by a whole new file (ReplaceSmallFile): the header
// with MBASES.DAT's date and time, the table, and with `gecho` the GEcho
// part.  False, with a warning, when it cannot be written; the old file is
// then as it was.
bool writeCacheFile(RunContext& ctx, uint16_t mbasesDate, uint16_t mbasesTime,
                    const AreaTable& table, const GechoState* gecho);

// Puts the table into QUERNIX.DAT at offset 5, the header bytes and the
// GEcho part kept as they are; the file is replaced whole.  False, with a
// warning, when the file is missing, has a size that does not fit the table
// or cannot be replaced.
bool saveAreaTable(RunContext& ctx, const AreaTable& table);

}  // namespace qx

#endif  // QUERNIX_RENEGADE_AREA_TABLE_H_
