// The pieces every exporter shares: the composition of control lines into a
// fixed buffer, the MSGID serial and text, the PID line, the re-casing of
// names, the retear of echomail, the numbering of the files written into a
// stored-message directory and the finish of a scanned area (flags, high-
// water mark, counters and result lines).  The Renegade echomail scan, the
// netmail export and the JAM scan all go through these, so that numbering,
// result lines and the area finish exist once.

#ifndef QUERNIX_SCAN_EXPORT_COMMON_H_
#define QUERNIX_SCAN_EXPORT_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/run_context.h"
#include "platform/env.h"
#include "store/stored_message.h"

namespace qx {

// Text composed into a buffer of fixed capacity.  Appends are all or
// nothing: a piece that does not fit is left out whole and the call returns
// false, so the buffer is never overrun.
struct ComposedText {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t length = 0;

  bool append(const void* bytes, size_t n);
  bool append(const char* text);
  // Appends a Renegade text block decoded into lines, as far as it fits.
  void appendBlock(const uint8_t* block, size_t blockLength);
};

// The MSGID text field of the reply index is 100 bytes, NUL included.
inline constexpr size_t kMsgidTextSize = 100;

// The decimal forms of zone, net, node and point written one after another
// and read as one decimal number, modulo 2^32 (1:234/56.0 gives 1234560).
uint32_t AddressDigitValue(const FidoAddress& address);

// The serial of a generated MSGID: the digit value of the system's main
// address (AddressDigitValue, taken once per area) exclusive-or the low 32
// bits of the clock.
inline uint32_t MsgidSerial(uint32_t mainDigitValue, int64_t clock) {
  return mainDigitValue ^ static_cast<uint32_t>(clock);
}

// "zone:net/node.point serial" (".point" only when the point is not 0), the
// serial in lower-case hexadecimal.  Writes a NUL-terminated text into
// out[kMsgidTextSize] and returns its length.
size_t FormatMsgidText(const FidoAddress& origin, uint32_t serial, char* out);

// Appends "\x01MSGID: <text>\r" / "\x01REPLY: <text>\r" / the PID line.
bool AppendMsgidLine(ComposedText& out, const char* msgid, size_t length);
bool AppendReplyLine(ComposedText& out, const char* msgid, size_t length);
bool AppendPidLine(ComposedText& out);

// The date of an exported message: the clock as local standard time,
// formatted "%d %b %y  %T" into out[20].
void FormatExportDate(RunContext& ctx, int64_t clock, char* out);

// Sender names: every capital A-Z that is not the first character and does
// not follow a blank becomes lower case (JOHN SMITH -> John Smith,
// O'BRIEN -> O'brien).  Works in place on a NUL-terminated name.
void RecaseSender(char* name);

// Recipient names: from the second character on, a capital A-Z becomes lower
// case when the character before it is a capital, or when it is a small
// letter a-z and the character two places before is not a blank (before the
// start counts as not a blank).  O'BRIEN -> O'Brien, MARY-ANN -> Mary-Ann.
void RecaseRecipient(char* name);

// Replaces the first tear line that is followed by an origin line: the first
// "--- " whose first asterisk within the next 80 positions has the shape
// " * O......:" of an origin line start.  The old tear line (without its
// carriage return) becomes "--- " followed by the tear text.  Returns true
// when the text was changed; a result that would not fit leaves it as it was.
bool RetearText(ComposedText& text, const char* tear, size_t tearLength);

// True when the text holds a carriage return directly followed by "---".
bool HasTearLine(const uint8_t* text, size_t length);

// Numbering of the files a scan writes into one directory.  The first number
// comes from the caller (FirstFreeNumber or NumberAfterHighest); every file
// goes to the next number whose name is free, so an existing file or
// directory is never overwritten.
//
// In an echomail directory the scan's own exports must never be imported
// back by the next toss, and the high-water mark it leaves must never pass
// an inbound message that the toss has not imported yet.  So an echomail
// scan exports only while no inbound message (one without the Local
// attribute that every export carries) waits at or above the number the
// next toss starts from (`inboundFrom`): its exports then follow the mail
// already imported and the outbound mail still waiting for the mailer, and
// the mark after them covers exactly those.  A message file that appears
// there while the scan works (the echomail processor unpacking) ends the
// area's exports; what is left is exported by a later scan, after the toss.
struct ExportNumbering {
  uint32_t next = 2;      // number the next file would get
  uint32_t display = 1;   // shown as "Exporting: %d"
  uint32_t written = 0;   // files written in this call
  uint32_t mark = 0;      // the valid high-water mark found, or 0
  uint32_t last = 0;      // number of the last file written
  bool leftBehind = false;  // a message was taken back and waits for a later scan
  uint32_t inboundFrom = UINT32_MAX;  // first number the next toss imports
  bool stopped = false;   // a newcomer ended the exports of this area
  bool echomail = false;  // numbering an echomail directory, which has a mark
  std::vector<uint32_t> listed;   // numbers an export may pass over (see startEchomail), sorted
  std::vector<uint32_t> inbound;  // listed inbound mail at or above inboundFrom, sorted

