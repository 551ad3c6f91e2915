// Stored-message files (*.MSG): the 190-byte header, file naming and
// numbering, directory listing, the 1.MSG rule and the high-water mark file
// HI_WATER.MRK.  Directory strings always end with a path separator; a file
// name is the directory followed directly by the file's own name.
//
// This layer knows nothing of commands or reporting: operations that can fail
// return false (or a status) and the caller reports.

#ifndef QUERNIX_STORE_STORED_MESSAGE_H_
#define QUERNIX_STORE_STORED_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"
#include "store/fido_address.h"

namespace qx {

// Byte offsets of the fields of the 190-byte header.
namespace msg {
inline constexpr size_t kFromUserName = 0;   // 36
inline constexpr size_t kToUserName = 36;    // 36
inline constexpr size_t kSubject = 72;       // 72
inline constexpr size_t kDateTime = 144;     // 20
inline constexpr size_t kTimesRead = 164;
inline constexpr size_t kDestNode = 166;
inline constexpr size_t kOrigNode = 168;
inline constexpr size_t kCost = 170;
inline constexpr size_t kOrigNet = 172;
inline constexpr size_t kDestNet = 174;
inline constexpr size_t kDestZone = 176;
inline constexpr size_t kOrigZone = 178;
inline constexpr size_t kDestPoint = 180;
inline constexpr size_t kOrigPoint = 182;
inline constexpr size_t kReplyTo = 184;
inline constexpr size_t kAttribute = 186;
inline constexpr size_t kNextReply = 188;
inline constexpr size_t kHeaderSize = 190;

inline constexpr size_t kNameWidth = 36;
inline constexpr size_t kSubjectWidth = 72;
inline constexpr size_t kDateTimeWidth = 20;

// attribute bits
inline constexpr uint16_t kPrivate = 0x0001;
inline constexpr uint16_t kCrash = 0x0002;
inline constexpr uint16_t kReceived = 0x0004;
inline constexpr uint16_t kSent = 0x0008;
inline constexpr uint16_t kFileAttached = 0x0010;
inline constexpr uint16_t kInTransit = 0x0020;
inline constexpr uint16_t kOrphan = 0x0040;
inline constexpr uint16_t kKillSent = 0x0080;
inline constexpr uint16_t kLocal = 0x0100;
inline constexpr uint16_t kHold = 0x0200;
inline constexpr uint16_t kFileRequest = 0x0800;
inline constexpr uint16_t kReturnReceiptRequest = 0x1000;
inline constexpr uint16_t kIsReturnReceipt = 0x2000;
inline constexpr uint16_t kAuditRequest = 0x4000;
inline constexpr uint16_t kFileUpdateRequest = 0x8000;
}  // namespace msg

// The header in decoded form.  The string fields are NUL-terminated within
// arrays one byte larger than the field, so a name that fills all 36 bytes
// of its field is still terminated here; the filters and the colour
// conversion change them in place with the field's width as capacity
// (36 for the names, 72 for the subject, each counting the NUL).
struct StoredMessageHeader {
  char fromUserName[msg::kNameWidth + 1] = {};
  char toUserName[msg::kNameWidth + 1] = {};
  char subject[msg::kSubjectWidth + 1] = {};
  char dateTime[msg::kDateTimeWidth + 1] = {};
  uint16_t timesRead = 0;
  uint16_t destNode = 0;
  uint16_t origNode = 0;
  uint16_t cost = 0;
  uint16_t origNet = 0;
  uint16_t destNet = 0;
  uint16_t destZone = 0;
  uint16_t origZone = 0;
  uint16_t destPoint = 0;
  uint16_t origPoint = 0;
  uint16_t replyTo = 0;
  uint16_t attribute = 0;
  uint16_t nextReply = 0;

  // Decodes 190 bytes field by field; every string is bounded by its field.
  void decode(const uint8_t* raw);
  // Encodes into 190 bytes: each name as at most 35 characters and a NUL,
  // the subject and date cut to their fields (one that fills its field gets
  // no NUL), the bytes after a string's NUL zero.
  void encode(uint8_t* raw) const;

