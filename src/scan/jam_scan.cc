#include "scan/jam_scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/lock_observer.h"
#include "scan/export_ahead.h"
#include "scan/export_common.h"
#include "store/coding.h"
#include "store/jam_base.h"
#include "store/stored_message.h"

namespace qx {

namespace {

// A file name stored in a subject holds at most the subject's width.
constexpr size_t kNameLimit = msg::kSubjectWidth;

// The window the headers are read through.
constexpr size_t kWindowSize = 4 * kBlock;

void Warn(RunContext& ctx, const char* text) { ctx.reporter->report(text, kReportWarning, 0); }

void WarnBase(RunContext& ctx, const std::string& stem, JamStatus status) {
  char text[300];
  std::snprintf(text, sizeof text, "Warning: JAM base %.8s cannot be scanned (%s); it is left as it is.",
                stem.c_str(), JamStatusText(status));
  Warn(ctx, text);
}

void WarnMessage(RunContext& ctx, const std::string& stem, uint32_t number, const char* what) {
  char text[300];
  std::snprintf(text, sizeof text, "Warning: message %u of JAM base %.8s %s.", number,
                stem.c_str(), what);
  Warn(ctx, text);
}

// Bytes up to the first NUL, at most `limit`.
size_t TextLength(const uint8_t* data, size_t held, size_t limit) {
  const size_t n = std::min(held, limit);
  const void* nul = std::memchr(data, 0, n);
  return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : n;
}

void CopyField(char* field, size_t width, const uint8_t* data, size_t held) {
  const size_t n = TextLength(data, held, width);
  std::memcpy(field, data, n);
  field[n] = 0;
}

// The file names of one message: the first ones in the subject, the rest
// as entries of a length byte and the name, each giving a stored message of
// its own after the message.
struct FileNames {
  bool any = false;
  std::string& overflow;  // reused from message to message
};

void AddFileName(StoredMessageHeader& header, FileNames& names, const JamSubfield& sf) {
  // A file request may carry a NUL and a password after the name: it goes
  // after the name as " !password", as file requests write it in a subject.
  char name[kNameLimit + 1];
  size_t n = TextLength(sf.data, sf.held, kNameLimit);
  std::memcpy(name, sf.data, n);
  if (sf.loId == jam::kEnclosedFreq && n < sf.held && n + 2 < kNameLimit) {
    const size_t from = n + 1;
    const size_t password = TextLength(sf.data + from, sf.held - from, kNameLimit - n - 2);
    if (password > 0) {
      name[n++] = ' ';
      name[n++] = '!';
      std::memcpy(name + n, sf.data + from, password);
      n += password;
    }
  }
  name[n] = 0;
  if (!names.any) {
    names.any = true;
    std::memcpy(header.subject, name, n + 1);
    return;
  }
  const size_t used = std::strlen(header.subject);
  if (used + 1 + n <= kNameLimit) {
    header.subject[used] = ' ';
    std::memcpy(header.subject + used + 1, name, n + 1);
    return;
  }
  names.overflow.push_back(static_cast<char>(n));
  names.overflow.append(name, n);
}

// Appends prefix, the data (up to a NUL) and a carriage return unless the
// data ends with one; a line that does not fit is left out whole.
void AppendControlLine(ComposedText& out, const char* prefix, const JamSubfield& sf) {
  const size_t n = TextLength(sf.data, sf.held, sf.held);
  const size_t saved = out.length;
  bool ok = out.append(prefix) && out.append(sf.data, n);
  if (ok && (n == 0 || sf.data[n - 1] != '\r')) ok = out.append("\r", 1);
  if (!ok) out.length = saved;
}

const char* ControlPrefix(uint16_t loId) {
  switch (loId) {
    case jam::kMsgId: return "\x01MSGID: ";
    case jam::kReplyId: return "\x01REPLY: ";
    case jam::kTrace: return "\x01VIA ";
    case jam::kFtsKludge: return "\x01";
    case jam::kFlags: return "\x01" "FLAGS ";
    case jam::kTzUtcInfo: return "\x01TZUTCINFO ";
    default: return nullptr;
  }
}

// What an export keeps until it has its number: where its header lies and
// what its attribute was.
struct AfterJamExport {
  int64_t offset = 0;
  uint32_t attribute = 0;
  uint32_t messageNumber = 0;
};

// One base being scanned.
struct JamScan final : ExportAhead::Published {
  JamScan(RunContext& c, JamBase& b, ExportNumbering& n, const std::string& s, bool echo,
          uint32_t processed)
      : ctx(c), base(b), numbering(n), stem(s), echomail(echo), processedClock(processed) {}

