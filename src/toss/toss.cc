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
#include "toss/netmail_import.h"
#include "toss/text_convert.h"
#include "toss/toss_steps.h"

namespace qx {

namespace {

// The message files of a directory by number, from a listing made when the
// area's toss begins (made again when the start lies above a gap).  Each
// number maps to the name its file has on disk, so that the files are found
// and opened under that name: a directory whose files are written as
// "2.msg" costs no search of the directory per message.  A file that
// appears after the listing waits for the next run; one that disappears
// after it is not taken.
class MessageFiles {
 public:
  void list(Env* env, const std::string& dir) {
    names_ = env->ListFiles(dir, "*.MSG");
    byNumber_.clear();
    byNumber_.reserve(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) {
      uint32_t number = 0;
      if (numberOf(names_[i], &number)) byNumber_.push_back({number, static_cast<uint32_t>(i)});
    }
    // By number; of two names of one number (a file system that tells case
    // apart), the one written as the program writes it first.
    std::sort(byNumber_.begin(), byNumber_.end(), [this](const Entry& a, const Entry& b) {
      if (a.number != b.number) return a.number < b.number;
      return exact(a) && !exact(b);
    });
    // The names in the order of their numbers, so that the toss going from
    // one number to the next reads them one after the other.
    count_ = names_.size();
    ordered_.clear();
    ordered_.reserve(byNumber_.size());
    for (Entry& e : byNumber_) {
      ordered_.push_back(std::move(names_[e.name]));
      e.name = static_cast<uint32_t>(ordered_.size() - 1);
    }
    names_.swap(ordered_);
    cursor_ = 0;
  }

  // Every *.MSG file listed.
  size_t count() const { return count_; }

  // The name the listing holds for message `number`, or nullptr.
  const std::string* name(uint32_t number) const {
    const Entry* e = entry(number);
    return e ? &names_[e->name] : nullptr;
  }

  // Opens message `number` by its listed name in the area's directory, for
  // reading with exclusive sharing and never through a symbolic link; *path
  // gets its path.  kNotFound when the listing has no such file or it is no
  // longer there (or no longer a regular file), kFailed when it is there but
  // cannot be opened (a link among them).
  OpenStatus open(Env* env, const Directory& folder, uint32_t number, std::string* path,
                  File* file) const {
    const std::string* listed = name(number);
    if (listed == nullptr || !folder.IsOpen()) return OpenStatus::kNotFound;
    path->assign(folder.path());
    path->append(*listed);
    const OpenStatus status =
        env->OpenInDirectory(folder, *listed, OpenMode::kRead | kNoFollow, Share::kDenyReadWrite,
                             file);
    if (status == OpenStatus::kFailed && !env->FileExists(*path)) return OpenStatus::kNotFound;
    return status;
  }

  // The path of message `number` into *path when the listing holds its file
  // and the file is still there.
  bool find(Env* env, const std::string& dir, uint32_t number, std::string* path) const {
    const std::string* listed = name(number);
    if (listed == nullptr) return false;
    path->assign(dir);
    path->append(*listed);
    return env->FileExists(*path);
  }

  // The lowest number at or above `from` that the listing holds, or 0.
  uint32_t lowestFrom(uint32_t from) const {
    auto it = std::lower_bound(byNumber_.begin(), byNumber_.end(), from,
                               [](const Entry& e, uint32_t n) { return e.number < n; });
    return it == byNumber_.end() ? 0 : it->number;
  }

 private:
  struct Entry {
    uint32_t number;
    uint32_t name;  // index into names_
  };

  // The entry of `number`, or nullptr: the one after the entry found last
  // when it is that, as it is while the toss goes from number to number.
  const Entry* entry(uint32_t number) const {
    const size_t n = byNumber_.size();
    for (size_t at : {cursor_, cursor_ + 1}) {
      if (at < n && byNumber_[at].number == number) {
        cursor_ = at;
        return &byNumber_[at];
      }
    }
    auto it = std::lower_bound(byNumber_.begin(), byNumber_.end(), number,
                               [](const Entry& e, uint32_t k) { return e.number < k; });
    if (it == byNumber_.end() || it->number != number) return nullptr;
    cursor_ = static_cast<size_t>(it - byNumber_.begin());
    return &*it;
  }

