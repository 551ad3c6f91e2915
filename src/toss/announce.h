// The new-version announcement: a message that carries the program's own
// control line with another version text makes the toss write one netmail
// to the SysOp per new version.  A marker file remembers the CRC-32 of the
// version last announced in its bytes 128 to 135.

#ifndef QUERNIX_TOSS_ANNOUNCE_H_
#define QUERNIX_TOSS_ANNOUNCE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/run_context.h"

namespace qx {

// Offset and width of the marker in the marker file.
inline constexpr int64_t kVersionMarkerOffset = 128;
inline constexpr size_t kVersionMarkerWidth = 8;

// Called by the kludge reader with the version text of a "\x01QUERNIX: "
// line (the rest of the line, `length` bytes).  Uses the marker file
// versionMarkerPath (announce_settings.h).  A marker file or announcement
// that cannot be created ends the run through openOrDie.
void announceVersion(RunContext& ctx, const char* version, size_t length);

// announceVersion with the marker file given.
void announceVersionWithMarker(RunContext& ctx, const std::string& markerPath,
                               const char* version, size_t length);

// The marker of a version text: the CRC-32 (started at 0xFFFFFFFF, not
// inverted) in lower-case hexadecimal without leading zeros, NUL-padded to
// the eight bytes of `out`.
void formatVersionMarker(const char* version, size_t length, char out[kVersionMarkerWidth]);

}  // namespace qx

#endif  // QUERNIX_TOSS_ANNOUNCE_H_