  // Every export is written whole into a file that has no message name yet
  // and then given the first free number, in one step that never replaces
  // anything (Env::CreateUnpublished, Env::Publish), in the directory opened
  // once.  A number is free when the listing made at the start names no
  // file of it and no file of it appeared since: the directory is watched
  // from before the listing (Env::WatchDirectory), or, where it cannot be,
  // each number is looked up in every spelling before it is used.
  Directory directory;
  DirectoryWatch watch;
  bool watching = false;    // the watch began before the listing and still tells
  std::vector<uint32_t> foreign;        // numbers another program wrote since the listing
  std::vector<uint32_t> others;         // numbers held by entries that are no file
  std::vector<std::string> newNames;    // work list of ReadWatch
  std::string lastName;                 // the name of the last export published
  std::string nameWork;                 // work string for names
  UnpublishedFile pending;

  void start(uint32_t first) {
    next = first;
    display = 1;
    written = 0;
    mark = 0;
    inboundFrom = UINT32_MAX;
    stopped = false;
    echomail = false;
    listed.clear();
    inbound.clear();
    foreign.clear();
    lastName.clear();
    leftBehind = false;
  }
  // Opens the directory the files go to and starts watching it.  Called
  // before the directory is listed for the first number (startEchomail
  // calls it itself); without it the numbers are looked up one by one.
  void begin(RunContext& ctx);
  // Starts the numbering of an echomail directory.  False, with a warning,
  // when inbound mail waits to be tossed there: the area is not scanned in
  // this run and keeps its scan-pending flag.
  bool startEchomail(RunContext& ctx);
  // Shows "Exporting: %d", writes the header and the text pieces as a new
  // stored message under the next free number in msgDir and advances the
  // counts.  False, with `stopped` set and a warning, when a newcomer holds
  // the number (see above): nothing was written.  A file that cannot be
  // created ends the run (exit code 5), after the high-water mark has been
  // brought up to the exports already written.
  bool write(RunContext& ctx, const uint8_t* header, const TextPiece* pieces,
             size_t pieceCount);
  // The same for a header and one composed text.  A text composed into
  // ExportText's place is written together with its header in one piece.
  bool write(RunContext& ctx, const StoredMessageHeader& header, const ComposedText& text);
  // Takes back the file written last (its record could not be marked sent,
  // so a later scan exports it again): the file is deleted and not counted.
  void withdraw(RunContext& ctx);

  // The steps of write(), for exports that are made ahead of their
  // publishing (ExportAhead).  showExporting shows "Exporting: %d".
  // readyToCreate opens the directory and, before the area's first export,
  // removes a temporary file a stopped run left; false (after the fatal
  // path) when the directory cannot be opened.  createExport makes the file
  // and writes it whole; false (after the fatal path) when it cannot.
  // publishExport gives a file made so its number, as write() does.
  void showExporting(RunContext& ctx);
  bool readyToCreate(RunContext& ctx);
  bool createExport(RunContext& ctx, UnpublishedFile* file, const uint8_t* header,
                    const TextPiece* pieces, size_t pieceCount);
  bool publishExport(RunContext& ctx, UnpublishedFile* file);

 private:
  // Gives the file written into *file its number; the rest as write().
  bool publish(RunContext& ctx, UnpublishedFile* file);
  // True when `n` is taken by a file that is not in the listing.
  bool takenSinceListing(RunContext& ctx, uint32_t n);
  bool probe = true;  // look each number up (no watch)
};

// The room for an export's text in the run's output buffer, behind room for
// the stored-message header, so that ExportNumbering::write puts down the
// header and the text in one write.
ComposedText ExportText(RunContext& ctx);

// Brings HI_WATER.MRK of an echomail directory up to the last export written,
// so that a toss after a stop never imports them.  Run at a break, at a
// fatal error and at the area's end.
void SaveExportMark(RunContext& ctx, const ExportNumbering& numbering);

// Shows (and at log level 2 logs) the result line of a scanned area.
void ReportScanResult(RunContext& ctx, const char* label, uint32_t count);

// Finishes a scanned echomail area: writes HI_WATER.MRK (SaveExportMark) and
// shows the result.  Returns the area total.  The scan-pending bit is the
// caller's: it is cleared before the base is measured for the last time, so
// that a message posted meanwhile raises it again.
int32_t FinishEchomailArea(RunContext& ctx, const ExportNumbering& numbering);

// Finishes the netmail pass: netmailOut = files written, netmailExported when
// any, the NETMAIL result lines, then the end of the pass (see EndNetmailPass).
void FinishNetmailPass(RunContext& ctx, const ExportNumbering& numbering);

// Tells run control that the scan has handled the netmail pass: with
// only-netmail the scan command is cleared and the area loop ends after the
// pass, otherwise netmailPassDone is set.
void EndNetmailPass(RunContext& ctx);

// The end of every scanArea call, scanned or not: -H deletes HI_WATER.MRK.
void EndScanCall(RunContext& ctx);

}  // namespace qx

#endif  // QUERNIX_SCAN_EXPORT_COMMON_H_
