#include "toss/toss.h"

#include <cstdio>

#include "store/stored_message.h"
#include "toss/filters.h"
#include "toss/kludges.h"
#include "toss/netmail_import.h"
#include "toss/text_convert.h"
#include "toss/toss_steps.h"

namespace qx {

namespace {

// The number of the first message to import, or 0 when the area has nothing
// new: an unbroken run of numbers from the first number (1 under -1/-2 when
// 1.MSG counts), or from the one after the high-water mark.
uint32_t firstToImport(RunContext& ctx, size_t files) {
  Env* env = ctx.env;
  const std::string& dir = ctx.area.msgDir;
  std::string& path = ctx.buffers.pathBuffer;
  if (files == 0) return 0;
  uint32_t first = ctx.options.oneMsgMode ? 1 : 2;
  if (first == 1 && !KeepsFirstMessage(env, dir, ctx.options.oneMsgMode)) first = 2;
  MessageFileName(dir, first, &path);
  if (!env->FileExists(path)) return 0;
  uint32_t mark = 0;
  if (ReadHighWaterMark(env, dir, &mark)) {
    if (mark == UINT32_MAX) return 0;
    MessageFileName(dir, mark + 1, &path);
    return env->FileExists(path) ? mark + 1 : 0;
  }
  return first;
}

}  // namespace

int32_t tossArea(RunContext& ctx) {
  if (ctx.options.inNetmailPass()) return tossNetmail(ctx);

  // JAM bases are not written by this toss yet: the area is left alone.
  if (ctx.options.jamBases) {
    if (ctx.options.deleteHighWater) DeleteHighWaterMark(ctx.env, ctx.area.msgDir);
    return 0;
  }

  const std::string& dir = ctx.area.msgDir;
  const size_t files = CountMessageFiles(ctx.env, dir);
  uint32_t current = firstToImport(ctx, files);
  int32_t imported = 0;
  bool breakSeen = false;

  if (current != 0) {
    // Every message gets its own date, one second apart, the last one close
    // to the present.
    ctx.messageClock = ctx.env->NowUtc() + ctx.env->StandardOffsetSeconds() -
                       static_cast<int64_t>(files + 1);
    const bool linking = ctx.options.replyLinking;
    RenegadeAppender base;
    base.open(ctx, ctx.area.baseName, linking, files);

    std::string& path = ctx.buffers.pathBuffer;
    File file;
    StoredMessageHeader header;
    KludgeValues kludges;
    AnnouncingSink sink(ctx);
    const KludgeMode mode{linking, false};
    EncodeRules rules;
    rules.options = ctx.area.options;
    RenegadeHeader out;
    uint32_t lastRead = current;

    for (;;) {
      MessageFileName(dir, current, &path);
      if (openStoredMessage(ctx, path, &file, &header) &&
          !(ctx.options.filterIncoming && applyHeaderFilters(ctx, &header))) {
        size_t length = readStoredText(ctx, &file);
        if (linking) {
          readKludges(ctx.buffers.textBuffer.data(), length, mode, &header, &kludges, &sink);
        } else {
          kludges.reset();
        }
        if (!(ctx.options.filterIncoming &&
              applyTextFilters(ctx, ctx.buffers.textBuffer.data(), &length))) {
          cleanMessage(ctx, &header, &length);
          fillImportedHeader(ctx, header, &out);
          base.append(ctx, &out, length, rules, &kludges);
          char status[40];
          std::snprintf(status, sizeof status, "Importing: %8ld", static_cast<long>(current));
          ctx.reporter->showStatus(status, 5, 15);
          ++imported;
        }
      }
      file.Close();
      lastRead = current;
      if (current == UINT32_MAX) break;
      ++current;
      MessageFileName(dir, current, &path);
      if (!ctx.env->FileExists(path)) break;
      // Ctrl-C ends the area here, between messages, so that what was
      // imported is written out and marked before the run ends.
      if (ctx.env->BreakPending()) {
        breakSeen = true;
        break;
      }
    }
    // The batches go out before the mark moves, so a run cut short never
    // leaves a mark past messages that did not reach the base.
    base.finish(ctx);
    if (imported > 0 && !ctx.options.doDelete) {
      if (!WriteHighWaterMark(ctx.env, dir, lastRead, &path)) {
        ctx.reporter->openOrDieFailed(path);
      }
    }
  }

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
  if (ctx.options.deleteHighWater) DeleteHighWaterMark(ctx.env, dir);
  if (breakSeen) ctx.reporter->checkBreak();
  return imported;
}

}  // namespace qx
