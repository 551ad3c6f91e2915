// Crash-safe replacement of base files and its recovery (see the header for
// the protocol).

#include "maint/base_replace.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/names.h"

namespace qx {

namespace {

// The pairs of new and old extension a replacement may name, and the old
// files it may delete.  A marker read back is checked against these, so that
// a damaged or foreign marker can never rename or delete anything else.
struct ExtensionPair {
  const char* newExtension;
  const char* oldExtension;
};
constexpr ExtensionPair kPairs[] = {
    {".HD1", ".HDR"}, {".DA1", ".DAT"}, {".ID1", ".IDX"},
    {".JH1", ".JHR"}, {".JT1", ".JDT"}, {".JX1", ".JDX"},
};
constexpr const char* kDeletable[] = {".IDX"};
constexpr size_t kMaxSteps = 8;
// A valid marker is far smaller; anything longer is not ours.
constexpr size_t kMaxMarkerBytes = 1024;

constexpr const char* kMarkerHeader = "QUERNIX BASE REPLACEMENT";
constexpr const char* kMarkerEnd = "END";

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  return EqualIgnoringAsciiCase(a.data(), a.size(), b.data(), b.size());
}

// The canonical spelling of a known new extension, or null.
const ExtensionPair* findPair(const char* newExt, const char* oldExt) {
  for (const ExtensionPair& p : kPairs) {
    if (std::strcmp(p.newExtension, newExt) == 0 && std::strcmp(p.oldExtension, oldExt) == 0)
      return &p;
  }
  return nullptr;
}

const char* findDeletable(const char* oldExt) {
  for (const char* d : kDeletable) {
    if (std::strcmp(d, oldExt) == 0) return d;
  }
  return nullptr;
}

bool stepsAreKnown(const ReplaceStep* steps, size_t count) {
  if (count == 0 || count > kMaxSteps) return false;
  for (size_t i = 0; i < count; ++i) {
    if (steps[i].oldExtension == nullptr) return false;
    if (steps[i].newExtension == nullptr ? findDeletable(steps[i].oldExtension) == nullptr
                                         : findPair(steps[i].newExtension,
                                                    steps[i].oldExtension) == nullptr)
      return false;
  }
  return true;
}

std::string markerText(const ReplaceStep* steps, size_t count) {
  std::string text = kMarkerHeader;
  text += "\r\n";
  for (size_t i = 0; i < count; ++i) {
    if (steps[i].newExtension == nullptr) {
      text += "DELETE ";
      text += steps[i].oldExtension;
    } else {
      text += "RENAME ";
      text += steps[i].newExtension;
      text += ' ';
      text += steps[i].oldExtension;
    }
    text += "\r\n";
  }
  text += kMarkerEnd;
  text += "\r\n";
  return text;
}

// Parses a marker's bytes into steps.  False unless the text is exactly a
// header line, known steps and the end line, each ended by CR LF: a marker
// cut short while it was written is not valid.
bool parseMarker(const std::string& text, std::vector<ReplaceStep>* steps) {
  steps->clear();
  size_t pos = 0;
  bool sawHeader = false;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) return false;
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    if (!sawHeader) {
      if (line != kMarkerHeader) return false;
      sawHeader = true;
      continue;
    }
    if (line == kMarkerEnd) return pos == text.size() && !steps->empty();
    if (steps->size() >= kMaxSteps) return false;
    if (line.rfind("RENAME ", 0) == 0 && line.size() == 16 && line[11] == ' ') {
      std::string a = line.substr(7, 4), b = line.substr(12, 4);
      const ExtensionPair* p = findPair(a.c_str(), b.c_str());
      if (p == nullptr) return false;
      steps->push_back({p->newExtension, p->oldExtension});
    } else if (line.rfind("DELETE ", 0) == 0 && line.size() == 11) {
      const char* d = findDeletable(line.substr(7).c_str());
      if (d == nullptr) return false;
      steps->push_back({nullptr, d});
    } else {
      return false;
    }
  }
  return false;
}

// Splits "dir\STEM" into "dir\" and "STEM".
void splitStem(const std::string& stemPath, std::string* dir, std::string* name) {
  size_t cut = stemPath.find_last_of("\\/:");
  if (cut == std::string::npos) {
    dir->clear();
    *name = stemPath;
  } else {
    *dir = stemPath.substr(0, cut + 1);
    *name = stemPath.substr(cut + 1);
  }
}

// Fills in the marker createReplaceMarker made.
bool writeMarker(Env* env, const std::string& path, const std::string& text) {
  File f;
  if (!env->Open(path, OpenMode::kUpdate, Share::kDenyReadWrite, &f)) return false;
  bool ok = f.Truncate(0) && f.Write(text.data(), text.size()) && f.SyncData();
  f.Close();
  return ok;
}

}  // namespace

