// The toss command: import of inbound echomail (and, in the netmail pass,
// netmail) from stored-message files into the area's message base.

#ifndef QUERNIX_TOSS_TOSS_H_
#define QUERNIX_TOSS_TOSS_H_

#include <cstdint>

#include "core/run_context.h"

namespace qx {

// Imports the new messages of ctx.area.  Returns the echomail messages
// imported; 0 in the netmail pass (netmail is counted in netmailIn).
int32_t tossArea(RunContext& ctx);

}  // namespace qx

#endif  // QUERNIX_TOSS_TOSS_H_
