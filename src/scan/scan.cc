// Placeholder until this piece is written; replaced by its owner.

#include "scan/scan.h"

namespace qx {
int32_t scanArea(RunContext& ctx) {
  if (ctx.options.inNetmailPass()) ctx.netmailPassDone = true;
  return 0;
}
}  // namespace qx
