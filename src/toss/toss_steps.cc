#include "toss/toss_steps.h"

#include <cstdio>
#include <cstring>

#include "core/index_repair.h"
#include "store/coding.h"
#include "toss/announce.h"
#include "toss/text_convert.h"

namespace qx {

bool openStoredMessage(RunContext& ctx, const std::string& path, File* file,
                       StoredMessageHeader* header) {
  // A symbolic link is never followed: it could bring in any file of the
  // system as a message.
  if (!ctx.env->Open(path, OpenMode::kRead | kNoFollow, Share::kDenyReadWrite, file)) {
    if (!ctx.env->IsSymbolicLink(path)) ctx.reporter->openOrDieFailed(path);
    char text[300];
    std::snprintf(text, sizeof text, "Warning: \"%.200s\" is a symbolic link; not imported.",
                  path.c_str());
    ctx.reporter->report(text, kReportWarning, 0);
    return false;
  }
  const int64_t got = ReadStoredMessageHeader(file, header);
  if (got == static_cast<int64_t>(msg::kHeaderSize)) return true;
  file->Close();
  char text[300];
  std::snprintf(text, sizeof text, "Warning: \"%.200s\" is shorter than a message header.",
                path.c_str());
  ctx.reporter->report(text, kReportWarning, 0);
  return false;
}

size_t readStoredText(RunContext& ctx, File* file, bool* cut) {
  ensureBuffer(ctx, &ctx.buffers.textBuffer, 2 * kBlock);
  uint8_t* text = ctx.buffers.textBuffer.data();
  const int64_t size = file->Size();
  int64_t remaining = size - static_cast<int64_t>(msg::kHeaderSize);
  if (remaining < 0) remaining = 0;
  size_t want = remaining > static_cast<int64_t>(kBlock) ? kBlock - 1
                                                         : static_cast<size_t>(remaining);
  if (cut) *cut = remaining > static_cast<int64_t>(kBlock);
  size_t got = 0;
  if (file->Seek(static_cast<int64_t>(msg::kHeaderSize))) {
    while (got < want) {
      const int64_t n = file->Read(text + got, want - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  text[got] = 0;
  file->Close();
  return got;
}

void warnTextCut(RunContext& ctx, const std::string& path) {
  char text[300];
  std::snprintf(text, sizeof text, "Warning: \"%.200s\" is too long; its text was cut.",
                path.c_str());
  ctx.reporter->report(text, kReportWarning, 0);
}

void cleanMessage(RunContext& ctx, StoredMessageHeader* header, size_t* length,
                  size_t textStart) {
  ensureBuffer(ctx, &ctx.buffers.outputBuffer, 2 * kBlock);
  const RunOptions& o = ctx.options;
  int32_t found = 0;
  cleanImportedMessage(CleanRules{o.tabExpansion, o.tabWidth, o.colourConversion}, header,
                       ctx.buffers.textBuffer.data(), length, textStart,
                       ctx.buffers.outputBuffer.data(), &found);
  const int64_t sum = static_cast<int64_t>(ctx.counters.filtered) + found;
  ctx.counters.filtered = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

void fillImportedHeader(const RunContext& ctx, const StoredMessageHeader& message,
                        RenegadeHeader* header) {
  *header = RenegadeHeader();
  const size_t fromLength = BoundedLength(message.fromUserName, msg::kNameWidth);
  const size_t toLength = BoundedLength(message.toUserName, msg::kNameWidth);
  for (uint8_t* field : {header->fromName1, header->fromName2, header->fromName3}) {
    EncodePrefixed(field, rg::kNameField, message.fromUserName, fromLength);
  }
  for (uint8_t* field : {header->toName1, header->toName2, header->toName3}) {
    EncodePrefixed(field, rg::kNameField, message.toUserName, toLength);
  }
  header->setFromAddress(message.origin());
  header->setToAddress(message.destination());
  header->date = static_cast<uint32_t>(ctx.messageClock + 3600);
  header->dayOfWeek = static_cast<uint8_t>(ctx.startDayOfWeek);
  const bool netmail = ctx.options.inNetmailPass();
  uint8_t status = rg::kSent;
  if (netmail) status |= rg::kNetmail;
  if ((message.attribute & msg::kPrivate) && ctx.area.privateAllowed) status |= rg::kPrivate;
  header->status = status;
  EncodePrefixed(header->subject, rg::kSubjectField, message.subject,
                 BoundedLength(message.subject, msg::kSubjectWidth));
  EncodePrefixed(header->originDate, rg::kOriginDateField, message.dateTime,
                 BoundedLength(message.dateTime, rg::kOriginDateField - 1));
}

void finishTossArea(RunContext& ctx, int32_t imported, uint32_t through, bool leftBehind,
                    bool ending) {
  ctx.tossed.known = true;
  ctx.tossed.through = through;
  if (imported > 0) {
    char line[80];
    if (ctx.options.logLevel == 2) {
      std::snprintf(line, sizeof line, "Area: %-8s -=- Imported %4i\n", ctx.area.baseName.c_str(),
                    static_cast<int>(imported));
      ctx.reporter->logText(line);
    }
    std::snprintf(line, sizeof line, "Area: '%.8s' - Imported: %8ld", ctx.area.baseName.c_str(),
                  static_cast<long>(imported));
    ctx.reporter->showStatus(line, 6, 15);
  }
  ctx.tossLeftMessages = leftBehind;
  if (ctx.options.deleteHighWater && !(ending && ctx.options.doDelete)) {
    DeleteHighWaterMark(ctx.env, ctx.area.msgDir);
  }
}

void AnnouncingSink::version(const char* text, size_t length) {
  announceVersion(ctx_, text, length);
}

void RenegadeAppender::writeFailed(RunContext& ctx, const std::string& path) {
  char text[300];
  std::snprintf(text, sizeof text, "Error writing \"%.200s\".", path.c_str());
  ctx.reporter->report(text, kReportFatal, 5);
}

void RenegadeAppender::open(RunContext& ctx, const std::string& stem, bool linking,
                            size_t messageFiles) {
  WorkBuffers& b = ctx.buffers;
  const RunOptions& o = ctx.options;
  ensureBuffer(ctx, &b.textBuffer, 2 * kBlock);
  ensureBuffer(ctx, &b.outputBuffer, 2 * kBlock);
  const size_t headerRecords = o.headerBufferRecords ? o.headerBufferRecords : 1;
  const size_t textBytes = (o.textBufferBlocks ? o.textBufferBlocks : 1) * kBlock;
  const size_t indexRecords = o.indexBufferRecords ? o.indexBufferRecords : 1;
  ensureBuffer(ctx, &b.headerCache, headerRecords * rg::kHeaderSize);
  ensureBuffer(ctx, &b.textCache, textBytes);
  if (linking) ensureBuffer(ctx, &b.indexCache, indexRecords * rg::kIndexRecordSize);

  BaseStemPath(ctx.system.msgBaseDir, stem, &stemPath_);
  datPath_ = stemPath_ + ".DAT";
  hdrPath_ = stemPath_ + ".HDR";
  idxPath_ = stemPath_ + ".IDX";
  openOrDie(ctx, datPath_, OpenMode::kUpdate, Share::kDenyNone, &dat_);
  openOrDie(ctx, hdrPath_, OpenMode::kUpdate, Share::kDenyNone, &hdr_);
  const int64_t hdrLength = hdr_.Size();
  if (hdrLength < 0) ctx.reporter->openOrDieFailed(hdrPath_);
  writtenHeaders_ = hdrLength / static_cast<int64_t>(rg::kHeaderSize);
  stem_ = stem;
  full_ = writtenHeaders_ >= kMaxRecords;
  warnedFull_ = false;
  if (full_) {
    // Nothing goes into a full base, so none of it is touched: its index is
    // not rebuilt and a partial record at the end is not cut off.
    hdr_.Close();
    dat_.Close();
    linking_ = false;
    return;
  }

  linking_ = linking;
  if (linking) {
    repairReplyIndex(ctx.env, ctx.reporter, idxPath_, &hdr_);
    openOrDie(ctx, idxPath_, OpenMode::kUpdate, Share::kDenyNone, &idx_);
    if (!index_.begin(&idx_, writtenHeaders_, messageFiles, &b.replyIndex, b.indexCache.data(),
                      indexRecords)) {
      writeFailed(ctx, idxPath_);
    }
  }
  // The header batch starts where the next record goes: at the last whole
  // record, so that a partial record left at the end is overwritten rather
  // than shifting every later record.
  if (hdrLength % static_cast<int64_t>(rg::kHeaderSize) != 0 &&
      !hdr_.Truncate(writtenHeaders_ * static_cast<int64_t>(rg::kHeaderSize))) {
    writeFailed(ctx, hdrPath_);
  }
  if (!headers_.begin(&hdr_, b.headerCache.data(), headerRecords * rg::kHeaderSize) ||
      !texts_.begin(&dat_, b.textCache.data(), textBytes)) {
    writeFailed(ctx, hdrPath_);
  }
  open_ = true;
}

void RenegadeAppender::linkReply(RunContext& ctx, RenegadeHeader* header,
                                 const KludgeValues& kludges) {
  if (kludges.replyCrc == 0) return;
  bool ok = true;
  const int64_t m = index_.find(kludges.replyCrc, kludges.replyText, kludges.replyLength, &ok);
  if (!ok) writeFailed(ctx, idxPath_);
  if (m < 0 || m >= writtenHeaders_ || writtenHeaders_ - m > 0xFFFF) return;
  header->replyBack = static_cast<uint16_t>(writtenHeaders_ - m);
  if (!CountReplyInPlace(&hdr_, &headers_, m)) writeFailed(ctx, hdrPath_);
  ++ctx.counters.linked;
}

void RenegadeAppender::warnFull(RunContext& ctx) {
  if (warnedFull_) return;
  warnedFull_ = true;
  char text[120];
  std::snprintf(text, sizeof text,
                "Base %.8s is full (32767 messages); the rest is left for the next run.",
                stem_.c_str());
  ctx.reporter->report(text, kReportWarning, 0);
}

bool RenegadeAppender::append(RunContext& ctx, RenegadeHeader* header, size_t textLength,
                              const EncodeRules& rules, const KludgeValues* kludges) {
  if (!open_ || full_) return false;
  uint8_t* out = ctx.buffers.outputBuffer.data();
  size_t outCapacity = ctx.buffers.outputBuffer.size();
  // textLength is a 16-bit field: the block never grows beyond it.
  if (outCapacity > 0xFFFF) outCapacity = 0xFFFF;
  const size_t encoded = encodeRenegadeText(ctx.buffers.textBuffer.data(), textLength, rules,
                                            out, outCapacity, &textCut_);
  header->textPointer = static_cast<uint32_t>(texts_.nextOffset() + 1);
  header->textLength = static_cast<uint16_t>(encoded);
  if (linking_ && kludges) linkReply(ctx, header, *kludges);

  header->encode(raw_);
  if (!headers_.append(raw_, rg::kHeaderSize)) writeFailed(ctx, hdrPath_);
  ++writtenHeaders_;
  if (writtenHeaders_ >= kMaxRecords) full_ = true;
  if (!texts_.append(out, encoded)) writeFailed(ctx, datPath_);
  if (linking_) {
    const bool has = kludges && kludges->msgidCrc != 0;
    if (!index_.append(has ? kludges->msgidCrc : 0, has ? kludges->msgidText : "",
                       has ? kludges->msgidLength : 0)) {
      writeFailed(ctx, idxPath_);
    }
  }
  ++ctx.messageClock;
  return true;
}

void RenegadeAppender::finish(RunContext& ctx) {
  if (!open_) return;
  open_ = false;
  if (!texts_.flush()) writeFailed(ctx, datPath_);
  if (!headers_.flush()) writeFailed(ctx, hdrPath_);
  hdr_.Close();
  dat_.Close();
  if (linking_) {
    if (!index_.flush()) writeFailed(ctx, idxPath_);
    idx_.Close();
  }
}

}  // namespace qx
