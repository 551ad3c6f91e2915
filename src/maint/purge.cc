// The delete command: the stored-message files of an echomail area that the
// toss has dealt with are deleted and counted.  Those are the files the toss
// of this run imported, dropped or passed over (it says how far it got), or,
// without a toss in the run, the files at or below the high-water mark, and
// 1.MSG when the run does not import it.  A file beyond that (above a gap in
// the numbers, arrived after the toss, or left by a toss that imports
// nothing) is never deleted.
//
// When nothing is left, the mark is reset to 0, so that the next toss starts
// from the beginning of the directory and the scan that may follow numbers
// its exports from 2; a file that could not be deleted gets the mark
// instead, so that it is not imported again.  When files wait for the next
// toss, the one the mark names stays,
// with the mark on it: a mark holds only while its file exists, and the
// echomail processor numbers its next files above the highest one there.

#include "maint/purge.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/names.h"
#include "store/stored_message.h"

namespace qx {

namespace {

// Two directory strings name the same directory when they are equal ignoring
// ASCII case, with '/' and '\' taken as the same separator.  The BBS stores
// DOS paths, whose names are not case-sensitive.
bool SameDirectory(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == '/') x = '\\';
    if (y == '/') y = '\\';
    if (LowerAscii(x) != LowerAscii(y)) return false;
  }
  return true;
}

}  // namespace

int32_t purgeArea(RunContext& ctx) {
  // The netmail directory is never purged: its messages are the mailer's
  // and the netmail import's, not the echomail processor's.
  if (ctx.options.inNetmailPass()) {
    ctx.netmailPassDone = true;
    return 0;
  }
  const std::string& dir = ctx.area.msgDir;
  const char* base = ctx.area.baseName.c_str();
  char line[160];

  const std::vector<std::string> names = ctx.env->ListFiles(dir, "*.MSG");
  if (names.empty()) return 0;

  // An echomail area set up with the netmail directory as its own would
  // otherwise lose the netmail waiting there.
  if (SameDirectory(dir, ctx.system.netmailDir)) {
    std::snprintf(line, sizeof line, "Not purging %.40s (its directory is the netmail directory).",
                  base);
    ctx.reporter->report(line, kReportWarning, 0);
    return 0;
  }

  ctx.reporter->showStatus("Purging", 5, 14);
  std::string& path = ctx.buffers.pathBuffer;
  Env* env = ctx.env;

  // How far the toss got; without a toss in this run, the mark tells.
  const uint32_t first = KeepsFirstMessage(env, dir, ctx.options.oneMsgMode) ? 1 : 2;
  uint32_t through = ctx.tossed.known ? ctx.tossed.through : first - 1;
  uint32_t mark = 0;
  if (!ctx.tossed.known && ReadHighWaterMark(env, dir, &mark) && mark > through) through = mark;

  // The files dealt with, by number; whether any other message file waits.
  std::vector<std::pair<uint32_t, const std::string*>> done;
  bool waiting = false;
  for (const std::string& name : names) {
    uint32_t number = 0;
    if (!CanonicalMessageName(name, &number)) continue;
    if (number <= through) {
      done.emplace_back(number, &name);
    } else {
      waiting = true;
    }
  }
  std::sort(done.begin(), done.end());
  // The file at the mark is kept while others wait.
  auto kept = [&](uint32_t number) { return through >= first && number == through; };

  int32_t count = 0;
  uint32_t stuck = 0;  // the highest number whose file could not be deleted
  auto remove = [&](uint32_t number, const std::string& name) {
    path.assign(dir);
    path.append(name);
    // A file that cannot be deleted (read-only, held by another program) is
    // counted all the same and stays where it is.
    if (!env->DeleteFile(path) && number > stuck) stuck = number;
    ++count;
  };
  // While files wait, the mark goes on the last file dealt with (when the
  // toss can start from there) before anything is deleted.
  auto markThrough = [&] {
    if (through >= first && !WriteHighWaterMark(env, dir, through, &path)) {
      ctx.reporter->openOrDieFailed(path);
    }
  };
  if (waiting) markThrough();
  for (const auto& [number, name] : done) {
    if (!kept(number)) remove(number, *name);
  }
  if (!waiting) {
    // A file that arrived while the others were deleted waits too.
    for (const std::string& name : env->ListFiles(dir, "*.MSG")) {
      uint32_t number = 0;
      if (CanonicalMessageName(name, &number) && number > through) waiting = true;
    }
    if (waiting) {
      markThrough();
    } else {
      // The file at the mark goes last, so that the mark holds until
      // everything below it is gone.
      for (const auto& [number, name] : done) {
        if (kept(number)) remove(number, *name);
      }
    }
  }

  if (ctx.options.logLevel == 2) {
    std::snprintf(line, sizeof line, "Area: %-8.40s -=-   Purged %4i\n", base,
                  static_cast<int>(count));
    ctx.reporter->logText(line);
  }
  std::snprintf(line, sizeof line, "Area: '%.40s' - Purged: %4i", base, static_cast<int>(count));
  ctx.reporter->showStatus(line, 6, 15);

  // A file that stayed is covered by the mark, so that the next toss does
  // not import it again.
  if (!waiting && !WriteHighWaterMark(env, dir, stuck, &path)) ctx.reporter->openOrDieFailed(path);
  return count;
}

}  // namespace qx
