// scanArea: the echomail scan of Renegade bases, and the dispatch to the
// netmail export in the netmail pass and to the scan of JAM bases.

#include "scan/scan.h"

#include <cstdio>
#include <cstring>

#include "scan/export_ahead.h"
#include "scan/export_common.h"
#include "scan/jam_scan.h"
#include "scan/netmail_export.h"
#include "scan/scan_base.h"
#include "store/crc32.h"
#include "store/renegade_base.h"
#include "store/stored_message.h"

namespace qx {

namespace {

// What an export keeps until it has its number: the record to mark sent and
// its reply-index entry.
struct AfterExport {
  int64_t number = 0;
  char msgid[kMsgidTextSize] = {};
  size_t msgidLength = 0;
  uint32_t msgidCrc = 0;
  bool linked = false;  // the export carries a REPLY line
};

// What stays the same for every message of one area.
struct EchomailScan final : ExportAhead::Published {
  EchomailScan(RunContext& c, ScanBase& b, ExportNumbering& n, uint32_t digits, int64_t offset)
      : ctx(c), base(b), numbering(n), digitValue(digits), standardOffset(offset) {}

  // Marks the record of an export that has its number sent and writes its
  // reply-index entry; an export whose record cannot be marked is taken back.
  void published(RunContext& context, size_t slot) override;

