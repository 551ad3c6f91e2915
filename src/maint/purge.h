// The delete command: purge of the stored-message files of an echomail area.

#ifndef QUERNIX_MAINT_PURGE_H_
#define QUERNIX_MAINT_PURGE_H_

#include <cstdint>

#include "core/run_context.h"

namespace qx {

int32_t purgeArea(RunContext& ctx);

}  // namespace qx

#endif  // QUERNIX_MAINT_PURGE_H_
