// The control lines at the top of an inbound message: the line reader, the
// MSGID, REPLY, version, INTL, TOPT and FMPT lines, and the zone and point
// checks.  One reader serves the Renegade toss, the netmail import and the
// JAM toss; the latter receives every control line through a sink.

#ifndef QUERNIX_TOSS_KLUDGES_H_
#define QUERNIX_TOSS_KLUDGES_H_

#include <cstddef>
#include <cstdint>

#include "store/stored_message.h"

namespace qx {

// Longest MSGID or REPLY text kept (the reply index's text field).
inline constexpr size_t kMsgidTextWidth = 100;
// A control line keeps at most this many characters; the rest of a longer
// line is read as the next line.
inline constexpr size_t kKludgeLineLength = 78;

// Which rule took a control line.
enum class KludgeKind { kMsgid, kReply, kVersionLine, kIntl, kTopt, kFmpt, kOther };

// Receives what the reader finds besides the values it keeps itself.
class KludgeSink {
 public:
  virtual ~KludgeSink() = default;
  // The version text of a "\x01QUERNIX: " line (the line from its eleventh
  // character).
  virtual void version(const char* text, size_t length) = 0;
  // Every control line read (starting with its ^A, without its line end),
  // with the rule that took it.  The JAM toss turns them into subfields.
  virtual void controlLine(const uint8_t* line, size_t length, KludgeKind kind) {
    (void)line;
    (void)length;
    (void)kind;
  }
};

// Which lines are interpreted.
struct KludgeMode {
  bool replies = false;    // REPLY lines (reply linking applies, or JAM)
  bool addresses = false;  // INTL, TOPT, FMPT (the netmail pass, or JAM)
};

// What the control lines of one message said.
struct KludgeValues {
  bool intlSeen = false;
  bool msgidSeen = false;
  bool toptSeen = false;
  bool fmptSeen = false;
  uint32_t msgidCrc = 0;  // 0: no MSGID
  uint32_t replyCrc = 0;  // 0: no REPLY
  size_t msgidLength = 0;
  size_t replyLength = 0;
  char msgidText[kMsgidTextWidth + 1] = {};  // lower-cased, NUL-terminated
  char replyText[kMsgidTextWidth + 1] = {};
  bool zoneDoubtful = false;
  bool destPointDoubtful = false;
  size_t bodyStart = 0;  // offset in the text of the first body line

  // Back to the values of no control lines; the texts are emptied, not
  // cleared (their bytes after the NUL mean nothing).
  void reset() {
    intlSeen = msgidSeen = toptSeen = fmptSeen = false;
    msgidCrc = replyCrc = 0;
    msgidLength = replyLength = 0;
    msgidText[0] = replyText[0] = '\0';
    zoneDoubtful = destPointDoubtful = false;
    bodyStart = 0;
  }
};

// Reads one line of text[0, length) from `pos` the way the control lines are
// read: a line feed first in a line is skipped, the line ends after a
// carriage return, at the end of the text or after 79 stored bytes, and the
// last stored byte is dropped when it is the carriage return or the 79th
// byte.  Puts at most 78 bytes into line[] (room for 79), their count into
// *lineLength and the offset of the first stored byte into *lineStart.
// Returns the position after the line; returns `pos` unchanged (and
// *lineLength 0) when nothing is left to read.
size_t readControlLine(const uint8_t* text, size_t length, size_t pos, uint8_t* line,
                       size_t* lineLength, size_t* lineStart);

// Reads the control lines at the top of text[0, length) (the message text
// after its 190-byte header) into *values (reset first) and changes the
// header's address fields as the lines say.  The sink, when given, hears
// the version lines and every control line.
void readKludges(const uint8_t* text, size_t length, const KludgeMode& mode,
                 StoredMessageHeader* header, KludgeValues* values, KludgeSink* sink);

// The zone and point checks of the netmail pass and the JAM toss: settle a
// suspect destination zone from the origin zone (unless noZoneAssumption),
// mark the zones doubtful (both set to 0) when neither is plausible, mark a
// doubtful destination point, and clear an implausible origin point.
void checkZonesAndPoints(StoredMessageHeader* header, KludgeValues* values,
                         bool noZoneAssumption);

// The usual decimal conversion on s[0, n): leading white space is skipped,
// an optional sign is taken, conversion stops at the first non-digit, and
// text without digits gives 0.  The value is kept modulo 2^32 and returned
// as its low 16 bits, as a 16-bit field holds it.
uint16_t parseNumber16(const uint8_t* s, size_t n);

}  // namespace qx

#endif  // QUERNIX_TOSS_KLUDGES_H_
