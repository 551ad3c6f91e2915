// The fixed settings of the new-version announcement, kept in one place.

#ifndef QUERNIX_TOSS_ANNOUNCE_SETTINGS_H_
#define QUERNIX_TOSS_ANNOUNCE_SETTINGS_H_

#include "core/types.h"

namespace qx {

// The marker file that remembers the last version announced: QUERNIX.VER
// in the current directory, the directory that also holds the area cache
// QUERNIX.DAT.  A name of its own keeps the two files apart wherever the
// program is started, and the current directory is one the program can
// always write (it creates its lock file there).
inline constexpr char versionMarkerPath[] = "QUERNIX.VER";

// The address given as the announcement's origin (zone, net, node; point 0).
// It names no real system.
inline constexpr FidoAddress announcementOrigin = {1, 9999, 9999, 0};

// The contact address quoted in the announcement text: a placeholder in a
// domain reserved for documentation.
inline constexpr char announcementContact[] = "author@example.org";

}  // namespace qx

#endif  // QUERNIX_TOSS_ANNOUNCE_SETTINGS_H_
