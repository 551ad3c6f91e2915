// Small types and values every room above the stores shares: the program's
// version, the FidoNet address (declared with the stores, which hold it) and
// the option bits of a message area.

#ifndef QUERNIX_CORE_TYPES_H_
#define QUERNIX_CORE_TYPES_H_

#include <cstdint>

#include "store/fido_address.h"

namespace qx {

// The program's version text and the suffix character of the build.
inline constexpr const char* kVersion = "v1.13F";
inline constexpr char kVersionSuffix = 'W';

// The number of addresses (AKAs) the BBS keeps.
inline constexpr int kAkaCount = 20;

// Bits of an area's options (CurrentArea::options).
enum : uint8_t {
  kOptRealNames = 0x02,
  kOptStripHigh = 0x10,
  kOptStripKludges = 0x20,
  kOptStripSeenBy = 0x40,
  kOptStripTearOrigin = 0x80,
};

}  // namespace qx

#endif  // QUERNIX_CORE_TYPES_H_
