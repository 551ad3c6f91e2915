#include "toss/text_convert.h"

#include <cstring>

#include "store/coding.h"

namespace qx {

size_t replaceSpan(char* s, size_t length, size_t position, size_t count,
                   const char* replacement, size_t replacementLength, size_t capacity,
                   char* scratch) {
  if (position > length) position = length;
  if (count > length - position) count = length - position;
  if (length + replacementLength >= capacity) return length;
  const size_t tail = length - position - count;
  if (tail) std::memcpy(scratch, s + position + count, tail);
  if (replacementLength) std::memcpy(s + position, replacement, replacementLength);
  if (tail) std::memcpy(s + position + replacementLength, scratch, tail);
  const size_t newLength = length - count + replacementLength;
  s[newLength] = '\0';
  return newLength;
}

size_t expandTabs(uint8_t* s, size_t length, size_t capacity, unsigned tabWidth,
                  uint8_t*, int32_t* found) {
  if (length == 0 || !std::memchr(s, '\t', length)) {
    s[length] = 0;
    return length;
  }
  // Which tabs become blanks: `current` follows the length the string has
  // after each replacement, so the capacity test is the one each single
  // replacement would make.  It never shrinks the string below a kept
  // tab's test again (a width of 0 shortens it, 1 keeps it, more grow it),
  // so the tabs replaced are the first `replaced` ones.
  size_t current = length;
  size_t replaced = 0;
  size_t lastReplaced = 0;  // where the last tab replaced stands
  bool keeping = false;
  for (size_t i = 0;;) {
    const void* tab = std::memchr(s + i, '\t', length - i);
    if (!tab) break;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(tab) - s);
    ++*found;
    if (!keeping && current + tabWidth < capacity) {
      current = current - 1 + tabWidth;
      ++replaced;
      lastReplaced = at;
    } else {
      keeping = true;
    }
    i = at + 1;
    if (i >= length) break;
  }
  const size_t result = length - replaced + replaced * tabWidth;
  if (replaced != 0 && tabWidth >= 1) {
    // The string grows (or keeps its length): the runs between the tabs
    // replaced are moved to their places from the end backwards, in place.
    size_t from = length;   // end of the run still to move
    size_t to = result;     // where that end goes
    size_t tabAt = lastReplaced;
    for (size_t k = 0; k < replaced; ++k) {
      const size_t run = from - (tabAt + 1);
      to -= run;
      std::memmove(s + to, s + tabAt + 1, run);
      to -= tabWidth;
      std::memset(s + to, ' ', tabWidth);
      from = tabAt;
      if (k + 1 < replaced) {
        // The tab before it, which was replaced too.
        do {
          --tabAt;
        } while (s[tabAt] != '\t');
      }
    }
  } else if (replaced != 0) {
    // A width of 0 takes the tabs out: the runs move left.
    size_t out = 0;
    size_t i = 0;
    for (size_t k = 0; k < replaced; ++k) {
      const auto* tab = static_cast<const uint8_t*>(std::memchr(s + i, '\t', length - i));
      const size_t at = static_cast<size_t>(tab - s);
      std::memmove(s + out, s + i, at - i);
      out += at - i;
      i = at + 1;
    }
    std::memmove(s + out, s + i, length - i);
  }
  s[result] = 0;
  return result;
}

