// The squash of a JAM base: the messages that survive (locked ones first,
// then those neither deleted nor over age, the newest of them up to the
// area's maximum) copied into new files, every message under its old
// number, and the new files put in place of the old ones through the
// crash-safe replacement of maint/base_replace.

#ifndef QUERNIX_MAINT_JAM_SQUASH_H_
#define QUERNIX_MAINT_JAM_SQUASH_H_

#include <cstddef>
#include <cstdint>

#include "core/run_context.h"

namespace qx {

// Index records read at a time by the mark pass.
inline constexpr size_t kJamSquashChunkRecords = 8000;

// The name of the list of locked messages, in the current directory.
inline constexpr const char* kLockedListName = "QUERNIX.TMP";

// Squashes the current area's JAM base (during the netmail pass: EMAIL in
// the netmail directory).  Returns the number of messages removed.
int32_t squashJamArea(RunContext& ctx, bool netmail);

}  // namespace qx

#endif  // QUERNIX_MAINT_JAM_SQUASH_H_
