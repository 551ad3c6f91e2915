// Crash-safe replacement of a message base's files by newly written ones, and
// the recovery of a replacement that was interrupted.
//
// A squash writes a whole new base beside the old one (stem.HD1, stem.DA1,
// stem.ID1 for a Renegade base) and then puts the new files in place of the
// old ones.  A base must never be left with a header file beside a text or
// index file it does not match, whenever the process stops and whichever
// rename or deletion fails.  The protocol:
//
//   1. The caller creates the new files and, beside them, the marker
//      stem.SQ!, empty (createReplaceMarker): a marker that is empty or not
//      finished decides nothing.  It writes every new file completely, syncs
//      its data (File::SyncData; the writing of all of them started first,
//      so that the waits overlap) and closes it.  Nothing old has been
//      touched yet.
//   2. replaceBaseFiles syncs the directory (the entries of the new files and
//      of the marker), writes into the marker a short text listing the steps
//      of the replacement and syncs its data.  From the moment the marker is
//      whole the replacement is decided: it is only ever completed.
//   3. It performs the steps in order: each old file is replaced by its new
//      file with Env::RenameFileUnsynced (one atomic step where the platform
//      has one, never delete-then-rename), and an old file that has no
//      successor (the reply index of a base whose index is not carried over)
//      is deleted.  One directory sync then makes all of it durable.
//   4. It deletes the marker.
//
// recoverBaseReplacement runs before anything opens a base.  A valid marker
// means a replacement was decided: its remaining steps are performed and the
// marker removed.  No marker (or one that was never finished being written)
// means nothing old was touched: leftover new files are deleted.  Recovery is
// idempotent, so a stop during recovery is mended by the next recovery.
//
// Only one Quernix runs at a time (the lock file), so no other process
// writes these work files while a recovery looks at them.

#ifndef QUERNIX_MAINT_BASE_REPLACE_H_
#define QUERNIX_MAINT_BASE_REPLACE_H_

#include <cstddef>
#include <string>

#include "core/run_context.h"
#include "platform/env.h"

namespace qx {

// One step of a replacement.  With newExtension set, stem + newExtension is
// renamed to stem + oldExtension (replacing it); with newExtension null,
// stem + oldExtension is deleted when it exists.  Only the pairs below are
// accepted, here and when a marker is read back.
struct ReplaceStep {
  const char* newExtension;
  const char* oldExtension;
};

// A Renegade base whose reply index is carried over, and one whose old index
// is dropped (the toss rebuilds it).  The old index goes first: an index that
// cannot be deleted (a read-only file) stops the replacement before anything
// else is touched, and a failure after it leaves the old base without an
// index, which is consistent (the toss rebuilds the index).
inline constexpr ReplaceStep kRenegadeStepsWithIndex[] = {
    {".DA1", ".DAT"}, {".HD1", ".HDR"}, {".ID1", ".IDX"}};
inline constexpr ReplaceStep kRenegadeStepsWithoutIndex[] = {
    {nullptr, ".IDX"}, {".DA1", ".DAT"}, {".HD1", ".HDR"}};

// A JAM base: text, headers, then the index that readers start from.
inline constexpr ReplaceStep kJamSteps[] = {
    {".JT1", ".JDT"}, {".JH1", ".JHR"}, {".JX1", ".JDX"}};

// The extension of the marker file.
inline constexpr const char* kReplaceMarkerExtension = ".SQ!";

enum class ReplaceOutcome {
  kReplaced,         // the new files are in place and nothing is left over
  kReplacedMarkerLeft,  // the new files are in place; the marker could not
                        // be deleted (the next recovery removes it)
  kNotReplaced,      // the old base is whole and unchanged (but for an old
                     // index that was to be dropped); the new files were
                     // removed (a file that could not be deleted is removed
                     // by the next recovery)
  kInterrupted,      // a step failed after an old file had been replaced
                     // by a rename: the base is half-replaced and the marker
                     // holds the rest; recoverBaseReplacement completes it
};

// Creates the empty marker of a replacement (protocol above), right after
// the new files were created.  False when it cannot be created.
bool createReplaceMarker(Env* env, const std::string& stemPath);

// Puts the new files of the steps in place of the old ones (protocol above).
// Every new file named by a step must already be complete, synced and closed,
// the empty marker made by createReplaceMarker, and the old files closed.  On any outcome but kReplaced, *failedPath names
// the file whose write, rename or deletion failed.
ReplaceOutcome replaceBaseFiles(Env* env, const std::string& stemPath,
                                const ReplaceStep* steps, size_t stepCount,
                                std::string* failedPath);

// Deletes the new (work) files and the marker of an abandoned replacement;
// used by the squash when it gives up before replaceBaseFiles, while the
// marker decides nothing.  Failures are ignored here: the next recovery
// deletes what is left.
void removeWorkFiles(Env* env, const std::string& stemPath);

struct RecoveryResult {
  enum Kind {
    kClean,       // nothing was left over
    kCompleted,   // an interrupted replacement was finished
    kRolledBack,  // work files of an unfinished squash were deleted; the
                  // old base was never touched
    kFailed,      // a rename or deletion failed, or the marker could not be
                  // read: the base may be half-replaced and must not be used
  } kind = kClean;
  std::string failedPath;  // with kFailed: the file that failed
};

// Brings the base at stemPath (directory + stem, no extension) back to a
// whole state: completes a replacement recorded by a valid marker, otherwise
// deletes leftover work files (.HD1 .DA1 .ID1, and .JH1 .JT1 .JX1 of a JAM
// base with the same stem).  Looks at the directory once.  Call it before
// opening any file of the base.
RecoveryResult recoverBaseReplacement(Env* env, const std::string& stemPath);

// recoverBaseReplacement, with what it did reported through the reporter as
// a warning: "Completed the interrupted squash of %s.", "Removed the work
// files of an unfinished squash of %s." or, on failure, "Unable to repair
// base %s (%s failed); base skipped." (stem path, failed file).  Returns
// false when the base must not be used this run.
bool recoverBaseBeforeUse(RunContext& ctx, const std::string& stemPath);

// The end of a squash: puts the new files of the steps in place
// (replaceBaseFiles); a replacement that stops half-way is completed with a
// few more tries, a second apart (a file the BBS opened for a moment may be
// free again), and when they fail too the next run completes it before the
// base is used.  Warns about every outcome but a clean one.  True when the
// new files are in place.
bool putSquashedBaseInPlace(RunContext& ctx, const std::string& stemPath,
                            const ReplaceStep* steps, size_t stepCount);

// "Area: '%s' - Squashed %i" on the status row and, at log level 2, the log
// line of a squashed area.
void reportSquashed(RunContext& ctx, const char* baseName, int32_t removed);

}  // namespace qx

#endif  // QUERNIX_MAINT_BASE_REPLACE_H_
