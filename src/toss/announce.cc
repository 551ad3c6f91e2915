// Placeholder until this piece is written; replaced by its owner.

#include "toss/announce.h"

namespace qx {
void announceVersion(RunContext&, const char*, size_t) {}
}  // namespace qx
