#include "scan/export_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "scan/export_settings.h"
#include "store/renegade_base.h"

namespace qx {

bool ComposedText::append(const void* bytes, size_t n) {
  if (n > capacity - length) return false;
  if (n) std::memcpy(data + length, bytes, n);
  length += n;
  return true;
}

bool ComposedText::append(const char* text) { return append(text, std::strlen(text)); }

void ComposedText::appendBlock(const uint8_t* block, size_t blockLength) {
  length += DecodeTextBlock(block, blockLength, data + length, capacity - length);
}

uint32_t AddressDigitValue(const FidoAddress& address) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%u%u%u%u", unsigned{address.zone},
                unsigned{address.net}, unsigned{address.node}, unsigned{address.point});
  uint32_t value = 0;
  for (const char* p = digits; *p; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  return value;
}

size_t FormatMsgidText(const FidoAddress& origin, uint32_t serial, char* out) {
  int n;
  if (origin.point != 0) {
    n = std::snprintf(out, kMsgidTextSize, "%u:%u/%u.%u %lx", unsigned{origin.zone},
                      unsigned{origin.net}, unsigned{origin.node}, unsigned{origin.point},
                      static_cast<unsigned long>(serial));
  } else {
    n = std::snprintf(out, kMsgidTextSize, "%u:%u/%u %lx", unsigned{origin.zone},
                      unsigned{origin.net}, unsigned{origin.node},
                      static_cast<unsigned long>(serial));
  }
  return n < 0 ? 0 : static_cast<size_t>(n);
}

namespace {

bool AppendKludge(ComposedText& out, const char* prefix, const char* text, size_t length) {
  const size_t saved = out.length;
  if (out.append(prefix) && out.append(text, length) && out.append("\r", 1)) return true;
  out.length = saved;
  return false;
}

}  // namespace

bool AppendMsgidLine(ComposedText& out, const char* msgid, size_t length) {
  return AppendKludge(out, "\x01MSGID: ", msgid, length);
}

bool AppendReplyLine(ComposedText& out, const char* msgid, size_t length) {
  return AppendKludge(out, "\x01REPLY: ", msgid, length);
}

bool AppendPidLine(ComposedText& out) {
  char line[48];
  const int n = std::snprintf(line, sizeof line, "\x01PID: QUERNIX %s%c%c\r", kVersion,
                              kVersionSuffix, kPidLastChar);
  return n > 0 && out.append(line, static_cast<size_t>(n));
}

void FormatExportDate(RunContext& ctx, int64_t clock, char* out) {
  FormatDateTime(CivilFromSeconds(clock + ctx.env->StandardOffsetSeconds()), out);
}

namespace {
bool IsCapital(char c) { return c >= 'A' && c <= 'Z'; }
bool IsSmall(char c) { return c >= 'a' && c <= 'z'; }
char Lower(char c) { return static_cast<char>(c - 'A' + 'a'); }
}  // namespace

void RecaseSender(char* name) {
  if (!name[0]) return;
  for (size_t i = 1; name[i]; ++i) {
    if (IsCapital(name[i]) && name[i - 1] != ' ') name[i] = Lower(name[i]);
  }
}

void RecaseRecipient(char* name) {
  if (!name[0]) return;
  for (size_t i = 1; name[i]; ++i) {
    if (!IsCapital(name[i])) continue;
    const char before = name[i - 1];
    const bool twoBeforeBlank = i >= 2 && name[i - 2] == ' ';
    if (IsCapital(before) || (IsSmall(before) && !twoBeforeBlank)) name[i] = Lower(name[i]);
  }
}

bool RetearText(ComposedText& text, const char* tear, size_t tearLength) {
  uint8_t* t = text.data;
  const size_t len = text.length;
  for (size_t p = 0; p + 4 <= len; ++p) {
    if (t[p] != '-' || t[p + 1] != '-' || t[p + 2] != '-' || t[p + 3] != ' ') continue;
    // The first asterisk within the 80 positions p .. p + 79.
    const size_t end = p + 80 < len ? p + 80 : len;
    size_t q = p;
    while (q < end && t[q] != '*') ++q;
    if (q == end) continue;
    // q >= p + 4, since p .. p + 3 hold "--- ".
    const bool origin = t[q - 1] == ' ' && q + 1 < len && t[q + 1] == ' ' && q + 2 < len &&
                        t[q + 2] == 'O' && q + 8 < len && t[q + 8] == ':';
    if (!origin) continue;
    // Replace p .. q - 3 (the old tear line without its carriage return).
    const size_t oldLength = (q - 2) - p;
    const size_t newLength = 4 + tearLength;
    if (newLength > oldLength && newLength - oldLength > text.capacity - len) return false;
    std::memmove(t + p + newLength, t + q - 2, len - (q - 2));
    std::memcpy(t + p, "--- ", 4);
    if (tearLength) std::memcpy(t + p + 4, tear, tearLength);
    text.length = len - oldLength + newLength;
    return true;
  }
  return false;
}

