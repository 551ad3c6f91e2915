// Placeholder until this piece is written; replaced by its owner.

#include "toss/toss.h"

namespace qx {
int32_t tossArea(RunContext& ctx) {
  if (ctx.options.inNetmailPass()) ctx.netmailPassDone = true;
  return 0;
}
}  // namespace qx
