// The toss into JAM bases: each new stored message of an area appended to
// the area's JAM base (stem.JHR, .JDT, .JDX in the area's message
// directory) with its control lines as subfields, and the netmail pass's
// visit of the EMAIL base, which imports nothing.

#ifndef QUERNIX_TOSS_JAM_TOSS_H_
#define QUERNIX_TOSS_JAM_TOSS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/run_context.h"
#include "store/jam_base.h"
#include "store/stored_message.h"
#include "toss/kludges.h"
#include "toss/message_reader.h"

namespace qx {

// The toss of the current echomail area into its JAM base.  `first` is the
// number of the first message to import (0: nothing new; else `reader` is
// started there), `through` the
// highest number passed over before it, `fileCount` the number of *.MSG
// files listed.  Returns the number imported; records in ctx.tossed how far
// the toss dealt with the files, sets ctx.tossLeftMessages when new messages
// stayed in the directory (a base that cannot be used, a full base), and
// ends the run after the area when a break arrived or a base file could not
// be written.
int32_t tossJamArea(RunContext& ctx, size_t fileCount, uint32_t first, uint32_t through,
                    MessageReader& reader);

// The netmail pass in JAM mode: opens the EMAIL base in the netmail
// directory (creating it when missing), takes its lock and closes it with
// ModCounter raised.  No netmail goes into it.
void visitJamNetmailBase(RunContext& ctx);

// The stored message's date and time text ("05 Jun 97  17:50:12", read by
// position) as seconds since 1970 without any time-zone shift; two-digit
// years below 70 are read as 20YY.
uint32_t JamDateWritten(const char* dateTime);

// The JAM attribute of a stored message's attribute word.
uint32_t JamAttributeOf(uint16_t storedAttribute);
// The attribute bits of the words of a FLAGS text.
uint32_t JamFlagsAttribute(const uint8_t* text, size_t length);

// The part of a message text that is stored in the .JDT: from the body start
// up to and including the carriage return that ends the origin line (the
// first one at or after the text's last '*'), or to the end of the text when
// there is no '*' after the body start.  *end is where it stops.
void JamStoredText(const uint8_t* text, size_t length, size_t bodyStart, size_t* end);

// Adds the SEEN-BY and PATH lines after the stored text (from `from`, the
// end of the stored text) to the record: each run
// of SEEN-BY lines as one SEENBY2D subfield and each run of PATH lines as
// one PATH2D subfield, their entries joined by one blank; other control
// lines there as TRACE or FTSKLUDGE subfields.  False when a subfield did
// not fit into the record (the rest is then left out).
bool AddSeenByAndPath(const uint8_t* text, size_t length, size_t from, JamRecord* record);

// Adds the subfield of one control line from the top of a message (line
// with its ^A, without its line end) as the reader classed it, and ORs the
// attribute bits of a FLAGS line into *attribute.  MSGID and REPLY lines
// give their lower-cased texts from *values.  False when it did not fit.
bool AddControlLineSubfield(const uint8_t* line, size_t length, KludgeKind kind,
                            const KludgeValues& values, JamRecord* record, uint32_t* attribute);

}  // namespace qx

#endif  // QUERNIX_TOSS_JAM_TOSS_H_
