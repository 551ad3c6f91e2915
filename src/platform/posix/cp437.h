// Code page 437, the character set of the BBS's console, as Unicode.

#ifndef QUERNIX_PLATFORM_POSIX_CP437_H_
#define QUERNIX_PLATFORM_POSIX_CP437_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

// The Unicode character that a console shows for the byte: the glyphs of the
// control bytes (0x01 a smiling face, 0x7F a house), ASCII as it is, and the
// letters, line and block characters above 127.  0x00 shows as a blank.
uint32_t Cp437ToUnicode(uint8_t c);

// Appends the UTF-8 form of a Unicode character.
void AppendUtf8(std::string* out, uint32_t u);

// Appends code page 437 text as UTF-8, every byte as the console shows it,
// except the line feeds, which stay line ends.  With `textFile` carriage
// returns and tabs stay as they are too (the line ends and tabs of a text
// file such as the log).
void AppendCp437AsUtf8(std::string* out, const uint8_t* text, size_t n, bool textFile);

// True when the character set of the environment's locale (LC_ALL,
// LC_CTYPE, LANG) is UTF-8.  The process's own locale is not changed.
bool EnvironmentLocaleIsUtf8();

}  // namespace qx

#endif  // QUERNIX_PLATFORM_POSIX_CP437_H_
