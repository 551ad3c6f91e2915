// Renegade message bases: the header file (.HDR, 326-byte records), the text
// file (.DAT, blocks of length-prefixed lines) and the reply index (.IDX,
// 104-byte records, one per header record).
//
// Record counts are 16-bit signed throughout: a base holds at most 32767
// messages.  This layer knows nothing of commands or reporting: operations
// that can fail return a status and the caller reports.

#ifndef QUERNIX_STORE_RENEGADE_BASE_H_
#define QUERNIX_STORE_RENEGADE_BASE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env.h"
#include "store/fido_address.h"

namespace qx {

// The most records a base may hold: the BBS counts them as a 16-bit signed
// number.
inline constexpr int64_t kMaxBaseRecords = 32767;

// Byte offsets of the fields of a 326-byte RenegadeHeader.
namespace rg {
inline constexpr size_t kFromAnon = 0;
inline constexpr size_t kFromUserNumber = 1;
inline constexpr size_t kFromName1 = 3;    // string[36]: 37 bytes
inline constexpr size_t kFromName2 = 40;
inline constexpr size_t kFromName3 = 77;
inline constexpr size_t kFromZone = 114;
inline constexpr size_t kFromNet = 116;
inline constexpr size_t kFromNode = 118;
inline constexpr size_t kFromPoint = 120;
inline constexpr size_t kToAnon = 122;
inline constexpr size_t kToUserNumber = 123;
inline constexpr size_t kToName1 = 125;
inline constexpr size_t kToName2 = 162;
inline constexpr size_t kToName3 = 199;
inline constexpr size_t kToZone = 236;
inline constexpr size_t kToNet = 238;
inline constexpr size_t kToNode = 240;
inline constexpr size_t kToPoint = 242;
inline constexpr size_t kTextPointer = 244;  // 32-bit, offset in .DAT + 1
inline constexpr size_t kTextLength = 248;   // 16-bit
inline constexpr size_t kReplyBack = 250;    // 16-bit
inline constexpr size_t kDate = 252;         // 32-bit
inline constexpr size_t kDayOfWeek = 256;
inline constexpr size_t kStatus = 257;
inline constexpr size_t kReplyCount = 258;   // 16-bit
inline constexpr size_t kSubject = 260;      // string[40]: 41 bytes
inline constexpr size_t kOriginDate = 301;   // string[19]: 20 bytes
inline constexpr size_t kFileAttached = 321;
inline constexpr size_t kNetAttributes = 322;  // 16-bit
inline constexpr size_t kReserved1 = 324;
inline constexpr size_t kReserved2 = 325;
inline constexpr size_t kHeaderSize = 326;

inline constexpr size_t kNameField = 37;
inline constexpr size_t kSubjectField = 41;
inline constexpr size_t kOriginDateField = 20;

// status bits
inline constexpr uint8_t kDeleted = 0x01;
inline constexpr uint8_t kSent = 0x02;
inline constexpr uint8_t kHeld = 0x04;
inline constexpr uint8_t kPermanent = 0x08;
inline constexpr uint8_t kNetmail = 0x20;
inline constexpr uint8_t kPrivate = 0x40;

// ReplyIndexRecord
inline constexpr size_t kIndexCrc = 0;
inline constexpr size_t kIndexText = 4;
inline constexpr size_t kIndexTextWidth = 100;
inline constexpr size_t kIndexRecordSize = 104;
}  // namespace rg

// A RenegadeHeader in decoded form.  The name, subject and origin-date
// fields keep their stored form (length byte, then the characters) so that a
// record read and written back keeps its bytes; use the accessors in
// coding.h (DecodePrefixed, EncodePrefixed, PrefixedLength) on them.
struct RenegadeHeader {
  uint8_t fromAnon = 0;
  uint16_t fromUserNumber = 0;
  uint8_t fromName1[rg::kNameField] = {};
  uint8_t fromName2[rg::kNameField] = {};
  uint8_t fromName3[rg::kNameField] = {};
  uint16_t fromZone = 0, fromNet = 0, fromNode = 0, fromPoint = 0;
  uint8_t toAnon = 0;
  uint16_t toUserNumber = 0;
  uint8_t toName1[rg::kNameField] = {};
  uint8_t toName2[rg::kNameField] = {};
  uint8_t toName3[rg::kNameField] = {};
  uint16_t toZone = 0, toNet = 0, toNode = 0, toPoint = 0;
  uint32_t textPointer = 0;
  uint16_t textLength = 0;
  uint16_t replyBack = 0;
  uint32_t date = 0;
  uint8_t dayOfWeek = 0;
  uint8_t status = 0;
  uint16_t replyCount = 0;
  uint8_t subject[rg::kSubjectField] = {};
  uint8_t originDate[rg::kOriginDateField] = {};
  uint8_t fileAttached = 0;
  uint16_t netAttributes = 0;
  uint8_t reserved1 = 0;
  uint8_t reserved2 = 0;

