#include "toss/reply_link.h"

#include <cstring>

#include "store/coding.h"

namespace qx {

namespace {

constexpr size_t kRecord = rg::kIndexRecordSize;

bool readAll(File* file, int64_t offset, uint8_t* out, size_t n) {
  if (!file->Seek(offset)) return false;
  size_t got = 0;
  while (got < n) {
    const int64_t r = file->Read(out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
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

  const int64_t needed = records_ + static_cast<int64_t>(messageFiles) + 1;
  capacity_ = static_cast<int64_t>(memory->size() / kRecord);
  if (needed > capacity_) {
    if (memory->tryAllocate(static_cast<size_t>(needed) * kRecord)) capacity_ = needed;
  }
  if (needed <= capacity_ && memory->data() != nullptr) {
    inMemory_ = records_ == 0 ||
                readAll(index, 0, memory->data(), static_cast<size_t>(records_) * kRecord);
  }
  if (!index->SeekEnd()) return false;
  return batch_.begin(index, batchBuffer, batchRecords * kRecord);
}

const uint8_t* ReplyIndex::record(int64_t m) {
  if (inMemory_) return memory_->data() + static_cast<size_t>(m) * kRecord;
  const int64_t offset = m * static_cast<int64_t>(kRecord);
  if (const uint8_t* held = batch_.heldAt(offset, kRecord)) return held;
  return readAll(file_, offset, scratch_, kRecord) ? scratch_ : nullptr;
}

int64_t ReplyIndex::find(uint32_t crc, const char* text, size_t length, bool* ok) {
  *ok = true;
  if (crc == 0) return -1;
  if (length > rg::kIndexTextWidth) length = rg::kIndexTextWidth;
  if (inMemory_) {
    // The common case: a tight scan over the CRCs in memory.
    const uint8_t* p = memory_->data();
    for (int64_t m = 0; m < records_; ++m, p += kRecord) {
      if (DecodeFixed32(p + rg::kIndexCrc) != crc) continue;
      const uint8_t* stored = p + rg::kIndexText;
      if (BoundedLength(stored, rg::kIndexTextWidth) == length &&
          std::memcmp(stored, text, length) == 0) {
        return m;
      }
    }
    return -1;
  }
  for (int64_t m = 0; m < records_; ++m) {
    const uint8_t* p = record(m);
    if (!p) {
      *ok = false;
      return -1;
    }
    if (DecodeFixed32(p + rg::kIndexCrc) != crc) continue;
    const uint8_t* stored = p + rg::kIndexText;
    if (BoundedLength(stored, rg::kIndexTextWidth) == length &&
        std::memcmp(stored, text, length) == 0) {
      return m;
    }
  }
  return -1;
}

bool ReplyIndex::append(uint32_t crc, const char* text, size_t length) {
  uint8_t raw[kRecord] = {};
  EncodeFixed32(raw + rg::kIndexCrc, crc);
  if (crc != 0) EncodeBounded(raw + rg::kIndexText, rg::kIndexTextWidth, text, length);
  if (inMemory_) {
    if (records_ < capacity_) {
      std::memcpy(memory_->data() + static_cast<size_t>(records_) * kRecord, raw, kRecord);
    } else {
      inMemory_ = false;  // from here on the file and the batch are searched
    }
  }
  if (!batch_.append(raw, kRecord)) return false;
  ++records_;
  return true;
}

}  // namespace qx
