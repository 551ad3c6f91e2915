// JAM message bases: the header file (.JHR: a 1024-byte base header, then
// message records of a 76-byte header followed by its subfields), the text
// file (.JDT) and the index file (.JDX, one 8-byte record per message
// number).  A base is shared with the BBS and other JAM programs; changes are
// serialised through a lock of byte 0 of the .JHR file.
//
// This layer knows nothing of commands or reporting.  Every size read from
// the files is checked before it is used: a base whose structure cannot be
// trusted gives a damage status (IsJamDamage) that the caller reports before
// it leaves the base alone.  Nothing here writes a byte another program
// wrote: appends go to the ends of the files measured under the lock, and
// the base header's counters are updated from their values on disk.

#ifndef QUERNIX_STORE_JAM_BASE_H_
#define QUERNIX_STORE_JAM_BASE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env.h"
#include "store/coding.h"

namespace qx {

namespace jam {
// Base header: 1024 bytes at offset 0 of the .JHR; the first 24 are fields.
inline constexpr size_t kBaseHeaderSize = 1024;
inline constexpr size_t kBaseFieldsSize = 24;
inline constexpr size_t kBaseSignature = 0;
inline constexpr size_t kBaseDateCreated = 4;
inline constexpr size_t kBaseModCounter = 8;
inline constexpr size_t kBaseActiveMsgs = 12;
inline constexpr size_t kBasePasswordCrc = 16;
inline constexpr size_t kBaseBaseMsgNum = 20;

// Message header: 76 bytes, its subfields right after it.
inline constexpr size_t kHeaderSize = 76;
inline constexpr size_t kSignature = 0;
inline constexpr size_t kRevision = 4;       // 16-bit
inline constexpr size_t kReservedWord = 6;   // 16-bit
inline constexpr size_t kSubfieldLen = 8;
inline constexpr size_t kTimesRead = 12;
inline constexpr size_t kMsgIdCrc = 16;
inline constexpr size_t kReplyCrc = 20;
inline constexpr size_t kReplyTo = 24;
inline constexpr size_t kReply1st = 28;
inline constexpr size_t kReplyNext = 32;
inline constexpr size_t kDateWritten = 36;
inline constexpr size_t kDateReceived = 40;
inline constexpr size_t kDateProcessed = 44;
inline constexpr size_t kMessageNumber = 48;
inline constexpr size_t kAttribute = 52;
inline constexpr size_t kAttribute2 = 56;
inline constexpr size_t kTxtOffset = 60;
inline constexpr size_t kTxtLen = 64;
inline constexpr size_t kPasswordCrc = 68;
inline constexpr size_t kCost = 72;

// Subfield header: LoID, HiID (16-bit each), DatLen (32-bit); data follows.
inline constexpr size_t kSubfieldHeaderSize = 8;

// Index record: UserCRC, HdrOffset.  Both 0xFFFFFFFF: no message has the
// record's number any more.
inline constexpr size_t kIndexRecordSize = 8;
inline constexpr uint32_t kEmptyIndexField = 0xFFFFFFFFu;

// Subfield identifiers (LoID).
inline constexpr uint16_t kOAddress = 0;
inline constexpr uint16_t kDAddress = 1;
inline constexpr uint16_t kSenderName = 2;
inline constexpr uint16_t kReceiverName = 3;
inline constexpr uint16_t kMsgId = 4;
inline constexpr uint16_t kReplyId = 5;
inline constexpr uint16_t kSubject = 6;
inline constexpr uint16_t kPid = 7;
inline constexpr uint16_t kTrace = 8;
inline constexpr uint16_t kEnclosedFile = 9;
inline constexpr uint16_t kEnclosedFreq = 11;
inline constexpr uint16_t kEnclosedFileWildcard = 12;
inline constexpr uint16_t kFtsKludge = 2000;
inline constexpr uint16_t kSeenBy2D = 2001;
inline constexpr uint16_t kPath2D = 2002;
inline constexpr uint16_t kFlags = 2003;
inline constexpr uint16_t kTzUtcInfo = 2004;

// Attribute bits.
inline constexpr uint32_t MSG_LOCAL = 0x00000001u;
inline constexpr uint32_t MSG_INTRANSIT = 0x00000002u;
inline constexpr uint32_t MSG_PRIVATE = 0x00000004u;
inline constexpr uint32_t MSG_READ = 0x00000008u;
inline constexpr uint32_t MSG_SENT = 0x00000010u;
inline constexpr uint32_t MSG_KILLSENT = 0x00000020u;
inline constexpr uint32_t MSG_ARCHIVESENT = 0x00000040u;
inline constexpr uint32_t MSG_HOLD = 0x00000080u;
inline constexpr uint32_t MSG_CRASH = 0x00000100u;
inline constexpr uint32_t MSG_IMMEDIATE = 0x00000200u;
inline constexpr uint32_t MSG_DIRECT = 0x00000400u;
inline constexpr uint32_t MSG_GATE = 0x00000800u;
inline constexpr uint32_t MSG_FILEREQUEST = 0x00001000u;
inline constexpr uint32_t MSG_FILEATTACH = 0x00002000u;
inline constexpr uint32_t MSG_TRUNCFILE = 0x00004000u;
inline constexpr uint32_t MSG_KILLFILE = 0x00008000u;
inline constexpr uint32_t MSG_RECEIPTREQ = 0x00010000u;
inline constexpr uint32_t MSG_ORPHAN = 0x00040000u;
inline constexpr uint32_t MSG_LOCKED = 0x40000000u;
inline constexpr uint32_t MSG_DELETED = 0x80000000u;

// Seconds between two attempts to take a base's lock.
inline constexpr int kLockRetrySeconds = 60;
}  // namespace jam

// The outcome of the operations below.  The damage kinds say why a base
// cannot be used as it is; the caller warns and leaves the base untouched.
enum class JamStatus {
  kOk,
  kEnd,               // a walk has no further message
  kEmptyRecord,       // an index record of a number no longer in the base
  kIoFailed,          // a read, write or length query of a file failed
  kBreak,             // a break arrived while waiting for the lock
  // Damage:
  kShortBaseHeader,   // the .JHR holds fewer than 1024 bytes but is not empty
  kNoBaseSignature,   // the base header does not start with "JAM\0"
  kIndexLength,       // the .JDX length is not a whole number of records
  kIndexOutside,      // an index record points outside the message headers
  kNoHeaderSignature, // a message header does not start with "JAM\0"
  kSubfieldsPastEnd,  // a header's subfields run past the end of the .JHR
  kFull,              // an offset would pass the 32-bit range of the format
};

// True for the damage kinds.
bool IsJamDamage(JamStatus status);
// A short description of a status for a warning ("index record points
// outside the headers", ...).
const char* JamStatusText(JamStatus status);

// The first 24 bytes of the base header.
struct JamBaseHeader {
  uint8_t signature[4] = {'J', 'A', 'M', 0};
  uint32_t dateCreated = 0;
  uint32_t modCounter = 0;
  uint32_t activeMsgs = 0;
  uint32_t passwordCrc = 0;
  uint32_t baseMsgNum = 1;

