// Placeholder until this piece is written; replaced by its owner.

#include "toss/filters.h"

namespace qx {
void loadFilters(RunContext&) {}
bool applyHeaderFilters(RunContext&, StoredMessageHeader*) { return false; }
bool applyTextFilters(RunContext&, uint8_t*, size_t*) { return false; }
}  // namespace qx
