// The netmail pass of the toss: netmail in the system's netmail directory
// that is addressed to one of the system's own addresses is delivered into
// the private-mail base "EMAIL" for the user it names, whose mail-waiting
// count goes up; the file is then deleted, or kept marked Received.

#ifndef QUERNIX_TOSS_NETMAIL_IMPORT_H_
#define QUERNIX_TOSS_NETMAIL_IMPORT_H_

#include <cstdint>

#include "core/run_context.h"
#include "platform/env.h"
#include "store/stored_message.h"
#include "toss/kludges.h"

namespace qx {

// The address check: unless fromAkas, a message whose origin equals one of
// the system's addresses was written here and is not addressed here.
// Otherwise the first address (empty entries, of zone 0, left out) that
// matches the destination (the zone and the point count as matching when
// the kludges marked them doubtful) makes it addressed here, and settles the doubtful zone (both zones) and point
// from that address.  Returns the index of that address, or -1.
int addressedHere(const FidoAddress* akas, bool fromAkas, const KludgeValues& kludges,
                  StoredMessageHeader* header);

// Outcome of the addressee search.
struct Addressee {
  bool excluded = false;  // the message is for the user excluded with -U
  uint32_t user = 1;      // the record of the user found, or 1
};

// Searches the open USERS.DAT for the user named `toName` (name field A,
// else name field B, ignoring case; user 1 when nobody matches), applying
// the -U exclusion.  The -U warning is reported here; an invalid -U is
// turned off for the run.  `scratch` holds at least `scratchSize` bytes (one
// record or more).
Addressee findAddressee(RunContext& ctx, File* users, const char* toName, uint8_t* scratch,
                        size_t scratchSize);

// Raises the mail-waiting byte of the user's record in the open USERS.DAT.
// It stays at 255 rather than wrapping, and nothing is written when the
// file has no such record (it is never extended).  False when the byte
// cannot be read or written.
bool raiseMailWaiting(RunContext& ctx, File* users, uint32_t user);

// Imports the netmail of the netmail pass (ctx.area is the netmail
// directory and the base "EMAIL").  The files delivered are deleted, or
// marked Received with -K, only once the base has been written.  Adds to
// netmailIn; returns 0.
int32_t tossNetmail(RunContext& ctx);

}  // namespace qx

#endif  // QUERNIX_TOSS_NETMAIL_IMPORT_H_
