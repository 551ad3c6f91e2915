// The scan command: export of messages entered on the BBS (and, in the netmail pass, netmail) into stored-message files.

#ifndef QUERNIX_SCAN_SCAN_H_
#define QUERNIX_SCAN_SCAN_H_

#include <cstdint>

#include "core/run_context.h"

namespace qx {

int32_t scanArea(RunContext& ctx);

}  // namespace qx

#endif  // QUERNIX_SCAN_SCAN_H_