  void decode(const uint8_t* raw);   // 24 bytes
  void encode(uint8_t* raw) const;   // 24 bytes
  bool hasSignature() const;  // "JAM\0"

 private:
  template <class Coder, class Record>
  static void Fields(const Coder& c, Record& r);
};

// A 76-byte message header.
struct JamMessageHeader {
  uint8_t signature[4] = {'J', 'A', 'M', 0};
  uint16_t revision = 1;
  uint16_t reservedWord = 0;
  uint32_t subfieldLen = 0;
  uint32_t timesRead = 0;
  uint32_t msgIdCrc = 0;
  uint32_t replyCrc = 0;
  uint32_t replyTo = 0;
  uint32_t reply1st = 0;
  uint32_t replyNext = 0;
  uint32_t dateWritten = 0;
  uint32_t dateReceived = 0;
  uint32_t dateProcessed = 0;
  uint32_t messageNumber = 0;
  uint32_t attribute = 0;
  uint32_t attribute2 = 0;
  uint32_t txtOffset = 0;
  uint32_t txtLen = 0;
  uint32_t passwordCrc = 0;
  uint32_t cost = 0;

  void decode(const uint8_t* raw);   // 76 bytes
  void encode(uint8_t* raw) const;   // 76 bytes
  bool hasSignature() const;  // "JAM\0"

 private:
  template <class Coder, class Record>
  static void Fields(const Coder& c, Record& r);
};

// An 8-byte index record.
struct JamIndexRecord {
  uint32_t userCrc = 0;
  uint32_t hdrOffset = 0;