  void decode(const uint8_t* raw);     // 326 bytes
  void encode(uint8_t* raw) const;     // 326 bytes

  // A side counts as named when one of its three names has a nonzero length.
  bool fromNamed() const;
  bool toNamed() const;

  // The text block lies inside a .DAT file of `datLength` bytes: an empty
  // block always does, wherever its pointer points; otherwise the pointer
  // (the block's offset + 1) is not 0 and the block ends inside the file.
  bool textInside(int64_t datLength) const;

  FidoAddress fromAddress() const { return {fromZone, fromNet, fromNode, fromPoint}; }
  FidoAddress toAddress() const { return {toZone, toNet, toNode, toPoint}; }
  void setFromAddress(const FidoAddress& a) { SplitAddress(a, fromZone, fromNet, fromNode, fromPoint); }
  void setToAddress(const FidoAddress& a) { SplitAddress(a, toZone, toNet, toNode, toPoint); }

 private:
  template <class Coder, class Record>
  static void Fields(const Coder& c, Record& r);
};

// A ReplyIndexRecord in decoded form.  The text is NUL-terminated within an
// array one byte wider than its field; a text of 100 bytes fills the field
// without a NUL.
struct ReplyIndexRecord {
  uint32_t msgidCrc = 0;  // 0: no MSGID recorded
  char msgidText[rg::kIndexTextWidth + 1] = {};

  void decode(const uint8_t* raw);     // 104 bytes
  void encode(uint8_t* raw) const;     // 104 bytes, zeros after the text

  // The record holds this MSGID: its CRC is not 0 and equals `crc`, and its
  // text equals text[0, length) (a longer text is compared as far as the
  // field holds it).
  bool holds(uint32_t crc, const char* text, size_t length) const;

 private:
  template <class Coder, class Record>
  static void Fields(const Coder& c, Record& r);
};

// The number of whole records in a file of `length` bytes as the BBS counts
// them: a 16-bit signed value (a file of more than 32767 records gives a
// negative count, which compares as such).
inline int16_t RecordCount16(int64_t length, size_t recordSize) {
  return static_cast<int16_t>(static_cast<uint16_t>(length / static_cast<int64_t>(recordSize)));
}

// Reads header record n (0-based) at n * 326.  False unless all 326 bytes were
// there; *header is then left unchanged.
bool ReadHeaderRecord(File* hdr, int64_t n, RenegadeHeader* header);
// Writes header record n in place at n * 326 (marking a message, counting a
// reply).  False unless all 326 bytes were written.
bool WriteHeaderRecord(File* hdr, int64_t n, const RenegadeHeader& header);

// Outcome of ReadTextBlock.
enum class TextRead {
  kOk,
  kUnreadable,  // the header's textPointer/textLength lie outside the .DAT
                // file (or the block is larger than the buffer, or the file
                // ended before it): the message has no readable text
  kFailed,      // the file could not be read
};

// Reads the text block of a header from the .DAT file of `datLength` bytes
// into out (capacity outCapacity), its length in *length.  A block of length
// 0 is an empty text whatever its pointer; a block not textInside(datLength)
// is kUnreadable.
TextRead ReadTextBlock(File* dat, int64_t datLength, const RenegadeHeader& header,
                       uint8_t* out, size_t outCapacity, size_t* length);

// Bytes appended to the end of one base file through a memory buffer that is
// written out when it fills and on flush().  The toss keeps one for each of
// the .HDR, .DAT and .IDX files, so that header and index records go out in
// record order and nextOffset() gives the positions of what is still held.
// The file must not be written by other means while a batch is in use.
class AppendBatch {
 public:
  // Starts a batch at the current end of the file, in the caller's buffer.
  // False when the file's length cannot be had.
  bool begin(File* file, uint8_t* buffer, size_t capacity);
  // The file offset the next appended byte will have: the file's length
  // at begin(), plus everything appended since.
  int64_t nextOffset() const { return flushedEnd_ + static_cast<int64_t>(used_); }
  // Appends n bytes; writes the buffer out first when they do not fit (data
  // larger than the whole buffer is written directly).  False on a write
  // failure.
  bool append(const void* data, size_t n);
  // Room for n more bytes (at most the buffer's capacity) at the end of the
  // batch, for the caller to fill in place: the buffer is written out first
  // when they do not fit.  nullptr on a write failure or when n exceeds the
  // capacity.
  uint8_t* extend(size_t n);
  // Writes out what is held.  False on a write failure.
  bool flush();
  // Bytes held and not yet written.
  size_t held() const { return used_; }
  // The held bytes of file range [offset, offset + n), or nullptr when any of
  // them is already in the file (the caller then reads and writes the file).
  uint8_t* heldAt(int64_t offset, size_t n);
  // The held bytes themselves, held() of them.
  uint8_t* heldData() { return buffer_; }
  // Whether n more bytes fit beside those held without a write.
  bool fits(size_t n) const { return n <= capacity_ - used_; }
  // Where the held bytes go: the file offset after the last write.
  int64_t flushedEnd() const { return flushedEnd_; }
  // Places the held bytes (and what follows them) at another offset: the
  // file's end has moved under the batch.
  void moveTo(int64_t offset) { flushedEnd_ = offset; }
  // Gives up the held bytes from the n-th on: they are never written.
  void keepHeld(size_t n) {
    if (n < used_) used_ = n;
  }

