#include "toss/jam_toss.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/lock_observer.h"
#include "store/coding.h"
#include "toss/filters.h"
#include "toss/text_convert.h"
#include "toss/toss_steps.h"

namespace qx {

namespace {

// Room for one message record: its header and every subfield a text of at
// most kTextCapacity bytes can give (a control line of one character takes
// two bytes of text and eight of subfield header), with the names, subject
// and file names besides.
constexpr size_t kRecordCapacity = 4 * kBlock + 8192;

// The kludge reader's lines turned into subfields as they come, with the
// version lines passed on to the announcement.
class JamKludgeSink : public AnnouncingSink {
 public:
  JamKludgeSink(RunContext& ctx, JamRecord* record, const KludgeValues* values)
      : AnnouncingSink(ctx), record_(record), values_(values) {}
  void start() {
    attribute = 0;
    replySeen = false;
    lost = false;
  }
  void controlLine(const uint8_t* line, size_t length, KludgeKind kind) override {
    if (kind == KludgeKind::kReply) replySeen = true;
    if (!AddControlLineSubfield(line, length, kind, *values_, record_, &attribute)) lost = true;
  }

  uint32_t attribute = 0;  // from FLAGS
  bool replySeen = false;
  bool lost = false;       // a subfield did not fit

 private:
  JamRecord* record_;
  const KludgeValues* values_;
};

bool Starts(const uint8_t* s, size_t n, const char* word) {
  const size_t w = std::strlen(word);
  return n >= w && std::memcmp(s, word, w) == 0;
}

// The keyword of a control line: up to its first blank, searched from the
// second character to the 101st, as the kludge reader takes it.
size_t KeywordLength(const uint8_t* line, size_t length) {
  const size_t limit = length < 101 ? length : 101;
  for (size_t i = 1; i < limit; ++i)
    if (line[i] == ' ') return i;
  return limit;
}

bool KeywordIs(const uint8_t* line, size_t keywordLength, const char* word) {
  return keywordLength == std::strlen(word) && std::memcmp(line, word, keywordLength) == 0;
}

// A control line that is neither MSGID nor REPLY: TRACE, FLAGS, PID or
// FTSKLUDGE.
bool AddOtherLine(const uint8_t* line, size_t length, JamRecord* record, uint32_t* attribute) {
  const size_t key = KeywordLength(line, length);
  auto rest = [&](size_t from) { return from < length ? from : length; };
  if (KeywordIs(line, key, "\x01VIA")) {
    // The trace text after the keyword: the scan puts "\x01VIA " before it
    // again, as other JAM programs do.
    const size_t from = rest(5);
    return record->add(jam::kTrace, line + from, length - from);
  }
  if (KeywordIs(line, key, "\x01" "FLAGS")) {
    const size_t from = rest(7);
    *attribute |= JamFlagsAttribute(line + from, length - from);
    return record->add(jam::kFlags, line + from, length - from);
  }
  if (KeywordIs(line, key, "\x01PID:")) {
    const size_t from = rest(6);
    return record->add(jam::kPid, line + from, length - from);
  }
  return record->add(jam::kFtsKludge, line + 1, length - 1);
}

// Puts the decimal digits of v at out; returns the end.
char* PutNumber(char* out, unsigned v) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// "zone:net/node", with ".point" when there is one; the length.  `out` has
// room for the longest, "65535:65535/65535.65535".
size_t AddressText(uint16_t zone, uint16_t net, uint16_t node, uint16_t point, char* out) {
  char* p = PutNumber(out, zone);
  *p++ = ':';
  p = PutNumber(p, net);
  *p++ = '/';
  p = PutNumber(p, node);
  if (point != 0) {
    *p++ = '.';
    p = PutNumber(p, point);
  }
  return static_cast<size_t>(p - out);
}

uint32_t SignExtended(uint16_t v) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
}

void ReportStatus(RunContext& ctx, const char* format, JamStatus status) {
  char text[300];
  std::snprintf(text, sizeof text, format, ctx.area.baseName.c_str(), JamStatusText(status));
  ctx.reporter->report(text, kReportWarning, 0);
}

[[noreturn]] void WriteFailed(RunContext& ctx, const std::string& path) {
  char text[300];
  std::snprintf(text, sizeof text, "Error writing \"%.200s\".", path.c_str());
  ctx.reporter->fatal(text, 5);
}

const char* const kUnusableBase = "Warning: JAM base %.8s cannot be used (%s); its new messages stay where they are.";

// After an append or a commit that did not succeed: a failed write is kept
// for the end of the area, a full or damaged base is warned about.
void JamProblem(RunContext& ctx, JamBase& base, JamStatus s, std::string* writeError) {
  if (s == JamStatus::kIoFailed) {
    if (writeError->empty()) *writeError = base.failedPath();
  } else if (s == JamStatus::kFull) {
    ReportStatus(ctx, "Warning: JAM base %.8s is full (%s); the rest is left for the next run.", s);
  } else {
    ReportStatus(ctx, kUnusableBase, s);
  }
}

// Opens, locks and prepares the base of the stem for appending.  False when
// it is not to be used: a break while waiting for the lock (*broke set), or
// a damaged base (warned).  A base file that cannot be opened ends the run.
bool OpenForAppend(RunContext& ctx, JamBase* base, const std::string& stemPath,
                   const std::string& stem, bool* broke) {
  std::string failed;
  if (!base->open(ctx.env, stemPath, &failed)) ctx.reporter->openOrDieFailed(failed);
  RunLockObserver observer(ctx);
  if (!base->lock(stem, &observer)) {
    base->close();
    *broke = true;
    return false;
  }
  JamStatus s = base->prepare(static_cast<uint32_t>(ctx.messageClock + 3600));
  if (s == JamStatus::kOk) s = base->prepareAppend();
  if (s == JamStatus::kOk) return true;
  if (s == JamStatus::kIoFailed) WriteFailed(ctx, base->failedPath());
  ReportStatus(ctx, kUnusableBase, s);
  base->close();
  return false;
}

}  // namespace

