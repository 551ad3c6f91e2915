// The squash of a Renegade base: marks every header record as kept, dropped
// or kept first (permanent), writes the survivors into new files beside the
// old ones (permanent messages first, then the rest in their old order, texts
// packed without gaps) and puts the new files in place through the
// crash-safe replacement of maint/base_replace.

#include "maint/squash.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/index_repair.h"
#include "maint/base_replace.h"
#include "maint/jam_squash.h"
#include "maint/range_copy.h"
#include "core/side_task.h"
#include "store/coding.h"
#include "store/renegade_base.h"

namespace qx {

namespace {

enum : uint8_t { kMarkKeep = 0, kMarkDrop = 1, kMarkKeepFirst = 2 };

// Validity window of a header's date around now: 1095 days back, 10950 ahead.
constexpr int64_t kOldestAge = 94608000;
constexpr int64_t kFurthestAhead = 946080000;
// Bytes of a new file between two starts of its writeback.
constexpr int64_t kWritebackStep = 4 << 20;
// The BBS counts records in 16-bit signed numbers.
constexpr int64_t kMaxRecords = kMaxBaseRecords;
struct Marking {
  bool needsRewrite = false;
  bool hasPermanent = false;
  int64_t lastPermanent = -1;
  int64_t keepCount = 0;
  int64_t permanentCount = 0;
  int64_t keptText = 0;  // text bytes of the records marked keep or keep first
  bool readFailed = false;
};

// The open files and state of one call.
struct SquashState {
  RunContext& ctx;
  std::string stem;      // directory + stem
  File hdr, dat, idx;    // the old files
  File hd1, da1, id1;    // the new ones
  bool carryIndex = false;
  // The texts, from .DAT to .DA1, and the closing of the replaced .DAT
  // (declared after the files: they end first).
  RangeCopy texts;
  SideTask closer;

  explicit SquashState(RunContext& c) : ctx(c) {}

  // Starts the writing of what the new header and index files hold so far
  // (a hint; the text copy starts that of its own file).
  void startWriteback() {
    hd1.StartWriteback();
    if (carryIndex) id1.StartWriteback();
  }

  void closeAll() {
    texts.cancel();
    closer.join();
    hdr.Close();
    dat.Close();
    idx.Close();
    hd1.Close();
    da1.Close();
    id1.Close();
  }
  void warn(const char* format, const char* arg) {
    char text[400];
    std::snprintf(text, sizeof(text), format, ctx.area.baseName.c_str(), arg);
    ctx.reporter->report(text, kReportWarning, 0);
  }
  // Gives up before anything old was touched: the old base stays as it was
  // and the new files are removed.
  int32_t abandon(const char* format, const char* arg = "") {
    closeAll();
    removeWorkFiles(ctx.env, stem);
    if (format != nullptr) warn(format, arg);
    return 0;
  }
  // Creates a new file, or ends the run as an open failure does (after the
  // new files created so far are removed).
  void create(const char* extension, File* file) {
    const std::string path = stem + extension;
    if (ctx.env->Open(path, OpenMode::kCreate, Share::kDenyReadWrite, file)) return;
    closeAll();
    removeWorkFiles(ctx.env, stem);
    ctx.reporter->openOrDieFailed(path);
  }
};

// The fields of a header record that the squash looks at, read at their
// offsets (the rest of the record is copied as it is).
struct SquashFields {
  uint32_t textPointer = 0;
  uint16_t textLength = 0;
  uint32_t date = 0;
  uint8_t status = 0;
  bool fromNamed = false;
  bool toNamed = false;

