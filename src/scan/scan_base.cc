/*
 * Gives the exporters bounded access to a Renegade base that other programs may be changing.
 * OpenScanBase opens the files and measures them; those lengths then limit what HeaderWalk visits
 * and which text blocks are read, until extend() measures again. The walk hands out batched
 * copies, while ReadScanRecord and WriteScanRecord go straight to the file, so a caller can decide
 * on and mark a record in its current state. The stamping and field helpers fill the stored
 * message from the record.
 */
#include "scan/scan_base.h"

#include <cstdio>
#include <cstring>

#include "core/index_repair.h"
#include "scan/export_common.h"
#include "store/coding.h"

namespace qx {

void OpenScanBase(RunContext& ctx, bool withIndex, ScanBase* base) {
  std::string& path = ctx.buffers.pathBuffer;
  BaseStemPath(ctx.system.msgBaseDir, ctx.area.baseName, &path);
  const size_t stemLength = path.size();

  path += ".DAT";
  openOrDie(ctx, path, OpenMode::kUpdate, Share::kDenyNone, &base->text);
  path.resize(stemLength);
  path += ".HDR";
  openOrDie(ctx, path, OpenMode::kUpdate, Share::kDenyNone, &base->header);

  if (withIndex) {
    path.resize(stemLength);
    path += ".IDX";
    // The repair works from the header file, so .HDR must be open by now, and it comes before the
    // index itself is opened.
    repairReplyIndex(ctx.env, ctx.reporter, path, &base->header);
    openOrDie(ctx, path, OpenMode::kUpdate, Share::kDenyNone, &base->index);
  }

  base->texts.begin(&base->text, ctx.buffers.textCache.data(), ctx.buffers.textCache.size());
  base->headerLength = base->header.Size();
  base->textLength = base->text.Size();
  // A negative size counts as an empty file, so empty() is true and the walk finds nothing.
  if (base->headerLength < 0) base->headerLength = 0;
  if (base->textLength < 0) base->textLength = 0;
}

// The batch lives in the shared header cache, so two walks in use at once would overwrite each
// other's records. A cache too small for one record is replaced by single_, which gives batches of
// one.
HeaderWalk::HeaderWalk(RunContext& ctx, ScanBase& base) : base_(base) {
  Buffer& cache = ctx.buffers.headerCache;
  batchRecords_ = cache.size() / rg::kHeaderSize;
  batch_ = cache.data();
  if (batchRecords_ == 0) {
    batch_ = single_;
    batchRecords_ = 1;
  }
}

// Hands out records from the batch and refills it when it is used up. With room for 100 records
// and 250 in the file, the reads fetch 100, 100 and 50; the next call moves batchFirst_ to 250,
// finds nothing remaining and ends the walk.
bool HeaderWalk::next(RenegadeHeader* record, int64_t* number) {
  const int64_t recordSize = static_cast<int64_t>(rg::kHeaderSize);
  if (batchNext_ == batchCount_) {
    // Returning before batchFirst_ moves keeps the position, so a walk reopened by extend() goes
    // on right after the last record handed out.
    if (done_) return false;
    batchFirst_ += static_cast<int64_t>(batchCount_);
    // Zeroing the count here keeps a later call from adding the same batch to batchFirst_ again.
    batchCount_ = batchNext_ = 0;
    const int64_t remaining = base_.headerLength / recordSize - batchFirst_;
    if (remaining <= 0) {
      done_ = true;
      return false;
    }
    size_t want = batchRecords_;
    if (static_cast<int64_t>(want) > remaining) want = static_cast<size_t>(remaining);
    const int64_t got =
        base_.header.PositionalRead(batchFirst_ * recordSize, batch_, want * rg::kHeaderSize);
    if (got < recordSize) {
      done_ = true;
      return false;
    }
    // The division drops a partial record at the end of a short read.
    batchCount_ = static_cast<size_t>(got / recordSize);
    // A short read means the file ended early or failed: stop after it.
    if (batchCount_ < want) done_ = true;
  }
  record->decode(batch_ + batchNext_ * rg::kHeaderSize);
  *number = batchFirst_ + static_cast<int64_t>(batchNext_);
  ++batchNext_;
  return true;
}

bool HeaderWalk::extend() {
  const int64_t recordSize = static_cast<int64_t>(rg::kHeaderSize);
  // The window may hold bytes written after the last measure, not yet whole.
  base_.texts.reset();
  // The header file first: a message is written text first, so the text of
  // every header counted now lies within the text length measured after it.
  const int64_t header = base_.header.Size();
  const int64_t text = base_.text.Size();
  // The text length only grows here, so a smaller or failed measurement does not shrink the limit.
  if (text > base_.textLength) base_.textLength = text;
  // Whole records are compared, so a header still being written does not count yet. On this return
  // done_ is left alone, and a finished walk stays finished.
  if (header / recordSize <= base_.headerLength / recordSize) return false;
  base_.headerLength = header;
  done_ = false;
  return true;
}

bool ReadScanRecord(ScanBase& base, int64_t number, RenegadeHeader* record) {
  uint8_t raw[rg::kHeaderSize];
  if (number < 0 || base.header.PositionalRead(number * static_cast<int64_t>(rg::kHeaderSize), raw,
                                                sizeof raw) != static_cast<int64_t>(sizeof raw))
    return false;
  record->decode(raw);
  return true;
}

// The whole record is replaced, not just the status, so the caller should start from a fresh
// ReadScanRecord or newer changes in the file are lost.
bool WriteScanRecord(ScanBase& base, int64_t number, const RenegadeHeader& record) {
  uint8_t raw[rg::kHeaderSize];
  record.encode(raw);
  if (number < 0) return false;
  const int64_t at = number * static_cast<int64_t>(rg::kHeaderSize);
  return base.header.PositionalWrite(at, raw, sizeof raw);
}

bool ReadScanText(RunContext& ctx, ScanBase& base, const RenegadeHeader& record, int64_t number,
                  size_t* length) {
  if (ReadTextBlock(&base.text, base.textLength, record, ctx.buffers.textBuffer.data(),
                    ctx.buffers.textBuffer.size(), length) == TextRead::kOk)
    return true;
  char line[96];
  // Record numbers start at 0 but are reported from 1: record 0 appears as message 1.
  std::snprintf(line, sizeof line, "Message %lld of %s has no readable text; not exported.",
                static_cast<long long>(number + 1), ctx.area.baseName.c_str());
  ctx.reporter->report(line, kReportWarning, 0);
  return false;
}

bool ReadScanTextIn(RunContext& ctx, ScanBase& base, const RenegadeHeader& record,
                    int64_t number, const uint8_t** text, size_t* length) {
  if (record.textLength > 0 && record.textInside(base.textLength)) {
    bool failed = false;
    // textPointer counts from 1, so a block with pointer 1 starts at file offset 0. The failed
    // flag is not looked at: when no block comes back, the direct read below tries again and gives
    // the warning if it fails too.
    const uint8_t* held =
        base.texts.at(static_cast<int64_t>(record.textPointer) - 1, record.textLength, &failed);
    if (held) {
      *text = held;
      *length = record.textLength;
      return true;
    }
  }
  *text = ctx.buffers.textBuffer.data();
  // This path fills the shared text buffer, so *text holds only until the next direct read.
  return ReadScanText(ctx, base, record, number, length);
}

// The offset is applied to the date alone; the serial uses the plain clock. With the clock at
// 1000000000 and an offset of 3600, the date is made from 1000003600 and the serial from
// 1000000000, and the next export is stamped from 1000000001.
size_t StampExport(RunContext& ctx, const FidoAddress& origin, uint32_t mainDigitValue,
                   int64_t standardOffset, StoredMessageHeader* header, char* msgid) {
  FormatDateTime(CivilFromSeconds(ctx.messageClock + standardOffset), header->dateTime);
  const size_t length = FormatMsgidText(origin, MsgidSerial(mainDigitValue, ctx.messageClock), msgid);
  ctx.messageClock += 1;
  return length;
}

void WarnUnmarkedRecord(RunContext& ctx, int64_t number) {
  char line[96];
  std::snprintf(line, sizeof line, "Unable to mark message %lld of %s as sent.",
                static_cast<long long>(number + 1), ctx.area.baseName.c_str());
  ctx.reporter->report(line, kReportWarning, 0);
}

void WarnUnindexedRecord(RunContext& ctx, int64_t number) {
  char line[96];
  std::snprintf(line, sizeof line, "Unable to write the reply index entry of message %lld of %s.",
                static_cast<long long>(number + 1), ctx.area.baseName.c_str());
  ctx.reporter->report(line, kReportWarning, 0);
}

// The buffer needs width + 1 bytes: a length of 40 with a width of 35 copies 35 characters and
// puts the NUL in out[35]. The copy starts at field + 1 to skip the length byte.
void CopyPrefixed(char* out, size_t width, const uint8_t* field, size_t fieldSize) {
  size_t n = PrefixedLength(field, fieldSize);
  if (n > width) n = width;
  std::memcpy(out, field + 1, n);
  out[n] = '\0';
}

// Re-casing works on the copied names, so the record can be written back unchanged. The origin is
// whatever from address the record holds at the call; the echomail scan therefore sets the area's
// address in it beforehand.
void SetExportedParties(const RenegadeHeader& record, const uint8_t* fromName,
                        StoredMessageHeader* header) {
  CopyPrefixed(header->fromUserName, msg::kNameWidth, fromName, rg::kNameField);
  RecaseSender(header->fromUserName);
  CopyPrefixed(header->toUserName, msg::kNameWidth, record.toName1, rg::kNameField);
  RecaseRecipient(header->toUserName);
  CopyPrefixed(header->subject, msg::kSubjectWidth, record.subject, rg::kSubjectField);
  header->setOrigin(record.fromAddress());
  header->setDestination(record.toAddress());
}

}  // namespace qx