  RunContext& ctx;
  ScanBase& base;
  ExportNumbering& numbering;
  uint32_t digitValue;       // of the main address, for the MSGID serial
  int64_t standardOffset;    // of the local time zone, for the dates
  const char* tear = nullptr;
  size_t tearLength = 0;
  ExportAhead* ahead = nullptr;
  AfterExport after[ExportAhead::kSlots];
};

// The REPLY line of a message that answers an earlier one: the MSGID stored
// in the reply index for the message replyBack records before it.  True
// when the line was added.
bool AppendReplyFromIndex(EchomailScan& scan, int64_t number, uint16_t replyBack,
                          ComposedText& out) {
  if (replyBack == 0 || !scan.base.hasIndex() || replyBack > number) return false;
  uint8_t raw[rg::kIndexRecordSize];
  const int64_t at = (number - replyBack) * static_cast<int64_t>(rg::kIndexRecordSize);
  if (scan.base.index.PositionalRead(at, raw, sizeof raw) != static_cast<int64_t>(sizeof raw))
    return false;
  ReplyIndexRecord record;
  record.decode(raw);
  if (record.msgidCrc == 0) return false;
  return AppendReplyLine(out, record.msgidText, std::strlen(record.msgidText));
}

// A record the echomail scan exports: not deleted, sent or held.
bool Unexported(const RenegadeHeader& record) {
  return (record.status & (rg::kDeleted | rg::kSent | rg::kHeld)) == 0;
}

// Exports record `number` when it still needs it; leaves it as it is when it
// cannot be read.  False when the area's exports have to stop (a newcomer
// holds the next number); the record is then left unexported.
bool ExportEchomailRecord(EchomailScan& scan, int64_t number) {
  RunContext& ctx = scan.ctx;
  ExportAhead& ahead = *scan.ahead;
  size_t slot = 0;
  if (!ahead.acquire(&slot)) return false;
  AfterExport& after = scan.after[slot];
  RenegadeHeader record;
  if (!ReadScanRecord(scan.base, number, &record)) return true;
  if (!Unexported(record)) return true;

  // The area's address stands for the sender, also in the record marked sent.
  const FidoAddress& aka = ctx.area.aka;
  record.setFromAddress(aka);

  const uint8_t* text = nullptr;
  size_t textLength = 0;
  if (!ReadScanTextIn(ctx, scan.base, record, number, &text, &textLength)) return true;

  // The reply-index entry of a message exported just before is written when
  // that export has its number: the exports waiting are published first.
  if (ctx.options.replyLinking && record.replyBack != 0 && record.replyBack <= number) {
    const int64_t target = number - record.replyBack;
    if (ahead.anyWaiting([&](size_t waiting) { return scan.after[waiting].number == target; }) &&
        !ahead.drain())
      return false;
  }

  StoredMessageHeader header;
  const int64_t clockBefore = ctx.messageClock;
  after.number = number;
  after.msgidLength =
      StampExport(ctx, aka, scan.digitValue, scan.standardOffset, &header, after.msgid);
  after.msgidCrc = ctx.options.replyLinking
                       ? Crc32Update(after.msgid, after.msgidLength, 0xFFFFFFFFu)
                       : 0;

  ComposedText out = ahead.text(slot);
  AppendMsgidLine(out, after.msgid, after.msgidLength);
  after.linked =
      ctx.options.replyLinking && AppendReplyFromIndex(scan, number, record.replyBack, out);
  AppendPidLine(out);
  out.appendBlock(text, textLength);
  if (scan.tear) RetearText(out, scan.tear, scan.tearLength);

  // The record's from address is the area's address (set above).
  const uint8_t* fromName = (ctx.area.options & kOptRealNames) ? record.fromName2 : record.fromName1;
  SetExportedParties(record, fromName, &header);
  header.attribute = msg::kLocal;
  if (ctx.area.privateAllowed && (record.status & rg::kPrivate)) header.attribute |= msg::kPrivate;

  header.encode(ahead.data(slot));
  return ahead.submit(slot, msg::kHeaderSize + out.length, clockBefore);
}

void EchomailScan::published(RunContext&, size_t slot) {
  AfterExport& a = after[slot];
  // The record as the file holds it now: what the BBS changed in it since
  // the export was composed is kept.
  RenegadeHeader record;
  bool marked = ReadScanRecord(base, a.number, &record);
  if (marked) {
    record.setFromAddress(ctx.area.aka);
    record.status = static_cast<uint8_t>(record.status | rg::kSent);
    marked = WriteScanRecord(base, a.number, record);
  }
  if (!marked) {
    WarnUnmarkedRecord(ctx, a.number);
    numbering.withdraw(ctx);
    return;
  }
  if (a.linked) ++ctx.counters.linked;

  if (base.hasIndex()) {
    ReplyIndexRecord entry;
    entry.msgidCrc = a.msgidCrc;
    std::memcpy(entry.msgidText, a.msgid, a.msgidLength);  // NUL from the zeroed entry
    uint8_t raw[rg::kIndexRecordSize];
    entry.encode(raw);
    if (!base.index.PositionalWrite(a.number * static_cast<int64_t>(rg::kIndexRecordSize), raw,
                                    sizeof raw))
      WarnUnindexedRecord(ctx, a.number);
  }
}

// Walks the records the walk has not visited yet; false when the area's
// exports had to stop.  A break ends the walk after the record in hand, with
// the high-water mark brought up to the exports written.
bool WalkForExports(EchomailScan& scan, HeaderWalk& walk) {
  RunContext& ctx = scan.ctx;
  RenegadeHeader record;
  int64_t number;
  while (walk.next(&record, &number)) {
    if (ctx.options.specialErrorlevel) ctx.echomailExported = true;
    if (!Unexported(record)) continue;
    if (!ExportEchomailRecord(scan, number)) return false;
    if (ctx.env->BreakPending()) {
      SaveExportMark(ctx, scan.numbering);
      ctx.reporter->checkBreak();
    }
  }
  return scan.ahead->drain();
}

// The echomail scan of one Renegade base.  Returns the messages exported.
int32_t ScanEchomailArea(RunContext& ctx) {
  ExportNumbering numbering;
  if (!numbering.startEchomail(ctx)) {
    ReportScanResult(ctx, ctx.area.baseName.c_str(), 0);
    return 0;
  }
  ScanBase base;
  OpenScanBase(ctx, ctx.options.replyLinking, &base);
  EchomailScan scan(ctx, base, numbering, AddressDigitValue(ctx.system.akaTable[0]),
                    ctx.env->StandardOffsetSeconds());
  ExportAhead ahead(ctx, numbering, scan);
  scan.ahead = &ahead;
  // A -T without a following argument has index 0: no retear.
  const int tearIndex = ctx.options.retearArgIndex;
  if (ctx.options.retear && tearIndex != 0) {
    if (ctx.argv && tearIndex < ctx.argc && ctx.argv[tearIndex]) {
      scan.tear = ctx.argv[tearIndex];
      scan.tearLength = std::strlen(scan.tear);
    } else {
      scan.tear = ctx.options.retearText.c_str();
      scan.tearLength = ctx.options.retearText.size();
    }
  }
  HeaderWalk walk(ctx, base);
  bool whole = base.empty() || WalkForExports(scan, walk);
  if (whole && !numbering.leftBehind) {
    // The flag is cleared before the base is measured again: a message the
    // BBS posts from now on raises it again, and one posted during the walk
    // lies within the new length and is exported now.
    ctx.reporter->clearScanPending(ctx.currentAreaNumber);
    for (int round = 0; whole && round < 4 && walk.extend(); ++round)
      whole = WalkForExports(scan, walk);
  }
  base.close();
  return FinishEchomailArea(ctx, numbering);
}

}  // namespace

int32_t scanArea(RunContext& ctx) {
  int32_t total = 0;
  if (ctx.options.jamBases) {
    // A JAM base is always scanned: its messages carry their own sent mark.
    if (ctx.options.inNetmailPass()) {
      ScanJamNetmail(ctx);
    } else {
      total = ScanJamEchomailArea(ctx);
    }
  } else if (ctx.options.inNetmailPass()) {
    ExportNetmail(ctx);
  } else if (ctx.options.absoluteScan || ctx.area.scanPending) {
    total = ScanEchomailArea(ctx);
  }
  EndScanCall(ctx);
  return total;
}

}  // namespace qx