  void read(const uint8_t* raw) {
    textPointer = DecodeFixed32(raw + rg::kTextPointer);
    textLength = DecodeFixed16(raw + rg::kTextLength);
    date = DecodeFixed32(raw + rg::kDate);
    status = raw[rg::kStatus];
    // A name counts when its length byte is not 0.
    fromNamed = (raw[rg::kFromName1] | raw[rg::kFromName2] | raw[rg::kFromName3]) != 0;
    toNamed = (raw[rg::kToName1] | raw[rg::kToName2] | raw[rg::kToName3]) != 0;
  }
  // As RenegadeHeader::textInside.
  bool textInside(int64_t datLength) const {
    if (textLength == 0) return true;
    return textPointer != 0 && BlockInside(textPointer - 1u, textLength, datLength);
  }
};

// The mark pass: one mark per header record into ctx.buffers.squashMarks.
Marking markRecords(RunContext& ctx, File* hdr, int64_t count, int64_t datSize,
                    bool netmail) {
  Marking m;
  uint8_t* marks = ctx.buffers.squashMarks.data();
  uint8_t* cache = ctx.buffers.headerCache.data();
  const int64_t chunk = std::max<int64_t>(
      1, std::min<int64_t>(ctx.options.headerBufferRecords,
                           static_cast<int64_t>(ctx.buffers.headerCache.size() / rg::kHeaderSize)));
  const int64_t now = ctx.messageClock;
  const RunOptions& o = ctx.options;
  const bool byAge = o.squashByDate && !netmail && !o.squashDeletedOnly;
  for (int64_t first = 0; first < count; first += chunk) {
    const int64_t n = std::min(chunk, count - first);
    const size_t bytes = static_cast<size_t>(n) * rg::kHeaderSize;
    if (!hdr->ReadExactAt(first * static_cast<int64_t>(rg::kHeaderSize), cache, bytes)) {
      m.readFailed = true;
      return m;
    }
    SquashFields header;
    for (int64_t k = 0; k < n; ++k) {
      header.read(cache + static_cast<size_t>(k) * rg::kHeaderSize);
      const int64_t i = first + k;
      const uint8_t status = header.status;
      const int64_t date = header.date;
      uint8_t mark = kMarkKeep;
      if (status & rg::kDeleted) {
        mark = kMarkDrop;
      } else if (!header.fromNamed || !header.toNamed || date < now - kOldestAge ||
                 date > now + kFurthestAhead || !header.textInside(datSize)) {
        // Invalid; a text that cannot be read is never copied as garbage.
        mark = kMarkDrop;
      } else if (status & rg::kPermanent) {
        mark = kMarkKeepFirst;
        m.hasPermanent = true;
        m.lastPermanent = i;
      } else if (byAge && date < now && (now - date) / 86400 > o.squashDays) {
        mark = kMarkDrop;
      }
      if (mark == kMarkDrop) m.needsRewrite = true;
      if (mark == kMarkKeep) ++m.keepCount;
      if (mark == kMarkKeepFirst) ++m.permanentCount;
      if (mark != kMarkDrop) m.keptText += header.textLength;
      marks[i] = mark;
    }
  }
  return m;
}

enum class CopyResult { kCopied, kTextUnreadable, kTextCopyFailed, kWriteFailed };

// Copies one message (its header record in raw): its text block goes to the
// text copy, which places it at the end of the new text file, the header
// with that new text pointer to the header batch, and (with the index
// carried over) its index record.
CopyResult copyMessage(SquashState& s, int64_t datSize, uint8_t* raw,
                       const uint8_t* indexRecord, AppendBatch& headers, AppendBatch& index) {
  SquashFields header;
  header.read(raw);
  // The mark pass dropped every text outside the file; a block is at most
  // as long as the text window.
  if (!header.textInside(datSize)) return CopyResult::kTextUnreadable;
  EncodeFixed32(raw + rg::kTextPointer, static_cast<uint32_t>(s.texts.nextOffset() + 1));
  if (header.textLength != 0 && !s.texts.add(header.textPointer - 1, header.textLength))
    return CopyResult::kTextCopyFailed;
  if (!headers.append(raw, rg::kHeaderSize)) return CopyResult::kWriteFailed;
  if (s.carryIndex && !index.append(indexRecord, rg::kIndexRecordSize))
    return CopyResult::kWriteFailed;
  return CopyResult::kCopied;
}

int32_t squashRenegade(RunContext& ctx, bool netmail) {
  SquashState s(ctx);
  BaseStemPath(ctx.system.msgBaseDir, ctx.area.baseName, &s.stem);
  const char* base = ctx.area.baseName.c_str();

  // A replacement interrupted by an earlier run is finished or undone first.
  if (!recoverBaseBeforeUse(ctx, s.stem)) return 0;

  const std::string hdrPath = s.stem + ".HDR";
  const std::string datPath = s.stem + ".DAT";
  switch (OpenBaseForSquash(ctx.env, hdrPath, &s.hdr)) {
    case SquashOpen::kOpened:
      break;
    case SquashOpen::kMissing:
      return 0;
    case SquashOpen::kLocked:
      s.warn("Not squashing %s (unable to lock base).", "");
      return 0;
  }
  const int64_t hdrLength = s.hdr.Size();
  if (hdrLength < 0) return s.abandon("Not squashing %s (unable to read base).");
  const int64_t count = hdrLength / static_cast<int64_t>(rg::kHeaderSize);
  if (count == 0) return s.abandon(nullptr);
  if (count > kMaxRecords) return s.abandon("Not squashing %s (more than 32767 messages).");

  ensureBuffer(ctx, &ctx.buffers.squashMarks, static_cast<size_t>(kMaxRecords));
  ensureBuffer(ctx, &ctx.buffers.headerCache, rg::kHeaderSize);
  const RunOptions& o = ctx.options;
  const int64_t maximum = netmail ? count : ctx.area.maxMsgs;
  const bool countRule = !o.squashDeletedOnly && (o.squashByMaxMsgs || !o.squashByDate);

  int64_t datSize = ctx.env->FileSize(datPath);
  // The thread of the text copy, where one is worth it, starts while the
  // records are marked.
  if (datSize >= RangeCopy::kThreadFrom) s.texts.prepare(ctx);
  Marking m = markRecords(ctx, &s.hdr, count, datSize, netmail);
  if (m.readFailed) return s.abandon("Not squashing %s (unable to read base).");
  auto rewriteNeeded = [&] { return m.needsRewrite || (countRule && count > maximum); };
  if (!rewriteNeeded()) return s.abandon(nullptr);

  switch (OpenBaseForSquash(ctx.env, datPath, &s.dat)) {
    case SquashOpen::kOpened:
      break;
    case SquashOpen::kMissing:
      return s.abandon(nullptr);
    case SquashOpen::kLocked:
      s.closeAll();
      s.warn("Not squashing %s (unable to lock base).", "");
      return 0;
  }
  // The text file may have changed before it was held: mark against the
  // length it has now.
  if (s.dat.Size() != datSize) {
    datSize = s.dat.Size();
    m = markRecords(ctx, &s.hdr, count, datSize, netmail);
    if (m.readFailed || datSize < 0) return s.abandon("Not squashing %s (unable to read base).");
    if (!rewriteNeeded()) return s.abandon(nullptr);
  }

  s.carryIndex = o.replyLinking && !netmail && ctx.area.areaType == 1;
  if (s.carryIndex) {
    const std::string idxPath = s.stem + ".IDX";
    repairReplyIndex(ctx.env, ctx.reporter, idxPath, &s.hdr);
    if (!ctx.env->Open(idxPath, OpenMode::kRead, Share::kDenyReadWrite, &s.idx)) {
      s.closeAll();
      ctx.reporter->openOrDieFailed(idxPath);
    }
  }

  // The new text file first: its copy starts at once and goes on beside
  // the rest of the work.
  ensureBuffer(ctx, &ctx.buffers.textBuffer, kBlock);
  ensureBuffer(ctx, &ctx.buffers.textCache, 1);
  ensureBuffer(ctx, &ctx.buffers.squashQueue, RangeCopy::kQueueBytes);
  s.create(".DA1", &s.da1);
  // When every record marked survives (no count to trim to), the new text
  // file's length is known: its room is reserved in one piece, so that its
  // writing allocates nothing on the way.
  if (!countRule || m.keepCount <= std::max<int64_t>(0, maximum - m.permanentCount))
    s.da1.Reserve(m.keptText);
  if (!s.texts.begin(ctx.env, &s.dat, &ctx.buffers.textBuffer, &s.da1, &ctx.buffers.textCache,
                     &ctx.buffers.squashQueue, kWritebackStep))
    return s.abandon("Not squashing %s (unable to write new files).");
  if (s.carryIndex) s.create(".ID1", &s.id1);
  s.create(".HD1", &s.hd1);
  if (!createReplaceMarker(ctx.env, s.stem)) {
    const std::string marker = s.stem + kReplaceMarkerExtension;
    return s.abandon("Not squashing %s (unable to replace %s).", marker.c_str());
  }

  ensureBuffer(ctx, &ctx.buffers.squashHeaders, rg::kHeaderSize);
  const size_t headerChunk = std::max<size_t>(
      1, std::min<size_t>(o.headerBufferRecords, ctx.buffers.headerCache.size() / rg::kHeaderSize));
  if (s.carryIndex)
    ensureBuffer(ctx, &ctx.buffers.outputBuffer, headerChunk * rg::kIndexRecordSize);
  AppendBatch headers, index;
  headers.begin(&s.hd1, ctx.buffers.squashHeaders.data(),
                std::min<size_t>(o.headerBufferRecords, ctx.buffers.squashHeaders.size() /
                                                            rg::kHeaderSize) *
                    rg::kHeaderSize);
  if (s.carryIndex)
    index.begin(&s.id1, ctx.buffers.indexCache.data(),
                std::min<size_t>(o.indexBufferRecords,
                                 ctx.buffers.indexCache.size() / rg::kIndexRecordSize) *
                    rg::kIndexRecordSize);

  uint8_t* marks = ctx.buffers.squashMarks.data();
  int64_t written = 0;
  auto outcome = [&](CopyResult r) -> int32_t {
    // A failed text copy tells how once it has ended.
    if (r == CopyResult::kTextCopyFailed && s.texts.finish() == RangeCopy::Result::kReadFailed)
      return s.abandon("Not squashing %s (unable to read base).");
    return s.abandon("Not squashing %s (unable to write new files).");
  };

  // Permanent messages first, one at a time.
  uint8_t raw[rg::kHeaderSize];
  uint8_t indexRecord[rg::kIndexRecordSize];
  int64_t permanentWritten = 0;
  for (int64_t j = 0; j <= m.lastPermanent; ++j) {
    if (marks[j] != kMarkKeepFirst) continue;
    if (!s.hdr.ReadExactAt(j * static_cast<int64_t>(rg::kHeaderSize), raw, sizeof raw))
      return s.abandon("Not squashing %s (unable to read base).");
    std::fill(indexRecord, indexRecord + sizeof indexRecord, uint8_t{0});
    if (s.carryIndex &&
        s.idx.ReadAt(j * static_cast<int64_t>(rg::kIndexRecordSize), indexRecord,
                     sizeof indexRecord) < 0)
      return s.abandon("Not squashing %s (unable to read base).");
    CopyResult r = copyMessage(s, datSize, raw, indexRecord, headers, index);
    if (r == CopyResult::kCopied) {
      ++written;
      ++permanentWritten;
    } else if (r != CopyResult::kTextUnreadable) {
      return outcome(r);
    }
  }

  // The records marked keep that survive: all of them, or with the count
  // rule the last (maximum - permanent) of them.
  int64_t skip = 0;
  if (countRule) {
    const int64_t room = std::max<int64_t>(0, maximum - permanentWritten);
    skip = std::max<int64_t>(0, m.keepCount - room);
  }
  int64_t first = count;
  for (int64_t i = 0; i < count; ++i) {
    if (marks[i] != kMarkKeep) continue;
    if (skip == 0) {
      first = i;
      break;
    }
    --skip;
  }

  uint8_t* cache = ctx.buffers.headerCache.data();
  uint8_t* indexCache = ctx.buffers.outputBuffer.data();
  int64_t writtenBack = 0;  // new header bytes whose writing was started
  for (int64_t start = first; start < count; start += static_cast<int64_t>(headerChunk)) {
    if (ctx.env->BreakPending()) {
      s.abandon(nullptr);
      ctx.reporter->checkBreak();
      return 0;
    }
    // The storage writes what was written so far while the copy goes on,
    // so that the syncs at the end have little left to wait for.
    if (headers.flushedEnd() >= writtenBack + kWritebackStep) {
      writtenBack = headers.flushedEnd();
      s.startWriteback();
    }
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(headerChunk), count - start);
    const size_t bytes = static_cast<size_t>(n) * rg::kHeaderSize;
    if (!s.hdr.ReadExactAt(start * static_cast<int64_t>(rg::kHeaderSize), cache, bytes))
      return s.abandon("Not squashing %s (unable to read base).");
    if (s.carryIndex) {
      // An index shorter than the header file gives empty records.
      const size_t want = static_cast<size_t>(n) * rg::kIndexRecordSize;
      const int64_t got =
          s.idx.ReadAt(start * static_cast<int64_t>(rg::kIndexRecordSize), indexCache, want);
      if (got < 0) return s.abandon("Not squashing %s (unable to read base).");
      std::fill(indexCache + got, indexCache + want, uint8_t{0});
    }
    for (int64_t k = 0; k < n; ++k) {
      if (marks[start + k] != kMarkKeep) continue;
      CopyResult r = copyMessage(s, datSize, cache + static_cast<size_t>(k) * rg::kHeaderSize,
                                 indexCache + static_cast<size_t>(k) * rg::kIndexRecordSize,
                                 headers, index);
      if (r == CopyResult::kCopied)
        ++written;
      else if (r != CopyResult::kTextUnreadable)
        return outcome(r);
    }
  }