  void decode(const uint8_t* raw);
  void encode(uint8_t* raw) const;
  bool empty() const {
    return userCrc == jam::kEmptyIndexField && hdrOffset == jam::kEmptyIndexField;
  }
};

// CRC-32 of a name lower-cased (ASCII letters), as UserCRC holds it.
uint32_t JamNameCrc(const char* name, size_t length);
inline uint32_t JamNameCrc(const std::string& name) { return JamNameCrc(name.data(), name.size()); }

// Writes one subfield at the file's current position: LoID = identifier,
// HiID = 0, DatLen = the text's length, then the text.  Returns the bytes
// written (DatLen + 8), which the caller adds to SubfieldLen, or 0 when the
// write failed.
size_t WriteSubfield(uint16_t identifier, const char* text, File* headerFile);

// Encodes the 8-byte subfield header.
void EncodeSubfieldHeader(uint8_t* raw, uint16_t identifier, uint32_t datLen);

// One message record being built in memory: room for the 76-byte header,
// then the subfields in the order they are added.  The buffer is the
// caller's (allocated once per run); a subfield that does not fit is not
// added and add() says so.
class JamRecord {
 public:
  // capacity must be at least jam::kHeaderSize.
  void attach(uint8_t* buffer, size_t capacity) {
    buffer_ = buffer;
    capacity_ = capacity;
    used_ = jam::kHeaderSize;
    last_ = 0;
  }
  void clear() {
    used_ = jam::kHeaderSize;
    last_ = 0;
  }
  bool add(uint16_t identifier, const void* data, size_t length);
  bool add(uint16_t identifier, const std::string& text) {
    return add(identifier, text.data(), text.size());
  }
  // Appends data to the last subfield added (its DatLen grows); false, with
  // nothing changed, when there is none or the data does not fit.
  bool extendLast(const void* data, size_t length);
  uint32_t subfieldLen() const { return static_cast<uint32_t>(used_ - jam::kHeaderSize); }
  // Bytes still free in the buffer.
  size_t room() const { return capacity_ - used_; }
  // The subfields added so far.
  const uint8_t* subfields() const { return buffer_ + jam::kHeaderSize; }
  // The whole record: header (filled by JamBase::append) and subfields.
  uint8_t* data() { return buffer_; }
  size_t size() const { return used_; }

 private:
  uint8_t* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = jam::kHeaderSize;
  size_t last_ = 0;  // offset of the last subfield's header; 0: none
};

// One subfield as a reader returns it.  `data` holds `held` bytes: all of
// DatLen, or less when the subfield was longer than the reader's buffer or
// ran past the end of the record's subfields (`cut` is then set).
struct JamSubfield {
  uint16_t loId = 0;
  uint16_t hiId = 0;
  uint32_t datLen = 0;
  const uint8_t* data = nullptr;
  size_t held = 0;
  bool cut = false;
};

// Reads the subfields of one message record in stored order.  A record
// whose subfields fit into the buffer is read in one piece; otherwise each
// subfield is read on its own and data beyond the buffer is skipped.  The
// reader stays on subfield boundaries and never passes SubfieldLen: a
// subfield header that does not fit in what remains ends the walk, data
// running past it is cut there.
class JamSubfieldReader {
 public:
  // `headerOffset` is the message header's offset; its subfields must lie
  // inside the file (as ReadJamHeaderAt checks).
  void begin(File* jhr, int64_t headerOffset, uint32_t subfieldLen, uint8_t* buffer,
             size_t capacity);
  // The subfields already in memory (SubfieldLen bytes at `subfields`,
  // which stay valid while the reader is used).
  void beginInMemory(const uint8_t* subfields, uint32_t subfieldLen);
  // kOk with the next subfield, kEnd after the last one, kIoFailed.
  JamStatus next(JamSubfield* subfield);

 private:
  File* file_ = nullptr;
  int64_t start_ = 0;      // file offset of the first subfield
  uint32_t length_ = 0;    // SubfieldLen
  uint32_t used_ = 0;      // bytes of the subfields passed so far
  uint8_t* buffer_ = nullptr;
  size_t capacity_ = 0;
  const uint8_t* memory_ = nullptr;
  bool inMemory_ = false;  // the whole subfield area is at memory_
  bool failed_ = false;
};

// Reads a file front to back through the caller's buffer: a range that
// lies within what the buffer holds comes from memory, any other fills the
// buffer anew from the range's start in one read.  For the walks over the
// .JHR, whose records lie one after another.  What the caller writes to
// the file meanwhile is not seen in what the buffer already holds.
class ReadWindow {
 public:
  void begin(File* file, uint8_t* buffer, size_t capacity) {
    file_ = file;
    buffer_ = buffer;
    capacity_ = capacity;
    start_ = 0;
    held_ = 0;
  }
  // The n bytes at `offset`, or nullptr: the file ends first, n is larger
  // than the buffer, or a read failed (*failed set).
  const uint8_t* at(int64_t offset, size_t n, bool* failed);
  size_t capacity() const { return capacity_; }
  // Forgets what the buffer holds: the next range is read from the file.
  void reset() { held_ = 0; }

