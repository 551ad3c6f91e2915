// The netmail export of the netmail pass: netmail written on the BBS into the
// base "EMAIL" becomes stored messages in the netmail directory, with the
// addressing control lines the mailer routes them by.

#ifndef QUERNIX_SCAN_NETMAIL_EXPORT_H_
#define QUERNIX_SCAN_NETMAIL_EXPORT_H_

#include <cstdint>

#include "core/run_context.h"
#include "scan/export_common.h"
#include "store/renegade_base.h"

namespace qx {

// True when a record of the netmail base is exported: netmail and neither
// deleted nor sent, a date strictly inside the window of 20 years (of 365
// days) before and 30 years after the clock, compared as unsigned 32-bit
// numbers, and a name on both sides.
bool NetmailSelected(const RenegadeHeader& record, int64_t clock);

// The stored-message attribute of an exported netmail: the carried bits of
// netAttributes, plus file attached when fileAttached is set.
uint16_t NetmailAttribute(uint16_t netAttributes, uint8_t fileAttached);

// Appends the INTL line, then TOPT and FMPT when the points are not 0.
bool AppendNetmailAddressLines(ComposedText& out, const RenegadeHeader& record);

// Appends "\n\r--- QUERNIX <version><suffix> <text>\r" when the text holds
// no tear line yet ("\r---").
void AppendNetmailTearLine(ComposedText& out);

// Exports the netmail of the netmail pass and finishes the pass (netmailOut,
// netmailExported, the NETMAIL result lines, the end of the pass).
void ExportNetmail(RunContext& ctx);

}  // namespace qx

#endif  // QUERNIX_SCAN_NETMAIL_EXPORT_H_