bool HasTearLine(const uint8_t* text, size_t length) {
  for (size_t i = 0; i + 4 <= length; ++i) {
    if (text[i] == '\r' && text[i + 1] == '-' && text[i + 2] == '-' && text[i + 3] == '-')
      return true;
  }
  return false;
}

ComposedText ExportText(RunContext& ctx) {
  Buffer& buffer = ctx.buffers.outputBuffer;
  if (buffer.size() <= msg::kHeaderSize) return ComposedText{buffer.data(), buffer.size(), 0};
  return ComposedText{buffer.data() + msg::kHeaderSize, buffer.size() - msg::kHeaderSize, 0};
}

bool ExportNumbering::write(RunContext& ctx, const StoredMessageHeader& header,
                           const ComposedText& text) {
  Buffer& buffer = ctx.buffers.outputBuffer;
  if (buffer.size() > msg::kHeaderSize && text.data == buffer.data() + msg::kHeaderSize) {
    header.encode(buffer.data());
    const TextPiece whole{buffer.data(), msg::kHeaderSize + text.length};
    return write(ctx, nullptr, &whole, 1);
  }
  uint8_t encoded[msg::kHeaderSize];
  header.encode(encoded);
  const TextPiece piece{text.data, text.length};
  return write(ctx, encoded, &piece, 1);
}

namespace {

void AppendDecimalNumber(uint32_t v, std::string* out) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out->push_back(digits[--n]);
}

// True when the file is a message that came in from the network: one whose
// header is whole and does not carry Local, which every export from this
// system carries.  A file that cannot be read as a message is not mail the
// toss imports.
bool IsInboundMessage(Env* env, const std::string& path) {
  File file;
  if (!env->Open(path, OpenMode::kRead, Share::kDenyNone, &file)) return false;
  StoredMessageHeader header;
  if (ReadStoredMessageHeader(&file, &header) != static_cast<int64_t>(msg::kHeaderSize))
    return false;
  return (header.attribute & msg::kLocal) == 0;
}

}  // namespace

bool ExportNumbering::startEchomail(RunContext& ctx) {
  const std::string& dir = ctx.area.msgDir;
  begin(ctx);
  const std::vector<std::string> names = ctx.env->ListFiles(dir, "*.MSG");
  start(FirstFreeNumber(ctx.env, dir, names));
  const uint64_t from = NextInboundNumber(ctx.env, dir, ctx.options.oneMsgMode, &mark);
  inboundFrom = from > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(from);
  echomail = true;
  // The files at or above the toss's first number that came in from the
  // network, and those an export may pass over: everything below that
  // number, and the rest that is not inbound mail (this system's outbound
  // mail still waiting for the mailer, files that are no message).
  std::string& path = ctx.buffers.lineBuffer;
  for (const std::string& name : names) {
    uint32_t number = 0;
    if (!CanonicalMessageName(name, &number)) continue;
    bool isInbound = false;
    if (number >= from) {
      path = dir;
      path += name;
      isInbound = IsInboundMessage(ctx.env, path);
    }
    (isInbound ? inbound : listed).push_back(number);
  }
  std::sort(listed.begin(), listed.end());
  std::sort(inbound.begin(), inbound.end());
  // The mark after the exports lies at or above the number before the first
  // one they take, so inbound mail below that number, beyond a gap or not,
  // would fall under it and never be imported: the area waits for the toss.
  // So it does when inbound mail lies in the unbroken run of numbers from
  // the toss's first one.  Inbound mail above the first export number ends
  // the exports when they reach it.
  bool waits = !inbound.empty() && inbound.front() < next;
  for (uint64_t n = from; !waits && n <= UINT32_MAX; ++n) {
    const uint32_t k = static_cast<uint32_t>(n);
    waits = std::binary_search(inbound.begin(), inbound.end(), k);
    if (!waits && !std::binary_search(listed.begin(), listed.end(), k)) break;
  }
  if (waits) {
    char line[128];
    std::snprintf(line, sizeof line, "Not scanning %s (inbound mail waits to be tossed).",
                  ctx.area.baseName.c_str());
    ctx.reporter->report(line, kReportWarning, 0);
    return false;
  }
  return true;
}