 private:
  File* file_ = nullptr;
  uint8_t* buffer_ = nullptr;
  size_t capacity_ = 0;
  int64_t start_ = 0;
  size_t held_ = 0;
};

// Reads and checks the base header of a .JHR of `jhrSize` bytes (not 0).
JamStatus ReadJamBaseHeader(File* jhr, int64_t jhrSize, JamBaseHeader* header);

// Reads and checks the message header at `offset` in a .JHR of `jhrSize`
// bytes: it lies at or after the base header and within the file, carries
// the signature, and its subfields end within the file.  kIndexOutside when
// the header does not lie inside the file.
JamStatus ReadJamHeaderAt(File* jhr, int64_t jhrSize, int64_t offset, JamMessageHeader* header);
// The same through a read window over the .JHR.  With kOk, *subfields
// points at the record's subfields in the window when they fit into it
// (nullptr otherwise), valid until the window's next use.
JamStatus ReadJamHeaderIn(ReadWindow* jhr, int64_t jhrSize, int64_t offset,
                          JamMessageHeader* header, const uint8_t** subfields);

// True when the header's text lies inside a .JDT of `jdtSize` bytes.
inline bool JamTextInside(const JamMessageHeader& h, int64_t jdtSize) {
  return BlockInside(h.txtOffset, h.txtLen, jdtSize);
}

// Walks the message records one after another from offset 1024 over the
// headers present when the walk began.  Each step moves forward by at least
// one header, so the walk always ends.  A trailing piece shorter than a
// header ends it; a header without the signature or with subfields past the
// end is damage, after which the walk stays ended.
class JamHeaderWalk {
 public:
  void begin(File* jhr, int64_t jhrSize) {
    file_ = jhr;
    size_ = jhrSize;
    next_ = static_cast<int64_t>(jam::kBaseHeaderSize);
    done_ = false;
  }
  // kOk with the header and its offset; kEnd; a damage kind or kIoFailed.
  JamStatus next(JamMessageHeader* header, int64_t* offset);

 private:
  File* file_ = nullptr;
  int64_t size_ = 0;
  int64_t next_ = 0;
  bool done_ = false;
};

// Walks the index records in order, reading them in chunks into the
// caller's buffer, and the message header each one points to.  A record
// whose header does not check out gives its damage kind, and the walk goes
// on with the next record when asked; a length that is not a whole number of
// records gives kIndexLength once, after the last whole record.
class JamIndexWalk {
 public:
  // `chunk` has room for `chunkRecords` records (8 bytes each, at least 1).
  void begin(File* jdx, int64_t jdxSize, File* jhr, int64_t jhrSize, uint8_t* chunk,
             size_t chunkRecords);
  // The same with the headers read through a window over the .JHR.
  void begin(File* jdx, int64_t jdxSize, ReadWindow* jhr, int64_t jhrSize, uint8_t* chunk,
             size_t chunkRecords);
  // kOk with the record, its header and its 0-based position in the index;
  // kEmptyRecord (record and position set); kEnd; a damage kind (record
  // and position set); kIoFailed (the walk ends).
  JamStatus next(JamIndexRecord* record, JamMessageHeader* header, int64_t* position);