uint32_t JamDateWritten(const char* dt) {
  char f[20] = {};
  const size_t n = BoundedLength(reinterpret_cast<const uint8_t*>(dt), 19);
  std::memcpy(f, dt, n);
  auto num = [&](size_t at) {
    return static_cast<int>(static_cast<int16_t>(
        parseNumber16(reinterpret_cast<const uint8_t*>(f + at), 2)));
  };
  // The month by as few letters as tell it apart; anything else is January.
  // June is told from January by its second letter as well.
  int month = 1;
  const char a = f[3], b = f[4], c = f[5];
  if (a == 'F') month = 2;
  else if (a == 'M' && c == 'r') month = 3;
  else if (a == 'A' && b == 'p') month = 4;
  else if (a == 'M' && c == 'y') month = 5;
  else if (a == 'J' && b == 'u' && c == 'n') month = 6;
  else if (a == 'J' && c == 'l') month = 7;
  else if (a == 'A' && b == 'u') month = 8;
  else if (a == 'S') month = 9;
  else if (a == 'O') month = 10;
  else if (a == 'N') month = 11;
  else if (a == 'D') month = 12;
  const int yy = num(7);
  // Days, hours, minutes and seconds are added as they stand, so that a day
  // 0 or a minute 75 moves the date as the arithmetic says.
  CivilTime t;
  t.year = (yy >= 0 && yy < 70) ? 2000 + yy : 1900 + yy;
  t.month = month;
  t.day = 1;
  const int64_t seconds = SecondsFromCivil(t) + (static_cast<int64_t>(num(0)) - 1) * 86400 +
                          static_cast<int64_t>(num(11)) * 3600 + num(14) * 60 + num(17);
  if (seconds < 0) return 0;
  if (seconds > 0xFFFFFFFFll) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(seconds);
}

uint32_t JamAttributeOf(uint16_t a) {
  uint32_t out = 0;
  if (a & msg::kPrivate) out |= jam::MSG_PRIVATE;
  if (a & msg::kCrash) out |= jam::MSG_CRASH;
  if (a & msg::kReceived) out |= jam::MSG_READ;
  if (a & msg::kFileAttached) out |= jam::MSG_FILEATTACH;
  if (a & msg::kOrphan) out |= jam::MSG_ORPHAN;
  if (a & msg::kFileRequest) out |= jam::MSG_FILEREQUEST;
  // "Is return receipt" has no JAM bit: taking it as a receipt request
  // would ask for a receipt of the receipt.
  return out;
}