bool createReplaceMarker(Env* env, const std::string& stemPath) {
  File f;
  return env->Open(stemPath + kReplaceMarkerExtension, OpenMode::kCreate, Share::kDenyReadWrite,
                   &f);
}

void removeWorkFiles(Env* env, const std::string& stemPath) {
  const std::string marker = stemPath + kReplaceMarkerExtension;
  if (env->FileExists(marker)) env->DeleteFile(marker);
  for (const ExtensionPair& p : kPairs) {
    const std::string path = stemPath + p.newExtension;
    if (env->FileExists(path)) env->DeleteFile(path);
  }
}

ReplaceOutcome replaceBaseFiles(Env* env, const std::string& stemPath,
                                const ReplaceStep* steps, size_t stepCount,
                                std::string* failedPath) {
  const std::string marker = stemPath + kReplaceMarkerExtension;
  std::string dir, name;
  splitStem(stemPath, &dir, &name);
  if (!stepsAreKnown(steps, stepCount)) {
    *failedPath = marker;
    removeWorkFiles(env, stemPath);
    return ReplaceOutcome::kNotReplaced;
  }

  // The entries of the new files and of the still empty marker are durable
  // before the marker names the steps, and nothing old is touched until the
  // marker's bytes are on disk too.
  if (!env->SyncDirectory(dir)) {
    *failedPath = dir;
    removeWorkFiles(env, stemPath);
    return ReplaceOutcome::kNotReplaced;
  }
  if (!writeMarker(env, marker, markerText(steps, stepCount))) {
    *failedPath = marker;
    // Without the marker the work files are plain leftovers.  When even the
    // marker cannot be deleted they stay too: the next recovery either
    // completes a whole marker over whole new files or rolls back.
    if (!env->FileExists(marker) || env->DeleteFile(marker)) removeWorkFiles(env, stemPath);
    return ReplaceOutcome::kNotReplaced;
  }

  // Whether an old file has been replaced yet.  Deleting an old index that
  // is dropped anyway leaves the old base consistent.
  bool renamedAny = false;
  for (size_t i = 0; i < stepCount; ++i) {
    const std::string oldPath = stemPath + steps[i].oldExtension;
    bool ok;
    if (steps[i].newExtension == nullptr) {
      ok = !env->FileExists(oldPath) || env->DeleteFile(oldPath);
      if (!ok) *failedPath = oldPath;
    } else {
      const std::string newPath = stemPath + steps[i].newExtension;
      ok = env->RenameFileUnsynced(newPath, oldPath);
      if (!ok) *failedPath = newPath;
      if (ok) renamedAny = true;
    }
    if (ok) continue;
    if (renamedAny) return ReplaceOutcome::kInterrupted;
    // No old file has been replaced: undo by removing the marker, then the
    // new files.  A marker that cannot be removed keeps the new files for
    // the next recovery, which then completes the replacement.
    if (env->DeleteFile(marker)) removeWorkFiles(env, stemPath);
    return ReplaceOutcome::kNotReplaced;
  }

  // The renames reach storage together, in the order they were made; the
  // marker goes only once they are durable, so that a power loss before
  // then still finds it and completes what did not reach the disk.
  if (!env->SyncDirectory(dir) || !env->DeleteFile(marker)) {
    *failedPath = marker;
    return ReplaceOutcome::kReplacedMarkerLeft;
  }
  return ReplaceOutcome::kReplaced;
}

