// Placeholder until this piece is written; replaced by its owner.

#include "toss/text_convert.h"

namespace qx {
size_t replaceSpan(char*, size_t length, size_t, size_t, const char*, size_t, size_t, char*) {
  return length;
}
}  // namespace qx
