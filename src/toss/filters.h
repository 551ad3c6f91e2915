// Message filters: the rules of QUERNIX.CFG, read once per run, and their
// application to the header and the text of inbound messages.
//
// QUERNIX.CFG holds one rule per line (lines end with CR, CR LF or a lone
// LF; a line that begins with ';' is a comment, every other line, an empty
// one included, is a rule):
//   base,in,method,string,action
// base    "all", an area number, or '!' and an area number (every area but
//         that one; 0 is the netmail pass)
// method  from, to, subject, header, message, all
// string  at most 30 characters, matched with upper-case letters of the
//         message folded to lower case
// action  drop, screen, or replace,<text> (the text runs to the line's end,
//         commas included, at most 31 characters)
// Fields are taken exactly as written: no blanks are trimmed; keywords are
// compared ignoring case.

#ifndef QUERNIX_TOSS_FILTERS_H_
#define QUERNIX_TOSS_FILTERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/run_context.h"
#include "store/stored_message.h"

namespace qx {

// QUERNIX.CFG is read whole into the text buffer; a larger file is refused.
inline constexpr size_t kFilterConfigLimit = 2 * kBlock;
// Longest search string and replacement a rule holds.
inline constexpr size_t kFilterSearchMax = 30;
inline constexpr size_t kFilterReplacementMax = 31;
// Capacities (counting the NUL) that a replacement must fit into.
inline constexpr size_t kFilterNameCapacity = 36;
inline constexpr size_t kFilterSubjectCapacity = 72;
inline constexpr size_t kFilterTextCapacity = kBlock;

// Filter methods, actions and base flags of FilterRule.
enum : uint8_t {
  kFilterFrom = 0,
  kFilterTo = 1,
  kFilterSubject = 2,
  kFilterHeader = 3,
  kFilterMessage = 4,
  kFilterAll = 5,
};
enum : uint8_t {
  kFilterDrop = 0,
  kFilterReplace = 1,
  kFilterScreen = 2,
};
enum : uint8_t {
  kFilterAllBases = 0x01,
  kFilterExceptBase = 0x02,
};

// Reads QUERNIX.CFG from the current directory into ctx.filters, using
// ctx.buffers.textBuffer (2 blocks) to hold the file.  Every configuration
// error is reported as fatal with exit code 8; should the reporter return,
// ctx.filters is left empty.
void loadFilters(RunContext& ctx);

// Parses the whole configuration text (`size` bytes) into *rules, in file
// order.  On the first bad rule returns false with the exact error text in
// *error; *rules is then incomplete.
bool parseFilterConfig(const uint8_t* data, size_t size, uint16_t areaCount,
                       std::vector<FilterRule>* rules, std::string* error);

// Parses one rule line (without its line end).  On an error returns false
// with the exact error text in *error.
bool parseFilterRule(const char* line, size_t length, uint16_t areaCount, FilterRule* rule,
                     std::string* error);

// True when the rule applies to the area (`currentAreaNumber`, 0 = netmail).
bool filterRuleApplies(const FilterRule& rule, uint16_t areaNumber);

// The first position p >= start with p + searchLength <= length where the
// lower-case search text matches `text` (an upper-case letter A-Z of the text
// matches its lower-case form).  An empty search text matches at every
// position up to and including `length`.  Returns kNoFilterMatch otherwise.
inline constexpr size_t kNoFilterMatch = static_cast<size_t>(-1);
size_t findFilterMatch(const char* text, size_t length, size_t start, const char* search,
                       size_t searchLength);

// What applying the rules to the messages of one area needs: the rules, the
// area (0 = the netmail pass) and the count of matches acted on, which stops
// at its maximum instead of overflowing.
struct FilterScope {
  const std::vector<FilterRule>* rules = nullptr;
  uint16_t areaNumber = 0;
  int32_t* filtered = nullptr;
};

// The scope of the run's rules in the current area, counting into the run's
// counters.
inline FilterScope areaFilters(RunContext& ctx) {
  return FilterScope{&ctx.filters, ctx.currentAreaNumber, &ctx.counters.filtered};
}

// Applies the header rules that apply to the area to the sender, recipient
// and subject in place.  Returns true when the message is dropped (the
// caller closes the message file).
bool applyHeaderFilters(const FilterScope& scope, StoredMessageHeader* header);

// Applies the text rules to the NUL-terminated text of *length bytes (in a
// buffer with room for kFilterTextCapacity bytes); *length follows the
// replacements.  `scratch` (scratchSize bytes) holds the tail of the text
// during a replacement; when it is smaller than kFilterTextCapacity no
// replacement fits.  Returns true when the message is dropped.
bool applyTextFilters(const FilterScope& scope, uint8_t* text, size_t* length, uint8_t* scratch,
                      size_t scratchSize);

}  // namespace qx

#endif  // QUERNIX_TOSS_FILTERS_H_