RecoveryResult recoverBaseReplacement(Env* env, const std::string& stemPath) {
  RecoveryResult result;
  std::string dir, name;
  splitStem(stemPath, &dir, &name);
  std::vector<std::string> listed = env->ListFiles(dir, name + ".*");
  auto present = [&](const char* ext) {
    const std::string wanted = name + ext;
    for (const std::string& n : listed) {
      if (equalsIgnoreCase(n, wanted)) return true;
    }
    return false;
  };
  auto fail = [&](const std::string& path) {
    result.kind = RecoveryResult::kFailed;
    result.failedPath = path;
    return result;
  };

  const std::string marker = stemPath + kReplaceMarkerExtension;
  bool completed = false;
  if (present(kReplaceMarkerExtension)) {
    // A marker we cannot read may be a valid one: touch nothing.
    File f;
    if (!env->Open(marker, OpenMode::kRead, Share::kDenyNone, &f)) return fail(marker);
    char buf[kMaxMarkerBytes + 1];
    size_t got = 0;
    for (;;) {
      int64_t n = f.Read(buf + got, sizeof(buf) - got);
      if (n < 0) return fail(marker);
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got == sizeof(buf)) break;
    }
    f.Close();
    std::vector<ReplaceStep> steps;
    if (got <= kMaxMarkerBytes && parseMarker(std::string(buf, got), &steps)) {
      // The renames are made in order, so the new files still present must
      // be those of the last renames.  Anything else is not a state this
      // program leaves; guessing could pair files that do not match.
      bool seenPresent = false;
      for (const ReplaceStep& s : steps) {
        if (s.newExtension == nullptr) continue;
        bool here = present(s.newExtension);
        if (seenPresent && !here) return fail(stemPath + s.newExtension);
        seenPresent = seenPresent || here;
      }
      for (const ReplaceStep& s : steps) {
        const std::string oldPath = stemPath + s.oldExtension;
        if (s.newExtension == nullptr) {
          if (present(s.oldExtension) && !env->DeleteFile(oldPath)) return fail(oldPath);
        } else if (present(s.newExtension)) {
          const std::string newPath = stemPath + s.newExtension;
          if (!env->RenameFile(newPath, oldPath)) return fail(newPath);
        }
      }
      if (!env->DeleteFile(marker)) return fail(marker);
      completed = true;
      // The listing is stale for the renamed files: mark them consumed.
      for (const ReplaceStep& s : steps) {
        if (s.newExtension == nullptr) continue;
        const std::string consumed = name + s.newExtension;
        for (std::string& n : listed) {
          if (equalsIgnoreCase(n, consumed)) n.clear();
        }
      }
    } else {
      // Cut short while it was written: nothing old was touched.
      if (!env->DeleteFile(marker)) return fail(marker);
    }
  }

  bool removed = false;
  for (const ExtensionPair& p : kPairs) {
    if (!present(p.newExtension)) continue;
    const std::string path = stemPath + p.newExtension;
    if (!env->DeleteFile(path)) return fail(path);
    removed = true;
  }
  if (completed) {
    result.kind = RecoveryResult::kCompleted;
  } else if (removed || present(kReplaceMarkerExtension)) {
    result.kind = RecoveryResult::kRolledBack;
  }
  return result;
}

bool recoverBaseBeforeUse(RunContext& ctx, const std::string& stemPath) {
  RecoveryResult r = recoverBaseReplacement(ctx.env, stemPath);
  char text[400];
  switch (r.kind) {
    case RecoveryResult::kClean:
      return true;
    case RecoveryResult::kCompleted:
      std::snprintf(text, sizeof(text), "Completed the interrupted squash of %s.",
                    stemPath.c_str());
      ctx.reporter->report(text, kReportWarning, 0);
      return true;
    case RecoveryResult::kRolledBack:
      std::snprintf(text, sizeof(text), "Removed the work files of an unfinished squash of %s.",
                    stemPath.c_str());
      ctx.reporter->report(text, kReportWarning, 0);
      return true;
    case RecoveryResult::kFailed:
      break;
  }
  std::snprintf(text, sizeof(text), "Unable to repair base %s (%s failed); base skipped.",
                stemPath.c_str(), r.failedPath.c_str());
  ctx.reporter->report(text, kReportWarning, 0);
  return false;
}

namespace {

// Attempts at completing a replacement whose rename failed half-way.
constexpr int kReplaceRetries = 3;

void WarnSquash(RunContext& ctx, const char* format, const std::string& path) {
  char text[400];
  std::snprintf(text, sizeof(text), format, ctx.area.baseName.c_str(), path.c_str());
  ctx.reporter->report(text, kReportWarning, 0);
}

}  // namespace

bool putSquashedBaseInPlace(RunContext& ctx, const std::string& stemPath,
                            const ReplaceStep* steps, size_t stepCount) {
  std::string failed;
  ReplaceOutcome replaced = replaceBaseFiles(ctx.env, stemPath, steps, stepCount, &failed);
  for (int attempt = 0; replaced == ReplaceOutcome::kInterrupted && attempt < kReplaceRetries;
       ++attempt) {
    if (attempt > 0) ctx.env->SleepSeconds(1);
    if (recoverBaseReplacement(ctx.env, stemPath).kind == RecoveryResult::kCompleted)
      replaced = ReplaceOutcome::kReplaced;
  }
  switch (replaced) {
    case ReplaceOutcome::kReplaced:
      return true;
    case ReplaceOutcome::kReplacedMarkerLeft:
      WarnSquash(ctx, "Squashed %s, but could not delete %s; the next run removes it.", failed);
      return true;
    case ReplaceOutcome::kNotReplaced:
      WarnSquash(ctx, "Not squashing %s (unable to replace %s).", failed);
      return false;
    case ReplaceOutcome::kInterrupted:
      WarnSquash(ctx, "Squash of %s interrupted (unable to replace %s); the next run completes it.",
                 failed);
      return false;
  }
  return false;
}

void reportSquashed(RunContext& ctx, const char* baseName, int32_t removed) {
  char line[200];
  if (ctx.options.logLevel == 2) {
    std::snprintf(line, sizeof(line), "Area: %-8s -=- Squashed %4i\n", baseName,
                  static_cast<int>(removed));
    ctx.reporter->logText(line);
  }
  std::snprintf(line, sizeof(line), "Area: '%s' - Squashed %i", baseName,
                static_cast<int>(removed));
  ctx.reporter->showStatus(line, 6, 15);
}

}  // namespace qx
