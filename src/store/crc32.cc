// Placeholder until this piece is written; replaced by its owner.

#include "store/crc32.h"

namespace qx {
uint32_t Crc32Update(const void*, size_t, uint32_t crc) { return crc; }
}  // namespace qx
