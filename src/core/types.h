// Small types and values every room above the stores shares: the program's
// version, the FidoNet address and the option bits of a message area.

#ifndef QUERNIX_CORE_TYPES_H_
#define QUERNIX_CORE_TYPES_H_

#include <cstdint>

namespace qx {

// The program's version text and the suffix character of the build.
inline constexpr const char* kVersion = "v1.13F";
inline constexpr char kVersionSuffix = 'W';

// A FidoNet address: four 16-bit numbers, little-endian wherever stored.
struct FidoAddress {
  uint16_t zone = 0;
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;
};

inline bool operator==(const FidoAddress& a, const FidoAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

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
