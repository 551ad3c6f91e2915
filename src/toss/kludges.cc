#include "toss/kludges.h"

#include <array>
#include <bit>
#include <cstring>

namespace qx {

uint16_t parseNumber16(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  uint32_t value = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') {
    value = value * 10u + static_cast<uint32_t>(s[i] - '0');
    ++i;
  }
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value);
}

namespace {

// Where the next control line from `pos` lies (see readControlLine): its
// first stored byte into *lineStart, the bytes kept into *lineLength; the
// position after it is returned.
inline size_t findControlLine(const uint8_t* text, size_t length, size_t pos, size_t* lineStart,
                              size_t* lineLength) {
  // Line feeds before the first stored byte are stepped over.
  while (pos < length && text[pos] == '\n') ++pos;
  if (pos >= length) {
    *lineLength = 0;
    *lineStart = length;
    return pos;
  }
  *lineStart = pos;
  // The line runs through its carriage return, or through the byte that
  // fills the room; that last byte is dropped.
  const size_t room = length - pos < kKludgeLineLength + 1 ? length - pos : kKludgeLineLength + 1;
  const void* cr = std::memchr(text + pos, '\r', room);
  const size_t taken = cr ? static_cast<size_t>(static_cast<const uint8_t*>(cr) - (text + pos)) + 1
                          : room;
  const bool dropLast = cr != nullptr || taken == kKludgeLineLength + 1;
  *lineLength = dropLast ? taken - 1 : taken;
  return pos + taken;
}

}  // namespace

size_t readControlLine(const uint8_t* text, size_t length, size_t pos, uint8_t* line,
                       size_t* lineLength, size_t* lineStart) {
  const size_t next = findControlLine(text, length, pos, lineStart, lineLength);
  if (next > *lineStart) std::memcpy(line, text + *lineStart, next - *lineStart);
  return next;
}

namespace {

// Index of the first `c` in line[from, limit), or `limit` when there is none.
size_t findByte(const uint8_t* line, size_t from, size_t limit, uint8_t c) {
  for (size_t i = from; i < limit; ++i) {
    if (line[i] == c) return i;
  }
  return limit;
}

// Whether the keyword of the line (up to its first blank, searched from the
// second character) is `word`, a word without blanks: the line starts with
// it and ends or has a blank right after it.
template <size_t N>
bool keywordIs(const uint8_t* line, size_t lineLength, const char (&word)[N]) {
  constexpr size_t n = N - 1;
  return lineLength >= n && std::memcmp(line, word, n) == 0 &&
         (lineLength == n || line[n] == ' ');
}

// The reflected CRC-32 tables of polynomial 0xEDB88320 for eight bytes at
// a time (the first is the table Crc32Update uses): the MSGID and REPLY
// texts get their CRC as they are lower-cased.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

// Eight bytes as a number, the first the lowest, and back.
uint64_t LoadLittle64(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  }
  return v;
}

void StoreLittle64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
  }
}

// Copies line[from, length) lower-cased into out (at most 100 bytes, up to a
// NUL in the line), NUL-terminated, puts the CRC of the copy (as
// Crc32Update from all ones gives it) into *crc and returns the count.
size_t lowerText(const uint8_t* line, size_t length, size_t from, char* out, uint32_t* crc) {
  uint32_t c32 = 0xFFFFFFFFu;
  size_t n = 0;
  if (from < length) {
    const uint8_t* in = line + from;
    const size_t limit = length - from < kMsgidTextWidth ? length - from : kMsgidTextWidth;
    auto* to = reinterpret_cast<uint8_t*>(out);
    // Eight bytes a step while none of them is a NUL: a byte from 'A' to
    // 'Z' gets its 0x20 bit (the byte's low seven bits plus 0x3F reach 0x80
    // from 'A' on, plus 0x25 from past 'Z' on; bytes of 0x80 and above are
    // left alone), and the CRC takes the eight lowered bytes at once.
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHigh = 0x8080808080808080u;
    for (; n + 8 <= limit; n += 8) {
      uint64_t x = LoadLittle64(in + n);
      if (((x - kOnes) & ~x & kHigh) != 0) break;  // a NUL among them
      const uint64_t low = x & ~kHigh;
      x |= ((low + 0x3F * kOnes) & ~(low + 0x25 * kOnes) & ~x & kHigh) >> 2;
      StoreLittle64(to + n, x);
      const uint64_t y = x ^ c32;
      c32 = kCrc[7][y & 0xFF] ^ kCrc[6][(y >> 8) & 0xFF] ^ kCrc[5][(y >> 16) & 0xFF] ^
            kCrc[4][(y >> 24) & 0xFF] ^ kCrc[3][(y >> 32) & 0xFF] ^ kCrc[2][(y >> 40) & 0xFF] ^
            kCrc[1][(y >> 48) & 0xFF] ^ kCrc[0][y >> 56];
    }
    for (; n < limit && in[n] != 0; ++n) {
      uint8_t c = in[n];
      if (static_cast<uint8_t>(c - 'A') < 26) c = static_cast<uint8_t>(c + ('a' - 'A'));
      to[n] = c;
      c32 = (c32 >> 8) ^ kCrc[0][(c32 ^ c) & 0xFF];
    }
  }
  out[n] = '\0';
  *crc = c32;
  return n;
}