namespace {

// The pipe code of a ^C colour letter, or nullptr.
const char* ctrlCCode(uint8_t letter) {
  switch (letter) {
    case 'k': return "|00";
    case 'b': return "|01";
    case 'g': return "|02";
    case 'c': return "|03";
    case 'r': return "|04";
    case 'm': return "|05";
    case 'y': return "|06";
    case 'w': return "|07";
    case 'K': return "|08";
    case 'B': return "|09";
    case 'G': return "|10";
    case 'C': return "|11";
    case 'R': return "|12";
    case 'M': return "|13";
    case 'Y': return "|14";
    case 'W': return "|15";
    default: return nullptr;
  }
}

bool isBackground(uint8_t c) { return c >= '0' && c <= '8'; }

// Value of a hexadecimal digit, or -1.
int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

size_t convertColours(uint8_t* s, size_t length, size_t capacity, uint8_t* scratch,
                      int32_t* found) {
  if (length == 0 || (!std::memchr(s, 0x03, length) && !std::memchr(s, '`', length) &&
                      !std::memchr(s, '@', length))) {
    s[length] = 0;
    return length;
  }
  size_t current = length;  // length after the replacements made so far
  size_t out = 0;
  size_t i = 0;
  while (i < length) {
    const uint8_t c = s[i];
    if (c == 0x03 && i + 1 < length) {
      if (const char* code = ctrlCCode(s[i + 1])) {
        if (current + 3 < capacity) {
          std::memcpy(scratch + out, code, 3);
          out += 3;
          current += 1;
        } else {
          scratch[out++] = s[i];
          scratch[out++] = s[i + 1];
        }
        i += 2;
        continue;
      }
    }
    size_t span = 0;
    uint8_t background = 0;
    int foreground = -1;
    if (c == '`' && i + 2 < length && isBackground(s[i + 1]) && hexValue(s[i + 2]) >= 0) {
      span = 3;
      background = s[i + 1];
      foreground = hexValue(s[i + 2]);
    } else if (c == '@' && i + 3 < length) {
      if ((s[i + 1] == 'X' || s[i + 1] == 'x') && isBackground(s[i + 2]) &&
          hexValue(s[i + 3]) >= 0) {
        span = 4;
        background = s[i + 2];
        foreground = hexValue(s[i + 3]);
      } else if (isBackground(s[i + 1]) && hexValue(s[i + 2]) >= 0 && s[i + 3] == '@') {
        span = 4;
        background = s[i + 1];
        foreground = hexValue(s[i + 2]);
      }
    }
    if (span == 0) {
      scratch[out++] = c;
      ++i;
      continue;
    }
    ++*found;
    if (current + 6 < capacity) {
      const int bg = 16 + (background - '0');
      scratch[out++] = '|';
      scratch[out++] = static_cast<uint8_t>('0' + bg / 10);
      scratch[out++] = static_cast<uint8_t>('0' + bg % 10);
      scratch[out++] = '|';
      scratch[out++] = static_cast<uint8_t>('0' + foreground / 10);
      scratch[out++] = static_cast<uint8_t>('0' + foreground % 10);
      current = current - span + 6;
    } else {
      std::memcpy(scratch + out, s + i, span);
      out += span;
    }
    i += span;
  }
  std::memcpy(s, scratch, out);
  s[out] = 0;
  return out;
}

namespace {

template <size_t N>
bool startsWith(const uint8_t* t, size_t n, size_t p, const char (&word)[N]) {
  constexpr size_t len = N - 1;
  return p + len <= n && std::memcmp(t + p, word, len) == 0;
}

// Steps over one control line at p: at most 79 characters up to its carriage
// return, then over that carriage return (or the character at the limit).
size_t skipControlLine(const uint8_t* t, size_t n, size_t p) {
  const size_t limit = p + kRenegadeLineLength < n ? p + kRenegadeLineLength : n;
  size_t q = p;
  while (q < limit && t[q] != '\r') ++q;
  if (q < n) ++q;
  return q;
}

// The stripping rules at the start of a line; returns where the line to
// encode begins (n when the rest of the text is dropped).
size_t stripControlLines(const uint8_t* t, size_t n, size_t p, const EncodeRules& rules) {
  const bool kludges = rules.stripAllKludges || (rules.options & kOptStripKludges);
  for (;;) {
    if (kludges) {
      while (p < n && t[p] == 0x01) {
        p = skipControlLine(t, n, p);
        if (p < n && t[p] == '\n') ++p;
      }
    }
    if (rules.options & kOptStripSeenBy) {
      while (p < n && (p == 0 || t[p - 1] == '\r' || t[p - 1] == '\n') &&
             startsWith(t, n, p, "SEEN-BY")) {
        p = skipControlLine(t, n, p);
      }
    }
    if ((rules.options & kOptStripTearOrigin) && p < n &&
        (startsWith(t, n, p, "--- ") || startsWith(t, n, p + 1, "--- "))) {
      // The origin line: " * Origin:" within 80 characters of the tear line.
      const size_t limit = p + 80 < n ? p + 80 : n;
      const void* hit = std::memchr(t + p, '*', limit - p);
      if (hit) {
        const size_t star = static_cast<size_t>(static_cast<const uint8_t*>(hit) - t);
        if (star > 0 && t[star - 1] == ' ' && star + 8 < n && t[star + 1] == ' ' &&
            t[star + 2] == 'O' && t[star + 8] == ':') {
          const void* cr = std::memchr(t + star, '\r', n - star);
          size_t end = cr ? static_cast<size_t>(static_cast<const uint8_t*>(cr) - t) : n;
          if ((rules.options & kOptStripKludges) && (rules.options & kOptStripSeenBy)) {
            p = n;
          } else {
            p = end < n ? end + 1 : n;
          }
        }
      }
    }
    if (kludges && p < n && t[p] == 0x01) continue;
    return p;
  }
}

// The next place of one byte value in a text, searched again only once the
// encoder has passed the place found last: a text holds few NULs, soft
// returns or line feeds, so most lines need no search for them.
class NextByte {
 public:
  NextByte(const uint8_t* t, size_t n, uint8_t c) : t_(t), n_(n), c_(c) {}
  // The first position at or after p that holds the byte, or n.
  size_t from(size_t p) {
    if (searched_ && (at_ >= p || at_ == n_)) return at_ >= p ? at_ : n_;
    searched_ = true;
    const void* hit = p < n_ ? std::memchr(t_ + p, c_, n_ - p) : nullptr;
    at_ = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - t_) : n_;
    return at_;
  }

 private:
  const uint8_t* t_;
  size_t n_;
  uint8_t c_;
  bool searched_ = false;
  size_t at_ = 0;
};

// Where the line that starts at p ends: at the first carriage return or NUL
// of t[p, limit), or at limit.
size_t lineEnd(const uint8_t* t, size_t p, size_t limit, NextByte* nul) {
  const size_t nulAt = nul->from(p);
  if (nulAt < limit) limit = nulAt;
  const void* cr = std::memchr(t + p, '\r', limit - p);
  return cr ? static_cast<size_t>(static_cast<const uint8_t*>(cr) - t) : limit;
}

}  // namespace

