#include "toss/toss.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/names.h"

#include "store/stored_message.h"
#include "toss/filters.h"
#include "toss/jam_toss.h"
#include "toss/kludges.h"
#include "toss/message_reader.h"
#include "toss/netmail_import.h"
#include "toss/text_convert.h"
#include "toss/toss_steps.h"

namespace qx {

namespace {

// The number of the first message to import, or 0 when the area has nothing
// new: the lowest-numbered file above the high-water mark or, without a
// mark, at or above the first number (1 under -1/-2 when 1.MSG counts).  The
// toss takes the unbroken run of numbers from there.  Files below a gap are
// not needed: one that the echomail processor drops while the purge empties
// the directory lands above the numbers just deleted, and is imported all
// the same.  *through gets the highest number up to which every file is
// passed over in this run: 1 when 1.MSG is not imported, the mark when there
// is one.
//
// When the start lies above a gap, the directory is listed once more before
// the toss starts: a listing may miss a file created while it was made, and
// the processor writes its files in ascending order, so a file below the
// start that the first listing missed is in the second.  Without that, the
// toss would go on after it, and the mark would pass a file never read.
uint32_t firstToImport(RunContext& ctx, MessageFiles& files, uint32_t* through) {
  Env* env = ctx.env;
  const std::string& dir = ctx.area.msgDir;
  std::string& path = ctx.buffers.pathBuffer;
  *through = 0;
  if (files.count() == 0) return 0;
  uint32_t first = ctx.options.oneMsgMode ? 1 : 2;
  if (first == 1 && !KeepsFirstMessage(env, dir, ctx.options.oneMsgMode)) first = 2;
  *through = first - 1;
  uint32_t from = first;
  uint32_t mark = 0;
  if (ReadHighWaterMark(env, dir, &mark)) {
    if (mark > *through) *through = mark;
    if (mark == UINT32_MAX) return 0;
    from = mark + 1;
  }
  uint32_t start = files.lowestFrom(from);
  if (start > from) {
    files.list(env, dir);
    start = files.lowestFrom(from);
  }
  return start != 0 && files.find(env, dir, start, &path) ? start : 0;
}

}  // namespace

int32_t tossArea(RunContext& ctx) {
  ctx.tossLeftMessages = false;
  if (ctx.options.inNetmailPass()) return tossNetmail(ctx);

  const std::string& dir = ctx.area.msgDir;
  MessageFiles listed;
  listed.list(ctx.env, dir);
  uint32_t through = 0;
  uint32_t current = firstToImport(ctx, listed, &through);
  const size_t files = listed.count();
  // The directory is opened once; each message is opened by the name the
  // listing gave it, and the run of numbers ends where an open finds no
  // file.
  Directory folder;
  if (current != 0) ctx.env->OpenDirectory(dir, &folder);
  // The messages are read from here on, ahead of the import where a second
  // thread can do it, while the base is opened.
  MessageReader reader;
  if (current != 0) reader.start(ctx, listed, folder, current);
  if (ctx.options.jamBases) return tossJamArea(ctx, files, current, through, reader);
  int32_t imported = 0;
  bool breakSeen = false;
  bool leftBehind = false;  // a full base left messages in the directory

  if (current != 0) {
    // Every message gets its own date, one second apart, the last one close
    // to the present.
    ctx.messageClock = ctx.env->NowUtc() + ctx.env->StandardOffsetSeconds() -
                       static_cast<int64_t>(files + 1);
    const bool linking = ctx.options.replyLinking;
    RenegadeAppender base;
    base.open(ctx, ctx.area.baseName, linking, files);

    std::string& path = ctx.buffers.pathBuffer;
    StoredMessageHeader header;
    KludgeValues kludges;
    AnnouncingSink sink(ctx);
    const KludgeMode mode{linking, false};
    const EncodeRules rules{ctx.area.options, false};
    RenegadeHeader out;
    uint32_t lastRead = current;
    // The mark moves up after a batch written whole, at most once in
    // kMarkInterval seconds, its names built without allocating: a run
    // stopped in a large area then imports again only what it wrote since,
    // and a quick toss pays no sync per batch.
    constexpr int64_t kMarkInterval = 2;
    // The last message of the batches written whole, and of those marked.
    uint32_t writtenThrough = 0;
    uint32_t markedThrough = 0;
    int64_t markedAt = ctx.env->NowUtc();
    std::string markPath, markTemp;
    markPath.reserve(dir.size() + 16);
    markTemp.reserve(dir.size() + 16);

    OpenStatus opened = reader.open(current, &path);
    bool more = opened != OpenStatus::kNotFound;
    while (more) {
      // A full base takes nothing more: this message and the ones after it
      // stay in the directory, above the mark, for a run after a squash.
      if (base.full()) {
        reader.drop();
        base.warnFull(ctx);
        leftBehind = true;
        break;
      }
      if (opened == OpenStatus::kFailed) passOverLinkOrDie(ctx, path);
      bool readCut = false;
      size_t length = 0;
      if (opened == OpenStatus::kOpened &&
          reader.read(&header, &length, &readCut) &&
          !(ctx.options.filterIncoming && applyHeaderFilters(areaFilters(ctx), &header))) {
        if (linking) {
          readKludges(ctx.buffers.textBuffer.data(), length, mode, &header, &kludges, &sink);
          base.prefetch(kludges);
        } else {
          kludges.reset();
        }
        if (!(ctx.options.filterIncoming &&
              applyTextFilters(areaFilters(ctx), ctx.buffers.textBuffer.data(), &length,
                           ctx.buffers.outputBuffer.data(), ctx.buffers.outputBuffer.size()))) {
          cleanMessage(ctx, &header, &length);
          fillImportedHeader(ctx, header, &out);
          const uint32_t batchesBefore = base.batches();
          if (!base.append(ctx, &out, length, rules, &kludges, current)) {
            // The batch written to make room for this message found the
            // base filled by the BBS meanwhile: this message stays too.
            base.warnFull(ctx);
            leftBehind = true;
            break;
          }
          // A batch went out whole to make room for this message: the mark
          // may move up to the file before it, so that a run stopped later
          // goes on from there instead of importing the batch again.  The
          // rename is not synced: after a power cut an older mark only
          // repeats batches, and the mark at the end of the area is synced.
          // A batch written later without a mark leaves the messages since
          // only held: the mark names the last one of a batch written.
          if (base.batches() != batchesBefore) writtenThrough = lastRead;
          if (writtenThrough > markedThrough && ctx.env->NowUtc() - markedAt >= kMarkInterval) {
            markedThrough = writtenThrough;
            markedAt = ctx.env->NowUtc();
            if (!WriteHighWaterMark(ctx.env, dir, writtenThrough, &markPath, &markTemp, false)) {
              ctx.reporter->openOrDieFailed(markPath);
            }
          }
          if (readCut || base.textCut()) warnTextCut(ctx, path);
          showImporting(ctx, current);
          ++imported;
        }
      }
      reader.drop();
      lastRead = current;
      through = current;
      if (current == UINT32_MAX) break;
      ++current;
      opened = reader.open(current, &path);
      if (opened == OpenStatus::kNotFound) break;
      // Ctrl-C ends the area here, between messages, so that what was
      // imported is written out and marked before the run ends.
      if (ctx.env->BreakPending()) {
        reader.drop();
        breakSeen = true;
        break;
      }
    }
    // The batches go out before the mark moves, so a run cut short never
    // leaves a mark past messages that did not reach the base.  The mark is
    // written also when the delete command follows: a run that stops before
    // the purge (a break, a fatal error, a kill) then goes on after the last
    // message imported rather than importing them all again.  Files read
    // ahead beyond the last message taken are left as they are.
    reader.stop();
    base.finish(ctx);
    // Messages held when the BBS filled the base are not in it: their files
    // and all after them stay above the mark and are not passed to the
    // purge.
    if (!base.notWritten().empty()) {
      const uint32_t first = base.notWritten().front();
      imported -= static_cast<int32_t>(base.notWritten().size());
      lastRead = first - 1;
      through = first - 1;
      leftBehind = true;
      base.warnFull(ctx);
    }
    if (imported > 0) {
      if (!WriteHighWaterMark(ctx.env, dir, lastRead, &path)) {
        ctx.reporter->openOrDieFailed(path);
      }
    }
    // The last reply counts were raised meanwhile.
    base.close(ctx);
  }
  finishTossArea(ctx, imported, through, leftBehind, breakSeen);
  if (breakSeen) ctx.reporter->checkBreak();
  return imported;
}

}  // namespace qx