  // Marks the message of an export that has its number sent.
  void published(RunContext& context, size_t slot) override;
  // Marks the message at `offset` sent; an export whose message cannot be
  // marked is taken back.  False then.
  bool markSent(int64_t offset, uint32_t attribute, uint32_t messageNumber);

  RunContext& ctx;
  JamBase& base;
  ExportNumbering& numbering;
  const std::string& stem;
  bool echomail;
  uint32_t processedClock;   // DateProcessed of the first message marked
  uint32_t marked = 0;       // messages of the base exported and marked
  std::string overflow;      // file names that did not fit into a subject
  ReadWindow window;         // over the .JHR, for the walks
  ReadWindow texts;          // over the .JDT, for the exports made ahead
  ExportAhead* ahead = nullptr;
  AfterJamExport after[ExportAhead::kSlots];
};

bool JamScan::markSent(int64_t offset, uint32_t attribute, uint32_t messageNumber) {
  // Marked in place: DateProcessed, then Attribute with MSG_SENT.
  uint8_t raw[4];
  EncodeFixed32(raw, processedClock + marked);
  File* jhr = base.headerFile();
  bool markedSent =
      jhr->PositionalWrite(offset + static_cast<int64_t>(jam::kDateProcessed), raw, 4);
  if (markedSent) {
    EncodeFixed32(raw, attribute | jam::MSG_SENT);
    markedSent = jhr->PositionalWrite(offset + static_cast<int64_t>(jam::kAttribute), raw, 4);
  }
  if (!markedSent) {
    WarnMessage(ctx, stem, messageNumber, "could not be marked sent; its export is taken back");
    numbering.withdraw(ctx);
    return false;
  }
  ++marked;
  return true;
}

void JamScan::published(RunContext&, size_t slot) {
  const AfterJamExport& a = after[slot];
  markSent(a.offset, a.attribute, a.messageNumber);
}

// Checks that the headers from `from` to the .JHR length `size` can be
// walked: each signed, its subfields inside the file.  A last record whose
// subfields run past the end is a write that stopped half-way (under the
// lock nobody is writing): the walk ends before it.  *end is where the walk
// ends; a damage kind or kIoFailed when the base cannot be walked.
JamStatus CheckWalk(ReadWindow* jhr, int64_t from, int64_t size, int64_t* end) {
  int64_t at = from;
  JamMessageHeader h;
  const uint8_t* subfields = nullptr;
  while (at <= size - static_cast<int64_t>(jam::kHeaderSize)) {
    const JamStatus s = ReadJamHeaderIn(jhr, size, at, &h, &subfields);
    if (s == JamStatus::kSubfieldsPastEnd) break;
    if (s != JamStatus::kOk) {
      *end = at;
      return s;
    }
    at += static_cast<int64_t>(jam::kHeaderSize) + h.subfieldLen;
  }
  *end = at;
  return JamStatus::kOk;
}

// Builds and writes the stored message of the header at `offset`, marks
// it sent and writes the messages of the file names that did not fit.
// False when the exports of the area have to stop (a newcomer holds the
// next number).
bool ExportMessage(JamScan& scan, JamMessageHeader& h, int64_t offset, const uint8_t* subfields,
                   int64_t jdtSize) {
  RunContext& ctx = scan.ctx;
  if (!JamTextInside(h, jdtSize)) {
    WarnMessage(ctx, scan.stem, h.messageNumber,
                "has its text outside the text file; it stays unexported");
    return true;
  }
  StoredMessageHeader header;
  header.timesRead = static_cast<uint16_t>(h.timesRead);
  header.cost = static_cast<uint16_t>(h.cost);
  FormatDateTime(CivilFromSeconds(h.dateWritten), header.dateTime);
  header.attribute = StoredAttributeOfJam(h.attribute);
  // Every echomail export carries Local, which tells it from inbound mail
  // in the directory (a later scan and the toss rely on it).
  if (scan.echomail) header.attribute |= msg::kLocal;

  ComposedText lines{ctx.buffers.textBuffer.data(), ctx.buffers.textBuffer.size(), 0};
  scan.overflow.clear();
  FileNames names{false, scan.overflow};
  JamSubfieldReader reader;
  if (subfields) {
    reader.beginInMemory(subfields, h.subfieldLen);
  } else {
    reader.begin(scan.base.headerFile(), offset, h.subfieldLen, ctx.buffers.outputBuffer.data(),
                 ctx.buffers.outputBuffer.size());
  }
  JamSubfield sf;
  JamStatus s;
  while ((s = reader.next(&sf)) == JamStatus::kOk) {
    switch (sf.loId) {
      case jam::kOAddress:
        ParseJamAddress(sf.data, sf.held, &header.origZone, &header.origNet, &header.origNode,
                        &header.origPoint);
        break;
      case jam::kDAddress:
        ParseJamAddress(sf.data, sf.held, &header.destZone, &header.destNet, &header.destNode,
                        &header.destPoint);
        break;
      case jam::kSenderName:
        CopyField(header.fromUserName, msg::kNameWidth, sf.data, sf.held);
        break;
      case jam::kReceiverName:
        CopyField(header.toUserName, msg::kNameWidth, sf.data, sf.held);
        break;
      case jam::kSubject:
        // File names take the subject's place, wherever the subject stands.
        if (!names.any) CopyField(header.subject, msg::kSubjectWidth, sf.data, sf.held);
        break;
      case jam::kEnclosedFile:
      case jam::kEnclosedFreq:
      case jam::kEnclosedFileWildcard:
        AddFileName(header, names, sf);
        break;
      default:
        if (const char* prefix = ControlPrefix(sf.loId)) AppendControlLine(lines, prefix, sf);
        break;
    }
  }
  if (s == JamStatus::kIoFailed) {
    WarnMessage(ctx, scan.stem, h.messageNumber, "cannot be read; it stays unexported");
    return true;
  }
  AppendPidLine(lines);

  ExportAhead& ahead = *scan.ahead;
  if (ahead.threaded() && scan.overflow.empty() &&
      msg::kHeaderSize + lines.length + h.txtLen <= ahead.capacity()) {
    // Made ahead: header, control lines and text one after another in the
    // slot, the text read straight into its place.
    size_t slot = 0;
    if (!ahead.acquire(&slot)) return false;
    uint8_t* bytes = ahead.data(slot);
    header.encode(bytes);
    std::memcpy(bytes + msg::kHeaderSize, lines.data, lines.length);
    uint8_t* text = bytes + msg::kHeaderSize + lines.length;
    bool failed = false;
    const uint8_t* held = h.txtLen ? scan.texts.at(h.txtOffset, h.txtLen, &failed) : nullptr;
    if (held) std::memcpy(text, held, h.txtLen);
    if (h.txtLen == 0 || held ||
        scan.base.textFile()->PositionalRead(h.txtOffset, text, h.txtLen) ==
            static_cast<int64_t>(h.txtLen)) {
      scan.after[slot] = AfterJamExport{offset, h.attribute, h.messageNumber};
      return ahead.submit(slot, msg::kHeaderSize + lines.length + h.txtLen, ctx.messageClock);
    }
  }
  // One by one, after the exports made ahead.
  if (!ahead.drain()) return false;

  uint8_t encoded[msg::kHeaderSize];
  header.encode(encoded);
  TextPiece pieces[2];
  pieces[0].data = lines.data;
  pieces[0].length = lines.length;
  // A text that fits the buffer is read in one call; a larger one is
  // copied piece by piece as the message is written.
  uint8_t* textBuffer = ctx.buffers.outputBuffer.data();
  if (h.txtLen <= ctx.buffers.outputBuffer.size() &&
      (h.txtLen == 0 || scan.base.textFile()->PositionalRead(h.txtOffset, textBuffer, h.txtLen) ==
                            static_cast<int64_t>(h.txtLen))) {
    pieces[1].data = textBuffer;
    pieces[1].length = h.txtLen;
  } else {
    pieces[1].source = scan.base.textFile();
    pieces[1].offset = h.txtOffset;
    pieces[1].length = h.txtLen;
    pieces[1].buffer = textBuffer;
    pieces[1].bufferSize = ctx.buffers.outputBuffer.size();
  }
  if (!scan.numbering.write(ctx, encoded, pieces, 2)) return false;
  if (!scan.markSent(offset, h.attribute, h.messageNumber)) return true;

  // The file names that did not fit: one stored message each, the header
  // alone with the name as its subject.
  for (size_t at = 0; at < scan.overflow.size();) {
    const size_t n = static_cast<uint8_t>(scan.overflow[at]);
    std::memcpy(header.subject, scan.overflow.data() + at + 1, n);
    header.subject[n] = 0;
    at += 1 + n;
    header.encode(encoded);
    if (!scan.numbering.write(ctx, encoded, nullptr, 0)) {
      WarnMessage(ctx, scan.stem, h.messageNumber, "did not get all its file names out");
      return false;
    }
  }
  return true;
}

// Walks the headers from *at to `end`, exporting those not sent or deleted.
// False when the walk stopped early (a newcomer, or a break: *broke).
bool WalkForExports(JamScan& scan, int64_t* at, int64_t end, int64_t jdtSize, bool* broke) {
  RunContext& ctx = scan.ctx;
  JamMessageHeader h;
  const uint8_t* subfields = nullptr;
  while (*at <= end - static_cast<int64_t>(jam::kHeaderSize)) {
    if (ReadJamHeaderIn(&scan.window, end, *at, &h, &subfields) != JamStatus::kOk) {
      // Checked before the walk; a read that fails now ends it.
      *at = end;
      return true;
    }
    const int64_t offset = *at;
    *at += static_cast<int64_t>(jam::kHeaderSize) + h.subfieldLen;
    if (scan.echomail && ctx.options.specialErrorlevel) ctx.echomailExported = true;
    if (h.attribute & (jam::MSG_SENT | jam::MSG_DELETED)) continue;
    if (!ExportMessage(scan, h, offset, subfields, jdtSize)) {
      *broke = scan.ahead->broke();
      return false;
    }
    if (ctx.env->BreakPending()) {
      // What is not published yet stays for a later scan.
      scan.ahead->drop();
      *broke = true;
      return false;
    }
  }
  if (scan.ahead->drain()) return true;
  *broke = scan.ahead->broke();
  return false;
}

// The scan of one base: open, lock, walk, mark, close.  For an echomail
// area the scan-pending flag is cleared when every message went out.
// False when the base was not scanned (damage, or a break while waiting).
bool ScanOneBase(RunContext& ctx, ExportNumbering& numbering, const std::string& stem,
              bool echomail, bool* broke) {
  const std::string stemPath = ctx.area.msgDir + stem;
  const uint32_t processed = static_cast<uint32_t>(ctx.env->NowUtc() + 3600);
  JamBase base;
  std::string failed;
  if (!base.open(ctx.env, stemPath, &failed)) ctx.reporter->openOrDieFailed(failed);
  RunLockObserver observer(ctx);
  if (!base.lock(stem, &observer)) {
    base.close();
    *broke = true;
    return false;
  }
  JamStatus s = base.prepare(static_cast<uint32_t>(ctx.messageClock + 3600));
  if (s == JamStatus::kIoFailed) {
    failed = base.failedPath();
    base.close();
    ctx.reporter->openOrDieFailed(failed);
  }
  int64_t jhrSize = base.headerFile()->Size();
  int64_t jdtSize = base.textFile()->Size();
  int64_t end = 0;
  if (s == JamStatus::kOk && (jhrSize < 0 || jdtSize < 0)) s = JamStatus::kIoFailed;
  // The headers are read through a window of the run's header buffer,
  // which the scan of JAM bases has no other use for.
  ensureBuffer(ctx, &ctx.buffers.headerCache, kWindowSize);
  ReadWindow window;
  window.begin(base.headerFile(), ctx.buffers.headerCache.data(),
               std::min(ctx.buffers.headerCache.size(), kWindowSize));
  if (s == JamStatus::kOk) s = CheckWalk(&window, jam::kBaseHeaderSize, jhrSize, &end);
  if (s != JamStatus::kOk) {
    WarnBase(ctx, stem, s);
    base.close();
    return false;
  }

  JamScan scan(ctx, base, numbering, stem, echomail, processed);
  scan.window = window;
  scan.overflow.reserve(256);
  ExportAhead ahead(ctx, numbering, scan, true);
  scan.ahead = &ahead;
  if (ahead.threaded()) {
    // The texts lie one after another as the headers do: read through a
    // window of the run's text buffer, which the JAM scan has no other use for.
    ensureBuffer(ctx, &ctx.buffers.textCache, kWindowSize);
    scan.texts.begin(base.textFile(), ctx.buffers.textCache.data(), ctx.buffers.textCache.size());
  }
  int64_t at = jam::kBaseHeaderSize;
  // The walk runs even when the text file is empty: a message without text
  // (a file attach, say) is exported all the same.
  bool whole = WalkForExports(scan, &at, end, jdtSize, broke);
  if (whole && echomail && !numbering.leftBehind) {
    // The flag is cleared before the base is measured again: a message
    // posted from now on raises it again, and one added meanwhile by a
    // program that does not take the lock lies within the new length.
    ctx.reporter->clearScanPending(ctx.currentAreaNumber);
    for (int round = 0; whole && round < 4 && at == end; ++round) {
      const int64_t grown = base.headerFile()->Size();
      jdtSize = base.textFile()->Size();
      if (grown <= end || jdtSize < 0) break;
      int64_t newEnd = end;
      // What the window holds may be older than the growth.
      scan.window.reset();
      scan.texts.reset();
      if (CheckWalk(&scan.window, end, grown, &newEnd) != JamStatus::kOk) break;
      end = newEnd;
      whole = WalkForExports(scan, &at, end, jdtSize, broke);
    }
  }
  s = base.closeAfterScan();
  if (s != JamStatus::kOk) {
    char text[300];
    std::snprintf(text, sizeof text, "Warning: JAM base %.8s: counters not updated (%s).",
                  stem.c_str(), JamStatusText(s));
    Warn(ctx, text);
  }
  return true;
}

}  // namespace

uint16_t StoredAttributeOfJam(uint32_t a) {
  static constexpr struct {
    uint32_t jam;
    uint16_t stored;
  } kMap[] = {
      {jam::MSG_PRIVATE, msg::kPrivate},       {jam::MSG_CRASH, msg::kCrash},
      {jam::MSG_READ, msg::kReceived},         {jam::MSG_FILEATTACH, msg::kFileAttached},
      {jam::MSG_INTRANSIT, msg::kInTransit},   {jam::MSG_ORPHAN, msg::kOrphan},
      {jam::MSG_KILLSENT, msg::kKillSent},     {jam::MSG_LOCAL, msg::kLocal},
      {jam::MSG_HOLD, msg::kHold},             {jam::MSG_FILEREQUEST, msg::kFileRequest},
      {jam::MSG_RECEIPTREQ, msg::kReturnReceiptRequest},
  };
  uint16_t out = 0;
  for (const auto& m : kMap)
    if (a & m.jam) out |= m.stored;
  return out;
}

void ParseJamAddress(const uint8_t* text, size_t length, uint16_t* zone, uint16_t* net,
                     uint16_t* node, uint16_t* point) {
  // A domain after '@' holds no part of the address.
  const void* atSign = std::memchr(text, '@', length);
  if (atSign) length = static_cast<size_t>(static_cast<const uint8_t*>(atSign) - text);
  auto number = [&](size_t from) {
    uint32_t v = 0;
    for (size_t i = from; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
      v = (v * 10u + static_cast<uint32_t>(text[i] - '0')) & 0xFFFFu;
    return static_cast<uint16_t>(v);
  };
  auto find = [&](char c, size_t from) {
    for (size_t i = from; i < length; ++i)
      if (text[i] == c) return i;
    return length;
  };
  *zone = number(0);
  *net = *node = *point = 0;
  const size_t colon = find(':', 0);
  if (colon == length) return;
  *net = number(colon + 1);
  const size_t slash = find('/', colon + 1);
  if (slash == length) return;
  *node = number(slash + 1);
  const size_t dot = find('.', slash + 1);
  if (dot != length) *point = number(dot + 1);
}

int32_t ScanJamEchomailArea(RunContext& ctx) {
  ExportNumbering numbering;
  if (!numbering.startEchomail(ctx)) {
    ReportScanResult(ctx, ctx.area.baseName.c_str(), 0);
    return 0;
  }
  bool broke = false;
  if (!ScanOneBase(ctx, numbering, ctx.area.baseName, true, &broke) && !broke) {
    ReportScanResult(ctx, ctx.area.baseName.c_str(), 0);
    return 0;
  }
  const int32_t total = FinishEchomailArea(ctx, numbering);
  if (broke) ctx.reporter->checkBreak();
  return total;
}

void ScanJamNetmail(RunContext& ctx) {
  ExportNumbering numbering;
  numbering.begin(ctx);  // before the listing, so that a newcomer is seen
  numbering.start(NumberAfterHighest(ctx.env, ctx.area.msgDir));
  bool broke = false;
  ScanOneBase(ctx, numbering, "EMAIL", false, &broke);
  FinishNetmailPass(ctx, numbering);
  if (broke) ctx.reporter->checkBreak();
}

}  // namespace qx