  // Every new file complete and on stable storage before anything old is
  // touched.  The header and index files are synced while the texts may
  // still be copied; the writing of both is started before either is
  // waited for, so the waits overlap.
  if (!headers.flush() || (s.carryIndex && !index.flush()))
    return s.abandon("Not squashing %s (unable to write new files).");
  s.startWriteback();
  if (!s.hd1.SyncData() || (s.carryIndex && !s.id1.SyncData()))
    return s.abandon("Not squashing %s (unable to write new files).");
  switch (s.texts.finish()) {
    case RangeCopy::Result::kOk:
      break;
    case RangeCopy::Result::kReadFailed:
      return s.abandon("Not squashing %s (unable to read base).");
    case RangeCopy::Result::kWriteFailed:
      return s.abandon("Not squashing %s (unable to write new files).");
  }
  if (!s.da1.SyncData()) return s.abandon("Not squashing %s (unable to write new files).");
  // The new files are closed.  Where the platform renames open files, the
  // old ones stay open, and with them the exclusive hold on the base, until
  // their names belong to the new files: a BBS that wants to post meanwhile
  // waits for the new base instead of writing into the old one that is
  // about to be replaced.  Elsewhere they are closed first.
  s.hd1.Close();
  s.da1.Close();
  s.id1.Close();
  if (!ctx.env->CanReplaceOpenFiles()) s.closeAll();

  const bool replaced =
      s.carryIndex ? putSquashedBaseInPlace(ctx, s.stem, kRenegadeStepsWithIndex,
                                            std::size(kRenegadeStepsWithIndex))
                   : putSquashedBaseInPlace(ctx, s.stem, kRenegadeStepsWithoutIndex,
                                            std::size(kRenegadeStepsWithoutIndex));
  // Closing the last hold on a replaced file frees its pages, which takes a
  // while for a large one: the old text file is closed beside the others.
  s.closer.run(ctx, [&s] { s.dat.Close(); });
  s.hdr.Close();
  s.idx.Close();
  s.closer.join();
  if (!replaced) return 0;

  const int32_t removed = static_cast<int32_t>(count - written);
  reportSquashed(ctx, base, removed);
  return removed;
}

}  // namespace

int32_t squashArea(RunContext& ctx) {
  const bool netmail = ctx.options.inNetmailPass();
  // Set in every case, so that the netmail pass ends even when the netmail
  // base does not exist or cannot be squashed.
  if (netmail) ctx.netmailPassDone = true;
  if (ctx.options.jamBases) return squashJamArea(ctx, netmail);
  return squashRenegade(ctx, netmail);
}

}  // namespace qx
