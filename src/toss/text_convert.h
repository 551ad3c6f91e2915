// Text clean-up on import: tab expansion, colour-code conversion, the shared
// replace routine, and the encoding of a text into Renegade base lines.
//
// The routines work on byte strings of a known length with a NUL behind them
// and a fixed capacity (36 for the names, 72 for the subject, 65,535 for a
// message text, each counting the NUL).  A change that would make the string
// reach its capacity is not made; the string is left as it was at that place.

#ifndef QUERNIX_TOSS_TEXT_CONVERT_H_
#define QUERNIX_TOSS_TEXT_CONVERT_H_

#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "store/stored_message.h"

namespace qx {

// Capacity of a message text: no step makes a text this long or longer.
inline constexpr size_t kTextCapacity = 65535;
// Longest line of a Renegade text block.
inline constexpr size_t kRenegadeLineLength = 79;

// Replaces `count` characters at `position` of the NUL-terminated string `s`
// (current length `length`) with `replacement` (`replacementLength` bytes).
// Made only when length + replacementLength < capacity; otherwise the string
// is unchanged.  `scratch` (at least capacity bytes) holds the tail while the
// new text is put in.  A span reaching past the end of the string is cut at
// the end.  Returns the new length.
size_t replaceSpan(char* s, size_t length, size_t position, size_t count,
                   const char* replacement, size_t replacementLength, size_t capacity,
                   char* scratch);

// Replaces every tab (0x09) of s[0, length) by `tabWidth` blanks (not up to
// the next tab stop), left to right; a tab whose blanks would make the string
// reach `capacity` stays.  The result is what successive replaceSpan calls
// give, made in place (`scratch` is not needed; kept for the callers).  Adds
// every tab found to *found.  Writes a NUL behind the result and returns its
// length.
size_t expandTabs(uint8_t* s, size_t length, size_t capacity, unsigned tabWidth,
                  uint8_t* scratch, int32_t* found);

// Converts the foreign colour codes of s[0, length) into pipe codes:
//   0x03 + one of BCGKMRWY (either case)         -> "|nn" (not counted)
//   '`' d h                                      -> "|1d|hh"
//   '@' 'X'|'x' d h   and   '@' d h '@'          -> "|1d|hh"
// with d a background digit 0..8 and h a hexadecimal foreground digit; the
// six-character form reads "|", 16 + d, "|", h as two decimal digits each.
// Inserted codes are not looked at again; a code whose pipe form would make
// the string reach `capacity` stays.  Every background-and-foreground code
// found adds 1 to *found.  `scratch` holds at least capacity bytes.  Writes a
// NUL behind the result and returns its length.
size_t convertColours(uint8_t* s, size_t length, size_t capacity, uint8_t* scratch,
                      int32_t* found);

// Which clean-up an imported message gets (the run's -T, -C and tab width
// options).
struct CleanRules {
  bool tabExpansion = true;
  unsigned tabWidth = 8;
  bool colourConversion = true;
};

// Cleans an imported message as the rules ask: expands the tabs of the text
// and converts the colour codes of the sender, the recipient, the subject
// and the text.  The text is text[0, *length) with a NUL behind it, in a
// buffer of kTextCapacity bytes; only its part from `textStart` on is
// changed (the JAM toss keeps the control lines at the top as they came).
// `scratch` holds kTextCapacity bytes.  Adds every tab and colour code found
// to *found.
void cleanImportedMessage(const CleanRules& rules, StoredMessageHeader* header, uint8_t* text,
                          size_t* length, size_t textStart, uint8_t* scratch, int32_t* found);

// What the encoder strips and replaces (the area's option bits, plus the
// netmail pass, which strips every kludge line whatever the options say).
struct EncodeRules {
  uint8_t options = 0;          // kOptStripHigh, kOptStripKludges, ...
  bool stripAllKludges = false; // netmail pass
};

// Encodes text[0, length) into Renegade lines in out (a NUL ends the text
// where a line begins or goes on; a stripped control line is stepped over
// whatever it holds): every line a length byte and at most 79 characters,
// long lines wrapped at their last blank or cut, soft carriage returns (0x8D) and line feeds left
// out (with kOptStripHigh: escape and bytes >= 0x7F become '*'), the area's
// control lines stripped, and a final empty line dropped.  Lines that do not
// fit into outCapacity are dropped whole, so the block never exceeds it;
// *cut (when given) tells whether any text was dropped that way.  Returns
// the encoded length.
size_t encodeRenegadeText(const uint8_t* text, size_t length, const EncodeRules& rules,
                          uint8_t* out, size_t outCapacity, bool* cut = nullptr);

}  // namespace qx

#endif  // QUERNIX_TOSS_TEXT_CONVERT_H_
