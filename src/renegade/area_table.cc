// The area table and its cache file.

#include "renegade/area_table.h"

#include <cstring>

#include "renegade/gecho.h"
#include "renegade/system_files.h"
#include "store/coding.h"

namespace qx {

namespace {

// Shared by writeCacheFile and saveAreaTable, which both report a failure as this warning and a
// false return, leaving it to the caller whether the run goes on.
void warnCacheNotWritten(RunContext& ctx) {
  ctx.reporter->report("Warning: Unable to write \"QUERNIX.DAT\".", kReportWarning, 0);
}

}  // namespace

// Packs the parts of an MBASES record that a run needs into one fixed-size cache entry. The two
// name fields are copied raw, so their widths of 9 and 41 bytes must stay equal to those
// areaFromEntry decodes.
void buildAreaEntry(const uint8_t* record, const SystemConfig& system, uint8_t* entry) {
  std::memcpy(entry + kAeBaseName, record + kMbBaseName, 9);
  std::memcpy(entry + kAeMsgDir, record + kMbMsgDir, 41);
  // The scan-pending and private-allowed flags come from the record's state byte, not its options
  // byte. Whatever the options hold at those two positions is cleared first, or a stray option bit
  // would read as a state flag.
  uint8_t flags = static_cast<uint8_t>(record[kMbOptions] & ~(kAeScanPending | kAePrivateAllowed));
  if (record[kMbState] & kStateScanPending) flags |= kAeScanPending;
  if (record[kMbState] & kStatePrivateAllowed) flags |= kAePrivateAllowed;
  entry[kAeFlags] = flags;
  entry[kAeType] = record[kMbType];
  // The entry holds the address itself instead of its index, so areaFromEntry needs no
  // SystemConfig.
  EncodeAddress(entry + kAeAddress, akaOfIndex(system, record[kMbAkaIndex]));
  std::memcpy(entry + kAeMaxMsgs, record + kMbMaxMsgs, 2);
}

void areaFromEntry(const uint8_t* entry, CurrentArea* area) {
  area->baseName = DecodePrefixedToNul(entry + kAeBaseName, 9);
  area->msgDir = DecodePrefixedToNul(entry + kAeMsgDir, 41);
  // The mask 0xF2 keeps bits 1 and 4 to 7: a flags byte of 0xF7 gives options of 0xF2.
  area->options = static_cast<uint8_t>(entry[kAeFlags] & 0xF2);
  area->scanPending = (entry[kAeFlags] & kAeScanPending) != 0;
  area->privateAllowed = (entry[kAeFlags] & kAePrivateAllowed) != 0;
  area->areaType = entry[kAeType];
  area->aka = DecodeAddress(entry + kAeAddress);
  area->maxMsgs = DecodeFixed16(entry + kAeMaxMsgs);
}

// Goes through a temporary entry so that an area read straight from MBASES gets the same field
// values as one taken from the cache.
void areaFromRecord(const uint8_t* record, const SystemConfig& system, CurrentArea* area) {
  uint8_t entry[kAreaEntrySize];
  buildAreaEntry(record, system, entry);
  areaFromEntry(entry, area);
}

// Fills the table from the cache file when its size and stamps fit, otherwise from MBASES.
// table->entries must already have room for ctx.areaCount entries, and in GEcho mode the date and
// time in gecho must be set before the call. The returned state tells what had to be rebuilt, even
// when writing the new cache failed.
CacheState loadAreaTable(RunContext& ctx, File* mbases, uint16_t mbasesDate, uint16_t mbasesTime,
                         AreaTable* table, GechoState* gecho) {
  const uint16_t c = ctx.areaCount;
  const size_t tableBytes = kAreaEntrySize * c;
  Env* env = ctx.env;
  CacheState state = CacheState::kValid;
  bool hasGecho = false;

  // Without memory for the tags, GEcho mode is switched off in ctx for the rest of the run. This
  // has to come before the local gechoMode is taken, since the size check and the tag reading
  // below depend on it.
  if (ctx.options.gechoMode && !gecho->tags.tryAllocate(kGechoTagSize * c)) {
    ctx.reporter->report("Warning: Unable to allocate sufficient memory for GEcho optimizations.",
                         kReportWarning, 0);
    ctx.options.gechoMode = false;
  }
  const bool gechoMode = ctx.options.gechoMode;

  File cache;
  if (!env->FileExists(kCacheFileName)) {
    state = CacheState::kRebuildAll;
  } else {
    openOrDie(ctx, kCacheFileName, OpenMode::kRead, Share::kDenyNone, &cache);
    // Layout of the header: byte 0 is 1 when a GEcho part follows the table, bytes 1-2 hold the
    // MBASES date and bytes 3-4 its time.
    uint8_t header[5] = {};
    int64_t size = cache.Size();
    bool headerRead = cache.ReadExactAt(0, header, 5);
    hasGecho = header[0] == 1;
    ctx.reporter->showStatus("Verifying QUERNIX.DAT validity...", 4, 7);
    if (!headerRead) {
      state = CacheState::kRebuildAll;
    } else if (gechoMode) {
      // GEcho mode accepts only the longer layout. A run without it accepts both, because the
      // table starts at byte 5 in each and the tags behind it can be ignored.
      if (size != cacheSizeGecho(c)) state = CacheState::kRebuildAll;
    } else if (size != cacheSizePlain(c) && size != cacheSizeGecho(c)) {
      state = CacheState::kRebuildAll;
    }
    if (state == CacheState::kValid) {
      // The stamps are compared for equality, so an MBASES file replaced by an older one also
      // causes a rebuild.
      if (DecodeFixed16(header + 1) != mbasesDate || DecodeFixed16(header + 3) != mbasesTime) {
        state = CacheState::kRebuildAll;
      } else {
        ctx.reporter->showStatus("Reading QUERNIX.DAT -> MBASES.DAT information...", 4, 7);
        // Reads on from byte 5, just behind the header. A short read may leave the table partly
        // filled, which does no harm as the full rebuild overwrites every entry.
        if (tableBytes > 0 &&
            cache.Read(table->entries.data(), tableBytes) != static_cast<int64_t>(tableBytes)) {
          state = CacheState::kRebuildAll;  // the file changed under us
        }
      }
    }
    if (gechoMode && state == CacheState::kValid) {
      uint8_t stamp[4] = {};
      // The GEcho stamp directly follows the table. A mismatch here discards only the tags; the
      // table just read stays in use.
      if (!hasGecho || cache.Read(stamp, 4) != 4 ||
          DecodeFixed16(stamp) != gecho->areaFileDate ||
          DecodeFixed16(stamp + 2) != gecho->areaFileTime) {
        state = CacheState::kRebuildGecho;
      } else {
        ctx.reporter->showStatus("Reading QUERNIX.DAT -> AREAFILE.GE information...", 4, 7);
        size_t tagBytes = kGechoTagSize * c;
        if (tagBytes > 0 &&
            cache.Read(gecho->tags.data(), tagBytes) != static_cast<int64_t>(tagBytes)) {
          state = CacheState::kRebuildGecho;
        }
      }
    }
    cache.Close();
  }

  if (state == CacheState::kRebuildAll) {
    ctx.reporter->showStatus("Converting MBASES.DAT -> QUERNIX.DAT...", 4, 7);
    uint8_t record[kMbasesRecordSize];
    for (uint16_t i = 0; i < c; ++i) {
      // Cleared for each area, so that a short read cannot carry bytes of the previous record into
      // this entry.
      std::memset(record, 0, sizeof record);
      mbases->ReadAt(static_cast<int64_t>(i) * kMbasesRecordSize, record, sizeof record);
      buildAreaEntry(record, ctx.system, table->entry(i));
    }
    mbases->Seek(0);
  }
  // Runs after the table is complete because the tags are built from it; a full rebuild therefore
  // renews the tags too.
  if (gechoMode && state != CacheState::kValid) {
    ctx.reporter->showStatus("Converting AREAFILE.GE -> QUERNIX.DAT", 4, 7);
    buildGechoTags(ctx, *table, gecho);
  }
  // The file is written whole and put in place of the old one: a stop
  // leaves the old cache or the new one, never a mixture.  (A cache written
  // by a run without GEcho becomes one with its part.)
  if (state != CacheState::kValid) {
    writeCacheFile(ctx, mbasesDate, mbasesTime, *table, gechoMode ? gecho : nullptr);
  }
  return state;
}

// Builds the whole image in memory: the 5-byte header, the table of T bytes and, when gecho is not
// null, its date at 5+T, its time at 7+T and the tags from 9+T. loadAreaTable reads the parts in
// this order, so both must change together.
bool writeCacheFile(RunContext& ctx, uint16_t mbasesDate, uint16_t mbasesTime,
                    const AreaTable& table, const GechoState* gecho) {
  const size_t tableBytes = kAreaEntrySize * table.count;
  const size_t size = static_cast<size_t>(gecho != nullptr ? cacheSizeGecho(table.count)
                                                           : cacheSizePlain(table.count));
  Buffer image;
  if (!image.tryAllocate(size)) ctx.reporter->memoryShort();
  uint8_t* p = image.data();
  p[0] = gecho != nullptr ? 1 : 0;
  EncodeFixed16(p + 1, mbasesDate);
  EncodeFixed16(p + 3, mbasesTime);
  if (tableBytes > 0) std::memcpy(p + 5, table.entries.data(), tableBytes);
  if (gecho != nullptr) {
    EncodeFixed16(p + 5 + tableBytes, gecho->areaFileDate);
    EncodeFixed16(p + 7 + tableBytes, gecho->areaFileTime);
    const size_t tagBytes = kGechoTagSize * table.count;
    if (tagBytes > 0 && gecho->tags.size() >= tagBytes) {
      std::memcpy(p + 9 + tableBytes, gecho->tags.data(), tagBytes);
    }
  }
  if (ReplaceSmallFile(ctx.env, kCacheFileName, p, size)) return true;
  warnCacheNotWritten(ctx);
  return false;
}

// Accepts a name that stays inside the directory it is appended to: no separator, no drive colon,
// and not made of dots alone. "A.B" and the empty name pass; ".." and "A\B" do not.
bool isPlainBaseName(const std::string& name) {
  if (name.find_first_of("\\/:") != std::string::npos) return false;
  return name.empty() || name.find_first_not_of('.') != std::string::npos;
}

// Area numbers count from 1, so area 3 is entry 2. Number 0, or with the cache one above
// table.count, leaves ctx.area as it was.
void loadCurrentArea(RunContext& ctx, const AreaTable& table, File* mbases, uint16_t n) {
  if (n == 0) return;
  if (ctx.options.useAreaCache) {
    if (n <= table.count) areaFromEntry(table.entry(static_cast<uint16_t>(n - 1)), &ctx.area);
    return;
  }
  uint8_t record[kMbasesRecordSize] = {};
  mbases->ReadAt(static_cast<int64_t>(n - 1) * kMbasesRecordSize, record, sizeof record);
  mbases->Seek(0);
  areaFromRecord(record, ctx.system, &ctx.area);
}

// Clears the flag in MBASES first and in memory only after that write succeeded, so a failure
// leaves the table and the copy unchanged. The cache file is not touched here; saveAreaTable
// writes the table out.
bool clearScanPendingBit(File* mbases, AreaTable* table, uint16_t n) {
  if (n == 0) return false;
  int64_t position = mbases->Tell();
  int64_t offset = static_cast<int64_t>(n - 1) * kMbasesRecordSize + kMbState;
  uint8_t state = 0;
  bool ok = mbases->ReadExactAt(offset, &state, 1);
  if (ok) {
    state = static_cast<uint8_t>(state & ~kStateScanPending);
    ok = mbases->WriteAt(offset, &state, 1);
  }
  // The caller's file position is restored on failure as well.
  if (position >= 0) mbases->Seek(position);
  if (!ok) return false;
  if (n <= table->count && !table->entries.empty()) {
    table->entry(static_cast<uint16_t>(n - 1))[kAeFlags] &= static_cast<uint8_t>(~kAeScanPending);
  }
  MbasesCopy& copy = table->mbasesCopy;
  // Keeps the copy in step with this program's own write, so that mbasesMatchesCopy does not take
  // it for a foreign change. A size of -1, meaning no copy, is never above offset.
  if (copy.size > offset) copy.bytes.data()[offset] = state;
  return true;
}

bool takeMbasesCopy(File* mbases, MbasesCopy* copy) {
  // Marked as absent until everything has been read, so a failure halfway never leaves a copy that
  // looks usable. An empty file gives a valid copy of size 0.
  copy->size = -1;
  const int64_t size = mbases->Size();
  bool ok = size >= 0 && copy->bytes.tryAllocate(static_cast<size_t>(size)) &&
            (size == 0 || mbases->ReadExactAt(0, copy->bytes.data(), static_cast<size_t>(size)));
  mbases->Seek(0);
  if (ok) copy->size = size;
  return ok;
}

// Compares contents, not times, in pieces of up to 4096 bytes: a file of 10000 bytes takes 4096,
// 4096 and 1808. An absent copy matches nothing.
bool mbasesMatchesCopy(File* mbases, const MbasesCopy& copy) {
  if (copy.size < 0 || mbases->Size() != copy.size) return false;
  uint8_t chunk[4096];
  for (int64_t at = 0; at < copy.size; at += static_cast<int64_t>(sizeof chunk)) {
    const size_t n = static_cast<size_t>(
        copy.size - at < static_cast<int64_t>(sizeof chunk) ? copy.size - at : sizeof chunk);
    if (!mbases->ReadExactAt(at, chunk, n) ||
        std::memcmp(chunk, copy.bytes.data() + at, n) != 0) {
      return false;
    }
  }
  return true;
}

bool saveAreaTable(RunContext& ctx, const AreaTable& table) {
  // The header and the GEcho part are kept as they are: the whole file is
  // read, the table put in, and the file replaced.
  const int64_t plain = cacheSizePlain(table.count);
  const int64_t withGecho = cacheSizeGecho(table.count);
  File cache;
  Buffer image;
  int64_t size = -1;
  if (ctx.env->Open(kCacheFileName, OpenMode::kRead, Share::kDenyNone, &cache)) {
    size = cache.Size();
    // A file of another size is no cache of this table (it changed meanwhile).
    if ((size != plain && size != withGecho) || !image.tryAllocate(static_cast<size_t>(size)) ||
        !cache.ReadExactAt(0, image.data(), static_cast<size_t>(size))) {
      // Folds a wrong size, lack of memory and a failed read into the same case as a file that did
      // not open.
      size = -1;
    }
    cache.Close();
  }
  if (size < 0) {
    warnCacheNotWritten(ctx);
    return false;
  }
  if (table.count > 0) {
    // Byte 5 is where the table starts in both layouts, so the one found need not be known.
    std::memcpy(image.data() + 5, table.entries.data(), kAreaEntrySize * table.count);
  }
  if (ReplaceSmallFile(ctx.env, kCacheFileName, image.data(), static_cast<size_t>(size))) {
    return true;
  }
  warnCacheNotWritten(ctx);
  return false;
}

}  // namespace qx
