// CRC-32 with the standard reflected table of polynomial 0xEDB88320.  The
// routine neither inverts the starting value nor the result: callers pass
// 0xFFFFFFFF and use the result as it comes (the reply index, JAM fields and
// the version marker all store it that way).

#ifndef QUERNIX_STORE_CRC32_H_
#define QUERNIX_STORE_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace qx {

uint32_t Crc32Update(const void* data, size_t length, uint32_t crc);

}  // namespace qx

#endif  // QUERNIX_STORE_CRC32_H_
