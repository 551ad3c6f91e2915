// The steps that the echomail toss and the netmail import share: reading a
// stored message, cleaning its text, filling the base header of an imported
// message, and appending to a Renegade base through the write batches.

#ifndef QUERNIX_TOSS_TOSS_STEPS_H_
#define QUERNIX_TOSS_TOSS_STEPS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/run_context.h"
#include "core/side_task.h"
#include "store/renegade_base.h"
#include "store/stored_message.h"
#include "toss/kludges.h"
#include "toss/reply_link.h"
#include "toss/text_convert.h"

namespace qx {

// Opens a stored message for reading with exclusive sharing (the run ends
// when it cannot be had) and reads its header.  Returns false, with the file
// closed and a warning reported, when the file is shorter than a header or
// is a symbolic link: it is no stored message and stays as it is.
bool openStoredMessage(RunContext& ctx, const std::string& path, File* file,
                       StoredMessageHeader* header);

// Reads the text of the open message from offset 190 into textBuffer (all of
// it, or the first 65,534 bytes when more than 65,535 remain, with *cut set),
// puts a NUL behind it, closes the file and returns the length.
size_t readStoredText(RunContext& ctx, File* file, bool* cut = nullptr);

// After a stored message at `path` could not be opened: a symbolic link
// (never followed: it could bring in any file of the system as a message)
// is passed over with a warning; anything else ends the run as an open
// failure.
void passOverLinkOrDie(RunContext& ctx, const std::string& path);

// openStoredMessage and readStoredText of a file already open (with
// exclusive sharing), in one read: the header into *header, the text into
// textBuffer as readStoredText leaves it, its length into *length.  Closes
// the file.  Returns false, with the warning of openStoredMessage, when the
// file is shorter than a header.
bool readStoredMessage(RunContext& ctx, const std::string& path, File* file,
                       StoredMessageHeader* header, size_t* length, bool* cut);

// The bytes of a stored message of `size` bytes that are read: the header
// and all of the text, or the first 65,534 bytes of it when more than
// 65,535 follow the header (*cut set).
size_t storedMessageBytes(int64_t size, bool* cut);

// The stored message read into raw[0, got): its header into *header, its
// text into textBuffer as readStoredText leaves it (NUL behind), the length
// into *length.  False, with the warning of openStoredMessage, when `got`
// is shorter than a header.
bool takeStoredMessage(RunContext& ctx, const std::string& path, const uint8_t* raw, size_t got,
                       StoredMessageHeader* header, size_t* length);

// Warns that the text of the message at `path` did not fit and was cut.
void warnTextCut(RunContext& ctx, const std::string& path);

// cleanImportedMessage of the text in textBuffer (*length bytes) with the
// run's options, counting what it found as filtered.
void cleanMessage(RunContext& ctx, StoredMessageHeader* header, size_t* length,
                  size_t textStart = 0);

// Fills the base header of an imported message from the stored header:
// names, addresses, subject, origin date, date from messageClock, day of
// week, status (sent, private, netmail in the netmail pass).  Text position,
// reply and netmail fields are left 0 for the caller.
void fillImportedHeader(const RunContext& ctx, const StoredMessageHeader& message,
                        RenegadeHeader* header);

// The status row of the message being imported: "Importing: <number>".
void showImporting(RunContext& ctx, uint32_t number);

// The end of an area's toss, whatever the base: tells the purge how far the
// toss dealt with the files (`through`), shows (and at log level 2 logs)
// the messages imported, notes messages a full base left behind, and with
// -H deletes the high-water mark, except when the run is `ending` here
// before a purge: the mark then keeps what it covers from being imported
// again.
void finishTossArea(RunContext& ctx, int32_t imported, uint32_t through, bool leftBehind,
                    bool ending);

// Hands the version lines the kludge reader finds to the announcement.
class AnnouncingSink : public KludgeSink {
 public:
  explicit AnnouncingSink(RunContext& ctx) : ctx_(ctx) {}
  void version(const char* text, size_t length) override;

