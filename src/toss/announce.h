// The new-version announcement: a message that carries the program's own
// control line with another version text makes the toss write one netmail
// to the SysOp per new version.

#ifndef QUERNIX_TOSS_ANNOUNCE_H_
#define QUERNIX_TOSS_ANNOUNCE_H_

#include <cstddef>

#include "run/context.h"

namespace qx {

// Called by the kludge reader with the version text of a "\x01QUERNIX: "
// line (the rest of the line, `length` bytes).
void announceVersion(RunContext& ctx, const char* version, size_t length);

}  // namespace qx

#endif  // QUERNIX_TOSS_ANNOUNCE_H_
