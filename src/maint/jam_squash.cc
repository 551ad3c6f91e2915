// The squash of a JAM base.
//
// Numbers.  JAM readers find message N at index position N - BaseMsgNum, and
// the BBS's lastread records and the reply fields hold numbers, so every
// message keeps its number: the new index is the stretch of the old one from
// the first survivor to the old index's end, with the JAM standard's empty
// record (both fields 0xFFFFFFFF) for every number whose message is gone, and
// BaseMsgNum moves up to the first survivor's number.  The old index's end is
// kept (empty records after the last survivor) so that the next message any
// JAM program adds is numbered after every number already given out.
//
// Order.  The locked messages (MSG_LOCKED) come first in the new header and
// text files, in index order, then the other survivors in index order; the
// index, in number order, points at each.  Locked messages always survive;
// of the rest, deleted and (with the date test) over-age messages go, and
// of what remains the newest survive up to the area's maximum less the
// locked ones.  A message whose text lies outside the text file is never
// copied as garbage: it goes too.
//
// Safety.  The old files are held exclusively and the base's lock (byte 0 of
// the .JHR) is held from the mark pass to the end of the copy; the new files
// are written, synced and closed, then put in place by replaceBaseFiles.  A
// base that cannot be walked (an index record pointing outside the headers,
// a header without its signature, ...) is left untouched with a warning.

#include "maint/jam_squash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "core/lock_observer.h"
#include "maint/base_replace.h"
#include "maint/range_copy.h"
#include "core/side_task.h"
#include "store/coding.h"
#include "store/jam_base.h"
#include "store/renegade_base.h"

namespace qx {

namespace {

enum class Mark { kDrop, kKeep, kLocked };

constexpr int64_t kFirstRecord = static_cast<int64_t>(jam::kBaseHeaderSize);
constexpr int64_t kMaxOffset = 0xFFFFFFFFll;  // offsets are 32-bit in the format
constexpr int64_t kRecord = static_cast<int64_t>(jam::kIndexRecordSize);
// Index positions between two looks at a pending break.
constexpr int64_t kBreakEvery = 512;
// Bytes of a new file between two starts of its writeback.
constexpr int64_t kWritebackStep = 4 << 20;

const char* const kUnreadable = "Not squashing %s (unable to read base).";
const char* const kUnwritable = "Not squashing %s (unable to write new files).";

struct Rules {
  int64_t jdtSize = 0;
  bool byAge = false;
  int64_t now = 0;
  int64_t days = 0;
};

Mark markOf(const JamMessageHeader& h, const Rules& r) {
  if (h.txtLen != 0 && !JamTextInside(h, r.jdtSize)) return Mark::kDrop;
  if (h.attribute & jam::MSG_LOCKED) return Mark::kLocked;
  if (h.attribute & jam::MSG_DELETED) return Mark::kDrop;
  if (r.byAge) {
    // Whole day numbers; a message processed after now is 0 days old.
    const int64_t processed = h.dateProcessed;
    const int64_t age = processed > r.now ? 0 : r.now / 86400 - processed / 86400;
    if (age > r.days) return Mark::kDrop;
  }
  return Mark::kKeep;
}

enum class Copy { kOk, kReadFailed, kWriteFailed, kTextFailed };

// The open files and state of one call.
struct JamSquash {
  RunContext& ctx;
  std::string stem;     // directory + stem
  File jdx, jhr, jdt;   // the old files
  File jx1, jh1, jt1;   // the new ones
  File list;            // the locked list
  bool locked = false;  // byte 0 of the old .JHR
  bool hasLocked = false;
  // The texts, from .JDT to .JT1, and the closing of the replaced .JDT
  // (declared after the files: they end first).
  RangeCopy texts;
  SideTask closer;

  explicit JamSquash(RunContext& c) : ctx(c) {}

  // Starts the writing of what the new header and index files hold so far
  // (a hint; the text copy starts that of its own file).
  void startWriteback() {
    jh1.StartWriteback();
    jx1.StartWriteback();
  }