  // The number of a name of the form the program gives message files
  // ("17.MSG": decimal digits without a leading zero, in any case).
  static bool numberOf(const std::string& name, uint32_t* number) {
    const size_t n = name.size();
    if (n < 5 || n > 14 || name[0] < '1' || name[0] > '9') return false;
    uint64_t value = 0;
    for (size_t i = 0; i + 4 < n; ++i) {
      const char c = name[i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX || !EqualIgnoringAsciiCase(name.c_str() + n - 4, ".MSG")) return false;
    *number = static_cast<uint32_t>(value);
    return true;
  }
  bool exact(const Entry& e) const {
    const std::string& name = names_[e.name];
    return name.compare(name.size() - 4, 4, ".MSG") == 0;
  }

  std::vector<std::string> names_;    // by number once listed
  std::vector<std::string> ordered_;  // the listing's order, while sorting
  std::vector<Entry> byNumber_;
  size_t count_ = 0;
  mutable size_t cursor_ = 0;
};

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
  if (ctx.options.jamBases) {
    return tossJamArea(ctx, files, current, through,
                       [&](uint32_t number, std::string* path, File* file) {
                         return listed.open(ctx.env, folder, number, path, file);
                       });
  }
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
    File file;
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
    uint32_t batchesMarked = 0;
    int64_t markedAt = ctx.env->NowUtc();
    std::string markPath, markTemp;
    markPath.reserve(dir.size() + 16);
    markTemp.reserve(dir.size() + 16);

    OpenStatus opened = listed.open(ctx.env, folder, current, &path, &file);
    bool more = opened != OpenStatus::kNotFound;
    while (more) {
      // A full base takes nothing more: this message and the ones after it
      // stay in the directory, above the mark, for a run after a squash.
      if (base.full()) {
        file.Close();
        base.warnFull(ctx);
        leftBehind = true;
        break;
      }
      if (opened == OpenStatus::kFailed) passOverLinkOrDie(ctx, path);
      bool readCut = false;
      size_t length = 0;
      if (opened == OpenStatus::kOpened &&
          readStoredMessage(ctx, path, &file, &header, &length, &readCut) &&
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
          if (!base.append(ctx, &out, length, rules, &kludges)) {
            // Not reached: fullness is checked before the message is read.
            file.Close();
            base.warnFull(ctx);
            leftBehind = true;
            break;
          }
          // A batch went out whole to make room for this message: the mark
          // may move up to the file before it, so that a run stopped later
          // goes on from there instead of importing the batch again.  The
          // rename is not synced: after a power cut an older mark only
          // repeats batches, and the mark at the end of the area is synced.
          if (base.batches() != batchesMarked && ctx.env->NowUtc() - markedAt >= kMarkInterval) {
            batchesMarked = base.batches();
            markedAt = ctx.env->NowUtc();
            if (!WriteHighWaterMark(ctx.env, dir, lastRead, &markPath, &markTemp, false)) {
              ctx.reporter->openOrDieFailed(markPath);
            }
          }
          if (readCut || base.textCut()) warnTextCut(ctx, path);
          showImporting(ctx, current);
          ++imported;
        }
      }
      file.Close();
      lastRead = current;
      through = current;
      if (current == UINT32_MAX) break;
      ++current;
      opened = listed.open(ctx.env, folder, current, &path, &file);
      if (opened == OpenStatus::kNotFound) break;
      // Ctrl-C ends the area here, between messages, so that what was
      // imported is written out and marked before the run ends.
      if (ctx.env->BreakPending()) {
        file.Close();
        breakSeen = true;
        break;
      }
    }
    // The batches go out before the mark moves, so a run cut short never
    // leaves a mark past messages that did not reach the base.  The mark is
    // written also when the delete command follows: a run that stops before
    // the purge (a break, a fatal error, a kill) then goes on after the last
    // message imported rather than importing them all again.
    base.finish(ctx);
    if (imported > 0) {
      if (!WriteHighWaterMark(ctx.env, dir, lastRead, &path)) {
        ctx.reporter->openOrDieFailed(path);
      }
    }
  }
  finishTossArea(ctx, imported, through, leftBehind, breakSeen);
  if (breakSeen) ctx.reporter->checkBreak();
  return imported;
}

}  // namespace qx