size_t encodeRenegadeText(const uint8_t* text, size_t length, const EncodeRules& rules,
                          uint8_t* out, size_t outCapacity, bool* cut) {
  if (cut) *cut = false;
  // A NUL ends the text where a line begins or goes on; the stripping rules
  // step over whole control lines and so over a NUL inside one.
  const size_t n = length;
  const bool starHigh = rules.options & kOptStripHigh;
  size_t p = 0;
  size_t o = 0;
  size_t previous = 0;
  bool lastEmpty = false;
  NextByte nul(text, n, 0), soft(text, n, 0x8D), feed(text, n, '\n');
  const bool anyStripping = (rules.stripAllKludges || (rules.options & kOptStripKludges)) ||
                            (rules.options & (kOptStripSeenBy | kOptStripTearOrigin));
  while (p < n && text[p] != 0) {
    // Every stripping rule starts at a control line (^A), "SEEN-BY" or a
    // tear line ("--- " here or one further on, so a '-' second either
    // way): a line that starts with none of them is encoded as it is.
    if (anyStripping &&
        (text[p] == 0x01 || text[p] == 'S' || (p + 1 < n && text[p + 1] == '-'))) {
      p = stripControlLines(text, n, p, rules);
    }
    if (previous == kRenegadeLineLength && p < n && text[p] == ' ') ++p;
    if (p < n && text[p] == '\n') ++p;

    const size_t start = p;
    const size_t limit = start + kRenegadeLineLength < n ? start + kRenegadeLineLength : n;
    p = lineEnd(text, start, limit, &nul);
    previous = p - start;
    size_t end = p;
    if (previous == kRenegadeLineLength && p < n && text[p] >= 0x21 && text[p] <= 0x7E) {
      size_t b = p;
      while (b > start && text[b - 1] != ' ') --b;
      if (b > start) end = b;  // the line ends with its last blank
    }
    // A line that reached its carriage return (also with exactly 79
    // characters in front of it) consumes it; a wrapped or cut line goes on
    // at its end.
    const bool atReturn = end == p && p < n && text[p] == '\r';

    size_t first = start;
    if (first < end && (text[first] == 0x8D || text[first] == '\n')) ++first;
    // Soft returns and line feeds are left out (kept, as '*' or themselves,
    // with kOptStripHigh); a line without them is copied as one run.
    const bool plain = starHigh || (soft.from(first) >= end && feed.from(first) >= end);
    size_t count = end - first;
    if (!plain) {
      for (size_t i = first; i < end; ++i) count -= text[i] == 0x8D || text[i] == '\n';
    }
    if (o + 1 + count > outCapacity) {
      // The block is full: the rest is dropped.  Only a final empty line,
      // which is dropped anyway, is no loss.
      if (cut) {
        size_t after = atReturn ? p + 1 : end;
        if (after < n && text[after] == '\n') ++after;
        after = stripControlLines(text, n, after, rules);
        *cut = count != 0 || (after < n && text[after] != 0);
      }
      break;
    }
    out[o++] = static_cast<uint8_t>(count);
    if (starHigh) {
      for (size_t i = first; i < end; ++i) {
        const uint8_t c = text[i];
        out[o++] = (c == 0x1B || c >= 0x7F) ? static_cast<uint8_t>('*') : c;
      }
    } else if (plain) {
      std::memcpy(out + o, text + first, count);
      o += count;
    } else {
      for (size_t i = first; i < end; ++i) {
        const uint8_t c = text[i];
        if (c != 0x8D && c != '\n') out[o++] = c;
      }
    }
    lastEmpty = count == 0;

    p = end;
    if (atReturn) {
      ++p;
      if (p < n && text[p] == '\n') ++p;
    }
  }
  if (lastEmpty && o > 0) --o;
  return o;
}

void cleanImportedMessage(const CleanRules& rules, StoredMessageHeader* header, uint8_t* text,
                          size_t* length, size_t textStart, uint8_t* scratch, int32_t* found) {
  if (textStart > *length) textStart = *length;
  uint8_t* body = text + textStart;
  const size_t capacity = kTextCapacity - textStart;
  size_t bodyLength = *length - textStart;
  if (rules.tabExpansion) {
    bodyLength = expandTabs(body, bodyLength, capacity, rules.tabWidth, scratch, found);
  }
  if (rules.colourConversion) {
    struct Field {
      char* s;
      size_t capacity;
    } fields[] = {{header->fromUserName, msg::kNameWidth},
                  {header->toUserName, msg::kNameWidth},
                  {header->subject, msg::kSubjectWidth}};
    for (const Field& f : fields) {
      auto* s = reinterpret_cast<uint8_t*>(f.s);
      convertColours(s, BoundedLength(f.s, f.capacity), f.capacity, scratch, found);
    }
    bodyLength = convertColours(body, bodyLength, capacity, scratch, found);
  }
  *length = textStart + bodyLength;
}

}  // namespace qx
