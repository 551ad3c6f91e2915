#include "toss/reply_link.h"

#include <cstring>

#include "store/coding.h"

namespace qx {

namespace {

constexpr size_t kRecord = rg::kIndexRecordSize;
// Bytes of memory per record held: the record, its chain link and (at most)
// one bucket.
constexpr size_t kInMemory = kRecord + 4 + 4;
// Record numbers are 32-bit in the chains; far more than a base can hold.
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
  uint32_t buckets = 1;
  while (static_cast<int64_t>(buckets) * 2 <= capacity_) buckets *= 2;
  bucketMask_ = buckets - 1;
  uint8_t* base = memory_->data();
  next_ = base + static_cast<size_t>(capacity_) * kRecord;
  buckets_ = next_ + static_cast<size_t>(capacity_) * 4;
  std::memset(buckets_, 0xFF, static_cast<size_t>(buckets) * 4);
}

uint32_t ReplyIndex::bucketOf(uint32_t crc) const { return (crc ^ (crc >> 16)) & bucketMask_; }

void ReplyIndex::hashRecord(int64_t m, uint32_t crc) {
  uint8_t* head = buckets_ + static_cast<size_t>(bucketOf(crc)) * 4;
  std::memcpy(next_ + static_cast<size_t>(m) * 4, head, 4);
  const auto record = static_cast<uint32_t>(m);
  std::memcpy(head, &record, 4);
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
    // The chain runs from the newest record to the oldest: the last match
    // on it is the oldest message with this MSGID.
    int64_t found = -1;
    uint32_t m = 0;
    std::memcpy(&m, buckets_ + static_cast<size_t>(bucketOf(crc)) * 4, 4);
    while (m != kNoRecord) {
      if (matches(memory_->data() + static_cast<size_t>(m) * kRecord)) found = m;
      std::memcpy(&m, next_ + static_cast<size_t>(m) * 4, 4);
    }
    return found;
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
    // Every chain holds record numbers: they are built again.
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
