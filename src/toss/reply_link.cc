#include "toss/reply_link.h"

#include <cstring>

#include "store/coding.h"

namespace qx {

namespace {

constexpr size_t kRecord = rg::kIndexRecordSize;
// Bytes of memory per record held: the record and (at most) four slots of
// the table.
constexpr size_t kSlot = 8;
constexpr size_t kInMemory = kRecord + 4 * kSlot;
// Record numbers are 32-bit in the table; far more than a base can hold.
constexpr int64_t kMaxInMemory = 0x7FFFFFFF;
constexpr uint32_t kNoRecord = 0xFFFFFFFFu;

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
  capacity_ = static_cast<int64_t>(memory->size() / kInMemory);
  if (needed > capacity_ && needed <= kMaxInMemory) {
    if (memory->tryAllocate(static_cast<size_t>(needed) * kInMemory)) capacity_ = needed;
  }
  if (needed <= capacity_ && memory->data() != nullptr) {
    inMemory_ = records_ == 0 ||
                index->ReadExactAt(0, memory->data(), static_cast<size_t>(records_) * kRecord);
  }
  if (inMemory_) {
    layOut();
    const uint8_t* p = memory_->data();
    for (int64_t m = 0; m < records_; ++m, p += kRecord) {
      const uint32_t crc = DecodeFixed32(p + rg::kIndexCrc);
      if (crc != 0) hashRecord(m, crc);
    }
  }
  if (!index->SeekEnd()) return false;
  return batch_.begin(index, batchBuffer, batchRecords * kRecord);
}

void ReplyIndex::layOut() {
  // Between two and four slots per record: the runs of slots stay short.
  uint32_t slots = 2;
  int bits = 1;
  while (static_cast<int64_t>(slots) * 2 <= 4 * capacity_ && bits < 31) {
    slots *= 2;
    ++bits;
  }
  slotMask_ = slots - 1;
  slotShift_ = 32 - bits;
  slots_ = memory_->data() + static_cast<size_t>(capacity_) * kRecord;
  std::memset(slots_, 0xFF, static_cast<size_t>(slots) * kSlot);
}

uint32_t ReplyIndex::slotOf(uint32_t crc) const {
  // Multiplied, so that CRCs that differ in a few bits spread over the table.
  return static_cast<uint32_t>((crc * 0x9E3779B1u) >> slotShift_) & slotMask_;
}

void ReplyIndex::hashRecord(int64_t m, uint32_t crc) {
  // The first free slot from the CRC's own: a record placed later lies
  // further on, so the oldest record of a CRC is the first one met.
  uint32_t at = slotOf(crc);
  for (;;) {
    uint8_t* slot = slots_ + static_cast<size_t>(at) * kSlot;
    uint32_t record = 0;
    std::memcpy(&record, slot + 4, 4);
    if (record == kNoRecord) {
      const auto number = static_cast<uint32_t>(m);
      std::memcpy(slot, &crc, 4);
      std::memcpy(slot + 4, &number, 4);
      return;
    }
    at = (at + 1) & slotMask_;
  }
}

void ReplyIndex::prefetch(uint32_t crc) const {
  if (!inMemory_ || crc == 0) return;
  __builtin_prefetch(slots_ + static_cast<size_t>(slotOf(crc)) * kSlot, 1);
}

void ReplyIndex::prefetchRecords(uint32_t crc) const {
  if (!inMemory_ || crc == 0) return;
  for (uint32_t at = slotOf(crc);; at = (at + 1) & slotMask_) {
    const uint8_t* slot = slots_ + static_cast<size_t>(at) * kSlot;
    uint32_t slotCrc = 0, record = 0;
    std::memcpy(&slotCrc, slot, 4);
    std::memcpy(&record, slot + 4, 4);
    if (record == kNoRecord) return;
    if (slotCrc == crc) {
      __builtin_prefetch(memory_->data() + static_cast<size_t>(record) * kRecord);
      return;
    }
  }
}

int64_t ReplyIndex::find(uint32_t crc, const char* text, size_t length, bool* ok) {
  *ok = true;
  if (crc == 0) return -1;
  // What ReplyIndexRecord::holds tells of the decoded record, read in place:
  // the CRC first, the text only when it matches.
  if (length > rg::kIndexTextWidth) length = rg::kIndexTextWidth;
  auto matches = [&](const uint8_t* p) {
    if (DecodeFixed32(p + rg::kIndexCrc) != crc) return false;
    const uint8_t* field = p + rg::kIndexText;
    return BoundedLength(field, rg::kIndexTextWidth) == length &&
           std::memcmp(field, text, length) == 0;
  };
  if (inMemory_) {
    // The slots from the CRC's own to the first free one hold every record
    // of the CRC, the oldest first; a record is read only when its CRC
    // matches.
    for (uint32_t at = slotOf(crc);; at = (at + 1) & slotMask_) {
      const uint8_t* slot = slots_ + static_cast<size_t>(at) * kSlot;
      uint32_t slotCrc = 0, record = 0;
      std::memcpy(&slotCrc, slot, 4);
      std::memcpy(&record, slot + 4, 4);
      if (record == kNoRecord) return -1;
      if (slotCrc == crc && matches(memory_->data() + static_cast<size_t>(record) * kRecord)) {
        return record;
      }
    }
  }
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
  if (inMemory_) {
    if (records_ > capacity_) {
      inMemory_ = false;  // from here on the file and the batch are searched
      return true;
    }
    uint8_t* base = memory_->data();
    std::memmove(base + static_cast<size_t>(newFirst) * kRecord,
                 base + static_cast<size_t>(first) * kRecord, static_cast<size_t>(held) * kRecord);
    if (newFirst > first) {
      std::memset(base + static_cast<size_t>(first) * kRecord, 0,
                  static_cast<size_t>(newFirst - first) * kRecord);
    }
    // The table holds record numbers: it is built again.
    layOut();
    const uint8_t* p = base;
    for (int64_t m = 0; m < records_; ++m, p += kRecord) {
      const uint32_t crc = DecodeFixed32(p + rg::kIndexCrc);
      if (crc != 0) hashRecord(m, crc);
    }
  }
  return true;
}

bool ReplyIndex::append(uint32_t crc, const char* text, size_t length) {
  // The record as ReplyIndexRecord encodes it: the CRC, then the text up to
  // its first NUL, cut to the field, zeros after it.
  if (crc == 0) length = 0;
  if (length > rg::kIndexTextWidth) length = rg::kIndexTextWidth;
  length = BoundedLength(text, length);
  uint8_t* raw = raw_;
  if (inMemory_) {
    if (records_ < capacity_) {
      raw = memory_->data() + static_cast<size_t>(records_) * kRecord;
    } else {
      inMemory_ = false;  // from here on the file and the batch are searched
    }
  }
  EncodeFixed32(raw + rg::kIndexCrc, crc);
  EncodeBounded(raw + rg::kIndexText, rg::kIndexTextWidth, text, length);
  if (inMemory_ && crc != 0) hashRecord(records_, crc);
  if (!batch_.append(raw, kRecord)) return false;
  ++records_;
  return true;
}

}  // namespace qx
