// Placeholder until this piece is written; replaced by its owner.

#include "maint/squash.h"

namespace qx {
int32_t squashArea(RunContext& ctx) {
  if (ctx.options.inNetmailPass()) ctx.netmailPassDone = true;
  return 0;
}
}  // namespace qx
