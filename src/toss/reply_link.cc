#include "toss/reply_link.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "store/coding.h"

namespace qx {

namespace {

constexpr size_t kRecord = rg::kIndexRecordSize;
constexpr size_t kWidth = rg::kIndexTextWidth;
// A slot: 0 when free, else the low 8 bits of the CRC (a tag, so that most
// entries of other CRCs are passed over without reading them) above the
// entry's place in the arena, in units of kAlign bytes, plus one.
constexpr size_t kSlot = 4;
constexpr uint32_t kPlaceMask = 0x00FFFFFF;
// An entry: record number, CRC, text length, text; entries start at
// multiples of kAlign.
constexpr size_t kEntryHead = 9;
constexpr size_t kAlign = 8;
constexpr size_t EntrySize(size_t length) {
  return (kEntryHead + length + kAlign - 1) & ~(kAlign - 1);
}
constexpr size_t kMaxEntry = EntrySize(kWidth);
// Bytes of memory per record held at most: four slots and a full entry.
constexpr size_t kInMemory = 4 * kSlot + kMaxEntry;
// Places in the arena are 24-bit: over a million records, far more than a
// base holds.
constexpr int64_t kMaxInMemory = static_cast<int64_t>(kPlaceMask - 1) * kAlign / kMaxEntry;

// Clears a record with 8-byte stores written out one by one: a memset or a
// copy of the record's size becomes a string instruction, slower here.
template <size_t... I>
void ClearWords(uint8_t* p, std::index_sequence<I...>) {
  const uint64_t zero = 0;
  (std::memcpy(p + 8 * I, &zero, 8), ...);
}
void ClearRecord(uint8_t* record) {
  static_assert(kRecord % 8 == 0);
  ClearWords(record, std::make_index_sequence<kRecord / 8>());
}

uint32_t TagOf(uint32_t crc) { return crc << 24; }

uint32_t Load32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Slots for a capacity of `records`: the largest power of two not above
// four per record, at least two per record.
uint32_t SlotsFor(int64_t records, int* bits) {
  uint32_t slots = 2;
  *bits = 1;
  while (static_cast<int64_t>(slots) * 2 <= 4 * records && *bits < 31) {
    slots *= 2;
    ++*bits;
  }
  return slots;
}

size_t BytesFor(int64_t records) {
  int bits = 0;
  return static_cast<size_t>(SlotsFor(records, &bits)) * kSlot +
         static_cast<size_t>(records) * kMaxEntry;
}

}  // namespace

bool ReplyIndex::begin(File* index, int64_t headerRecords, size_t messageFiles, Buffer* memory,
                       uint8_t* batchBuffer, size_t batchRecords) {
  file_ = index;
  memory_ = memory;
  inMemory_ = false;
  const int64_t length = index->Size();
  if (length < 0) return false;
  records_ = length / static_cast<int64_t>(kRecord);
  if (headerRecords < 0) headerRecords = 0;
  if (records_ > headerRecords || length % static_cast<int64_t>(kRecord) != 0) {
    if (records_ > headerRecords) records_ = headerRecords;
    if (!index->Truncate(records_ * static_cast<int64_t>(kRecord))) return false;
  }

  // Room for every record this toss can add.  The buffer grows once to fit
  // and keeps its size for the areas after this one.
  const int64_t needed = records_ + static_cast<int64_t>(messageFiles) + 1;
  capacity_ = needed <= kMaxInMemory ? needed : 0;
  if (capacity_ > 0 && memory->size() < BytesFor(needed) &&
      !memory->tryAllocate(BytesFor(needed))) {
    capacity_ = 0;
  }
  if (capacity_ > 0 && memory->data() != nullptr) {
    layOut();
    // The batch's buffer, still empty, holds the chunks read.
    inMemory_ = load(batchBuffer, batchRecords);
    heldArena_ = arenaUsed_;
  }
  if (!index->SeekEnd()) return false;
  return batch_.begin(index, batchBuffer, batchRecords * kRecord);
}

void ReplyIndex::layOut() {
  // Between two and four slots per record: the runs of slots stay short.
  // The table is cleared even in memory just allocated: written first, its
  // pages are not faulted in twice (once read, once written).
  const uint32_t slots = SlotsFor(capacity_, &slotShift_);
  slotMask_ = slots - 1;
  slotShift_ = 32 - slotShift_;
  slots_ = memory_->data();
  std::memset(slots_, 0, static_cast<size_t>(slots) * kSlot);
  arena_ = slots_ + static_cast<size_t>(slots) * kSlot;
  arenaSize_ = static_cast<size_t>(capacity_) * kMaxEntry;
  arenaUsed_ = 0;
  heldArena_ = 0;
}

bool ReplyIndex::load(uint8_t* chunk, size_t chunkRecords) {
  if (chunkRecords == 0) chunkRecords = 1;
  for (int64_t m = 0; m < records_;) {
    const int64_t left = records_ - m;
    const size_t n = left < static_cast<int64_t>(chunkRecords) ? static_cast<size_t>(left)
                                                                : chunkRecords;
    if (!file_->ReadExactAt(m * static_cast<int64_t>(kRecord), chunk, n * kRecord)) return false;
    const uint8_t* p = chunk;
    for (size_t i = 0; i < n; ++i, ++m, p += kRecord) {
      const uint32_t crc = DecodeFixed32(p + rg::kIndexCrc);
      if (crc != 0) enter(m, crc, p + rg::kIndexText, BoundedLength(p + rg::kIndexText, kWidth));
    }
  }
  return true;
}

uint32_t ReplyIndex::slotOf(uint32_t crc) const {
  // Multiplied, so that CRCs that differ in a few bits spread over the table.
  return static_cast<uint32_t>((crc * 0x9E3779B1u) >> slotShift_) & slotMask_;
}

bool ReplyIndex::enter(int64_t m, uint32_t crc, const uint8_t* text, size_t length) {
  if (arenaSize_ - arenaUsed_ < EntrySize(length)) return false;
  uint8_t* e = arena_ + arenaUsed_;
  Store32(e, static_cast<uint32_t>(m));
  Store32(e + 4, crc);
  e[8] = static_cast<uint8_t>(length);
  std::memcpy(e + kEntryHead, text, length);
  hashEntry(static_cast<uint32_t>(arenaUsed_), crc);
  arenaUsed_ += EntrySize(length);
  return true;
}

void ReplyIndex::hashEntry(uint32_t at, uint32_t crc) {
  // The first free slot from the CRC's own: an entry placed later lies
  // further on, so the oldest record of a CRC is the first one met.
  for (uint32_t s = slotOf(crc);; s = (s + 1) & slotMask_) {
    uint8_t* slot = slots_ + static_cast<size_t>(s) * kSlot;
    if (Load32(slot) == 0) {
      Store32(slot, TagOf(crc) | (at / static_cast<uint32_t>(kAlign) + 1));
      return;
    }
  }
}

void ReplyIndex::prefetch(uint32_t crc) const {
  if (!inMemory_ || crc == 0) return;
  __builtin_prefetch(slots_ + static_cast<size_t>(slotOf(crc)) * kSlot, 1);
}

void ReplyIndex::prefetchRecords(uint32_t crc) const {
  if (!inMemory_ || crc == 0) return;
  const uint32_t tag = TagOf(crc);
  for (uint32_t s = slotOf(crc);; s = (s + 1) & slotMask_) {
    const uint32_t ref = Load32(slots_ + static_cast<size_t>(s) * kSlot);
    if (ref == 0) return;
    if ((ref & ~kPlaceMask) == tag) {
      // The entry may reach into the next cache line (an entry of up to 64
      // bytes, a MSGID of 55, lies in the two lines fetched).
      const uint8_t* e = arena_ + static_cast<size_t>((ref & kPlaceMask) - 1) * kAlign;
      __builtin_prefetch(e);
      __builtin_prefetch(e + 63);
      return;
    }
  }
}

int64_t ReplyIndex::find(uint32_t crc, const char* text, size_t length, bool* ok) {
  *ok = true;
  if (crc == 0) return -1;
  // A record matches when its CRC equals crc and its text, up to the first
  // NUL of the field, equals text[0, length) cut to the field.
  if (length > kWidth) length = kWidth;
  if (inMemory_) {
    // The slots from the CRC's own to the first free one hold every entry
    // of the CRC, the oldest first; an entry is read only when its tag
    // matches.
    const uint32_t tag = TagOf(crc);
    for (uint32_t s = slotOf(crc);; s = (s + 1) & slotMask_) {
      const uint32_t ref = Load32(slots_ + static_cast<size_t>(s) * kSlot);
      if (ref == 0) return -1;
      if ((ref & ~kPlaceMask) != tag) continue;
      const uint8_t* e = arena_ + static_cast<size_t>((ref & kPlaceMask) - 1) * kAlign;
      if (Load32(e + 4) == crc && e[8] == length &&
          std::memcmp(e + kEntryHead, text, length) == 0) {
        return Load32(e);
      }
    }
  }
  auto matches = [&](const uint8_t* p) {
    if (DecodeFixed32(p + rg::kIndexCrc) != crc) return false;
    const uint8_t* field = p + rg::kIndexText;
    return BoundedLength(field, kWidth) == length && std::memcmp(field, text, length) == 0;
  };
  // Without the memory: every record from the oldest, those in the file a
  // chunk at a time, then those the batch still holds.
  const int64_t inFile = (batch_.nextOffset() - static_cast<int64_t>(batch_.held())) /
                         static_cast<int64_t>(kRecord);
  int64_t m = 0;
  while (m < inFile && m < records_) {
    const int64_t left = (inFile < records_ ? inFile : records_) - m;
    const size_t n = left < static_cast<int64_t>(kChunkRecords) ? static_cast<size_t>(left)
                                                                 : kChunkRecords;
    if (!file_->ReadExactAt(m * static_cast<int64_t>(kRecord), chunk_, n * kRecord)) {
      *ok = false;
      return -1;
    }
    for (size_t i = 0; i < n; ++i) {
      if (matches(chunk_ + i * kRecord)) return m + static_cast<int64_t>(i);
    }
    m += static_cast<int64_t>(n);
  }
  for (; m < records_; ++m) {
    const uint8_t* p = batch_.heldAt(m * static_cast<int64_t>(kRecord), kRecord);
    if (!p) {
      *ok = false;
      return -1;
    }
    if (matches(p)) return m;
  }
  return -1;
}

bool ReplyIndex::moveHeld(int64_t newFirst) {
  const int64_t first = recordsInFile();
  const int64_t held = records_ - first;
  if (newFirst == first) return true;
  // Held records that will be searched in the batch get their bytes now,
  // while their entries still carry the numbers they are held under.
  if (inMemory_ && newFirst + held > capacity_) fillHeld();
  if (newFirst > first) {
    static const uint8_t kZeros[kRecord * 16] = {};
    for (int64_t m = first; m < newFirst;) {
      const int64_t n = newFirst - m < 16 ? newFirst - m : 16;
      if (!file_->WriteAt(m * static_cast<int64_t>(kRecord), kZeros,
                          static_cast<size_t>(n) * kRecord))
        return false;
      m += n;
    }
  } else if (!file_->Truncate(newFirst * static_cast<int64_t>(kRecord))) {
    return false;
  }
  batch_.moveTo(newFirst * static_cast<int64_t>(kRecord));
  records_ = newFirst + held;
  if (!inMemory_) return true;
  if (records_ > capacity_) {
    inMemory_ = false;  // from here on the file and the batch are searched
    return true;
  }
  // The held records' entries get their new numbers.  When the header file
  // grew, the empty records put before them have no entries; when it
  // shrank, the entries of the records cut off go, the arena closes up and
  // the table is built again.
  const int64_t shift = newFirst - first;
  size_t to = 0;
  bool heldSeen = false;
  for (size_t at = 0; at < arenaUsed_;) {
    uint8_t* e = arena_ + at;
    const size_t size = EntrySize(e[8]);
    const int64_t m = Load32(e);
    at += size;
    if (m >= newFirst && m < first) continue;
    if (m >= first && !heldSeen) {
      heldArena_ = to;
      heldSeen = true;
    }
    if (m >= first) Store32(e, static_cast<uint32_t>(m + shift));
    if (to != at - size) std::memmove(arena_ + to, e, size);
    to += size;
  }
  if (!heldSeen) heldArena_ = to;
  if (to != arenaUsed_) {
    arenaUsed_ = to;
    std::memset(slots_, 0, static_cast<size_t>(slotMask_ + 1) * kSlot);
    for (size_t at = 0; at < arenaUsed_; at += EntrySize(arena_[at + 8])) {
      hashEntry(static_cast<uint32_t>(at), Load32(arena_ + at + 4));
    }
  }
  return true;
}

void ReplyIndex::keepHeld(int64_t n) {
  const int64_t first = recordsInFile();
  if (n < 0 || first + n >= records_) return;
  records_ = first + n;
  batch_.keepHeld(static_cast<size_t>(n) * kRecord);
  if (!inMemory_) return;
  // The entries are in record order: those of the records given up are the
  // arena's last ones.  The table is built again without them.
  size_t keep = 0;
  while (keep < arenaUsed_ && Load32(arena_ + keep) < records_) {
    keep += EntrySize(arena_[keep + 8]);
  }
  if (keep == arenaUsed_) return;
  arenaUsed_ = keep;
  if (heldArena_ > arenaUsed_) heldArena_ = arenaUsed_;
  std::memset(slots_, 0, static_cast<size_t>(slotMask_ + 1) * kSlot);
  for (size_t at = 0; at < arenaUsed_; at += EntrySize(arena_[at + 8])) {
    hashEntry(static_cast<uint32_t>(at), Load32(arena_ + at + 4));
  }
}

bool ReplyIndex::append(uint32_t crc, const char* text, size_t length) {
  // The record as ReplyIndexRecord encodes it: the CRC, then the text up to
  // its first NUL, cut to the field, zeros after it.
  if (crc == 0) length = 0;
  if (length > kWidth) length = kWidth;
  if (const void* nul = std::memchr(text, 0, length)) {
    length = static_cast<size_t>(static_cast<const char*>(nul) - text);
  }
  // A full batch goes out first, as extend() would write it.
  if (!batch_.fits(kRecord) && !flush()) return false;
  if (inMemory_) {
    if (records_ < capacity_ &&
        (crc == 0 || enter(records_, crc, reinterpret_cast<const uint8_t*>(text), length))) {
      // Its bytes are put together from the entry when the batch goes out.
      if (batch_.extend(kRecord) == nullptr) return false;
      ++records_;
      return true;
    }
    // From a record the memory cannot hold on, the file and the batch are
    // searched: the held records get their bytes now.
    fillHeld();
    inMemory_ = false;
  }
  // Put together where the batch holds it.
  uint8_t* record = batch_.extend(kRecord);
  if (record == nullptr) return false;
  EncodeFixed32(record + rg::kIndexCrc, crc);
  if (length > 0) std::memcpy(record + rg::kIndexText, text, length);
  std::memset(record + rg::kIndexText + length, 0, kWidth - length);
  ++records_;
  return true;
}

void ReplyIndex::fillHeld() {
  const size_t held = batch_.held();
  if (!inMemory_ || held == 0) return;
  uint8_t* record = batch_.heldData();
  uint8_t* const end = record + held / kRecord * kRecord;
  // Record by record, each cleared and then given its entry's CRC and text
  // while its lines are at hand; a record without an entry has no MSGID.
  const int64_t first = recordsInFile();
  // The held records' number of the entry at `at`, or past them all.
  auto numberAt = [&](size_t at) {
    return at < arenaUsed_ ? static_cast<int64_t>(Load32(arena_ + at)) - first : INT64_MAX;
  };
  size_t at = heldArena_;
  int64_t next = numberAt(at);
  for (int64_t m = 0; record < end; ++m, record += kRecord) {
    ClearRecord(record);
    while (next < m) {
      // An entry of no held record (none is expected): passed over.
      at += EntrySize(arena_[at + 8]);
      next = numberAt(at);
    }
    if (next != m) continue;
    const uint8_t* e = arena_ + at;
    EncodeFixed32(record + rg::kIndexCrc, Load32(e + 4));
    std::memcpy(record + rg::kIndexText, e + kEntryHead, e[8]);
    at += EntrySize(e[8]);
    next = numberAt(at);
  }
}

bool ReplyIndex::flush() {
  fillHeld();
  if (!batch_.flush()) return false;
  heldArena_ = arenaUsed_;
  return true;
}

void SortRecordNumbers(int64_t* numbers, size_t n, int64_t* scratch, size_t room) {
  bool small = n <= room;
  for (size_t i = 0; small && i < n; ++i) small = numbers[i] >= 0 && numbers[i] < 0x10000;
  if (!small || n < 64) {
    std::sort(numbers, numbers + n);
    return;
  }
  // The low byte first, then the high byte: each pass keeps the order of
  // the one before among equal bytes, so the numbers end in order, back in
  // `numbers`.
  int64_t* from = numbers;
  int64_t* to = scratch;
  for (int shift = 0; shift < 16; shift += 8) {
    size_t start[256] = {};
    for (size_t i = 0; i < n; ++i) ++start[(from[i] >> shift) & 0xFF];
    size_t at = 0;
    for (size_t& s : start) {
      const size_t count = s;
      s = at;
      at += count;
    }
    for (size_t i = 0; i < n; ++i) to[start[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
}

}  // namespace qx
