// The squash command: packing of an area's message base.

#ifndef QUERNIX_MAINT_SQUASH_H_
#define QUERNIX_MAINT_SQUASH_H_

#include <cstdint>

#include "core/run_context.h"

namespace qx {

int32_t squashArea(RunContext& ctx);

}  // namespace qx

#endif  // QUERNIX_MAINT_SQUASH_H_