// "\x01INTL dz:dn/df oz:on/of": destination zone, net, node and the origin
// zone.  Parts after a missing separator are left as they were.
void readIntl(const uint8_t* line, size_t length, StoredMessageHeader* header) {
  if (length <= 6) {
    header->destZone = 0;
    return;
  }
  header->destZone = parseNumber16(line + 6, length - 6);
  const size_t colonLimit = length < 88 ? length : 88;
  const size_t colon = findByte(line, 6, colonLimit, ':');
  if (colon == colonLimit) return;
  header->destNet = parseNumber16(line + colon + 1, length - colon - 1);
  const size_t slash = findByte(line, colon + 1, length, '/');
  if (slash == length) return;
  header->destNode = parseNumber16(line + slash + 1, length - slash - 1);
  const size_t blank = findByte(line, slash + 1, length, ' ');
  if (blank == length) return;
  header->origZone = parseNumber16(line + blank + 1, length - blank - 1);
}

}  // namespace

void readKludges(const uint8_t* text, size_t length, const KludgeMode& mode,
                 StoredMessageHeader* header, KludgeValues* values, KludgeSink* sink) {
  values->reset();
  size_t pos = 0;
  for (;;) {
    // Line by line as readControlLine reads them; a line that does not start
    // with ^A is the first body line (its first byte tells), so its end is
    // not looked for.
    while (pos < length && text[pos] == '\n') ++pos;
    if (pos >= length) {
      values->bodyStart = length;  // the text ends inside the control lines
      return;
    }
    if (text[pos] != 0x01) {
      values->bodyStart = pos;
      return;
    }
    size_t lineStart = 0;
    size_t lineLength = 0;
    pos = findControlLine(text, length, pos, &lineStart, &lineLength);
    // The line is read where it lies: its kept bytes are line[0, lineLength),
    // at least the ^A.
    const uint8_t* line = text + lineStart;
    KludgeKind kind = KludgeKind::kOther;
    if (keywordIs(line, lineLength, "\x01MSGID:")) {
      kind = KludgeKind::kMsgid;
      values->msgidSeen = true;
      const uint16_t zone = lineLength > 8 ? parseNumber16(line + 8, lineLength - 8) : 0;
      if (!values->intlSeen) header->origZone = zone;
      values->msgidLength = lowerText(line, lineLength, 8, values->msgidText, &values->msgidCrc);
    } else if (mode.replies && lineLength >= 6 && std::memcmp(line + 1, "REPLY", 5) == 0) {
      kind = KludgeKind::kReply;
      values->replyLength = lowerText(line, lineLength, 8, values->replyText, &values->replyCrc);
    } else if (keywordIs(line, lineLength, "\x01QUERNIX:")) {
      kind = KludgeKind::kVersionLine;
      if (sink) {
        const size_t from = lineLength > 10 ? 10 : lineLength;
        sink->version(reinterpret_cast<const char*>(line + from), lineLength - from);
      }
    } else if (mode.addresses && keywordIs(line, lineLength, "\x01INTL")) {
      kind = KludgeKind::kIntl;
      readIntl(line, lineLength, header);
      values->intlSeen = true;
    } else if (mode.addresses && keywordIs(line, lineLength, "\x01TOPT")) {
      kind = KludgeKind::kTopt;
      header->destPoint = lineLength > 6 ? parseNumber16(line + 6, lineLength - 6) : 0;
      values->toptSeen = true;
    } else if (mode.addresses && keywordIs(line, lineLength, "\x01" "FMPT")) {
      kind = KludgeKind::kFmpt;
      header->origPoint = lineLength > 6 ? parseNumber16(line + 6, lineLength - 6) : 0;
      values->fmptSeen = true;
    }
    if (sink) sink->controlLine(line, lineLength, kind);
  }
}

namespace {

bool zoneValid(int z) { return z >= 1 && z <= 4094; }

int distance(int a, int b) { return a > b ? a - b : b - a; }

// Z is implausible against W.
bool implausible(int z, int w) { return !zoneValid(z) || (z > 999 && distance(z, w) > 6); }

}  // namespace

void checkZonesAndPoints(StoredMessageHeader* header, KludgeValues* values,
                         bool noZoneAssumption) {
  int dest = static_cast<int16_t>(header->destZone);
  const int orig = static_cast<int16_t>(header->origZone);
  const bool suspect =
      !zoneValid(dest) || (dest > 999 && distance(dest, orig) > 6 && !values->intlSeen);
  if (suspect && !noZoneAssumption && zoneValid(orig)) {
    dest = orig;
    header->destZone = header->origZone;
  }
  if (implausible(dest, orig) && implausible(orig, dest)) {
    header->destZone = 0;
    header->origZone = 0;
    values->zoneDoubtful = true;
  }
  const int destPoint = static_cast<int16_t>(header->destPoint);
  if (destPoint < 0 || (destPoint > 999 && !values->toptSeen)) values->destPointDoubtful = true;
  const int origPoint = static_cast<int16_t>(header->origPoint);
  if (origPoint < 0 || (origPoint > 999 && !values->fmptSeen)) header->origPoint = 0;
}

}  // namespace qx
