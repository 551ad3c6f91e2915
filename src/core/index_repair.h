// The repair of a reply index before a command uses it, as every command
// reports it.

#ifndef QUERNIX_CORE_INDEX_REPAIR_H_
#define QUERNIX_CORE_INDEX_REPAIR_H_

#include <string>

#include "core/reporter.h"
#include "platform/env.h"

namespace qx {

// Brings the reply index at `indexPath` into step with the open header file
// (RegenerateReplyIndex), warns "Regenerating <path>..." and the two file
// sizes when it was rebuilt, and ends the run as an open failure of the
// index when it cannot be had.  The header file's position is moved.
void repairReplyIndex(Env* env, Reporter* reporter, const std::string& indexPath, File* header);

}  // namespace qx

#endif  // QUERNIX_CORE_INDEX_REPAIR_H_