 private:
  File* jdx_ = nullptr;
  File* jhr_ = nullptr;
  ReadWindow* window_ = nullptr;  // when set, the headers are read through it
  int64_t jhrSize_ = 0;
  int64_t count_ = 0;       // whole records
  bool ragged_ = false;     // a piece of a record follows them
  int64_t position_ = 0;
  uint8_t* chunk_ = nullptr;
  size_t chunkRecords_ = 0;
  int64_t chunkFirst_ = 0;  // position of the first record in the chunk
  size_t chunkHeld_ = 0;
  bool done_ = false;
};

// What the wait for a base's lock tells its caller about and asks of it.
class BaseLockObserver {
 public:
  virtual ~BaseLockObserver() = default;
  // The warning "Waiting for access to message base (...)..." with the
  // base's stem, reported once for every lock taken.
  virtual void lockWarning(const char* text) = 0;
  // True when a break has arrived and the wait is to give up.
  virtual bool breakPending() = 0;
};

// Reports the warning, then tries to lock byte 0 of the .JHR; while that
// fails, waits 60 seconds on the Env's clock (sleeping through the Env) and
// tries again.  True when the lock is held; false when a break arrived while
// waiting (the lock is then not held).
bool WaitForBaseLock(Env* env, File* jhr, const std::string& stem, BaseLockObserver* observer);

// A JAM base opened for the toss or the scan: the three files, each opened
// once (on POSIX closing any descriptor of a file may drop its record
// locks), deny-none, and created empty when missing.
//
//   JamBase base;
//   if (!base.open(env, stemPath, &failed)) ... fatal open failure of failed
//   if (!base.lock(env, stem, &observer)) ... break: base.close()
//   status = base.prepare(clock + 3600);   // base header read or created
//   status = base.prepareAppend();         // toss: next number and record end
//   base.holdBatches(...);                 // toss: appends go out in batches
//   if (!base.fits(length, record.size())) status = base.commit();
//   status = base.append(&header, &record, text, length, JamNameCrc(to));
//   status = base.commit();                // what is still held
//   status = base.closeAfterToss();        // or closeAfterScan()
//
// After a damage status the caller warns and calls close(), which writes
// nothing.
//
// Batches.  With holdBatches, append() keeps each message in three batches
// in the caller's buffers (texts for the .JDT, header records with their
// subfields for the .JHR, index records for the .JDX) and commit() writes
// them, three writes for many messages: the texts first, then the records
// that point into them, then the index records that point at the records.
// So a stop at any point leaves an index that points only at whole records
// with their texts; what a stop leaves behind the index (texts nobody
// points at, whole records without an index record, a piece of a record or
// of an index record) is what readers pass over or prepareAppend cuts off.
// The ends of the files are measured again when a batch is written: when a
// program that ignores the lock has appended meanwhile, the batch goes after
// its messages, with its text offsets, header offsets and numbers moved to
// match.
class JamBase {
 public:
  JamBase() = default;
  JamBase(const JamBase&) = delete;
  JamBase& operator=(const JamBase&) = delete;

  // Opens stem.JHR, stem.JDT and stem.JDX.  On failure *failedPath names the
  // file that could not be opened, and nothing stays open.
  bool open(Env* env, const std::string& stemPath, std::string* failedPath);
  // WaitForBaseLock on the .JHR.
  bool lock(const std::string& stem, BaseLockObserver* observer);
  // Under the lock: reads the base header, or writes a new one (the given
  // DateCreated, BaseMsgNum 1, zeros elsewhere) when the .JHR is empty, or
  // shorter than a base header beside an empty .JDX (a creation that
  // stopped half-way).  *created tells which (may be null).
  JamStatus prepare(uint32_t dateCreated, bool* created = nullptr);
  // Under the lock, after prepare: finds the next message number from the
  // last index record that points at a header (that header's number + 1,
  // plus one for every empty record after it; BaseMsgNum + the record count
  // when no record points at a header) and checks that the record it
  // points to ends within the .JHR.  What an append stopped half-way left at
  // the end of the .JDX (a piece of a record) or of the .JHR (a record cut
  // short after the last whole one) is cut off.
  JamStatus prepareAppend();
  // Appends one message: the text at the end of the .JDT, then header and
  // subfields at the end of the .JHR, then the index record at the end of
  // the .JDX, each end measured now.  Fills the header's SubfieldLen,
  // MessageNumber, TxtOffset and TxtLen (the other fields are the
  // caller's) and encodes it into the record.  A failed write cuts the files
  // back to their lengths before the call; the base is then as it was.
  //
  // With batches held, the message is only added to them (commit() writes
  // it); a message larger than an empty batch is written at once, after
  // what is held.  The caller asks fits() first and commits when it does
  // not fit, so that it knows which messages a failed commit took back;
  // otherwise append() commits first itself.  kFull when the message would
  // take an offset past the format's 32-bit range; nothing is then held.
  JamStatus append(JamMessageHeader* header, JamRecord* record, const uint8_t* text,
                   size_t textLength, uint32_t userCrc);
  // Under the lock, after prepareAppend: the appends that follow are held in
  // batches in these buffers, which stay the caller's and must outlive the
  // base's use (see the class comment).
  void holdBatches(uint8_t* texts, size_t textCapacity, uint8_t* records, size_t recordCapacity,
                   uint8_t* index, size_t indexCapacity);
  // Whether one more message of textLength bytes of text and a record of
  // recordSize bytes fits into the batches beside what they hold.
  bool fits(size_t textLength, size_t recordSize) const {
    return textLength <= textCapacity_ - textsHeld_ && recordSize <= recordCapacity_ - recordsHeld_ &&
           jam::kIndexRecordSize <= indexCapacity_ - indexHeld_;
  }
  // Messages held in the batches, not yet written.
  uint32_t held() const { return heldCount_; }
  // Writes what the batches hold: the ends of the files measured now (the
  // held messages moved after what another program appended meanwhile),
  // then texts, records, index records.  On a failed write the files are
  // cut back to their lengths before the batch; on a failure or a damage
  // status nothing held stays held (the caller leaves those messages where
  // they came from).  kOk when nothing is held.
  JamStatus commit();
  // Commits what is held, then writes ModCounter + 1 and ActiveMsgs + the
  // messages appended into the base header (from their values on disk, read
  // again now), releases the lock and closes the files.  The counters are
  // written also after a failed commit, for the messages that are in.
  JamStatus closeAfterToss();
  // Writes ModCounter + 1 into the base header (from its value on disk) and
  // closes the files (which releases the lock).
  JamStatus closeAfterScan();
  // Closes the files (releasing the lock) without writing anything.
  void close();