void ExportNumbering::begin(RunContext& ctx) {
  if (!directory.IsOpen() && !ctx.env->OpenDirectory(ctx.area.msgDir, &directory)) return;
  watching = ctx.env->WatchDirectory(directory, "*.MSG", &watch, &newNames);
  probe = !watching;
  // A directory of a message's name holds its number as well.
  others.clear();
  for (const std::string& seen : newNames) {
    uint32_t k = 0;
    if (CanonicalMessageName(seen, &k)) others.push_back(k);
  }
}

bool ExportNumbering::write(RunContext& ctx, const uint8_t* header, const TextPiece* pieces,
                            size_t pieceCount) {
  showExporting(ctx);
  return readyToCreate(ctx) && createExport(ctx, &pending, header, pieces, pieceCount) &&
         publish(ctx, &pending);
}

void ExportNumbering::showExporting(RunContext& ctx) {
  char status[32];
  std::snprintf(status, sizeof status, "Exporting: %u", display);
  ctx.reporter->showStatus(status, 5, 15);
}

bool ExportNumbering::readyToCreate(RunContext& ctx) {
  Env* env = ctx.env;
  if (!directory.IsOpen() && !env->OpenDirectory(ctx.area.msgDir, &directory)) {
    std::string& path = ctx.buffers.lineBuffer;
    path = ctx.area.msgDir;
    path += kExportTempName;
    SaveExportMark(ctx, *this);
    ctx.reporter->openOrDieFailed(path);
    return false;
  }
  if (written == 0 && !stopped) {
    // A temporary file left by a run that was stopped while the name was
    // used; a file without a name leaves nothing.
    env->DeleteFile(directory.Join(kExportTempName));
  }
  return true;
}

bool ExportNumbering::createExport(RunContext& ctx, UnpublishedFile* file, const uint8_t* header,
                                   const TextPiece* pieces, size_t pieceCount) {
  Env* env = ctx.env;
  bool ok = env->CreateUnpublished(directory, kExportTempName, file);
  ok = ok && WriteMessagePieces(&file->file, header, pieces, pieceCount);
  if (!ok) {
    env->DiscardUnpublished(directory, file, kExportTempName);
    const std::string failed = directory.Join(kExportTempName);
    SaveExportMark(ctx, *this);
    ctx.reporter->openOrDieFailed(failed);
    return false;
  }
  return true;
}

bool ExportNumbering::publishExport(RunContext& ctx, UnpublishedFile* file) {
  return publish(ctx, file);
}

bool ExportNumbering::takenSinceListing(RunContext& ctx, uint32_t n) {
  if (watching) {
    if (!ctx.env->ReadWatch(watch, &newNames)) {
      // Events were lost: from now on every number is looked up.
      watching = false;
      probe = true;
    }
    for (const std::string& seen : newNames) {
      uint32_t k = 0;
      if (!CanonicalMessageName(seen, &k)) continue;
      if (seen == lastName) continue;  // the export published last
      if (std::find(foreign.begin(), foreign.end(), k) == foreign.end()) foreign.push_back(k);
    }
    if (std::find(foreign.begin(), foreign.end(), n) != foreign.end()) return true;
  }
  if (!probe) return false;
  std::string& path = ctx.buffers.lineBuffer;
  MessageFileName(ctx.area.msgDir, n, &path);
  return ctx.env->FileExists(path) || ctx.env->DirectoryExists(path);
}

