// The reply index of a Renegade base during a toss: loaded into the run's
// reply-index buffer when it fits (the buffer grows to fit the area), looked
// up for the message a reply answers, and appended to with one record per
// imported message, in step with the header file.
//
// In memory the index is kept compact: only the records with a MSGID, each
// as its record number and text in an arena, found through a table of their
// CRCs (open addressing: per slot 8 bits of the CRC and the entry's place in
// the arena, an entry in the first free slot from its CRC's own), so that
// looking up a reply costs a few comparisons however large the base is,
// most of them within one cache line, and an entry of another CRC is seldom
// read.  The 104-byte records themselves go only through the index batch to
// the file; while the index is in memory they are put together there from
// the entries when the batch is written, so that the toss's loop stores
// nothing but the entry.  Layout for a capacity of C records and S slots (S
// the largest power of two not above 4 C, so at least 2 C):
//   [0, 4 S)              the slots: CRC tag, arena place + 1 (0: free)
//   [4 S, 4 S + 112 C)    the arena: per entry the record number and the
//                         CRC (4 bytes each), the text's length (1) and the
//                         text, each entry at a multiple of 8 bytes, in
//                         record order
// Only the table is cleared; the arena is touched only as far as it is used,
// so a large capacity costs little memory.

#ifndef QUERNIX_TOSS_REPLY_LINK_H_
#define QUERNIX_TOSS_REPLY_LINK_H_

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "platform/env.h"
#include "store/renegade_base.h"

namespace qx {

class ReplyIndex {
 public:
  // Starts on the open .IDX file (already brought into step by
  // RegenerateReplyIndex) beside a header file of `headerRecords` records.
  // Records beyond the header file's count belong to no message: they are
  // cut off, so that every new record lands beside its header.  The index is
  // held in `memory` when it can hold headerRecords + messageFiles + 1
  // records (growing it when needed and possible); otherwise lookups read the
  // file.  The index batch goes through `batchBuffer` (batchRecords records).
  // False when the file cannot be read, cut or measured.
  bool begin(File* index, int64_t headerRecords, size_t messageFiles, Buffer* memory,
             uint8_t* batchBuffer, size_t batchRecords);

  // The oldest record whose CRC is not 0 and equals `crc`, and whose stored
  // text equals text[0, length): its record number, or -1.  False in *ok on
  // a read error.
  int64_t find(uint32_t crc, const char* text, size_t length, bool* ok);

  // Appends the record of a new message (crc 0: no MSGID).  False on a write
  // failure.
  bool append(uint32_t crc, const char* text, size_t length);

  // Writes out what the batch holds.  False on a write failure.
  bool flush();
  // Whether the batch can take one more record without a write.
  bool batchHasRoom() const { return batch_.fits(rg::kIndexRecordSize); }
  // The records in the file (those not held in the batch).
  int64_t recordsInFile() const {
    return batch_.flushedEnd() / static_cast<int64_t>(rg::kIndexRecordSize);
  }

  // The header file's end moved under the batch: its held records belong
  // after record `newFirst` instead of after the records in the file.  A
  // header file that grew (the BBS appended messages) gets empty records
  // for the new headers in the .IDX first; one that shrank gets its index
  // cut to its length.  Record numbers in memory move with them.  False on
  // a write failure.
  bool moveHeld(int64_t newFirst);

  // Gives up the held records from the n-th on, in the batch and in memory:
  // their messages never reach the base.
  void keepHeld(int64_t n);

  // Starts fetching into the cache the part of the table where `crc`'s
  // records lie, for a find() or an append() of it a little later.
  void prefetch(uint32_t crc) const;
  // Starts fetching the oldest record of `crc` the table holds (the table's
  // part prefetched before), for a find() a little later.
  void prefetchRecords(uint32_t crc) const;

  int64_t records() const { return records_; }
  bool inMemory() const { return inMemory_; }

 private:
  // Places the table for `capacity_` records (cleared) and the arena in the
  // memory buffer.
  void layOut();
  // Loads the records in the file into the arena and the table, read a
  // chunk of `chunkRecords` at a time through `chunk`.  False when a read
  // fails.
  bool load(uint8_t* chunk, size_t chunkRecords);
  // Adds an entry for record m (CRC not 0) with text[0, length) (at most
  // 100 bytes) to the arena and the table.  False when the arena is full.
  bool enter(int64_t m, uint32_t crc, const uint8_t* text, size_t length);
  // Enters the entry at arena offset `at` into the table.
  void hashEntry(uint32_t at, uint32_t crc);
  // Puts the held records' bytes into the batch from their entries, while
  // the index is in memory (they are not written there one by one).
  void fillHeld();
  uint32_t slotOf(uint32_t crc) const;

  File* file_ = nullptr;
  Buffer* memory_ = nullptr;
  bool inMemory_ = false;
  int64_t capacity_ = 0;  // records the memory holds
  uint8_t* slots_ = nullptr;
  uint32_t slotMask_ = 0;
  int slotShift_ = 31;
  uint8_t* arena_ = nullptr;
  size_t arenaUsed_ = 0;
  // The arena's entries from here on are those of the held records.
  size_t heldArena_ = 0;
  size_t arenaSize_ = 0;
  int64_t records_ = 0;
  AppendBatch batch_;
  // Records read from the file at a time when the index is not in memory.
  static constexpr size_t kChunkRecords = 40;
  uint8_t chunk_[kChunkRecords * rg::kIndexRecordSize] = {};
};

// Puts the record numbers numbers[0, n) of the messages replies answered in
// ascending order, for raising their counts in record order.  Numbers below
// 65536 (every base this program writes) go through a radix sort of two
// passes of eight bits through `scratch`, when it has room for n numbers;
// others are sorted by comparison.
void SortRecordNumbers(int64_t* numbers, size_t n, int64_t* scratch, size_t room);

}  // namespace qx

#endif  // QUERNIX_TOSS_REPLY_LINK_H_