  void closeAll() {
    texts.cancel();
    closer.join();
    if (locked && jhr.IsOpen()) jhr.UnlockByte(0);
    locked = false;
    jhr.Close();
    jdx.Close();
    jdt.Close();
    jh1.Close();
    jt1.Close();
    jx1.Close();
  }
  void dropList() {
    if (!hasLocked) return;
    list.Close();
    ctx.env->DeleteFile(kLockedListName);
    hasLocked = false;
  }
  void warn(const char* format, const char* arg) {
    char text[400];
    std::snprintf(text, sizeof(text), format, ctx.area.baseName.c_str(), arg);
    ctx.reporter->report(text, kReportWarning, 0);
  }
  // Gives up before anything old was touched: the old base stays as it was,
  // the new files and the list are removed.
  int32_t leave(const char* format, const char* arg = "") {
    closeAll();
    dropList();
    removeWorkFiles(ctx.env, stem);
    if (format != nullptr) warn(format, arg);
    return 0;
  }
  // Creates a new file, or ends the run as an open failure does (after what
  // was created so far is removed).
  void create(const std::string& path, File* file) {
    if (ctx.env->Open(path, OpenMode::kCreate, Share::kDenyReadWrite, file)) return;
    leave(nullptr);
    ctx.reporter->openOrDieFailed(path);
  }
};

// Appends `length` bytes of the window's file at `at` to the batch.
Copy copyRange(ReadWindow& from, int64_t at, uint64_t length, AppendBatch& to) {
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, from.capacity()));
    bool failed = false;
    const uint8_t* p = from.at(at, n, &failed);
    if (p == nullptr) return Copy::kReadFailed;
    if (!to.append(p, n)) return Copy::kWriteFailed;
    at += static_cast<int64_t>(n);
    length -= n;
  }
  return Copy::kOk;
}

// The batches of the new header and index files, the window the old
// headers are read through and the copy of the texts.
struct Output {
  AppendBatch headers, index;
  ReadWindow jhr;
  RangeCopy* texts = nullptr;
};

// Copies one message record (its header read from `offset`) with its
// subfields and text; *at receives its offset in the new header file.
// kReadFailed or kWriteFailed from the text copy is known once it ends.
Copy copyMessage(Output& out, JamMessageHeader h, int64_t offset, uint32_t* at) {
  const int64_t recordAt = out.headers.nextOffset();
  const int64_t textAt = out.texts->nextOffset();
  if (recordAt + static_cast<int64_t>(jam::kHeaderSize) + h.subfieldLen > kMaxOffset ||
      textAt + static_cast<int64_t>(h.txtLen) > kMaxOffset)
    return Copy::kWriteFailed;
  const int64_t oldText = h.txtOffset;
  h.txtOffset = static_cast<uint32_t>(textAt);
  uint8_t raw[jam::kHeaderSize];
  h.encode(raw);
  if (!out.headers.append(raw, sizeof raw)) return Copy::kWriteFailed;
  Copy c = copyRange(out.jhr, offset + static_cast<int64_t>(jam::kHeaderSize), h.subfieldLen,
                     out.headers);
  if (c == Copy::kOk && h.txtLen != 0 && !out.texts->add(oldText, h.txtLen))
    c = Copy::kTextFailed;
  *at = static_cast<uint32_t>(recordAt);
  return c;
}

bool appendIndex(AppendBatch& index, uint32_t userCrc, uint32_t hdrOffset) {
  uint8_t raw[jam::kIndexRecordSize];
  JamIndexRecord r;
  r.userCrc = userCrc;
  r.hdrOffset = hdrOffset;
  r.encode(raw);
  return index.append(raw, sizeof raw);
}

}  // namespace