uint32_t JamFlagsAttribute(const uint8_t* text, size_t length) {
  static const struct {
    const char* word;
    uint32_t bit;
  } kWords[] = {{"TFS", jam::MSG_TRUNCFILE}, {"KFS", jam::MSG_KILLFILE}, {"DIR", jam::MSG_DIRECT},
                {"IMM", jam::MSG_IMMEDIATE}, {"LOK", jam::MSG_LOCKED},  {"ZON", jam::MSG_GATE},
                {"A/S", jam::MSG_ARCHIVESENT}};
  uint32_t out = 0;
  for (const auto& w : kWords) {
    for (size_t i = 0; i + 3 <= length; ++i) {
      if (std::memcmp(text + i, w.word, 3) == 0) {
        out |= w.bit;
        break;
      }
    }
  }
  return out;
}

void JamStoredText(const uint8_t* text, size_t length, size_t bodyStart, size_t* end) {
  if (bodyStart > length) bodyStart = length;
  size_t star = length;
  for (size_t i = length; i-- > bodyStart;) {
    if (text[i] == '*') {
      star = i;
      break;
    }
  }
  // The origin line keeps its carriage return: every line of a JAM text
  // ends with one, and readers put the SEEN-BY lines right after the text.
  size_t e = star;
  while (e < length && text[e] != '\r') ++e;
  *end = e < length ? e + 1 : e;
}

bool AddControlLineSubfield(const uint8_t* line, size_t length, KludgeKind kind,
                            const KludgeValues& values, JamRecord* record, uint32_t* attribute) {
  switch (kind) {
    case KludgeKind::kMsgid:
      return record->add(jam::kMsgId, values.msgidText, values.msgidLength);
    case KludgeKind::kReply:
      return record->add(jam::kReplyId, values.replyText, values.replyLength);
    case KludgeKind::kVersionLine:
    case KludgeKind::kIntl:
    case KludgeKind::kTopt:
    case KludgeKind::kFmpt:
      // Their content is in the header and the address subfields.
      return true;
    case KludgeKind::kOther:
      break;
  }
  return AddOtherLine(line, length, record, attribute);
}

bool AddSeenByAndPath(const uint8_t* text, size_t length, size_t from, JamRecord* record) {
  enum Run { kNone, kSeenBy, kPath } run = kNone;
  bool ok = true;
  uint32_t unused = 0;
  size_t pos = from;
  while (pos < length) {
    if (text[pos] == '\n') {
      ++pos;
      continue;
    }
    size_t eol = pos;
    while (eol < length && text[eol] != '\r') ++eol;
    const uint8_t* line = text + pos;
    const size_t n = eol - pos;
    Run kind = kNone;
    if (Starts(line, n, "SEEN-BY") || Starts(line, n, "\x01SEEN-BY")) kind = kSeenBy;
    else if (Starts(line, n, "\x01PATH")) kind = kPath;
    if (kind != kNone) {
      // The entries after the keyword and its blank.
      size_t blank = 0;
      while (blank < n && line[blank] != ' ') ++blank;
      const size_t at = blank < n ? blank + 1 : n;
      if (kind == run) {
        if (record->room() > n - at) {
          record->extendLast(" ", 1);
          record->extendLast(line + at, n - at);
        } else {
          ok = false;
        }
      } else {
        ok = record->add(kind == kSeenBy ? jam::kSeenBy2D : jam::kPath2D, line + at, n - at) && ok;
      }
      run = kind;
    } else {
      run = kNone;
      // A control line after the origin line (a Via line, say) keeps its
      // subfield; other text there is no part of the message.
      if (n > 0 && line[0] == 0x01) ok = AddOtherLine(line, n, record, &unused) && ok;
    }
    pos = eol < length ? eol + 1 : length;
  }
  return ok;
}