 private:
  RunContext& ctx_;
};

// A Renegade base opened for appending during one toss of an area.
//
// Messages are held in three batches (texts, headers, index records) that
// go out together, as one batch, when the headers or the index records fill
// their part and at the end: the texts first, then the headers that point
// into them, then the index records.  Texts that fill their part first go
// out on their own, ahead of their headers.  A reply raises the count of
// the message it answers: in the batch when that message is held there too,
// otherwise once the reply's batch is written.  Those counts are gathered
// over several batches and raised together, in record order, at the end
// (beside the caller, see finish()) or when many are waiting: with the base
// held alone, runs of nearby records are read and written in one piece.  So
// a stop at any point leaves no header pointing past the text file and no
// reply counted that is not in the base; it may leave texts written ahead
// that no header names (until the next squash), and a hard stop may leave
// counts of replies already written unraised.  The ends of the .DAT and
// .HDR files are measured just before each batch is written: when the BBS
// has appended meanwhile, the batch goes after its messages, with its text
// pointers, record numbers and reply links moved to match.  When the BBS
// has filled the base meanwhile, only the held messages that still fit
// below kMaxRecords are written; the rest are given up whole (header, text,
// index record, reply links and counts), the base is full from then on,
// and notWritten() names them, so that their files stay for a later run.
class RenegadeAppender {
 public:
  // The most records a base may hold: a larger base could never be squashed
  // again.
  static constexpr int64_t kMaxRecords = kMaxBaseRecords;

  // Opens stem.DAT and stem.HDR (and with `linking` stem.IDX after its
  // repair, loading the reply index) with shared access; missing files are
  // created.  Records at the end whose texts lie beyond the .DAT (a batch
  // that never finished) are cut off first, with their index records, so
  // that their messages are imported again whole.  `messageFiles` sizes the
  // reply index.  A base that is then full is left as it was found: nothing
  // more of it is repaired or written, and full() is true from the start.
  void open(RunContext& ctx, const std::string& stem, bool linking, size_t messageFiles);

  // The base holds kMaxRecords records (or more, made by another program):
  // append() takes no further message.  The caller checks it before it
  // starts on a message, so that the message is left for a later run.
  bool full() const { return full_; }

  // Reports, once per base, that it is full and the rest stays where it is.
  void warnFull(RunContext& ctx);

  // Encodes the text (length bytes in textBuffer) into outputBuffer with the
  // rules, completes the header's text position and, when linking, links it
  // to the message its REPLY names and appends its index record; then
  // appends header and text to the batches.  messageClock += 1.  Returns
  // false, with nothing of this message taken, when the base is full (also
  // when the batch written to make room for it filled the base).  textCut()
  // then tells whether the encoded text outgrew its block and was cut.
  // `tag` names the message (its file number) in notWritten().
  bool append(RunContext& ctx, RenegadeHeader* header, size_t textLength,
              const EncodeRules& rules, const KludgeValues* kludges, uint32_t tag);

  // Starts fetching into the cache the reply index's parts that append()
  // will look up and enter for a message with these control lines, so that
  // the work on its text meanwhile hides the wait for the memory.
  void prefetch(const KludgeValues& kludges) const {
    if (!linking_) return;
    index_.prefetch(kludges.replyCrc);
    index_.prefetch(kludges.msgidCrc);
  }

  // Writes out the batches.  The reply counts gathered for messages in the
  // file are raised beside the caller where the Env allows a second thread:
  // the base then stays open, and held alone when it was, until close(), so
  // that the caller meanwhile writes the area's mark.  Otherwise they are
  // raised now and the files closed.
  void finish(RunContext& ctx);

  // Waits for the reply counts finish() left to raise (a failed write of
  // them ends the run), lets the base go and closes its files.  Harmless
  // when finish() closed them.
  void close(RunContext& ctx);

