/*
 * Turns the waiting netmail of a Renegade base into numbered stored messages. ExportNetmail walks
 * batched header copies to find candidates, and ExportNetmailRecord reads each one again from the
 * file and tests that fresh copy in full. The body travels through the shared text buffer into the
 * composed text, after the control lines and before the tear line. The message is written first
 * and its record marked afterwards, so a failed mark has to take the message back.
 */
#include "scan/netmail_export.h"

#include <cstdio>
#include <cstring>

#include "scan/export_settings.h"
#include "scan/scan_base.h"
#include "store/stored_message.h"

namespace qx {

namespace {

inline constexpr uint32_t kWindowBefore = 630720000u;  // 20 years of 365 days
inline constexpr uint32_t kWindowAfter = 946080000u;   // 30 years of 365 days

// The netAttributes bits that keep their place in the exported message.
inline constexpr uint16_t kCarriedAttributes =
    msg::kPrivate | msg::kCrash | msg::kFileAttached | msg::kInTransit | msg::kKillSent |
    msg::kLocal | msg::kHold | msg::kFileRequest | msg::kFileUpdateRequest;

bool StatusSelected(uint8_t status) {
  return (status & rg::kNetmail) && !(status & (rg::kDeleted | rg::kSent));
}

void ExportNetmailRecord(RunContext& ctx, ScanBase& base, ExportNumbering& numbering,
                         uint32_t digitValue, int64_t standardOffset, int64_t number) {
  RenegadeHeader record;
  if (!ReadScanRecord(base, number, &record)) return;
  if (!NetmailSelected(record, ctx.messageClock)) return;

  size_t textLength = 0;
  // A record without readable text stays unmarked, so a later pass finds it again. Returning
  // before the stamp also leaves the message clock where it was.
  if (!ReadScanText(ctx, base, record, number, &textLength)) return;

  StoredMessageHeader header;
  char msgid[kMsgidTextSize];
  const size_t msgidLength = StampExport(ctx, record.fromAddress(), digitValue, standardOffset, &header, msgid);

  ComposedText out = ExportText(ctx);
  AppendNetmailAddressLines(out, record);
  AppendMsgidLine(out, msgid, msgidLength);
  AppendPidLine(out);
  out.appendBlock(ctx.buffers.textBuffer.data(), textLength);
  AppendNetmailTearLine(out);

  SetExportedParties(record, record.fromName1, &header);
  header.attribute = NetmailAttribute(record.netAttributes, record.fileAttached);
  numbering.write(ctx, header, out);

  // Either bit alone makes StatusSelected refuse the record in later passes.
  record.status = static_cast<uint8_t>(record.status | rg::kSent | rg::kDeleted);
  if (!WriteScanRecord(base, number, record)) {
    WarnUnmarkedRecord(ctx, number);
    // The record still counts as unsent, so keeping the message would let the next pass export it
    // a second time.
    numbering.withdraw(ctx);
  }
}

}  // namespace

bool NetmailSelected(const RenegadeHeader& record, int64_t clock) {
  if (!StatusSelected(record.status)) return false;
  const uint32_t now = static_cast<uint32_t>(clock);
  // With the clock at 1700000000, earliest is 1069280000 and latest is 2646080000; a date equal to
  // either is refused.
  const uint32_t earliest = now - kWindowBefore;
  const uint32_t latest = now + kWindowAfter;
  if (!(record.date > earliest && record.date < latest)) return false;
  return record.fromNamed() && record.toNamed();
}

uint16_t NetmailAttribute(uint16_t netAttributes, uint8_t fileAttached) {
  uint16_t attribute = netAttributes & kCarriedAttributes;
  // The bit may already have come from netAttributes; a fileAttached of 0 does not clear it.
  if (fileAttached != 0) attribute |= msg::kFileAttached;
  return attribute;
}

bool AppendNetmailAddressLines(ComposedText& out, const RenegadeHeader& record) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u\r",
                        unsigned{record.toZone}, unsigned{record.toNet}, unsigned{record.toNode},
                        unsigned{record.fromZone}, unsigned{record.fromNet},
                        unsigned{record.fromNode});
  bool ok = out.append(line, static_cast<size_t>(n));
  if (record.toPoint > 0) {
    n = std::snprintf(line, sizeof line, "\x01TOPT %u\r", unsigned{record.toPoint});
    // The append stands before "&& ok" so that it runs even after an earlier line failed, while
    // the failure is still returned.
    ok = out.append(line, static_cast<size_t>(n)) && ok;
  }
  if (record.fromPoint > 0) {
    // The literal is split because F is a hex digit: written together, the escape would read as
    // \x01F.
    n = std::snprintf(line, sizeof line, "\x01" "FMPT %u\r", unsigned{record.fromPoint});
    ok = out.append(line, static_cast<size_t>(n)) && ok;
  }
  return ok;
}

void AppendNetmailTearLine(ComposedText& out) {
  // This looks at everything composed so far, so the body must be appended before the call.
  if (HasTearLine(out.data, out.length)) return;
  char line[96];
  const int n = std::snprintf(line, sizeof line, "\n\r--- QUERNIX %s%c %s\r", kVersion,
                              kVersionSuffix, kTearSuffix);
  out.append(line, static_cast<size_t>(n));
}

void ExportNetmail(RunContext& ctx) {
  ExportNumbering numbering;
  numbering.begin(ctx);  // before the listing, so that a newcomer is seen
  numbering.start(NumberAfterHighest(ctx.env, ctx.area.msgDir));
  ScanBase base;
  OpenScanBase(ctx, false, &base);
  if (!base.empty()) {
    const uint32_t digitValue = AddressDigitValue(ctx.system.akaTable[0]);
    const int64_t standardOffset = ctx.env->StandardOffsetSeconds();
    HeaderWalk walk(ctx, base);
    RenegadeHeader record;
    int64_t number;
    while (walk.next(&record, &number)) {
      // A cheap test on the batched copy saves a second read for records already sent or deleted.
      if (!StatusSelected(record.status)) continue;
      ExportNetmailRecord(ctx, base, numbering, digitValue, standardOffset, number);
      // Checked once the record is dealt with, so that a break does not fall between writing a
      // message and marking its record.
      ctx.reporter->checkBreak();
    }
  }
  base.close();
  FinishNetmailPass(ctx, numbering);
}

}  // namespace qx