int32_t tossJamArea(RunContext& ctx, size_t fileCount, uint32_t first, uint32_t through,
                    MessageReader& reader) {
  const std::string& dir = ctx.area.msgDir;
  int32_t imported = 0;
  bool broke = false;
  bool leftBehind = false;
  std::string writeError;
  uint32_t current = first;

  if (current != 0) {
    ctx.messageClock = ctx.env->NowUtc() + ctx.env->StandardOffsetSeconds() -
                       static_cast<int64_t>(fileCount + 1);
    ensureBuffer(ctx, &ctx.buffers.textBuffer, 2 * kBlock);
    ensureBuffer(ctx, &ctx.buffers.outputBuffer, 2 * kBlock);
    ensureBuffer(ctx, &ctx.buffers.seenByBuffer, kRecordCapacity);
    // The write batches: texts, records, index records.
    WorkBuffers& b = ctx.buffers;
    ensureBuffer(ctx, &b.textCache,
                 std::max<size_t>(2, ctx.options.textBufferBlocks) * kBlock);
    ensureBuffer(ctx, &b.headerCache, std::max<size_t>(1, ctx.options.headerBufferRecords) * rg::kHeaderSize);
    ensureBuffer(ctx, &b.indexCache, std::max<size_t>(1, ctx.options.indexBufferRecords) * rg::kIndexRecordSize);
    std::string stemPath = dir + ctx.area.baseName;
    JamBase base;
    // The base is opened, locked and checked when the first message is
    // ready for it: messages that the filters drop leave it untouched.
    bool opened = false;
    uint32_t lastRead = current;
    // Every message file up to this one is dealt with and what of them went
    // into the base is written: where the mark and the purge stop when a
    // batch cannot be written.
    uint32_t committedThrough = through;
    // Writes the held batches.  When they cannot be written, their messages
    // come off the count and stay in the directory: the mark and the purge
    // stop before them.
    auto commitHeld = [&]() {
      const uint32_t held = base.held();
      const JamStatus s = base.commit();
      if (s == JamStatus::kOk) return true;
      imported -= static_cast<int32_t>(held);
      leftBehind = true;
      lastRead = through = committedThrough;
      JamProblem(ctx, base, s, &writeError);
      return false;
    };
    {
      JamRecord record;
      record.attach(ctx.buffers.seenByBuffer.data(), ctx.buffers.seenByBuffer.size());
      KludgeValues kludges;
      JamKludgeSink sink(ctx, &record, &kludges);
      const KludgeMode mode{true, true};
      StoredMessageHeader header;
      std::string& path = ctx.buffers.pathBuffer;
      uint8_t* text = ctx.buffers.textBuffer.data();
      const uint32_t processed = static_cast<uint32_t>(ctx.messageClock + 3600);

      OpenStatus found = reader.open(current, &path);
      bool more = found != OpenStatus::kNotFound;
      while (more) {
        if (found == OpenStatus::kFailed) passOverLinkOrDie(ctx, path);
        bool readCut = false;
        size_t length = 0;
        if (found == OpenStatus::kOpened &&
            reader.read(&header, &length, &readCut) &&
            !(ctx.options.filterIncoming && applyHeaderFilters(areaFilters(ctx), &header))) {
          // The text ends at its first NUL, as a stored message's does.
          if (const void* nul = std::memchr(text, 0, length))
            length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - text);
          if (!(ctx.options.filterIncoming &&
                applyTextFilters(areaFilters(ctx), text, &length, ctx.buffers.outputBuffer.data(),
                                 ctx.buffers.outputBuffer.size()))) {
            record.clear();
            sink.start();
            readKludges(text, length, mode, &header, &kludges, &sink);
            checkZonesAndPoints(&header, &kludges, ctx.options.noZoneAssumption);
            cleanMessage(ctx, &header, &length, kludges.bodyStart);
            size_t end = 0;
            JamStoredText(text, length, kludges.bodyStart, &end);

            char address[32];
            bool fits = !sink.lost;
            size_t n = AddressText(header.origZone, header.origNet, header.origNode,
                                   header.origPoint, address);
            fits = record.add(jam::kOAddress, address, n) && fits;
            n = AddressText(header.destZone, header.destNet, header.destNode, header.destPoint,
                            address);
            fits = record.add(jam::kDAddress, address, n) && fits;
            const size_t toLength = BoundedLength(header.toUserName, msg::kNameWidth);
            const size_t subjectLength = BoundedLength(header.subject, msg::kSubjectWidth);
            fits = record.add(jam::kSenderName, header.fromUserName,
                              BoundedLength(header.fromUserName, msg::kNameWidth)) && fits;
            fits = record.add(jam::kReceiverName, header.toUserName, toLength) && fits;
            fits = record.add(jam::kSubject, header.subject, subjectLength) && fits;
            if (header.attribute & msg::kFileAttached) {
              // One file name per word of the subject.
              size_t i = 0;
              while (i < subjectLength) {
                while (i < subjectLength && (header.subject[i] == ' ' || header.subject[i] == '\r')) ++i;
                const size_t w = i;
                while (i < subjectLength && header.subject[i] != ' ' && header.subject[i] != '\r') ++i;
                if (i > w) fits = record.add(jam::kEnclosedFile, header.subject + w, i - w) && fits;
              }
            }
            if (end < length) fits = AddSeenByAndPath(text, length, end, &record) && fits;
            if (!fits) {
              char warning[300];
              std::snprintf(warning, sizeof warning,
                            "Warning: control lines of \"%.200s\" did not fit; some were left out.",
                            path.c_str());
              ctx.reporter->report(warning, kReportWarning, 0);
            }

            JamMessageHeader h;
            h.msgIdCrc = kludges.msgidSeen ? kludges.msgidCrc : jam::kEmptyIndexField;
            h.replyCrc = sink.replySeen ? kludges.replyCrc : jam::kEmptyIndexField;
            h.replyTo = SignExtended(header.replyTo);
            h.replyNext = SignExtended(header.nextReply);
            h.dateWritten = JamDateWritten(header.dateTime);
            h.dateProcessed = processed;
            // Marked sent, as the Renegade toss marks what it imports, so
            // that the scan does not send it back out.
            h.attribute = JamAttributeOf(header.attribute) | sink.attribute | jam::MSG_SENT;
            h.cost = SignExtended(header.cost);
            if (!opened) {
              if (!OpenForAppend(ctx, &base, stemPath, ctx.area.baseName, &broke)) {
                leftBehind = true;
                break;
              }
              base.holdBatches(b.textCache.data(), b.textCache.size(), b.headerCache.data(),
                               b.headerCache.size(), b.indexCache.data(), b.indexCache.size());
              opened = true;
            }
            const size_t stored = end - kludges.bodyStart;
            if (!base.fits(stored, record.size())) {
              // The batches go out before this message: the messages they
              // held are in the base, or, when they could not be written,
              // stay in the directory with this one and the ones after it.
              if (!commitHeld()) break;
              committedThrough = lastRead;
            }
            const JamStatus s = base.append(&h, &record, text + kludges.bodyStart, stored,
                                            JamNameCrc(header.toUserName, toLength));
            if (s != JamStatus::kOk) {
              // This message and the ones after it stay in the directory;
              // the held ones go out below.
              leftBehind = true;
              JamProblem(ctx, base, s, &writeError);
              break;
            }
            // A message too large for the batches went out at once.
            if (base.held() == 0) committedThrough = current;
            if (readCut) warnTextCut(ctx, path);
            showImporting(ctx, current);
            ++imported;
          }
        }
        reader.drop();
        lastRead = current;
        through = current;
        if (current == UINT32_MAX) break;
        ++current;
        found = reader.open(current, &path);
        if (found == OpenStatus::kNotFound) break;
        // Ctrl-C ends the area here, between messages: what is in the base
        // is marked before the run ends.
        if (ctx.env->BreakPending()) {
          reader.drop();
          broke = true;
          break;
        }
      }
      // Files read ahead beyond the last message taken are left as they are.
      reader.stop();
      if (opened) {
        commitHeld();
        const JamStatus closed = base.closeAfterToss();
        if (closed == JamStatus::kIoFailed && writeError.empty()) writeError = base.failedPath();
        if (IsJamDamage(closed)) {
          ReportStatus(ctx, "Warning: JAM base %.8s: counters not updated (%s).", closed);
        }
      }
      // The mark is written also when the delete command follows: a run
      // that stops before the purge goes on after the last message imported.
      if (imported > 0 && !WriteHighWaterMark(ctx.env, dir, lastRead, &path)) {
        ctx.reporter->openOrDieFailed(path);
      }
    }
  }
  finishTossArea(ctx, imported, through, leftBehind, broke || !writeError.empty());
  if (!writeError.empty()) WriteFailed(ctx, writeError);
  if (broke) ctx.reporter->checkBreak();
  return imported;
}

void visitJamNetmailBase(RunContext& ctx) {
  JamBase base;
  bool broke = false;
  if (!OpenForAppend(ctx, &base, ctx.area.msgDir + "EMAIL", "EMAIL", &broke)) return;
  const JamStatus s = base.closeAfterToss();
  if (s == JamStatus::kIoFailed) WriteFailed(ctx, base.failedPath());
}

}  // namespace qx
