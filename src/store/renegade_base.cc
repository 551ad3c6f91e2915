// Renegade message bases: record coding, text blocks, batched appends, the
// reply index repair and the exclusive open of squash.

#include "store/renegade_base.h"

#include <algorithm>
#include <cstring>

#include "store/coding.h"

namespace qx {

namespace {

void Get(const uint8_t* raw, size_t offset, uint8_t* field, size_t width) {
  std::memcpy(field, raw + offset, width);
}
void Put(uint8_t* raw, size_t offset, const uint8_t* field, size_t width) {
  std::memcpy(raw + offset, field, width);
}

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

void RenegadeHeader::decode(const uint8_t* raw) {
  fromAnon = raw[rg::kFromAnon];
  fromUserNumber = DecodeFixed16(raw + rg::kFromUserNumber);
  Get(raw, rg::kFromName1, fromName1, rg::kNameField);
  Get(raw, rg::kFromName2, fromName2, rg::kNameField);
  Get(raw, rg::kFromName3, fromName3, rg::kNameField);
  fromZone = DecodeFixed16(raw + rg::kFromZone);
  fromNet = DecodeFixed16(raw + rg::kFromNet);
  fromNode = DecodeFixed16(raw + rg::kFromNode);
  fromPoint = DecodeFixed16(raw + rg::kFromPoint);
  toAnon = raw[rg::kToAnon];
  toUserNumber = DecodeFixed16(raw + rg::kToUserNumber);
  Get(raw, rg::kToName1, toName1, rg::kNameField);
  Get(raw, rg::kToName2, toName2, rg::kNameField);
  Get(raw, rg::kToName3, toName3, rg::kNameField);
  toZone = DecodeFixed16(raw + rg::kToZone);
  toNet = DecodeFixed16(raw + rg::kToNet);
  toNode = DecodeFixed16(raw + rg::kToNode);
  toPoint = DecodeFixed16(raw + rg::kToPoint);
  textPointer = DecodeFixed32(raw + rg::kTextPointer);
  textLength = DecodeFixed16(raw + rg::kTextLength);
  replyBack = DecodeFixed16(raw + rg::kReplyBack);
  date = DecodeFixed32(raw + rg::kDate);
  dayOfWeek = raw[rg::kDayOfWeek];
  status = raw[rg::kStatus];
  replyCount = DecodeFixed16(raw + rg::kReplyCount);
  Get(raw, rg::kSubject, subject, rg::kSubjectField);
  Get(raw, rg::kOriginDate, originDate, rg::kOriginDateField);
  fileAttached = raw[rg::kFileAttached];
  netAttributes = DecodeFixed16(raw + rg::kNetAttributes);
  reserved1 = raw[rg::kReserved1];
  reserved2 = raw[rg::kReserved2];
}

void RenegadeHeader::encode(uint8_t* raw) const {
  raw[rg::kFromAnon] = fromAnon;
  EncodeFixed16(raw + rg::kFromUserNumber, fromUserNumber);
  Put(raw, rg::kFromName1, fromName1, rg::kNameField);
  Put(raw, rg::kFromName2, fromName2, rg::kNameField);
  Put(raw, rg::kFromName3, fromName3, rg::kNameField);
  EncodeFixed16(raw + rg::kFromZone, fromZone);
  EncodeFixed16(raw + rg::kFromNet, fromNet);
  EncodeFixed16(raw + rg::kFromNode, fromNode);
  EncodeFixed16(raw + rg::kFromPoint, fromPoint);
  raw[rg::kToAnon] = toAnon;
  EncodeFixed16(raw + rg::kToUserNumber, toUserNumber);
  Put(raw, rg::kToName1, toName1, rg::kNameField);
  Put(raw, rg::kToName2, toName2, rg::kNameField);
  Put(raw, rg::kToName3, toName3, rg::kNameField);
  EncodeFixed16(raw + rg::kToZone, toZone);
  EncodeFixed16(raw + rg::kToNet, toNet);
  EncodeFixed16(raw + rg::kToNode, toNode);
  EncodeFixed16(raw + rg::kToPoint, toPoint);
  EncodeFixed32(raw + rg::kTextPointer, textPointer);
  EncodeFixed16(raw + rg::kTextLength, textLength);
  EncodeFixed16(raw + rg::kReplyBack, replyBack);
  EncodeFixed32(raw + rg::kDate, date);
  raw[rg::kDayOfWeek] = dayOfWeek;
  raw[rg::kStatus] = status;
  EncodeFixed16(raw + rg::kReplyCount, replyCount);
  Put(raw, rg::kSubject, subject, rg::kSubjectField);
  Put(raw, rg::kOriginDate, originDate, rg::kOriginDateField);
  raw[rg::kFileAttached] = fileAttached;
  EncodeFixed16(raw + rg::kNetAttributes, netAttributes);
  raw[rg::kReserved1] = reserved1;
  raw[rg::kReserved2] = reserved2;
}

bool RenegadeHeader::fromNamed() const { return NamedSide(fromName1, fromName2, fromName3); }
bool RenegadeHeader::toNamed() const { return NamedSide(toName1, toName2, toName3); }

void ReplyIndexRecord::decode(const uint8_t* raw) {
  msgidCrc = DecodeFixed32(raw + rg::kIndexCrc);
  const size_t n = BoundedLength(raw + rg::kIndexText, rg::kIndexTextWidth);
  std::memcpy(msgidText, raw + rg::kIndexText, n);
  msgidText[n] = '\0';
}

void ReplyIndexRecord::encode(uint8_t* raw) const {
  EncodeFixed32(raw + rg::kIndexCrc, msgidCrc);
  size_t n = 0;
  while (n < rg::kIndexTextWidth && msgidText[n] != '\0') ++n;
  EncodeBounded(raw + rg::kIndexText, rg::kIndexTextWidth, msgidText, n);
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
  // An empty block needs no bytes of the file, wherever its pointer points.
  if (header.textLength == 0) return TextRead::kOk;
  if (header.textPointer == 0) return TextRead::kUnreadable;
  const int64_t start = static_cast<int64_t>(header.textPointer) - 1;
  const int64_t end = start + header.textLength;
  if (end > datLength || header.textLength > outCapacity) return TextRead::kUnreadable;
  if (!dat->ReadExactAt(start, out, header.textLength)) return TextRead::kFailed;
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
