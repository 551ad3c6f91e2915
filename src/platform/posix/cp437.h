// Code page 437, the character set of the BBS's console, as Unicode.

#ifndef QUERNIX_PLATFORM_POSIX_CP437_H_
#define QUERNIX_PLATFORM_POSIX_CP437_H_

#include <cstdint>

namespace qx {

// The Unicode character that a console shows for the byte: the glyphs of the
// control bytes (0x01 a smiling face, 0x7F a house), ASCII as it is, and the
// letters, line and block characters above 127.  0x00 shows as a blank.
uint32_t Cp437ToUnicode(uint8_t c);

}  // namespace qx

#endif  // QUERNIX_PLATFORM_POSIX_CP437_H_
