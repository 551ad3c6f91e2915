// Message filters: parsing QUERNIX.CFG and applying its rules.

#include "toss/filters.h"

#include <climits>
#include <cstring>

#include "platform/names.h"
#include "toss/text_convert.h"

namespace qx {

namespace {

constexpr int kConfigErrorExit = 8;

// The letters A-Z folded to lower case, as the search texts are stored.
inline uint8_t Fold(char c) { return static_cast<uint8_t>(LowerAscii(c)); }

// True when the field equals the keyword ignoring case.
bool IsKeyword(const char* field, size_t length, const char* keyword) {
  return EqualIgnoringAsciiCase(field, length, keyword, std::strlen(keyword));
}

// The value of a base field the way a C library's atoi reads it (leading
// white space, a sign, then digits; no digits give 0), kept within the range
// of an int so that an overlong number cannot overflow.
long long BaseValue(const char* s, size_t length) {
  size_t i = 0;
  while (i < length && (s[i] == ' ' || s[i] == '\t' || s[i] == '\v' || s[i] == '\f')) ++i;
  bool negative = false;
  if (i < length && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < length && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (value <= INT_MAX) value = value * 10 + (s[i] - '0');
  }
  if (value > INT_MAX) value = INT_MAX;
  return negative ? -value : value;
}

// Adds one acted-on match to the run's count, which stops at its maximum
// instead of overflowing (an empty search string can match very often).
inline void CountMatch(const FilterScope& scope) {
  if (*scope.filtered < INT32_MAX) ++*scope.filtered;
}

// Applies one rule to one NUL-terminated string of *length bytes whose
// buffer holds `capacity` bytes counting the NUL.  Returns true on a drop.
bool ApplyRule(const FilterScope& scope, const FilterRule& rule, char* s, size_t* length,
               size_t capacity, char* scratch, size_t scratchSize) {
  const size_t searchLength = std::strlen(rule.searchText);
  const size_t replacementLength = std::strlen(rule.replacement);
  size_t position = 0;
  for (;;) {
    size_t match = findFilterMatch(s, *length, position, rule.searchText, searchLength);
    if (match == kNoFilterMatch) return false;
    CountMatch(scope);
    switch (rule.action) {
      case kFilterDrop:
        return true;
      case kFilterReplace:
        // A scratch buffer too small for the capacity counts as a
        // replacement that does not fit: the string stays as it is.
        if (scratchSize >= capacity) {
          *length = replaceSpan(s, *length, match, searchLength, rule.replacement,
                                replacementLength, capacity, scratch);
        }
        // The replacement is never empty, so the search always moves on.
        position = match + (replacementLength ? replacementLength : 1);
        break;
      default:  // screen
        if (searchLength) std::memset(s + match, '*', searchLength);
        position = match + 1;
        break;
    }
  }
}

// Applies a rule to a header string field of the given capacity.
bool ApplyToField(const FilterScope& scope, const FilterRule& rule, char* field, size_t capacity) {
  // The decoded fields are one byte larger than their width and always
  // terminated, so the length is bounded by the width.
  size_t length = 0;
  while (length < capacity && field[length] != 0) ++length;
  char scratch[kFilterSubjectCapacity + 1];
  return ApplyRule(scope, rule, field, &length, capacity, scratch, sizeof scratch);
}

}  // namespace

bool filterRuleApplies(const FilterRule& rule, uint16_t areaNumber) {
  if (rule.baseFlags & kFilterAllBases) return true;
  // The base number is stored in 16 bits; it is never negative (the parser
  // refuses that), so it is compared as the unsigned area number it names.
  const uint16_t base = static_cast<uint16_t>(rule.baseNumber);
  if (rule.baseFlags & kFilterExceptBase) return base != areaNumber;
  return base == areaNumber;
}

size_t findFilterMatch(const char* text, size_t length, size_t start, const char* search,
                       size_t searchLength) {
  if (start > length || searchLength > length - start) return kNoFilterMatch;
  if (searchLength == 0) return start;
  const uint8_t first = static_cast<uint8_t>(search[0]);
  const size_t last = length - searchLength;
  for (size_t p = start; p <= last; ++p) {
    if (Fold(text[p]) != first) continue;
    size_t i = 1;
    while (i < searchLength && Fold(text[p + i]) == static_cast<uint8_t>(search[i])) ++i;
    if (i == searchLength) return p;
  }
  return kNoFilterMatch;
}

bool parseFilterRule(const char* line, size_t length, uint16_t areaCount, FilterRule* rule,
                     std::string* error) {
  *rule = FilterRule{};
  // Splits off the next comma-separated field; past the end of the line
  // every further field is empty.
  size_t cursor = 0;
  auto nextField = [&](const char** field, size_t* fieldLength) {
    *field = line + cursor;
    size_t end = cursor;
    while (end < length && line[end] != ',') ++end;
    *fieldLength = end - cursor;
    cursor = end < length ? end + 1 : length;
  };

  const char* field;
  size_t fieldLength;

  // 1: base.
  nextField(&field, &fieldLength);
  if (IsKeyword(field, fieldLength, "all")) {
    rule->baseFlags = kFilterAllBases;
  } else {
    if (fieldLength > 0 && field[0] == '!') {
      rule->baseFlags = kFilterExceptBase;
      ++field;
      --fieldLength;
    }
    long long base = BaseValue(field, fieldLength);
    // A negative number names no base either; refusing it also keeps a
    // large negative value from wrapping onto a real area.
    if (base < 0 || base > areaCount) {
      *error = "Error!  Invalid base #" + std::to_string(base) + " found in QUERNIX.CFG!";
      return false;
    }
    rule->baseNumber = static_cast<int16_t>(static_cast<uint16_t>(base));
  }

  // 2: direction.
  nextField(&field, &fieldLength);
  if (!IsKeyword(field, fieldLength, "in")) {
    *error = "Error!  Unrecognized type \"" + std::string(field, fieldLength) +
             "\" found in QUERNIX.CFG!";
    return false;
  }
  rule->direction = 0;

  // 3: method.
  nextField(&field, &fieldLength);
  static const char* const kMethods[] = {"from", "to", "subject", "header", "message", "all"};
  bool known = false;
  for (uint8_t m = 0; m < 6; ++m) {
    if (IsKeyword(field, fieldLength, kMethods[m])) {
      rule->method = m;
      known = true;
      break;
    }
  }
  if (!known) {
    *error = "Error!  Unrecognized method \"" + std::string(field, fieldLength) +
             "\" found in QUERNIX.CFG!";
    return false;
  }

  // 4: search string, stored lower-cased.
  nextField(&field, &fieldLength);
  if (fieldLength > kFilterSearchMax) {
    *error = "Error!  String found in QUERNIX.CFG is too long (>32)";
    return false;
  }
  for (size_t i = 0; i < fieldLength; ++i) rule->searchText[i] = static_cast<char>(Fold(field[i]));

  // 5: action; a replacement runs from after the comma to the line's end.
  size_t actionStart = cursor;
  nextField(&field, &fieldLength);
  if (IsKeyword(field, fieldLength, "drop")) {
    rule->action = kFilterDrop;
  } else if (IsKeyword(field, fieldLength, "screen")) {
    rule->action = kFilterScreen;
  } else if (IsKeyword(field, fieldLength, "replace")) {
    rule->action = kFilterReplace;
    size_t afterWord = actionStart + fieldLength;
    if (afterWord + 1 >= length) {
      *error = "Error!  Missing replacement string for filter!";
      return false;
    }
    size_t replacementLength = length - (afterWord + 1);
    if (replacementLength > kFilterReplacementMax) {
      *error = "Error!  Replacement string found in QUERNIX.CFG is too long (>31)";
      return false;
    }
    std::memcpy(rule->replacement, line + afterWord + 1, replacementLength);
  } else {
    *error = "Error!  Unrecognized action \"" + std::string(field, fieldLength) +
             "\" found in QUERNIX.CFG!";
    return false;
  }
  return true;
}

bool parseFilterConfig(const uint8_t* data, size_t size, uint16_t areaCount,
                       std::vector<FilterRule>* rules, std::string* error) {
  // Calls visit(start, length) for every line; a line ends at CR (an LF
  // right after it belongs to the same line end), at a lone LF, or at the
  // end of the file when text follows the last line end.
  auto forEachLine = [&](auto visit) {
    size_t start = 0;
    size_t i = 0;
    while (i < size) {
      if (data[i] == '\r' || data[i] == '\n') {
        if (!visit(start, i - start)) return false;
        if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;
        start = ++i;
      } else {
        ++i;
      }
    }
    if (start < size && !visit(start, size - start)) return false;
    return true;
  };

  size_t count = 0;
  forEachLine([&](size_t start, size_t length) {
    if (length == 0 || data[start] != ';') ++count;
    return true;
  });
  rules->clear();
  rules->reserve(count);

  const char* text = reinterpret_cast<const char*>(data);
  return forEachLine([&](size_t start, size_t length) {
    if (length > 0 && data[start] == ';') return true;
    FilterRule rule;
    if (!parseFilterRule(text + start, length, areaCount, &rule, error)) return false;
    rules->push_back(rule);
    return true;
  });
}

void loadFilters(RunContext& ctx) {
  ctx.filters.clear();
  Buffer& buffer = ctx.buffers.textBuffer;
  ensureBuffer(ctx, &buffer, kFilterConfigLimit);

  File file;
  if (!ctx.env->Open("QUERNIX.CFG", OpenMode::kRead, Share::kDenyNone, &file)) {
    ctx.reporter->report("Error!  Unable to read configuration from QUERNIX.CFG", kReportFatal,
                         kConfigErrorExit);
    return;
  }
  // Read up to the limit, then probe one byte more: a file that grew after
  // its size was taken is refused the same way as one that was too large.
  size_t size = 0;
  bool readError = false;
  while (size < kFilterConfigLimit) {
    int64_t n = file.Read(buffer.data() + size, kFilterConfigLimit - size);
    if (n < 0) readError = true;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  uint8_t probe;
  bool tooLarge = !readError && size == kFilterConfigLimit && file.Read(&probe, 1) > 0;
  file.Close();
  if (readError) {
    ctx.reporter->report("Error!  Unable to read configuration from QUERNIX.CFG", kReportFatal,
                         kConfigErrorExit);
    return;
  }
  if (tooLarge) {
    ctx.reporter->report("Error!  QUERNIX.CFG is too large (>131070 bytes)", kReportFatal,
                         kConfigErrorExit);
    return;
  }

  std::string error;
  if (!parseFilterConfig(buffer.data(), size, ctx.areaCount, &ctx.filters, &error)) {
    ctx.filters.clear();
    ctx.reporter->report(error.c_str(), kReportFatal, kConfigErrorExit);
    return;
  }
}

bool applyHeaderFilters(const FilterScope& scope, StoredMessageHeader* header) {
  for (const FilterRule& rule : *scope.rules) {
    if (rule.method == kFilterMessage || !filterRuleApplies(rule, scope.areaNumber)) continue;
    const uint8_t m = rule.method;
    if ((m == kFilterFrom || m == kFilterHeader || m == kFilterAll) &&
        ApplyToField(scope, rule, header->fromUserName, kFilterNameCapacity)) {
      return true;
    }
    if ((m == kFilterTo || m == kFilterHeader || m == kFilterAll) &&
        ApplyToField(scope, rule, header->toUserName, kFilterNameCapacity)) {
      return true;
    }
    if ((m == kFilterSubject || m == kFilterHeader || m == kFilterAll) &&
        ApplyToField(scope, rule, header->subject, kFilterSubjectCapacity)) {
      return true;
    }
  }
  return false;
}

bool applyTextFilters(const FilterScope& scope, uint8_t* text, size_t* length, uint8_t* scratch,
                      size_t scratchSize) {
  char* s = reinterpret_cast<char*>(text);
  char* tail = reinterpret_cast<char*>(scratch);
  for (const FilterRule& rule : *scope.rules) {
    if ((rule.method != kFilterMessage && rule.method != kFilterAll) ||
        !filterRuleApplies(rule, scope.areaNumber)) {
      continue;
    }
    if (ApplyRule(scope, rule, s, length, kFilterTextCapacity, tail, scratchSize)) return true;
  }
  return false;
}

}  // namespace qx