  FidoAddress origin() const { return {origZone, origNet, origNode, origPoint}; }
  FidoAddress destination() const { return {destZone, destNet, destNode, destPoint}; }
  void setOrigin(const FidoAddress& a) { SplitAddress(a, origZone, origNet, origNode, origPoint); }
  void setDestination(const FidoAddress& a) {
    SplitAddress(a, destZone, destNet, destNode, destPoint);
  }

 private:
  template <class Coder, class Record>
  static void Fields(const Coder& c, Record& r);
};

// Reads a header from the file's current position: up to 190 bytes, the
// bytes after a short read taken as zeros (never bytes of an earlier
// message), decoded into *header and, when raw is given, copied into
// raw[190].  Returns the number of bytes that were really in the file (0 to
// 190), or -1 on a read error.  A file with fewer than 190 bytes is not a
// stored message: the toss passes it over with a warning and does not import
// it, and the file stays where it is.
int64_t ReadStoredMessageHeader(File* file, StoredMessageHeader* header,
                                uint8_t* raw = nullptr);

// Sets the Received bit of the open message's header in place: only the two
// bytes of its attribute are written.  False when the header cannot be read
// whole or the write fails.
bool MarkStoredMessageReceived(File* file);

// The name of the high-water mark file in a stored-message directory.
inline constexpr const char* kHighWaterName = "HI_WATER.MRK";

// "%d %b %y  %T" with English month names whatever the locale: 19
// characters and a NUL, written into out[20].
void FormatDateTime(const CivilTime& t, char out[20]);

// dir + decimal number + ".MSG", into *out (its capacity is reused).
void MessageFileName(const std::string& dir, uint32_t number, std::string* out);

// The number of a listed file: the value of the leading decimal digits of its
// name (0 without any), truncated to 32 bits.
uint32_t MessageNumberOfName(const std::string& name);

// True when the name is exactly the name MessageFileName gives for some
// number (decimal digits without a leading zero, then ".MSG" in any case);
// the number in *number.
bool CanonicalMessageName(const std::string& name, uint32_t* number);

// The numbers of all *.MSG files of the directory (regular files only), each
// truncated to 16 bits, sorted ascending.  Returns the count.
size_t ListMessageNumbers(Env* env, const std::string& dir, std::vector<uint16_t>* numbers);

// The high-water mark that other FidoNet programs keep in a stored-message
// directory: the replyTo field of 1.MSG, 0 when there is none.  The numbers
// at or below it count as taken for exports, since those programs scan only
// the messages above their mark.  A 1.MSG shorter than 190 bytes or whose
// date field holds no NUL has no mark, and neither does a value of 65535.
uint16_t FirstMessageMark(Env* env, const std::string& dir);

// The number for the first message exported into an echomail directory: 2
// when the directory holds no *.MSG file, otherwise the first n >= 2 above
// the 1.MSG mark whose file does not exist.
uint32_t FirstFreeNumber(Env* env, const std::string& dir);
// The same from a listing of the directory's *.MSG files made by the caller.
uint32_t FirstFreeNumber(Env* env, const std::string& dir, const std::vector<std::string>& names);

// The number for the first message exported into the netmail directory: 2
// when there is no *.MSG file, else one more than the largest of 1, the
// numbers found and the 1.MSG mark.
uint32_t NumberAfterHighest(Env* env, const std::string& dir);

// Result of WriteStoredMessage.
enum class WriteResult {
  kWritten,
  kExists,   // a file or directory of that name exists; nothing was changed
  kFailed,   // the file could not be created or written
};

// One piece of message text: `length` bytes at `data`, or, when `source` is
// set, `length` bytes of that file from `offset`, copied through the
// caller's `buffer` of `bufferSize` bytes (a text larger than any buffer).
struct TextPiece {
  const void* data = nullptr;
  size_t length = 0;
  File* source = nullptr;
  int64_t offset = 0;
  uint8_t* buffer = nullptr;
  size_t bufferSize = 0;
};

// Writes the 190 header bytes (none when `header` is null) and then the
// pieces in order to `file`; false when a read or a write fails.
bool WriteMessagePieces(File* file, const uint8_t* header, const TextPiece* pieces,
                        size_t pieceCount);

// Creates the message file exclusively (an existing file of that name is
// never overwritten) and writes the 190 header bytes and then the pieces in
// order, nothing between or after them.
WriteResult WriteStoredMessage(Env* env, const std::string& path, const uint8_t* header,
                               const TextPiece* pieces, size_t pieceCount);

// The name an export is written under before it is given its number, in the
// same directory: no "*.MSG" name, so that no mailer or tosser takes the
// message before it is whole.  Only two letters: on POSIX a name that does
// not exist is looked up in each spelling of its letters, while a name of
// more than four letters costs a reading of the whole directory, once per
// export.
inline constexpr const char* kExportTempName = "QX$$$$$$.$$$";

// Writes a message whole under kExportTempName in dir, then gives it the
// first free number from *number upwards in one step that never replaces
// anything, and leaves in *number the number used (kWritten).  A number
// whose name exists is passed over, except that a regular file at a number
// at or above `foreignFrom` that is not one of the `known` numbers (sorted)
// ends the attempt (kExists, *number that number, nothing written): the
// caller treats such a file as one another program has just written.
// kFailed when the message cannot be written; *path holds the name that
// failed.  1.MSG is never written.  `temp`, when given, is the caller's
// string for the temporary name, reused from call to call.
WriteResult WriteStoredMessageFree(Env* env, const std::string& dir, uint32_t* number,
                                   std::string* path, const uint8_t* header,
                                   const TextPiece* pieces, size_t pieceCount,
                                   uint32_t foreignFrom = UINT32_MAX,
                                   const std::vector<uint32_t>* known = nullptr,
                                   std::string* temp = nullptr);

// The number of the first message the next toss of an echomail directory
// would import: the one after a valid high-water mark, otherwise 1 when the
// 1.MSG rule keeps 1.MSG, otherwise 2.  A mark of 0xFFFFFFFF gives
// 0x100000000: nothing can be imported.  The valid mark, or 0, is left in
// *mark when given.
uint64_t NextInboundNumber(Env* env, const std::string& dir, uint8_t oneMsgMode,
                           uint32_t* mark = nullptr);

// The 1.MSG rule: with oneMsgMode on, whether a toss that may start at 1 keeps
// 1.MSG (true) or starts at 2 (false).  1.MSG is passed over when it does
// not exist, is at most 196 bytes long, or (oneMsgMode 2 only) has Private
// and Sent set and a text beginning with "NOECHO".
bool KeepsFirstMessage(Env* env, const std::string& dir, uint8_t oneMsgMode);

// HI_WATER.MRK.  A mark counts only when the file is exactly 4 bytes long and
// the message file it names exists; otherwise there is no mark (false).  A
// symbolic link in its place is not followed: no mark.
bool ReadHighWaterMark(Env* env, const std::string& dir, uint32_t* mark);
// Creates or replaces the file with the 4-byte value, through
// ReplaceSmallFile: a stop at any moment leaves the old mark or the new one,
// and a link in its place is replaced, never written through.  False on
// failure (the old mark is then as it was); the path that failed is left in
// *path when given.
bool WriteHighWaterMark(Env* env, const std::string& dir, uint32_t mark,
                        std::string* path = nullptr);
// The same with the file's path built in *path (the path that failed, on
// failure) and the temporary name in *temp, whose capacity is reused: no
// allocation once they have held such names.  `durable` as ReplaceSmallFile
// takes it: false for a mark that moves on again soon.
bool WriteHighWaterMark(Env* env, const std::string& dir, uint32_t mark, std::string* path,
                        std::string* temp, bool durable = true);
// Removes the file; a failure is ignored.
void DeleteHighWaterMark(Env* env, const std::string& dir);

}  // namespace qx

#endif  // QUERNIX_STORE_STORED_MESSAGE_H_
