// The delete command: every stored-message file of an echomail area's
// directory is deleted and counted, and the area's high-water mark is reset
// to 0, so that the next toss starts from the beginning of the directory and
// the scan that may follow numbers its exports from 2.

#include "maint/purge.h"

#include <cstdio>
#include <string>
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
  int32_t count = 0;
  for (const std::string& name : names) {
    path.assign(dir);
    path.append(name);
    // A file that cannot be deleted (read-only, held by another program) is
    // counted all the same and stays where it is.
    ctx.env->DeleteFile(path);
    ++count;
  }

  if (ctx.options.logLevel == 2) {
    std::snprintf(line, sizeof line, "Area: %-8.40s -=-   Purged %4i\n", base,
                  static_cast<int>(count));
    ctx.reporter->logText(line);
  }
  std::snprintf(line, sizeof line, "Area: '%.40s' - Purged: %4i", base, static_cast<int>(count));
  ctx.reporter->showStatus(line, 6, 15);

  if (!WriteHighWaterMark(ctx.env, dir, 0, &path)) ctx.reporter->openOrDieFailed(path);
  return count;
}

}  // namespace qx
