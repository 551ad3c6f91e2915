// Text clean-up on import: tab expansion, colour-code conversion, the shared
// replace routine, and the encoding of a text into Renegade base lines.

#ifndef QUERNIX_TOSS_TEXT_CONVERT_H_
#define QUERNIX_TOSS_TEXT_CONVERT_H_

#include <cstddef>
#include <cstdint>

#include "run/context.h"

namespace qx {

// Replaces `count` characters at `position` of the NUL-terminated string `s`
// (current length `length`) with `replacement` (`replacementLength` bytes).
// Made only when length + replacementLength < capacity; otherwise the string
// is unchanged.  `scratch` (at least capacity bytes) holds the tail while the
// new text is put in.  Returns the new length.
size_t replaceSpan(char* s, size_t length, size_t position, size_t count,
                   const char* replacement, size_t replacementLength, size_t capacity,
                   char* scratch);

}  // namespace qx

#endif  // QUERNIX_TOSS_TEXT_CONVERT_H_