 private:
  File* file_ = nullptr;
  uint8_t* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  int64_t flushedEnd_ = 0;
};

// Counts one more reply in header record n in place: only the record's two
// bytes of reply count are read and written (in `pending` while the batch
// still holds the record, else in the file), so that a change the BBS makes
// to the rest of the record meanwhile is kept.  False on a read or write
// failure.
bool CountReplyInPlace(File* hdr, AppendBatch* pending, int64_t n);

// The stem path of a base: the message base directory followed by the stem
// (no separator inserted), into *out.
void BaseStemPath(const std::string& msgBaseDir, const std::string& stem, std::string* out);

// Decodes a text block into text lines, each followed by a carriage return,
// appended to out (capacity `outCapacity`).  A line whose length byte runs
// past the block is cut at the end of the block.  Returns the bytes written
// (never more than outCapacity); the lines that do not fit are dropped, and
// a line cut by the capacity gets no carriage return.
size_t DecodeTextBlock(const uint8_t* block, size_t blockLength, uint8_t* out,
                       size_t outCapacity);

// Encodes text lines given as separate strings into a block (each line cut
// to 255 bytes).  Returns the block length.  Used by tests and tools; the toss
// has its own encoder with the BBS's wrapping rules.
size_t EncodeTextLines(const std::string* lines, size_t lineCount, uint8_t* out,
                       size_t outCapacity);

// The number of whole header records at the end of a header file of
// `records` records whose text block lies beyond the end of a text file of
// `datLength` bytes: the records of a batch whose texts never reached the
// text file (a toss that stopped in between, of a version that wrote the
// headers first).  -1 when the header file cannot be read.
int64_t UnfinishedTailRecords(File* hdr, int64_t records, int64_t datLength);

// Outcome of RegenerateReplyIndex.
struct RegenerateResult {
  enum Kind { kUnchanged, kPadded, kRebuilt, kOpenFailed } kind = kUnchanged;
  int64_t headerLength = 0;  // byte lengths before the repair, for the warning
  int64_t indexLength = 0;
};

// Brings the reply index at `indexPath` into step with the open header file:
// opens (creating when missing) with deny-read/write sharing; when the record
// counts differ and the index is not empty, pads it with empty records when
// the last header's sent bit is clear, else rebuilds; rebuilds an empty index
// beside a non-empty header; rebuilding truncates it and writes one empty
// record per header.  The header file's position is moved.  The caller
// reports "Regenerating %s..." and ".HDR size: %li     .IDX size: %li" for
// kRebuilt, and treats kOpenFailed as a fatal open failure of indexPath.
RegenerateResult RegenerateReplyIndex(Env* env, const std::string& indexPath, File* header);

// Outcome of OpenBaseForSquash.
enum class SquashOpen {
  kOpened,
  kMissing,  // the file does not exist: nothing to squash, no message
  kLocked,   // it exists but cannot be opened exclusively: the caller warns
             // "Not squashing %s (unable to lock base)."
};

// Opens an existing base file for update with deny-read/write sharing; never
// creates it.  A path that names a directory is kMissing.
SquashOpen OpenBaseForSquash(Env* env, const std::string& path, File* file);

}  // namespace qx

#endif  // QUERNIX_STORE_RENEGADE_BASE_H_
