#include "toss/kludges.h"

#include <cstring>

#include "store/crc32.h"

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

size_t readControlLine(const uint8_t* text, size_t length, size_t pos, uint8_t* line,
                       size_t* lineLength, size_t* lineStart) {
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
  std::memcpy(line, text + pos, taken);
  const bool dropLast = cr != nullptr || taken == kKludgeLineLength + 1;
  *lineLength = dropLast ? taken - 1 : taken;
  return pos + taken;
}

namespace {

// Index of the first `c` in line[from, limit), or `limit` when there is none.
size_t findByte(const uint8_t* line, size_t from, size_t limit, uint8_t c) {
  for (size_t i = from; i < limit; ++i) {
    if (line[i] == c) return i;
  }
  return limit;
}

template <size_t N>
bool keywordIs(const uint8_t* line, size_t keywordLength, const char (&word)[N]) {
  constexpr size_t n = N - 1;
  return keywordLength == n && std::memcmp(line, word, n) == 0;
}

// Copies line[from, length) lower-cased into out (at most 100 bytes, up to a
// NUL in the line) and returns the count.
size_t lowerText(const uint8_t* line, size_t length, size_t from, char* out) {
  size_t n = 0;
  for (size_t i = from; i < length && n < kMsgidTextWidth && line[i] != 0; ++i) {
    uint8_t c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    out[n++] = static_cast<char>(c);
  }
  out[n] = '\0';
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
  uint8_t line[kKludgeLineLength + 2];
  size_t pos = 0;
  for (;;) {
    size_t lineLength = 0;
    size_t lineStart = 0;
    const size_t next = readControlLine(text, length, pos, line, &lineLength, &lineStart);
    if (next == pos && lineLength == 0) {
      values->bodyStart = length;  // the text ends inside the control lines
      return;
    }
    pos = next;
    if (lineLength == 0 || line[0] != 0x01) {
      values->bodyStart = lineStart;
      return;
    }
    const size_t keywordLength = findByte(line, 1, lineLength < 101 ? lineLength : 101, ' ');
    KludgeKind kind = KludgeKind::kOther;
    if (keywordIs(line, keywordLength, "\x01MSGID:")) {
      kind = KludgeKind::kMsgid;
      values->msgidSeen = true;
      const uint16_t zone = lineLength > 8 ? parseNumber16(line + 8, lineLength - 8) : 0;
      if (!values->intlSeen) header->origZone = zone;
      values->msgidLength = lowerText(line, lineLength, 8, values->msgidText);
      values->msgidCrc = Crc32Update(values->msgidText, values->msgidLength, 0xFFFFFFFFu);
    } else if (mode.replies && lineLength >= 6 && std::memcmp(line + 1, "REPLY", 5) == 0) {
      kind = KludgeKind::kReply;
      values->replyLength = lowerText(line, lineLength, 8, values->replyText);
      values->replyCrc = Crc32Update(values->replyText, values->replyLength, 0xFFFFFFFFu);
    } else if (keywordIs(line, keywordLength, "\x01QUERNIX:")) {
      kind = KludgeKind::kVersionLine;
      if (sink) {
        const size_t from = lineLength > 10 ? 10 : lineLength;
        sink->version(reinterpret_cast<const char*>(line + from), lineLength - from);
      }
    } else if (mode.addresses && keywordIs(line, keywordLength, "\x01INTL")) {
      kind = KludgeKind::kIntl;
      readIntl(line, lineLength, header);
      values->intlSeen = true;
    } else if (mode.addresses && keywordIs(line, keywordLength, "\x01TOPT")) {
      kind = KludgeKind::kTopt;
      header->destPoint = lineLength > 6 ? parseNumber16(line + 6, lineLength - 6) : 0;
      values->toptSeen = true;
    } else if (mode.addresses && keywordIs(line, keywordLength, "\x01" "FMPT")) {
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
