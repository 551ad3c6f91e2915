// The scan of JAM bases: every message of the base that has not been sent
// (nor deleted) is exported as a stored message, its FidoNet control
// subfields turned back into control lines, and then marked sent in its
// header in place.  The numbering, the high-water mark, the result lines and
// the area finish are those of every exporter (export_common.h).

#ifndef QUERNIX_SCAN_JAM_SCAN_H_
#define QUERNIX_SCAN_JAM_SCAN_H_

#include <cstddef>
#include <cstdint>

#include "core/run_context.h"

namespace qx {

// The echomail scan of the current area's JAM base (msgDir + baseName).
// Returns the messages exported.
int32_t ScanJamEchomailArea(RunContext& ctx);

// The netmail pass: exports from the EMAIL base in the netmail directory.
void ScanJamNetmail(RunContext& ctx);

// The stored message's attribute for a JAM Attribute.
uint16_t StoredAttributeOfJam(uint32_t attribute);

// Reads an address subfield "zone:net/node[.point]" (anything after the
// last number, a domain for one, is ignored); each number is the value of
// its leading digits, kept in 16 bits, and a missing part is 0.
void ParseJamAddress(const uint8_t* text, size_t length, uint16_t* zone, uint16_t* net,
                     uint16_t* node, uint16_t* point);

}  // namespace qx

#endif  // QUERNIX_SCAN_JAM_SCAN_H_
