// Access to a Renegade base for the scan and the netmail export: opening the
// files, walking the header records that existed when the walk started,
// reading a record's text block and writing a record or its reply-index
// entry back in place.  Every length and offset taken from the files is
// checked before it is used: a record that cannot be read is reported by
// returning false and is left as it is.

#ifndef QUERNIX_SCAN_SCAN_BASE_H_
#define QUERNIX_SCAN_SCAN_BASE_H_

#include <cstddef>
#include <cstdint>

#include "core/run_context.h"
#include "platform/env.h"
#include "store/jam_base.h"
#include "store/renegade_base.h"
#include "store/stored_message.h"

namespace qx {

// The files of one base, opened deny-none (the BBS may use the base
// meanwhile).
struct ScanBase {
  File header;
  File text;
  File index;            // open only when the reply index is in use
  int64_t headerLength = 0;  // measured once, before the walk
  int64_t textLength = 0;
  // The echomail scan reads texts through this window (ReadScanTextIn);
  // forgotten when the base is measured again.  Records are always read
  // from the file as they are now: what decides an export, and the record
  // a mark is put on, may have been changed by the BBS a moment before.
  ReadWindow texts;

  bool hasIndex() const { return index.IsOpen(); }
  // True when there is nothing to walk (an empty header or text file).
  bool empty() const { return headerLength < static_cast<int64_t>(rg::kHeaderSize) || textLength <= 0; }
  void close() {
    text.Close();
    header.Close();
    index.Close();
  }
};

// Opens stem.DAT and stem.HDR in the system's message base directory for
// update (created empty when missing); with withIndex, brings stem.IDX into
// step with the header file (reporting a rebuild) and opens it as well.
// Then measures the header and text lengths.  A file that cannot be opened
// ends the run (exit code 5).
void OpenScanBase(RunContext& ctx, bool withIndex, ScanBase* base);

// Walks the header records that lie wholly before the header length measured
// at the open, in order, reading them in batches through the shared header
// cache.  A partial record at the end and everything after a read error are
// not visited.
class HeaderWalk {
 public:
  HeaderWalk(RunContext& ctx, ScanBase& base);
  // The next record, decoded into *record, and its position in *number
  // (0 = first record).  False at the end.
  bool next(RenegadeHeader* record, int64_t* number);
  // Measures the base again after the walk has ended: true when the header
  // file has grown by whole records, which next() then hands out (the text
  // length is measured again too).
  bool extend();

 private:
  ScanBase& base_;
  uint8_t* batch_;
  size_t batchRecords_;
  uint8_t single_[rg::kHeaderSize];
  int64_t batchFirst_ = 0;   // number of the first record in the batch
  size_t batchCount_ = 0;    // records held
  size_t batchNext_ = 0;     // next record of the batch to hand out
  bool done_ = false;
};

// Reads record `number` from the file, as it is now.  False when it cannot
// be read whole.
bool ReadScanRecord(ScanBase& base, int64_t number, RenegadeHeader* record);

// Writes the record back as record `number`.
bool WriteScanRecord(ScanBase& base, int64_t number, const RenegadeHeader& record);

// Reads the text block of record `number` into the shared text buffer and
// returns its length in *length.  When the block lies outside the text file
// as measured at the open (textPointer 0, or a block running past its end)
// or cannot be read, warns that the record has no readable text (it stays in
// the base unexported and unmarked) and returns false.
bool ReadScanText(RunContext& ctx, ScanBase& base, const RenegadeHeader& record, int64_t number,
                  size_t* length);

// ReadScanText through base.texts: *text points at the block in the window
// (or, for a block the window cannot hold, in the shared text buffer).
bool ReadScanTextIn(RunContext& ctx, ScanBase& base, const RenegadeHeader& record,
                    int64_t number, const uint8_t** text, size_t* length);

// The date and the MSGID of a message exported now: the date into
// header->dateTime (local standard time, `standardOffset` seconds east of
// UTC, taken once per area), "origin serial" into msgid[kMsgidTextSize] (the
// serial from the main address's digit value and the message clock), its
// length returned.  The message clock then moves on by one second.
size_t StampExport(RunContext& ctx, const FidoAddress& origin, uint32_t mainDigitValue,
                   int64_t standardOffset, StoredMessageHeader* header, char* msgid);

// The warning for an exported record whose sent mark could not be written.
void WarnUnmarkedRecord(RunContext& ctx, int64_t number);

// The warning for an exported record whose reply-index entry could not be
// written.
void WarnUnindexedRecord(RunContext& ctx, int64_t number);

// Copies a length-prefixed field of the base into a stored-message string
// (NUL-terminated, at most `width` characters).
void CopyPrefixed(char* out, size_t width, const uint8_t* field, size_t fieldSize);

// Fills the names, subject and addresses of the stored message exported from
// a record: the sender's name from `fromName` (one of the record's name
// fields) and the recipient's first name, both re-cased, the subject, and the
// record's from and to addresses as origin and destination.
void SetExportedParties(const RenegadeHeader& record, const uint8_t* fromName,
                        StoredMessageHeader* header);

}  // namespace qx

#endif  // QUERNIX_SCAN_SCAN_BASE_H_
