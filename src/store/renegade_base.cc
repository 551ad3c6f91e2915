// Renegade message bases: record coding, text blocks, batched appends, the
// reply index repair and the exclusive open of squash.

#include "store/renegade_base.h"

#include <algorithm>
#include <cstring>

#include "store/coding.h"

namespace qx {

namespace {

bool NamedSide(const uint8_t* a, const uint8_t* b, const uint8_t* c) {
  return PrefixedLength(a, rg::kNameField) != 0 || PrefixedLength(b, rg::kNameField) != 0 ||
         PrefixedLength(c, rg::kNameField) != 0;
}

// Writes `count` empty 104-byte index records at the file's position.
bool WriteEmptyIndexRecords(File* index, int64_t count) {
  static const uint8_t kZeros[rg::kIndexRecordSize * 64] = {};
  while (count > 0) {
    const int64_t chunk = std::min<int64_t>(count, 64);
    if (!index->Write(kZeros, static_cast<size_t>(chunk) * rg::kIndexRecordSize)) return false;
    count -= chunk;
  }
  return true;
}

}  // namespace

// The one list of a header's fields, for both directions.
template <class Coder, class Record>
void RenegadeHeader::Fields(const Coder& c, Record& r) {
  c.u8(rg::kFromAnon, r.fromAnon);
  c.u16(rg::kFromUserNumber, r.fromUserNumber);
  c.bytes(rg::kFromName1, r.fromName1);
  c.bytes(rg::kFromName2, r.fromName2);
  c.bytes(rg::kFromName3, r.fromName3);
  c.u16(rg::kFromZone, r.fromZone);
  c.u16(rg::kFromNet, r.fromNet);
  c.u16(rg::kFromNode, r.fromNode);
  c.u16(rg::kFromPoint, r.fromPoint);
  c.u8(rg::kToAnon, r.toAnon);
  c.u16(rg::kToUserNumber, r.toUserNumber);
  c.bytes(rg::kToName1, r.toName1);
  c.bytes(rg::kToName2, r.toName2);
  c.bytes(rg::kToName3, r.toName3);
  c.u16(rg::kToZone, r.toZone);
  c.u16(rg::kToNet, r.toNet);
  c.u16(rg::kToNode, r.toNode);
  c.u16(rg::kToPoint, r.toPoint);
  c.u32(rg::kTextPointer, r.textPointer);
  c.u16(rg::kTextLength, r.textLength);
  c.u16(rg::kReplyBack, r.replyBack);
  c.u32(rg::kDate, r.date);
  c.u8(rg::kDayOfWeek, r.dayOfWeek);
  c.u8(rg::kStatus, r.status);
  c.u16(rg::kReplyCount, r.replyCount);
  c.bytes(rg::kSubject, r.subject);
  c.bytes(rg::kOriginDate, r.originDate);
  c.u8(rg::kFileAttached, r.fileAttached);
  c.u16(rg::kNetAttributes, r.netAttributes);
  c.u8(rg::kReserved1, r.reserved1);
  c.u8(rg::kReserved2, r.reserved2);
}

void RenegadeHeader::decode(const uint8_t* raw) { Fields(FieldDecoder(raw), *this); }
void RenegadeHeader::encode(uint8_t* raw) const { Fields(FieldEncoder(raw), *this); }

bool RenegadeHeader::fromNamed() const { return NamedSide(fromName1, fromName2, fromName3); }
bool RenegadeHeader::toNamed() const { return NamedSide(toName1, toName2, toName3); }

bool RenegadeHeader::textInside(int64_t datLength) const {
  if (textLength == 0) return true;
  return textPointer != 0 && BlockInside(textPointer - 1u, textLength, datLength);
}

template <class Coder, class Record>
void ReplyIndexRecord::Fields(const Coder& c, Record& r) {
  c.u32(rg::kIndexCrc, r.msgidCrc);
  c.text(rg::kIndexText, r.msgidText);
}

void ReplyIndexRecord::decode(const uint8_t* raw) { Fields(FieldDecoder(raw), *this); }
void ReplyIndexRecord::encode(uint8_t* raw) const { Fields(FieldEncoder(raw), *this); }

bool ReplyIndexRecord::holds(uint32_t crc, const char* text, size_t length) const {
  if (crc == 0 || msgidCrc != crc) return false;
  if (length > rg::kIndexTextWidth) length = rg::kIndexTextWidth;
  return std::strlen(msgidText) == length && std::memcmp(msgidText, text, length) == 0;
}

bool ReadHeaderRecord(File* hdr, int64_t n, RenegadeHeader* header) {
  uint8_t raw[rg::kHeaderSize];
  if (n < 0 || !hdr->ReadExactAt(n * static_cast<int64_t>(rg::kHeaderSize), raw, sizeof raw))
    return false;
  header->decode(raw);
  return true;
}

bool WriteHeaderRecord(File* hdr, int64_t n, const RenegadeHeader& header) {
  uint8_t raw[rg::kHeaderSize];
  header.encode(raw);
  return n >= 0 && hdr->WriteAt(n * static_cast<int64_t>(rg::kHeaderSize), raw, sizeof raw);
}

TextRead ReadTextBlock(File* dat, int64_t datLength, const RenegadeHeader& header,
                       uint8_t* out, size_t outCapacity, size_t* length) {
  *length = 0;
  if (!header.textInside(datLength) || header.textLength > outCapacity) return TextRead::kUnreadable;
  // An empty block needs no bytes of the file, wherever its pointer points.
  if (header.textLength == 0) return TextRead::kOk;
  const int64_t at = static_cast<int64_t>(header.textPointer) - 1;
  size_t got = 0;
  while (got < header.textLength) {
    const int64_t n =
        dat->PositionalRead(at + static_cast<int64_t>(got), out + got, header.textLength - got);
    if (n < 0) return TextRead::kFailed;
    // The file ended before the block: it was cut since it was measured.
    if (n == 0) return TextRead::kUnreadable;
    got += static_cast<size_t>(n);
  }
  *length = header.textLength;
  return TextRead::kOk;
}

bool AppendBatch::begin(File* file, uint8_t* buffer, size_t capacity) {
  file_ = file;
  buffer_ = buffer;
  capacity_ = capacity;
  used_ = 0;
  flushedEnd_ = file->Size();
  if (flushedEnd_ < 0) {
    flushedEnd_ = 0;
    return false;
  }
  return true;
}

bool AppendBatch::append(const void* data, size_t n) {
  if (n > capacity_ - used_) {
    if (!flush()) return false;
    if (n > capacity_) {
      if (!file_->WriteAt(flushedEnd_, data, n)) return false;
      flushedEnd_ += static_cast<int64_t>(n);
      return true;
    }
  }
  if (n != 0) std::memcpy(buffer_ + used_, data, n);
  used_ += n;
  return true;
}

uint8_t* AppendBatch::extend(size_t n) {
  if (n > capacity_) return nullptr;
  if (n > capacity_ - used_ && !flush()) return nullptr;
  uint8_t* at = buffer_ + used_;
  used_ += n;
  return at;
}

bool AppendBatch::flush() {
  if (used_ == 0) return true;
  if (!file_->WriteAt(flushedEnd_, buffer_, used_)) return false;
  flushedEnd_ += static_cast<int64_t>(used_);
  used_ = 0;
  return true;
}

uint8_t* AppendBatch::heldAt(int64_t offset, size_t n) {
  if (offset < flushedEnd_ || offset - flushedEnd_ + static_cast<int64_t>(n) >
                                  static_cast<int64_t>(used_))
    return nullptr;
  return buffer_ + (offset - flushedEnd_);
}

bool CountReplyInPlace(File* hdr, AppendBatch* pending, int64_t n) {
  const int64_t offset = n * static_cast<int64_t>(rg::kHeaderSize) + rg::kReplyCount;
  if (uint8_t* held = pending->heldAt(offset, 2)) {
    EncodeFixed16(held, static_cast<uint16_t>(DecodeFixed16(held) + 1));
    return true;
  }
  uint8_t count[2];
  if (hdr->PositionalRead(offset, count, 2) != 2) return false;
  EncodeFixed16(count, static_cast<uint16_t>(DecodeFixed16(count) + 1));
  return hdr->PositionalWrite(offset, count, 2);
}

int64_t UnfinishedTailRecords(File* hdr, int64_t records, int64_t datLength) {
  int64_t n = records;
  uint8_t raw[6];  // textPointer and textLength
  while (n > 0) {
    if (!hdr->ReadExactAt((n - 1) * static_cast<int64_t>(rg::kHeaderSize) + rg::kTextPointer, raw,
                          sizeof raw))
      return -1;
    const int64_t pointer = DecodeFixed32(raw);
    const int64_t length = DecodeFixed16(raw + 4);
    // An empty text needs no bytes of the file, wherever its pointer points;
    // a pointer of 0 is damage of another kind, not a batch cut short.
    if (length == 0 || pointer == 0 || pointer - 1 + length <= datLength) break;
    --n;
  }
  return records - n;
}

void BaseStemPath(const std::string& msgBaseDir, const std::string& stem, std::string* out) {
  out->assign(msgBaseDir);
  out->append(stem);
}

size_t DecodeTextBlock(const uint8_t* block, size_t blockLength, uint8_t* out,
                       size_t outCapacity) {
  size_t in = 0, written = 0;
  while (in < blockLength && written < outCapacity) {
    size_t len = block[in++];
    len = std::min(len, blockLength - in);  // a length byte past the block is cut there
    const size_t copy = std::min(len, outCapacity - written);
    if (copy != 0) std::memcpy(out + written, block + in, copy);
    written += copy;
    in += len;
    if (copy < len || written == outCapacity) break;
    out[written++] = '\r';
  }
  return written;
}

size_t EncodeTextLines(const std::string* lines, size_t lineCount, uint8_t* out,
                       size_t outCapacity) {
  size_t written = 0;
  for (size_t i = 0; i < lineCount; ++i) {
    const size_t len = std::min<size_t>(lines[i].size(), 255);
    if (len + 1 > outCapacity - written) break;  // only whole lines go in
    out[written++] = static_cast<uint8_t>(len);
    if (len != 0) std::memcpy(out + written, lines[i].data(), len);
    written += len;
  }
  return written;
}

RegenerateResult RegenerateReplyIndex(Env* env, const std::string& indexPath, File* header) {
  RegenerateResult result;
  if (!env->FileExists(indexPath)) {
    File create;
    env->Open(indexPath, OpenMode::kCreateNew, Share::kDenyNone, &create);
  }
  File index;
  if (!env->Open(indexPath, OpenMode::kUpdate, Share::kDenyReadWrite, &index)) {
    result.kind = RegenerateResult::kOpenFailed;
    return result;
  }
  result.indexLength = index.Size();
  result.headerLength = header->Size();
  if (result.indexLength < 0 || result.headerLength < 0) {
    result.kind = RegenerateResult::kOpenFailed;
    return result;
  }
  // A header file beyond 32767 records (written by another program) has no
  // count in 16 bits: comparing wrapped counts would cut its index to a
  // wrong length, so the index is left as it stands.
  if (result.headerLength / static_cast<int64_t>(rg::kHeaderSize) > kMaxBaseRecords) {
    index.Close();
    return result;
  }
  // Counted wide: an index of 32768 records or more (which the 16-bit count
  // of the BBS would make negative) is compared and padded as it is.
  const int64_t indexRecords = result.indexLength / static_cast<int64_t>(rg::kIndexRecordSize);
  const int64_t headerRecords = result.headerLength / static_cast<int64_t>(rg::kHeaderSize);

  bool rebuild = false;
  if (indexRecords != headerRecords && result.indexLength != 0) {
    // The status byte of the last whole header record.  A header file without
    // one cannot tell; the index is then rebuilt to the header's count.
    uint8_t status = 0;
    const int64_t last = headerRecords - 1;
    if (last < 0 ||
        !header->ReadExactAt(last * static_cast<int64_t>(rg::kHeaderSize) + rg::kStatus, &status,
                             1))
      rebuild = true;
    else if (status & rg::kSent)
      rebuild = true;
    else if (indexRecords < headerRecords) {
      // Pad from the end of the last whole record, so that index record n
      // stays at n * 104 even when a partial record was left at the end.
      result.kind = RegenerateResult::kPadded;
      if (!index.Seek(indexRecords * static_cast<int64_t>(rg::kIndexRecordSize)) ||
          !WriteEmptyIndexRecords(&index, headerRecords - indexRecords))
        result.kind = RegenerateResult::kOpenFailed;
    }
  } else if (result.indexLength == 0 && headerRecords != 0) {
    rebuild = true;
  }

  if (rebuild) {
    // The open handle is truncated in place rather than reopened, so the
    // exclusive hold on the index is never let go while it is rebuilt.
    result.kind = RegenerateResult::kRebuilt;
    if (!index.Truncate(0) || !index.Seek(0) ||
        !WriteEmptyIndexRecords(&index, headerRecords))
      result.kind = RegenerateResult::kOpenFailed;
  }
  index.Close();
  return result;
}

SquashOpen OpenBaseForSquash(Env* env, const std::string& path, File* file) {
  if (!env->FileExists(path)) return SquashOpen::kMissing;
  if (!env->Open(path, OpenMode::kUpdate, Share::kDenyReadWrite, file)) return SquashOpen::kLocked;
  return SquashOpen::kOpened;
}

}  // namespace qx