  bool isOpen() const { return jhr_.IsOpen(); }
  File* headerFile() { return &jhr_; }
  File* textFile() { return &jdt_; }
  File* indexFile() { return &jdx_; }
  const JamBaseHeader& baseHeader() const { return header_; }
  // The number the next appended message gets.
  uint32_t nextNumber() const { return nextNumber_; }
  // Messages appended since open.
  uint32_t appended() const { return appended_; }
  // The file of the last operation that failed (kIoFailed), for the report.
  const std::string& failedPath() const { return failedPath_; }

 private:
  JamStatus writeCounters(bool withActive);
  // append() without batches: text, record and index record written now.
  JamStatus appendNow(JamMessageHeader* header, JamRecord* record, const uint8_t* text,
                      size_t textLength, uint32_t userCrc);
  // The ends the three files have now, under the lock, with the checks of
  // an append; the index end first, and the next number found again when
  // it moved (*renumbered set).
  JamStatus measureEnds(int64_t* jdtEnd, int64_t* jhrEnd, int64_t* jdxEnd, bool* renumbered);
  // Moves the held messages: text offsets by textShift, header offsets by
  // recordShift, numbers to start at firstNumber.
  void moveHeld(int64_t textShift, int64_t recordShift, uint32_t firstNumber);
  void dropHeld();
  JamStatus cutUnfinishedRecord(int64_t jhrSize);
  void closeFiles();

  JamStatus ioFailed(const char* ext);
  // Creates stem + ext, missing in every spelling, in the stem's directory
  // and opens it for update; false when that could not be done (the caller
  // then goes through the path).
  bool createFile(const char* ext, File* file);

  Env* env_ = nullptr;
  std::string stemPath_;
  std::string failedPath_;
  File jhr_, jdt_, jdx_;
  Directory directory_;          // the stem's, opened for creating files
  bool lastreadMissing_ = false; // no .JLR in any spelling at open
  bool locked_ = false;
  JamBaseHeader header_;
  uint32_t nextNumber_ = 1;
  uint32_t appended_ = 0;
  int64_t knownIndexEnd_ = -1;   // .JDX length when the next number was found
  int64_t lastRecordEnd_ = 0;    // end of the last indexed record in the .JHR
  int64_t raggedIndex_ = 0;      // .JDX length before a piece of a record is cut
  // Batches (holdBatches): the buffers, the bytes they hold, the file ends
  // the held offsets were worked out from, the number of the first held
  // message.
  bool batched_ = false;
  uint8_t* texts_ = nullptr;
  uint8_t* records_ = nullptr;
  uint8_t* index_ = nullptr;
  size_t textCapacity_ = 0, recordCapacity_ = 0, indexCapacity_ = 0;
  size_t textsHeld_ = 0, recordsHeld_ = 0, indexHeld_ = 0;
  uint32_t heldCount_ = 0;
  int64_t textBase_ = 0, recordBase_ = 0;
  uint32_t firstHeldNumber_ = 0;
};

}  // namespace qx

#endif  // QUERNIX_STORE_JAM_BASE_H_
