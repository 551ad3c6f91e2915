// File-name comparison shared by the platform implementations: names are
// compared ignoring ASCII case, as the BBS's own file system does.

#ifndef QUERNIX_PLATFORM_NAMES_H_
#define QUERNIX_PLATFORM_NAMES_H_

#include <cstddef>

namespace qx {

// The letters A-Z in lower case; every other byte as it is.
constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the two names are equal ignoring ASCII case.
bool EqualIgnoringAsciiCase(const char* a, const char* b);
// The same for two byte strings of the given lengths (a NUL is a character
// here).
bool EqualIgnoringAsciiCase(const char* a, size_t aLength, const char* b, size_t bLength);

// True when `name` matches the wildcard `pattern` ('*' any run of
// characters, '?' exactly one), ignoring ASCII case.  "*.*" matches every
// name, as on DOS.  Runs in time proportional to the product of the lengths
// at worst, whatever the input.
bool WildcardMatch(const char* pattern, const char* name);

}  // namespace qx

#endif  // QUERNIX_PLATFORM_NAMES_H_
