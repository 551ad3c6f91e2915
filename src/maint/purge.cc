// Placeholder until this piece is written; replaced by its owner.

#include "maint/purge.h"

namespace qx {
int32_t purgeArea(RunContext& ctx) {
  if (ctx.options.inNetmailPass()) ctx.netmailPassDone = true;
  return 0;
}
}  // namespace qx