int32_t squashJamArea(RunContext& ctx, bool netmail) {
  JamSquash s(ctx);
  s.stem = (netmail ? ctx.system.netmailDir : ctx.area.msgDir) + ctx.area.baseName;
  const char* base = ctx.area.baseName.c_str();

  // A replacement interrupted by an earlier run is finished or undone first.
  if (!recoverBaseBeforeUse(ctx, s.stem)) return 0;

  File* olds[] = {&s.jdx, &s.jhr, &s.jdt};
  const char* exts[] = {".JDX", ".JHR", ".JDT"};
  for (int i = 0; i < 3; ++i) {
    switch (OpenBaseForSquash(ctx.env, s.stem + exts[i], olds[i])) {
      case SquashOpen::kOpened:
        break;
      case SquashOpen::kMissing:
        s.closeAll();
        return 0;
      case SquashOpen::kLocked:
        s.closeAll();
        s.warn("Not squashing %s (unable to lock base).", "");
        return 0;
    }
    if (i != 1) continue;
    RunLockObserver observer(ctx);
    if (!WaitForBaseLock(ctx.env, &s.jhr, ctx.area.baseName, &observer)) {
      s.closeAll();
      ctx.reporter->checkBreak();
      return 0;
    }
    s.locked = true;
  }

  const int64_t jdxSize = s.jdx.Size();
  const int64_t jhrSize = s.jhr.Size();
  const int64_t jdtSize = s.jdt.Size();
  if (jdxSize < 0 || jhrSize < 0 || jdtSize < 0) return s.leave(kUnreadable);
  const int64_t count = jdxSize / kRecord;
  if (count == 0) return s.leave(nullptr);
  JamBaseHeader header;
  JamStatus st = ReadJamBaseHeader(&s.jhr, jhrSize, &header);
  if (st == JamStatus::kIoFailed) return s.leave(kUnreadable);
  if (st != JamStatus::kOk) return s.leave("Not squashing %s (%s).", JamStatusText(st));

  // ---- Mark pass ----
  // The thread of the text copy, where one is worth it, starts while the
  // messages are marked.
  if (jdtSize >= RangeCopy::kThreadFrom) s.texts.prepare(ctx);
  ensureBuffer(ctx, &ctx.buffers.jdxChunk, kJamSquashChunkRecords * jam::kIndexRecordSize);
  uint8_t* chunk = ctx.buffers.jdxChunk.data();
  const size_t chunkRecords = std::min(kJamSquashChunkRecords,
                                       ctx.buffers.jdxChunk.size() / jam::kIndexRecordSize);
  Rules rules;
  rules.jdtSize = jdtSize;
  rules.byAge = ctx.options.squashByDate && !netmail;
  rules.now = ctx.messageClock;
  rules.days = ctx.options.squashDays;

  WorkBuffers& b = ctx.buffers;
  Output out;
  ensureBuffer(ctx, &b.outputBuffer, 2 * kBlock);
  ensureBuffer(ctx, &b.textBuffer, 2 * kBlock);
  out.jhr.begin(&s.jhr, b.outputBuffer.data(), b.outputBuffer.size());
  out.texts = &s.texts;

  int64_t live = 0, keeps = 0, lockedCount = 0;
  int64_t keptText = 0;  // text bytes of the messages kept and locked
  uint8_t listBuffer[4096];
  AppendBatch listBatch;
  JamIndexWalk walk;
  JamIndexRecord record;
  JamMessageHeader h;
  int64_t position = 0;
  walk.begin(&s.jdx, jdxSize, &out.jhr, jhrSize, chunk, chunkRecords);
  for (;;) {
    st = walk.next(&record, &h, &position);
    // A piece of a record after the last whole one is what an append
    // stopped half-way left; it is no message, and the rewrite drops it.
    if (st == JamStatus::kEnd || st == JamStatus::kIndexLength) break;
    if (st == JamStatus::kEmptyRecord) continue;
    if (st == JamStatus::kIoFailed) return s.leave(kUnreadable);
    if (st != JamStatus::kOk) return s.leave("Not squashing %s (%s).", JamStatusText(st));
    ++live;
    const Mark m = markOf(h, rules);
    if (m == Mark::kKeep) ++keeps;
    if (m != Mark::kDrop) keptText += h.txtLen;
    if (m != Mark::kLocked) continue;
    if (!s.hasLocked) {
      if (!ctx.env->Open(kLockedListName, OpenMode::kCreate, Share::kDenyReadWrite, &s.list)) {
        s.leave(nullptr);
        ctx.reporter->openOrDieFailed(kLockedListName);
      }
      s.hasLocked = true;
      if (!listBatch.begin(&s.list, listBuffer, sizeof listBuffer)) return s.leave(kUnwritable);
    }
    uint8_t raw[4];
    EncodeFixed32(raw, static_cast<uint32_t>(position));
    if (!listBatch.append(raw, sizeof raw)) return s.leave(kUnwritable);
    ++lockedCount;
  }
  if (s.hasLocked && !listBatch.flush()) return s.leave(kUnwritable);

  // ---- Decision ----
  // The netmail base is never trimmed by count.  A rewrite that would
  // remove nothing is not made.
  const int64_t maximum = netmail ? live : ctx.area.maxMsgs;
  const int64_t room = std::max<int64_t>(0, maximum - lockedCount);
  const int64_t skip = std::max<int64_t>(0, keeps - room);
  const int64_t dropped = live - keeps - lockedCount;
  if (dropped + skip == 0) return s.leave(nullptr);

  // ---- Rewrite ----
  // The new text file first: its copy starts at once and goes on beside
  // the rest of the work.
  ensureBuffer(ctx, &b.textCache, std::max<size_t>(1, ctx.options.textBufferBlocks) * kBlock);
  ensureBuffer(ctx, &b.squashQueue, RangeCopy::kQueueBytes);
  s.create(s.stem + ".JT1", &s.jt1);
  // When every message marked survives (no count to trim to), the new text
  // file's length is known: its room is reserved in one piece, so that its
  // writing allocates nothing on the way.
  if (skip == 0) s.jt1.Reserve(keptText);
  if (!s.texts.begin(ctx.env, &s.jdt, &b.textBuffer, &s.jt1, &b.textCache, &b.squashQueue,
                     kWritebackStep))
    return s.leave(kUnwritable);
  s.create(s.stem + ".JH1", &s.jh1);
  s.create(s.stem + ".JX1", &s.jx1);
  if (!createReplaceMarker(ctx.env, s.stem)) {
    const std::string marker = s.stem + kReplaceMarkerExtension;
    return s.leave("Not squashing %s (unable to replace %s).", marker.c_str());
  }
  uint8_t rawBase[jam::kBaseHeaderSize];
  // The whole old base header is carried over (its reserved bytes too);
  // its fields are filled in at the end.
  if (!s.jhr.ReadExactAt(0, rawBase, sizeof rawBase)) return s.leave(kUnreadable);
  if (!s.jh1.WriteAt(0, rawBase, sizeof rawBase)) return s.leave(kUnwritable);

  ensureBuffer(ctx, &b.headerCache, 64 * jam::kHeaderSize);
  ensureBuffer(ctx, &b.indexCache, 64 * jam::kIndexRecordSize);
  if (!out.headers.begin(&s.jh1, b.headerCache.data(), b.headerCache.size()) ||
      !out.index.begin(&s.jx1, b.indexCache.data(), b.indexCache.size()))
    return s.leave(kUnwritable);
  auto failed = [&](Copy c) {
    // A failed text copy tells how once it has ended.
    if (c == Copy::kTextFailed)
      c = s.texts.finish() == RangeCopy::Result::kReadFailed ? Copy::kReadFailed
                                                             : Copy::kWriteFailed;
    return s.leave(c == Copy::kReadFailed ? kUnreadable : kUnwritable);
  };

  // The locked messages first, in list order.
  for (int64_t i = 0; i < lockedCount; ++i) {
    uint8_t raw[4];
    uint8_t rawIndex[jam::kIndexRecordSize];
    if (!s.list.ReadExactAt(i * 4, raw, sizeof raw)) return s.leave(kUnreadable);
    const int64_t p = DecodeFixed32(raw);
    if (p >= count || !s.jdx.ReadExactAt(p * kRecord, rawIndex, sizeof rawIndex))
      return s.leave(kUnreadable);
    record.decode(rawIndex);
    const uint8_t* subfields = nullptr;
    if (record.empty() ||
        ReadJamHeaderIn(&out.jhr, jhrSize, record.hdrOffset, &h, &subfields) != JamStatus::kOk ||
        markOf(h, rules) != Mark::kLocked)
      return s.leave(kUnreadable);
    uint32_t at = 0;
    const Copy c = copyMessage(out, h, record.hdrOffset, &at);
    if (c != Copy::kOk) return failed(c);
  }
  const int64_t lockedEnd = out.headers.nextOffset();

  // Then the index in number order, the other survivors copied as they come.
  int64_t lockedAt = kFirstRecord;  // where the next locked message went
  int64_t keepSeen = 0, first = -1;
  uint32_t kept = 0;
  int64_t writtenBack = 0;  // new header bytes whose writing was started
  walk.begin(&s.jdx, jdxSize, &out.jhr, jhrSize, chunk, chunkRecords);
  for (;;) {
    st = walk.next(&record, &h, &position);
    if (st == JamStatus::kEnd || st == JamStatus::kIndexLength) break;
    // The storage writes what was written so far while the copy goes on,
    // so that the syncs at the end have little left to wait for.
    if (out.headers.flushedEnd() >= writtenBack + kWritebackStep) {
      writtenBack = out.headers.flushedEnd();
      s.startWriteback();
    }
    if (position % kBreakEvery == 0 && ctx.env->BreakPending()) {
      s.leave(nullptr);
      ctx.reporter->checkBreak();
      return 0;
    }
    bool survives = false;
    Mark m = Mark::kDrop;
    if (st == JamStatus::kOk) {
      m = markOf(h, rules);
      survives = m == Mark::kLocked || (m == Mark::kKeep && keepSeen++ >= skip);
    } else if (st != JamStatus::kEmptyRecord) {
      return s.leave(kUnreadable);
    }
    if (first < 0) {
      if (!survives) continue;
      first = position;
    }
    if (!survives) {
      if (!appendIndex(out.index, jam::kEmptyIndexField, jam::kEmptyIndexField))
        return s.leave(kUnwritable);
      continue;
    }
    uint32_t at = 0;
    if (m == Mark::kLocked) {
      at = static_cast<uint32_t>(lockedAt);
      lockedAt += static_cast<int64_t>(jam::kHeaderSize) + h.subfieldLen;
    } else {
      const Copy c = copyMessage(out, h, record.hdrOffset, &at);
      if (c != Copy::kOk) return failed(c);
    }
    if (!appendIndex(out.index, record.userCrc, at)) return s.leave(kUnwritable);
    ++kept;
  }
  // The locked messages met in the index are those copied first.
  if (lockedAt != lockedEnd) return s.leave(kUnreadable);

  // The new base header: the old one with the counters of the new base.
  // With no survivor the numbers go on after the old index's end.
  JamBaseHeader fresh = header;
  fresh.modCounter = header.modCounter + 1;
  fresh.activeMsgs = kept;
  fresh.baseMsgNum = header.baseMsgNum + static_cast<uint32_t>(first >= 0 ? first : count);
  fresh.encode(rawBase);
  // The new files on stable storage before anything old is touched.  The
  // header and index files are synced while the texts may still be
  // copied; the writing of both is started before either is waited for.
  if (!out.headers.flush() || !out.index.flush() ||
      !s.jh1.WriteAt(0, rawBase, jam::kBaseFieldsSize))
    return s.leave(kUnwritable);
  s.startWriteback();
  if (!s.jh1.SyncData() || !s.jx1.SyncData()) return s.leave(kUnwritable);
  switch (s.texts.finish()) {
    case RangeCopy::Result::kOk:
      break;
    case RangeCopy::Result::kReadFailed:
      return s.leave(kUnreadable);
    case RangeCopy::Result::kWriteFailed:
      return s.leave(kUnwritable);
  }
  if (!s.jt1.SyncData()) return s.leave(kUnwritable);
  // The new files are closed.  Where the platform renames open files, the
  // old ones stay open, and with them the exclusive hold and the lock of
  // byte 0, until their names belong to the new files: a program that opens
  // the base meanwhile waits for the new one instead of writing into the old
  // one that is about to be replaced.  Elsewhere they are closed first.
  s.jh1.Close();
  s.jt1.Close();
  s.jx1.Close();
  if (!ctx.env->CanReplaceOpenFiles()) s.closeAll();
  s.dropList();

  const bool replaced = putSquashedBaseInPlace(ctx, s.stem, kJamSteps, std::size(kJamSteps));
  // Closing the last hold on a replaced file frees its pages, which takes a
  // while for a large one: the old text file is closed beside the others.
  s.closer.run(ctx, [&s] { s.jdt.Close(); });
  if (s.locked && s.jhr.IsOpen()) s.jhr.UnlockByte(0);
  s.locked = false;
  s.jhr.Close();
  s.jdx.Close();
  s.closer.join();
  if (!replaced) return 0;

  const int32_t removed = static_cast<int32_t>(live - kept);
  reportSquashed(ctx, base, removed);
  return removed;
}

}  // namespace qx
