#include "toss/toss_steps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/index_repair.h"
#include "store/coding.h"
#include "toss/announce.h"
#include "toss/text_convert.h"

namespace qx {

namespace {

void warnShortMessage(RunContext& ctx, const std::string& path) {
  char text[300];
  std::snprintf(text, sizeof text, "Warning: \"%.200s\" is shorter than a message header.",
                path.c_str());
  ctx.reporter->report(text, kReportWarning, 0);
}

// The bytes of text to read after the header of a file of `size` bytes: all
// of them, or kBlock - 1 when more than kBlock remain (*cut).
size_t textToRead(int64_t size, bool* cut) {
  int64_t remaining = size - static_cast<int64_t>(msg::kHeaderSize);
  if (remaining < 0) remaining = 0;
  if (cut) *cut = remaining > static_cast<int64_t>(kBlock);
  return remaining > static_cast<int64_t>(kBlock) ? kBlock - 1 : static_cast<size_t>(remaining);
}

// Reply counts gathered before they are raised together, and the most
// records between two answered ones that are read and written with them.
constexpr size_t kGatheredCounts = 16384;
constexpr int64_t kCountRunGap = 12;

// Reads n bytes at `offset` in positional reads, going on after a short one.
bool readExactAt(File* file, int64_t offset, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const int64_t r = file->PositionalRead(offset + static_cast<int64_t>(got), out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

void passOverLinkOrDie(RunContext& ctx, const std::string& path) {
  if (!ctx.env->IsSymbolicLink(path)) ctx.reporter->openOrDieFailed(path);
  char text[300];
  std::snprintf(text, sizeof text, "Warning: \"%.200s\" is a symbolic link; not imported.",
                path.c_str());
  ctx.reporter->report(text, kReportWarning, 0);
}

bool openStoredMessage(RunContext& ctx, const std::string& path, File* file,
                       StoredMessageHeader* header) {
  // A symbolic link is never followed: it could bring in any file of the
  // system as a message.
  if (!ctx.env->Open(path, OpenMode::kRead | kNoFollow, Share::kDenyReadWrite, file)) {
    passOverLinkOrDie(ctx, path);
    return false;
  }
  const int64_t got = ReadStoredMessageHeader(file, header);
  if (got == static_cast<int64_t>(msg::kHeaderSize)) return true;
  file->Close();
  warnShortMessage(ctx, path);
  return false;
}

size_t storedMessageBytes(int64_t size, bool* cut) {
  return msg::kHeaderSize + textToRead(size, cut);
}

bool takeStoredMessage(RunContext& ctx, const std::string& path, const uint8_t* raw, size_t got,
                       StoredMessageHeader* header, size_t* length) {
  if (got < msg::kHeaderSize) {
    warnShortMessage(ctx, path);
    return false;
  }
  header->decode(raw);
  *length = got - msg::kHeaderSize;
  uint8_t* text = ctx.buffers.textBuffer.data();
  std::memcpy(text, raw + msg::kHeaderSize, *length);
  text[*length] = 0;
  return true;
}

bool readStoredMessage(RunContext& ctx, const std::string& path, File* file,
                       StoredMessageHeader* header, size_t* length, bool* cut) {
  ensureBuffer(ctx, &ctx.buffers.textBuffer, 2 * kBlock);
  ensureBuffer(ctx, &ctx.buffers.outputBuffer, 2 * kBlock);
  // The length the open found: the file is held exclusively, so it is still
  // the length now, and one read takes header and text.
  const int64_t size = file->OpenedLength() >= 0 ? file->OpenedLength() : file->Size();
  const size_t want = storedMessageBytes(size, cut);
  uint8_t* raw = ctx.buffers.outputBuffer.data();
  size_t got = 0;
  while (got < want) {
    const int64_t n = file->Read(raw + got, want - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  file->Close();
  return takeStoredMessage(ctx, path, raw, got, header, length);
}

size_t readStoredText(RunContext& ctx, File* file, bool* cut) {
  ensureBuffer(ctx, &ctx.buffers.textBuffer, 2 * kBlock);
  uint8_t* text = ctx.buffers.textBuffer.data();
  const size_t want = textToRead(file->Size(), cut);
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

void showImporting(RunContext& ctx, uint32_t number) {
  // "Importing: %8lu", put together by hand: it is shown for every message.
  char status[32] = "Importing: ";
  char digits[12];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  size_t at = 11;
  for (size_t pad = n; pad < 8; ++pad) status[at++] = ' ';
  while (n > 0) status[at++] = digits[--n];
  status[at] = '\0';
  ctx.reporter->showStatus(status, 5, 15);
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

void RenegadeAppender::cutUnfinished(RunContext& ctx, int64_t* hdrLength) {
  const int64_t datLength = dat_.Size();
  if (datLength < 0) ctx.reporter->openOrDieFailed(datPath_);
  const int64_t records = *hdrLength / static_cast<int64_t>(rg::kHeaderSize);
  const int64_t cut = UnfinishedTailRecords(&hdr_, records, datLength);
  if (cut < 0) ctx.reporter->openOrDieFailed(hdrPath_);
  if (cut == 0) return;
  const int64_t keep = records - cut;
  if (!hdr_.Truncate(keep * static_cast<int64_t>(rg::kHeaderSize))) writeFailed(ctx, hdrPath_);
  *hdrLength = keep * static_cast<int64_t>(rg::kHeaderSize);
  // Their index records go with them, so that the index stays in step.
  if (ctx.env->FileExists(idxPath_)) {
    File idx;
    openOrDie(ctx, idxPath_, OpenMode::kUpdate, Share::kDenyNone, &idx);
    const int64_t idxLength = idx.Size();
    if (idxLength > keep * static_cast<int64_t>(rg::kIndexRecordSize) &&
        !idx.Truncate(keep * static_cast<int64_t>(rg::kIndexRecordSize))) {
      writeFailed(ctx, idxPath_);
    }
  }
  char text[300];
  std::snprintf(text, sizeof text,
                "Removed %ld records of an unfinished toss from %.200s.", static_cast<long>(cut),
                hdrPath_.c_str());
  ctx.reporter->report(text, kReportWarning, 0);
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
  int64_t hdrLength = hdr_.Size();
  if (hdrLength < 0) ctx.reporter->openOrDieFailed(hdrPath_);
  stem_ = stem;
  cutUnfinished(ctx, &hdrLength);
  writtenHeaders_ = hdrLength / static_cast<int64_t>(rg::kHeaderSize);
  firstHeld_ = writtenHeaders_;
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
  answered_.clear();
  answered_.reserve(kGatheredCounts + headerRecords);
  tags_.clear();
  tags_.reserve(headerRecords);
  notWritten_.clear();
  headerBytes_ = headerRecords * rg::kHeaderSize;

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
  // The records are numbered from the count measured above; a record the
  // BBS appends from here on is found when the batch is written.
  headers_.moveTo(writtenHeaders_ * static_cast<int64_t>(rg::kHeaderSize));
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
  uint8_t* held = m >= firstHeld_ ? headers_.heldAt(m * static_cast<int64_t>(rg::kHeaderSize) +
                                                      rg::kReplyCount, 2)
                                   : nullptr;
  if (held) {
    // Held in this batch with the reply: counted there, written with it.
    EncodeFixed16(held, static_cast<uint16_t>(DecodeFixed16(held) + 1));
  } else {
    answered_.push_back(m);
  }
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
                              const EncodeRules& rules, const KludgeValues* kludges,
                              uint32_t tag) {
  if (!open_ || full_) return false;
  if (linking_ && kludges) index_.prefetchRecords(kludges->replyCrc);
  uint8_t* out = ctx.buffers.outputBuffer.data();
  size_t outCapacity = ctx.buffers.outputBuffer.size();
  // textLength is a 16-bit field: the block never grows beyond it.
  if (outCapacity > 0xFFFF) outCapacity = 0xFFFF;
  const size_t encoded = encodeRenegadeText(ctx.buffers.textBuffer.data(), textLength, rules,
                                            out, outCapacity, &textCut_);
  // The batch goes out whole when its headers or index records fill their
  // part; texts that fill theirs first go out on their own, ahead of the
  // headers that will point into them.  The text batch holds at least one
  // block, so a text always fits into an empty one.
  if (!headers_.fits(rg::kHeaderSize) ||
      (linking_ && (!index_.batchHasRoom() || answered_.size() >= answered_.capacity()))) {
    commit(ctx, false);
    // The BBS may have filled the base meanwhile.
    if (full_) return false;
  }
  if (!texts_.fits(encoded)) writeTexts(ctx);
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
  tags_.push_back(tag);
  ++ctx.messageClock;
  return true;
}

void RenegadeAppender::keepFitting(RunContext& ctx, int64_t records) {
  const auto size = static_cast<int64_t>(rg::kHeaderSize);
  const int64_t count = static_cast<int64_t>(headers_.held()) / size;
  const int64_t keep = std::max<int64_t>(0, std::min(count, kMaxRecords - records));
  if (keep == count) return;
  full_ = true;
  uint8_t* held = headers_.heldData();
  // The links of the messages given up go with them: a count they raised in
  // the batch is lowered again, one gathered for the file is taken back.
  for (int64_t i = keep; i < count; ++i) {
    const uint16_t back = DecodeFixed16(held + i * size + rg::kReplyBack);
    if (back == 0) continue;
    --ctx.counters.linked;
    const int64_t target = firstHeld_ + i - back;
    if (target >= firstHeld_ + keep) continue;
    if (target >= firstHeld_) {
      uint8_t* c = held + (target - firstHeld_) * size + rg::kReplyCount;
      EncodeFixed16(c, static_cast<uint16_t>(DecodeFixed16(c) - 1));
      continue;
    }
    const auto it = std::find(answered_.rbegin(), answered_.rend(), target);
    if (it != answered_.rend()) answered_.erase(std::next(it).base());
  }
  // Texts are held in the order of their headers: the first text given up
  // starts where the rest of the text batch is cut off.
  const int64_t textCut = DecodeFixed32(held + keep * size + rg::kTextPointer) - 1 -
                          texts_.flushedEnd();
  texts_.keepHeld(static_cast<size_t>(std::max<int64_t>(0, textCut)));
  headers_.keepHeld(static_cast<size_t>(keep * size));
  if (linking_) index_.keepHeld(keep);
  writtenHeaders_ = firstHeld_ + keep;
  notWritten_.assign(tags_.begin() + keep, tags_.end());
  tags_.resize(static_cast<size_t>(keep));
}

void RenegadeAppender::moveHeld(RunContext& ctx, int64_t textShift, int64_t newFirst) {
  const int64_t shift = newFirst - firstHeld_;
  // Nobody wrote to the base since the last batch: nothing moves.
  if (shift == 0 && textShift == 0) return;
  uint8_t* rec = headers_.heldData();
  const size_t count = headers_.held() / rg::kHeaderSize;
  for (size_t i = 0; i < count; ++i, rec += rg::kHeaderSize) {
    if (textShift != 0) shiftHeldText(rec, textShift);
    const uint16_t back = DecodeFixed16(rec + rg::kReplyBack);
    const int64_t number = firstHeld_ + static_cast<int64_t>(i);
    if (shift == 0 || back == 0 || number - back >= firstHeld_) continue;
    // A link into the file: the BBS's new records now lie between.  After a
    // shrink the record it named may be gone: the link is dropped.
    const int64_t target = number - back;
    const int64_t moved = back + shift;
    if (shift < 0 || moved > 0xFFFF) {
      EncodeFixed16(rec + rg::kReplyBack, 0);
      // After a shrink every gathered count is dropped below.
      for (size_t k = 0; shift > 0 && k < answered_.size(); ++k) {
        if (answered_[k] == target) {
          answered_.erase(answered_.begin() + static_cast<long>(k));
          break;
        }
      }
      --ctx.counters.linked;
    } else {
      EncodeFixed16(rec + rg::kReplyBack, static_cast<uint16_t>(moved));
    }
  }
  // A header file that shrank under the batch was cut or rewritten: the
  // gathered record numbers may name other messages now, so their counts
  // are left as they are.
  if (shift < 0) answered_.clear();
  if (shift != 0) {
    headers_.moveTo(newFirst * static_cast<int64_t>(rg::kHeaderSize));
    if (linking_ && !index_.moveHeld(newFirst)) writeFailed(ctx, idxPath_);
    writtenHeaders_ += shift;
    firstHeld_ = newFirst;
    if (writtenHeaders_ >= kMaxRecords) full_ = true;
  }
  if (textShift != 0) texts_.moveTo(texts_.flushedEnd() + textShift);
}

void RenegadeAppender::shiftHeldText(uint8_t* record, int64_t textShift) {
  // Only a text still held moves: one written ahead of its header keeps
  // its place.
  const int64_t pointer = DecodeFixed32(record + rg::kTextPointer);
  if (pointer - 1 < texts_.flushedEnd()) return;
  EncodeFixed32(record + rg::kTextPointer, static_cast<uint32_t>(pointer + textShift));
}

void RenegadeAppender::writeTexts(RunContext& ctx) {
  // Held alone while the text file is measured and written, as for a whole
  // batch; the held texts go where the file ends now, the BBS's texts
  // appended since before them.
  const bool alone = holdAlone(ctx, true);
  const int64_t datEnd = dat_.Size();
  if (datEnd < 0) writeFailed(ctx, datPath_);
  moveHeld(ctx, datEnd - texts_.flushedEnd(), firstHeld_);
  const int64_t datStart = texts_.flushedEnd();
  const int64_t datStop = texts_.nextOffset();
  if (!texts_.flush()) {
    cutBack(&dat_, datStart, datStop);
    writeFailed(ctx, datPath_);
  }
  if (alone) holdAlone(ctx, false);
}

void RenegadeAppender::cutBack(File* file, int64_t start, int64_t end) {
  const int64_t now = file->Size();
  if (now > start && now <= end) file->Truncate(start);
}

bool RenegadeAppender::holdAlone(RunContext& ctx, bool alone) {
  // The sharing changed in place where the platform can.
  const Share share = alone ? Share::kDenyReadWrite : Share::kDenyNone;
  if (hdr_.ChangeSharing(share)) {
    if (dat_.ChangeSharing(share)) return alone;
    // The text file is held by somebody else: both are shared again.
    if (alone && hdr_.ChangeSharing(Share::kDenyNone) && dat_.ChangeSharing(Share::kDenyNone)) {
      return false;
    }
  } else if (alone && hdr_.ChangeSharing(Share::kDenyNone)) {
    return false;  // the header file is held by somebody else
  }
  // Otherwise the files are opened again in place, so the batches' handles
  // stay.
  hdr_.Close();
  dat_.Close();
  if (alone && ctx.env->Open(hdrPath_, OpenMode::kUpdate, Share::kDenyReadWrite, &hdr_) &&
      ctx.env->Open(datPath_, OpenMode::kUpdate, Share::kDenyReadWrite, &dat_)) {
    return true;
  }
  hdr_.Close();
  dat_.Close();
  openOrDie(ctx, hdrPath_, OpenMode::kUpdate, Share::kDenyNone, &hdr_);
  openOrDie(ctx, datPath_, OpenMode::kUpdate, Share::kDenyNone, &dat_);
  return false;
}

void RenegadeAppender::commit(RunContext& ctx, bool last) {
  if (headers_.held() == 0 && texts_.held() == 0 && (!last || answered_.empty())) return;
  // While the batch is measured and written the base is held alone, as the
  // BBS holds it while it posts, so that no post comes between the two.
  // When the BBS has the base open, the batch goes out beside it.
  const bool alone = holdAlone(ctx, true);
  // Where the files end now, as the BBS may have appended since the last
  // batch: whole records of the header file (a record the BBS is still
  // writing is left its place).
  const int64_t datEnd = dat_.Size();
  if (datEnd < 0) writeFailed(ctx, datPath_);
  const int64_t hdrEnd = hdr_.Size();
  if (hdrEnd < 0) writeFailed(ctx, hdrPath_);
  const int64_t records =
      (hdrEnd + static_cast<int64_t>(rg::kHeaderSize) - 1) / static_cast<int64_t>(rg::kHeaderSize);
  keepFitting(ctx, records);
  moveHeld(ctx, datEnd - texts_.flushedEnd(), records);

  const int64_t datStart = texts_.flushedEnd();
  const int64_t datStop = texts_.nextOffset();
  const int64_t hdrStart = headers_.flushedEnd();
  const int64_t hdrStop = headers_.nextOffset();
  const int64_t idxStart = linking_ ? index_.recordsInFile() * static_cast<int64_t>(rg::kIndexRecordSize) : 0;
  if (!texts_.flush()) {
    cutBack(&dat_, datStart, datStop);
    writeFailed(ctx, datPath_);
  }
  if (!headers_.flush()) {
    cutBack(&hdr_, hdrStart, hdrStop);
    cutBack(&dat_, datStart, datStop);
    writeFailed(ctx, hdrPath_);
  }
  if (linking_ && !index_.flush()) {
    // Without their index records the messages are taken out again, so
    // that the next run imports them with theirs.
    cutBack(&idx_, idxStart, INT64_MAX);
    cutBack(&hdr_, hdrStart, hdrStop);
    cutBack(&dat_, datStart, datStop);
    writeFailed(ctx, idxPath_);
  }
  if (hdrStop > hdrStart) ++batches_;
  tags_.clear();
  firstHeld_ = writtenHeaders_;
  // The replies are in the base: the messages they answer count them.  The
  // last counts are raised beside the caller where a second thread can do
  // it: the base stays held until close().  A stop before they are raised
  // leaves them too low, never a reply counted that is not in the base.
  if (last && !answered_.empty()) {
    uint8_t* run = ctx.buffers.headerCache.data();
    countsFailed_ = false;
    counts_.run(ctx, [this, alone, run] { countsFailed_ = !raiseGathered(alone, run, headerBytes_); });
    if (counts_.running()) {
      countsBeside_ = true;
      heldAlone_ = alone;
      return;
    }
    if (countsFailed_) writeFailed(ctx, hdrPath_);
  } else if (last || answered_.size() >= kGatheredCounts) {
    raiseCounts(ctx, alone);
  }
  if (alone) holdAlone(ctx, false);
}

void RenegadeAppender::raiseCounts(RunContext& ctx, bool alone) {
  // The header batch is empty once written: its buffer holds the runs.
  if (!raiseGathered(alone, ctx.buffers.headerCache.data(), headerBytes_)) {
    writeFailed(ctx, hdrPath_);
  }
}

bool RenegadeAppender::raiseGathered(bool alone, uint8_t* run, size_t runBytes) {
  // In record order, sorted through the runs' buffer.
  SortRecordNumbers(answered_.data(), answered_.size(), reinterpret_cast<int64_t*>(run),
                    runBytes / sizeof(int64_t));
  const size_t n = answered_.size();
  const auto record = static_cast<int64_t>(rg::kHeaderSize);
  const int64_t runRecords = static_cast<int64_t>(runBytes / rg::kHeaderSize);
  size_t i = 0;
  while (i < n) {
    const int64_t first = answered_[i];
    int64_t last = first;
    size_t j = i + 1;
    // Records up to kCountRunGap apart go into one run: reading and writing
    // a few more bytes costs less than another call.
    while (j < n && answered_[j] - last <= kCountRunGap &&
           answered_[j] - first < runRecords) {
      last = answered_[j++];
    }
    if (j == i + 1 || !alone) {
      if (!CountReplyInPlace(&hdr_, &headers_, first)) return false;
      ++i;
      continue;
    }
    const size_t bytes = static_cast<size_t>(last - first + 1) * rg::kHeaderSize;
    if (!readExactAt(&hdr_, first * record, run, bytes)) return false;
    for (; i < j; ++i) {
      uint8_t* count = run + static_cast<size_t>(answered_[i] - first) * rg::kHeaderSize +
                       rg::kReplyCount;
      EncodeFixed16(count, static_cast<uint16_t>(DecodeFixed16(count) + 1));
    }
    if (!hdr_.PositionalWrite(first * record, run, bytes)) return false;
  }
  answered_.clear();
  return true;
}

void RenegadeAppender::closeFiles() {
  hdr_.Close();
  dat_.Close();
  if (linking_) idx_.Close();
}

void RenegadeAppender::finish(RunContext& ctx) {
  if (!open_) return;
  open_ = false;
  commit(ctx, true);
  if (!countsBeside_) closeFiles();
}

void RenegadeAppender::close(RunContext& ctx) {
  if (!countsBeside_) return;
  counts_.join();
  countsBeside_ = false;
  if (countsFailed_) writeFailed(ctx, hdrPath_);
  if (heldAlone_) holdAlone(ctx, false);
  closeFiles();
}

}  // namespace qx