bool ExportNumbering::publish(RunContext& ctx, UnpublishedFile* file) {
  Env* env = ctx.env;
  std::string& path = ctx.buffers.lineBuffer;
  uint32_t n = next < 2 ? 2 : next;  // 1.MSG is never written
  for (;;) {
    bool taken = std::binary_search(listed.begin(), listed.end(), n) ||
                 std::find(others.begin(), others.end(), n) != others.end();
    if (!taken) {
      // Inbound mail of the listing, or a file that appeared since, at a
      // number the next toss imports ends the exports; any other file there
      // is passed over.
      bool foreignFile = std::binary_search(inbound.begin(), inbound.end(), n);
      if (!foreignFile) {
        taken = takenSinceListing(ctx, n);
        if (!taken) {
          nameWork.clear();
          AppendDecimalNumber(n, &nameWork);
          nameWork.append(".MSG");
          switch (env->Publish(directory, file, kExportTempName, &nameWork)) {
            case PublishResult::kDone:
              lastName = nameWork;
              next = n + 1;
              last = n;
              ++display;
              ++written;
              return true;
            case PublishResult::kFailed: {
              const std::string failed = directory.Join(nameWork);
              SaveExportMark(ctx, *this);
              ctx.reporter->openOrDieFailed(failed);
              return false;
            }
            case PublishResult::kExists:
              taken = true;
              break;
          }
        }
        if (n >= inboundFrom) {
          MessageFileName(ctx.area.msgDir, n, &path);
          foreignFile = env->FileExists(path);
        }
      }
      if (foreignFile) {
        env->DiscardUnpublished(directory, file, kExportTempName);
        stopped = true;
        char line[128];
        std::snprintf(line, sizeof line, "Scan of %s stopped (new inbound mail arrived).",
                      ctx.area.baseName.c_str());
        ctx.reporter->report(line, kReportWarning, 0);
        return false;
      }
    }
    if (n == 0xFFFFFFFFu) {
      env->DiscardUnpublished(directory, file, kExportTempName);
      MessageFileName(ctx.area.msgDir, n, &path);
      const std::string failed = path;
      SaveExportMark(ctx, *this);
      ctx.reporter->openOrDieFailed(failed);
      return false;
    }
    ++n;
  }
}

void ExportNumbering::withdraw(RunContext& ctx) {
  if (written == 0) return;
  std::string& path = ctx.buffers.lineBuffer;
  if (directory.IsOpen() && !lastName.empty()) {
    path = directory.Join(lastName);
  } else {
    MessageFileName(ctx.area.msgDir, last, &path);
  }
  ctx.env->DeleteFile(path);
  // The number is free again; the mark must name a file that exists.
  if (next == last + 1) next = last;
  --written;
  --display;
  leftBehind = true;
}

void SaveExportMark(RunContext& ctx, const ExportNumbering& numbering) {
  if (!numbering.echomail) return;  // the netmail directory has no mark
  // Every number below `next` is either imported inbound mail or an export
  // of this scan; a valid mark is never lowered.
  uint32_t value = numbering.next - 1;
  if (numbering.mark > value) value = numbering.mark;
  std::string& path = ctx.buffers.lineBuffer;
  if (!WriteHighWaterMark(ctx.env, ctx.area.msgDir, value, &path)) {
    ctx.reporter->openOrDieFailed(path);
  }
}

void ReportScanResult(RunContext& ctx, const char* label, uint32_t count) {
  char line[96];
  if (ctx.options.logLevel == 2) {
    std::snprintf(line, sizeof line, "Area: %-8s -=- Exported %4u\n", label, count);
    ctx.reporter->logText(line);
  }
  std::snprintf(line, sizeof line, "Area: '%s' - Exported: %4u", label, count);
  ctx.reporter->showStatus(line, 5, 15);
}

int32_t FinishEchomailArea(RunContext& ctx, const ExportNumbering& numbering) {
  SaveExportMark(ctx, numbering);
  ReportScanResult(ctx, ctx.area.baseName.c_str(), numbering.written);
  return static_cast<int32_t>(numbering.written);
}

void FinishNetmailPass(RunContext& ctx, const ExportNumbering& numbering) {
  ctx.counters.netmailOut = static_cast<int32_t>(numbering.written);
  if (numbering.written > 0) ctx.netmailExported = true;
  ReportScanResult(ctx, "NETMAIL", numbering.written);
  EndNetmailPass(ctx);
}

void EndNetmailPass(RunContext& ctx) {
  if (ctx.options.netmailMode == kNetmailOnlyPass) {
    ctx.options.doScan = false;
    ctx.currentAreaNumber = ctx.areaCount;
  } else {
    ctx.netmailPassDone = true;
  }
}

void EndScanCall(RunContext& ctx) {
  if (ctx.options.deleteHighWater) DeleteHighWaterMark(ctx.env, ctx.area.msgDir);
}

}  // namespace qx
