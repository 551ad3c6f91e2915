/*
 * Turns the outcome of the store's index regeneration into reporter calls: an ended run, silence,
 * or two warnings.
 */
#include "core/index_repair.h"

#include <cstdio>

#include "store/renegade_base.h"

namespace qx {

void repairReplyIndex(Env* env, Reporter* reporter, const std::string& indexPath, File* header) {
  const RegenerateResult result = RegenerateReplyIndex(env, indexPath, header);
  // This call does not return, so an open failure never reaches the check below.
  if (result.kind == RegenerateResult::kOpenFailed) reporter->openOrDieFailed(indexPath);
  if (result.kind != RegenerateResult::kRebuilt) return;
  const std::string line = "Regenerating " + indexPath + "...";
  reporter->report(line.c_str(), kReportWarning, 0);
  // The fixed text takes 27 characters and two 64-bit numbers at most 20 each, so 68 bytes with
  // the terminator fit.
  char sizes[80];
  std::snprintf(sizes, sizeof sizes, ".HDR size: %lld     .IDX size: %lld",
                static_cast<long long>(result.headerLength),
                static_cast<long long>(result.indexLength));
  reporter->report(sizes, kReportWarning, 0);
}

}  // namespace qx
