// A FidoNet address, as every message store holds one.

#ifndef QUERNIX_STORE_FIDO_ADDRESS_H_
#define QUERNIX_STORE_FIDO_ADDRESS_H_

#include <cstdint>

#include "store/coding.h"

namespace qx {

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

// Puts an address into four separate fields of a record.
inline void SplitAddress(const FidoAddress& a, uint16_t& zone, uint16_t& net, uint16_t& node,
                         uint16_t& point) {
  zone = a.zone;
  net = a.net;
  node = a.node;
  point = a.point;
}

// An address stored as four 16-bit little-endian numbers in the order zone,
// net, node, point (8 bytes).
inline FidoAddress DecodeAddress(const uint8_t* p) {
  return {DecodeFixed16(p), DecodeFixed16(p + 2), DecodeFixed16(p + 4), DecodeFixed16(p + 6)};
}
inline void EncodeAddress(uint8_t* p, const FidoAddress& a) {
  EncodeFixed16(p, a.zone);
  EncodeFixed16(p + 2, a.net);
  EncodeFixed16(p + 4, a.node);
  EncodeFixed16(p + 6, a.point);
}

}  // namespace qx

#endif  // QUERNIX_STORE_FIDO_ADDRESS_H_