  // The tags of the messages append() took that did not fit after all,
  // because the BBS filled the base while they were held: the last ones
  // taken, in the order taken.  They are not in the base.
  const std::vector<uint32_t>& notWritten() const { return notWritten_; }

  bool textCut() const { return textCut_; }
  bool isOpen() const { return open_; }
  int64_t writtenHeaders() const { return writtenHeaders_; }
  // Batches of messages written whole so far (each with its texts, headers
  // and index records).
  uint32_t batches() const { return batches_; }

 private:
  void writeFailed(RunContext& ctx, const std::string& path);
  void linkReply(RunContext& ctx, RenegadeHeader* header, const KludgeValues& kludges);
  // Writes the held texts on their own (their headers stay held), where the
  // text file ends now.
  void writeTexts(RunContext& ctx);
  // Moves the text pointer of the held header record by textShift when its
  // text is still held.
  void shiftHeldText(uint8_t* record, int64_t textShift);
  // Cuts off the unfinished batch at the end of the base (see open()).
  void cutUnfinished(RunContext& ctx, int64_t* hdrLength);
  // Opens .HDR and .DAT again, with deny-read/write sharing when `alone`
  // and that can be had (true then), else shared.
  bool holdAlone(RunContext& ctx, bool alone);
  // Writes what the batches hold as one batch (see the class comment);
  // raises the gathered reply counts when `last` or when many are waiting.
  void commit(RunContext& ctx, bool last);
  // Raises the reply count of every record in answered_ (the replies are
  // in the base) and empties it; a failed write ends the run.
  void raiseCounts(RunContext& ctx, bool alone);
  // The same, reporting nothing: false when a read or write of the header
  // file failed.  `alone`: nobody else writes the header file meanwhile, so
  // nearby records are read and written back as one run through `run`
  // (runBytes, also the sort's scratch); otherwise each count is changed on
  // its own.
  bool raiseGathered(bool alone, uint8_t* run, size_t runBytes);
  // Closes the base's files.
  void closeFiles();
  // The base now holds `records` records: the held messages beyond
  // kMaxRecords are given up (see the class comment).
  void keepFitting(RunContext& ctx, int64_t records);
  // The base's end moved under the held batch: moves its text pointers by
  // `textShift` bytes and its records to start at `newFirst`.
  void moveHeld(RunContext& ctx, int64_t textShift, int64_t newFirst);
  // After a failed write: the files are cut back to where the batch began,
  // unless someone else has written after it.
  void cutBack(File* file, int64_t start, int64_t end);

  bool open_ = false;
  bool linking_ = false;
  bool full_ = false;
  bool warnedFull_ = false;
  bool textCut_ = false;
  std::string stem_;
  std::string stemPath_;
  std::string hdrPath_, datPath_, idxPath_;
  File hdr_, dat_, idx_;
  AppendBatch headers_, texts_;
  ReplyIndex index_;
  int64_t writtenHeaders_ = 0;
  uint32_t batches_ = 0;
  int64_t firstHeld_ = 0;  // record number of the first header held
  // Records in the file answered by replies, one entry per reply: their
  // counts go up once the batch holding the reply is written, gathered
  // until raiseCounts.
  std::vector<int64_t> answered_;
  std::vector<uint32_t> tags_;  // of the messages held, in order
  std::vector<uint32_t> notWritten_;
  size_t headerBytes_ = 0;  // capacity of the header batch, the runs' buffer
  uint8_t raw_[rg::kHeaderSize] = {};
  // The last counts, raised beside the caller between finish() and close():
  // whether they are, whether the base is held alone meanwhile, and whether
  // a write of them failed.
  bool countsBeside_ = false;
  bool heldAlone_ = false;
  bool countsFailed_ = false;
  SideTask counts_;  // last: joined before the files it uses go
};

}  // namespace qx

#endif  // QUERNIX_TOSS_TOSS_STEPS_H_
