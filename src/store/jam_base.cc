// JAM message bases: record coding, subfields, the checked walks over
// headers and index, the lock of byte 0 of the header file, and the
// appending base of the toss and the scan.

#include "store/jam_base.h"

#include <algorithm>
#include <cstring>

#include "store/coding.h"
#include "store/crc32.h"

namespace qx {

namespace {

constexpr uint8_t kSignatureBytes[4] = {'J', 'A', 'M', 0};
constexpr int64_t kFirstRecord = static_cast<int64_t>(jam::kBaseHeaderSize);
constexpr int64_t kMaxOffset = 0xFFFFFFFFll;  // offsets are 32-bit in the format

uint32_t NextNumberAfter(uint32_t number, uint32_t step) {
  const uint32_t n = number + step;
  return n == 0 ? 1 : n;
}

}  // namespace

bool IsJamDamage(JamStatus status) {
  switch (status) {
    case JamStatus::kShortBaseHeader:
    case JamStatus::kNoBaseSignature:
    case JamStatus::kIndexLength:
    case JamStatus::kIndexOutside:
    case JamStatus::kNoHeaderSignature:
    case JamStatus::kSubfieldsPastEnd:
    case JamStatus::kFull:
      return true;
    default:
      return false;
  }
}

const char* JamStatusText(JamStatus status) {
  switch (status) {
    case JamStatus::kOk: return "ok";
    case JamStatus::kEnd: return "end of base";
    case JamStatus::kEmptyRecord: return "empty index record";
    case JamStatus::kIoFailed: return "read or write failed";
    case JamStatus::kBreak: return "break while waiting for the lock";
    case JamStatus::kShortBaseHeader: return "base header cut short";
    case JamStatus::kNoBaseSignature: return "base header without signature";
    case JamStatus::kIndexLength: return "index length not a whole number of records";
    case JamStatus::kIndexOutside: return "index record points outside the headers";
    case JamStatus::kNoHeaderSignature: return "message header without signature";
    case JamStatus::kSubfieldsPastEnd: return "subfields run past the end of the headers";
    case JamStatus::kFull: return "base too large";
  }
  return "unknown";
}

// ---- Records ---------------------------------------------------------------

template <class Coder, class Record>
void JamBaseHeader::Fields(const Coder& c, Record& r) {
  c.bytes(jam::kBaseSignature, r.signature);
  c.u32(jam::kBaseDateCreated, r.dateCreated);
  c.u32(jam::kBaseModCounter, r.modCounter);
  c.u32(jam::kBaseActiveMsgs, r.activeMsgs);
  c.u32(jam::kBasePasswordCrc, r.passwordCrc);
  c.u32(jam::kBaseBaseMsgNum, r.baseMsgNum);
}

void JamBaseHeader::decode(const uint8_t* raw) { Fields(FieldDecoder(raw), *this); }
void JamBaseHeader::encode(uint8_t* raw) const { Fields(FieldEncoder(raw), *this); }

bool JamBaseHeader::hasSignature() const { return std::memcmp(signature, kSignatureBytes, 4) == 0; }

template <class Coder, class Record>
void JamMessageHeader::Fields(const Coder& c, Record& r) {
  c.bytes(jam::kSignature, r.signature);
  c.u16(jam::kRevision, r.revision);
  c.u16(jam::kReservedWord, r.reservedWord);
  c.u32(jam::kSubfieldLen, r.subfieldLen);
  c.u32(jam::kTimesRead, r.timesRead);
  c.u32(jam::kMsgIdCrc, r.msgIdCrc);
  c.u32(jam::kReplyCrc, r.replyCrc);
  c.u32(jam::kReplyTo, r.replyTo);
  c.u32(jam::kReply1st, r.reply1st);
  c.u32(jam::kReplyNext, r.replyNext);
  c.u32(jam::kDateWritten, r.dateWritten);
  c.u32(jam::kDateReceived, r.dateReceived);
  c.u32(jam::kDateProcessed, r.dateProcessed);
  c.u32(jam::kMessageNumber, r.messageNumber);
  c.u32(jam::kAttribute, r.attribute);
  c.u32(jam::kAttribute2, r.attribute2);
  c.u32(jam::kTxtOffset, r.txtOffset);
  c.u32(jam::kTxtLen, r.txtLen);
  c.u32(jam::kPasswordCrc, r.passwordCrc);
  c.u32(jam::kCost, r.cost);
}

void JamMessageHeader::decode(const uint8_t* raw) { Fields(FieldDecoder(raw), *this); }
void JamMessageHeader::encode(uint8_t* raw) const { Fields(FieldEncoder(raw), *this); }

bool JamMessageHeader::hasSignature() const {
  return std::memcmp(signature, kSignatureBytes, 4) == 0;
}

void JamIndexRecord::decode(const uint8_t* raw) {
  userCrc = DecodeFixed32(raw);
  hdrOffset = DecodeFixed32(raw + 4);
}

void JamIndexRecord::encode(uint8_t* raw) const {
  EncodeFixed32(raw, userCrc);
  EncodeFixed32(raw + 4, hdrOffset);
}

uint32_t JamNameCrc(const char* name, size_t length) {
  uint8_t lower[64];
  uint32_t crc = 0xFFFFFFFFu;
  while (length > 0) {
    const size_t n = std::min(length, sizeof lower);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = static_cast<uint8_t>(name[i]);
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
    }
    crc = Crc32Update(lower, n, crc);
    name += n;
    length -= n;
  }
  return crc;
}

// ---- Subfields -------------------------------------------------------------

void EncodeSubfieldHeader(uint8_t* raw, uint16_t identifier, uint32_t datLen) {
  EncodeFixed16(raw, identifier);
  EncodeFixed16(raw + 2, 0);
  EncodeFixed32(raw + 4, datLen);
}

size_t WriteSubfield(uint16_t identifier, const char* text, File* headerFile) {
  const size_t length = std::strlen(text);
  if (length > 0xFFFFFFFFu - jam::kSubfieldHeaderSize) return 0;
  uint8_t raw[jam::kSubfieldHeaderSize];
  EncodeSubfieldHeader(raw, identifier, static_cast<uint32_t>(length));
  if (!headerFile->Write(raw, sizeof raw)) return 0;
  if (length > 0 && !headerFile->Write(text, length)) return 0;
  return length + jam::kSubfieldHeaderSize;
}

bool JamRecord::add(uint16_t identifier, const void* data, size_t length) {
  if (capacity_ < used_ || length > capacity_ - used_ ||
      capacity_ - used_ - length < jam::kSubfieldHeaderSize)
    return false;
  // SubfieldLen is 32-bit.
  if (static_cast<uint64_t>(used_ - jam::kHeaderSize) + jam::kSubfieldHeaderSize + length >
      0xFFFFFFFFull)
    return false;
  EncodeSubfieldHeader(buffer_ + used_, identifier, static_cast<uint32_t>(length));
  last_ = used_;
  used_ += jam::kSubfieldHeaderSize;
  if (length > 0) std::memcpy(buffer_ + used_, data, length);
  used_ += length;
  return true;
}

bool JamRecord::extendLast(const void* data, size_t length) {
  if (last_ == 0 || length > capacity_ - used_) return false;
  if (static_cast<uint64_t>(used_ - jam::kHeaderSize) + length > 0xFFFFFFFFull) return false;
  const uint32_t datLen = DecodeFixed32(buffer_ + last_ + 4);
  EncodeFixed32(buffer_ + last_ + 4, datLen + static_cast<uint32_t>(length));
  if (length > 0) std::memcpy(buffer_ + used_, data, length);
  used_ += length;
  return true;
}

void JamSubfieldReader::begin(File* jhr, int64_t headerOffset, uint32_t subfieldLen,
                              uint8_t* buffer, size_t capacity) {
  file_ = jhr;
  start_ = headerOffset + static_cast<int64_t>(jam::kHeaderSize);
  length_ = subfieldLen;
  used_ = 0;
  buffer_ = buffer;
  capacity_ = capacity;
  failed_ = false;
  inMemory_ = subfieldLen <= capacity;
  memory_ = buffer;
  if (inMemory_ && subfieldLen > 0 && !file_->ReadExactAt(start_, buffer_, subfieldLen))
    failed_ = true;
}

void JamSubfieldReader::beginInMemory(const uint8_t* subfields, uint32_t subfieldLen) {
  file_ = nullptr;
  start_ = 0;
  length_ = subfieldLen;
  used_ = 0;
  buffer_ = nullptr;
  capacity_ = 0;
  memory_ = subfields;
  inMemory_ = true;
  failed_ = false;
}

JamStatus JamSubfieldReader::next(JamSubfield* sf) {
  if (failed_) return JamStatus::kIoFailed;
  const uint32_t left = length_ - used_;
  if (left < jam::kSubfieldHeaderSize) return JamStatus::kEnd;
  uint8_t raw[jam::kSubfieldHeaderSize];
  const int64_t at = start_ + used_;
  if (inMemory_) {
    std::memcpy(raw, memory_ + used_, sizeof raw);
  } else if (!file_->ReadExactAt(at, raw, sizeof raw)) {
    failed_ = true;
    return JamStatus::kIoFailed;
  }
  sf->loId = DecodeFixed16(raw);
  sf->hiId = DecodeFixed16(raw + 2);
  sf->datLen = DecodeFixed32(raw + 4);
  const uint32_t room = left - static_cast<uint32_t>(jam::kSubfieldHeaderSize);
  const uint32_t inRecord = std::min(sf->datLen, room);
  sf->cut = inRecord < sf->datLen;
  if (inMemory_) {
    sf->data = memory_ + used_ + jam::kSubfieldHeaderSize;
    sf->held = inRecord;
  } else {
    const size_t n = std::min<size_t>(inRecord, capacity_);
    if (n > 0 && !file_->ReadExactAt(at + static_cast<int64_t>(jam::kSubfieldHeaderSize), buffer_, n)) {
      failed_ = true;
      return JamStatus::kIoFailed;
    }
    sf->data = buffer_;
    sf->held = n;
    if (n < sf->datLen) sf->cut = true;
  }
  // A subfield that runs past the record ends the walk after it.
  used_ = inRecord < sf->datLen ? length_
                                : used_ + static_cast<uint32_t>(jam::kSubfieldHeaderSize) + inRecord;
  return JamStatus::kOk;
}

// ---- Reading ---------------------------------------------------------------

JamStatus ReadJamBaseHeader(File* jhr, int64_t jhrSize, JamBaseHeader* header) {
  if (jhrSize < kFirstRecord) return JamStatus::kShortBaseHeader;
  uint8_t raw[jam::kBaseFieldsSize];
  if (!jhr->ReadExactAt(0, raw, sizeof raw)) return JamStatus::kIoFailed;
  JamBaseHeader h;
  h.decode(raw);
  if (!h.hasSignature()) return JamStatus::kNoBaseSignature;
  *header = h;
  return JamStatus::kOk;
}

JamStatus ReadJamHeaderAt(File* jhr, int64_t jhrSize, int64_t offset, JamMessageHeader* header) {
  if (offset < kFirstRecord || offset > jhrSize - static_cast<int64_t>(jam::kHeaderSize))
    return JamStatus::kIndexOutside;
  uint8_t raw[jam::kHeaderSize];
  if (!jhr->ReadExactAt(offset, raw, sizeof raw)) return JamStatus::kIoFailed;
  header->decode(raw);
  if (!header->hasSignature()) return JamStatus::kNoHeaderSignature;
  if (static_cast<int64_t>(header->subfieldLen) >
      jhrSize - offset - static_cast<int64_t>(jam::kHeaderSize))
    return JamStatus::kSubfieldsPastEnd;
  return JamStatus::kOk;
}

const uint8_t* ReadWindow::at(int64_t offset, size_t n, bool* failed) {
  if (offset >= start_ && static_cast<uint64_t>(offset - start_) + n <= held_)
    return buffer_ + (offset - start_);
  if (n > capacity_ || offset < 0) return nullptr;
  start_ = offset;
  held_ = 0;
  // Filled whole where the file allows, so that the next ranges come from
  // memory; a short read goes on until the range is in or the file ends.
  while (held_ < capacity_) {
    const int64_t got = file_->PositionalRead(offset + static_cast<int64_t>(held_),
                                              buffer_ + held_, capacity_ - held_);
    if (got < 0) {
      held_ = 0;
      *failed = true;
      return nullptr;
    }
    if (got == 0) break;
    held_ += static_cast<size_t>(got);
    if (held_ >= n) break;
  }
  return held_ >= n ? buffer_ : nullptr;
}

JamStatus ReadJamHeaderIn(ReadWindow* jhr, int64_t jhrSize, int64_t offset,
                          JamMessageHeader* header, const uint8_t** subfields) {
  *subfields = nullptr;
  if (offset < kFirstRecord || offset > jhrSize - static_cast<int64_t>(jam::kHeaderSize))
    return JamStatus::kIndexOutside;
  bool failed = false;
  const uint8_t* raw = jhr->at(offset, jam::kHeaderSize, &failed);
  if (raw == nullptr) return JamStatus::kIoFailed;
  header->decode(raw);
  if (!header->hasSignature()) return JamStatus::kNoHeaderSignature;
  if (static_cast<int64_t>(header->subfieldLen) >
      jhrSize - offset - static_cast<int64_t>(jam::kHeaderSize))
    return JamStatus::kSubfieldsPastEnd;
  if (header->subfieldLen <= jhr->capacity() - jam::kHeaderSize) {
    const uint8_t* record = jhr->at(offset, jam::kHeaderSize + header->subfieldLen, &failed);
    if (record == nullptr) return JamStatus::kIoFailed;
    *subfields = record + jam::kHeaderSize;
  }
  return JamStatus::kOk;
}

JamStatus JamHeaderWalk::next(JamMessageHeader* header, int64_t* offset) {
  if (done_ || next_ > size_ - static_cast<int64_t>(jam::kHeaderSize)) {
    done_ = true;
    return JamStatus::kEnd;
  }
  const JamStatus s = ReadJamHeaderAt(file_, size_, next_, header);
  if (s != JamStatus::kOk) {
    done_ = true;
    return s;
  }
  *offset = next_;
  next_ += static_cast<int64_t>(jam::kHeaderSize) + header->subfieldLen;
  return JamStatus::kOk;
}

void JamIndexWalk::begin(File* jdx, int64_t jdxSize, File* jhr, int64_t jhrSize, uint8_t* chunk,
                         size_t chunkRecords) {
  jdx_ = jdx;
  jhr_ = jhr;
  window_ = nullptr;
  jhrSize_ = jhrSize;
  count_ = jdxSize / static_cast<int64_t>(jam::kIndexRecordSize);
  ragged_ = jdxSize % static_cast<int64_t>(jam::kIndexRecordSize) != 0;
  position_ = 0;
  chunk_ = chunk;
  chunkRecords_ = chunkRecords ? chunkRecords : 1;
  chunkFirst_ = 0;
  chunkHeld_ = 0;
  done_ = false;
}

void JamIndexWalk::begin(File* jdx, int64_t jdxSize, ReadWindow* jhr, int64_t jhrSize,
                         uint8_t* chunk, size_t chunkRecords) {
  begin(jdx, jdxSize, static_cast<File*>(nullptr), jhrSize, chunk, chunkRecords);
  window_ = jhr;
}

JamStatus JamIndexWalk::next(JamIndexRecord* record, JamMessageHeader* header, int64_t* position) {
  if (done_) return JamStatus::kEnd;
  if (position_ >= count_) {
    done_ = true;
    return ragged_ ? JamStatus::kIndexLength : JamStatus::kEnd;
  }
  if (position_ < chunkFirst_ || position_ >= chunkFirst_ + static_cast<int64_t>(chunkHeld_)) {
    const size_t n = static_cast<size_t>(
        std::min<int64_t>(count_ - position_, static_cast<int64_t>(chunkRecords_)));
    if (!jdx_->ReadExactAt(position_ * static_cast<int64_t>(jam::kIndexRecordSize), chunk_,
                           n * jam::kIndexRecordSize)) {
      done_ = true;
      return JamStatus::kIoFailed;
    }
    chunkFirst_ = position_;
    chunkHeld_ = n;
  }
  record->decode(chunk_ + static_cast<size_t>(position_ - chunkFirst_) * jam::kIndexRecordSize);
  *position = position_++;
  if (record->empty()) return JamStatus::kEmptyRecord;
  const uint8_t* subfields = nullptr;
  const JamStatus s =
      window_ ? ReadJamHeaderIn(window_, jhrSize_, record->hdrOffset, header, &subfields)
              : ReadJamHeaderAt(jhr_, jhrSize_, record->hdrOffset, header);
  if (s == JamStatus::kIoFailed) done_ = true;
  return s;
}

// ---- Lock ------------------------------------------------------------------

bool WaitForBaseLock(Env* env, File* jhr, const std::string& stem, BaseLockObserver* observer) {
  const std::string text = "Waiting for access to message base (" + stem + ")...";
  observer->lockWarning(text.c_str());
  while (!jhr->LockByte(0)) {
    if (observer->breakPending()) return false;
    // Sixty seconds on the clock; sleeping returns early on a break.  The
    // number of sleeps is bounded too, so that a clock that does not move
    // cannot hold the wait for ever.
    const int64_t start = env->NowUtc();
    for (int sleeps = 0; sleeps < jam::kLockRetrySeconds; ++sleeps) {
      const int64_t waited = env->NowUtc() - start;
      if (waited < 0 || waited >= jam::kLockRetrySeconds) break;
      env->SleepSeconds(static_cast<int>(jam::kLockRetrySeconds - waited));
      if (observer->breakPending()) return false;
    }
  }
  return true;
}

// ---- The base of the toss and the scan ---------------------------------------

namespace {

// Opens an existing file for update, or creates it, in one open.
bool OpenOrCreate(Env* env, const std::string& path, File* file) {
  if (env->Open(path, OpenMode::kUpdate, Share::kDenyNone, file)) return true;
  if (env->Open(path, OpenMode::kCreateNew, Share::kDenyNone, file)) return true;
  // Created by someone else in between.
  return env->Open(path, OpenMode::kUpdate, Share::kDenyNone, file);
}

// The name a base file is made under before it gets its own.
const char kCreateTempName[] = "QXJ$$$$$.$$$";

}  // namespace

bool JamBase::createFile(const char* ext, File* file) {
  // The stem's directory and its name, which must be a plain one (not
  // "C:NAME", say).
  const size_t cut = stemPath_.find_last_of("\\/");
  const size_t start = cut == std::string::npos ? 0 : cut + 1;
  if (start >= stemPath_.size() || stemPath_.find(':', start) != std::string::npos) return false;
  if (!directory_.IsOpen() && !env_->OpenDirectory(stemPath_.substr(0, start), &directory_))
    return false;
  std::string name = stemPath_.substr(start) + ext;
  // Made whole under its name in one step that replaces nothing, with the
  // case the platform gives such files, and without the reading of the
  // whole directory that a creation through the path would cost once the
  // first file has changed it.
  UnpublishedFile made;
  if (!env_->CreateUnpublished(directory_, kCreateTempName, &made)) return false;
  const PublishResult r = env_->Publish(directory_, &made, kCreateTempName, &name);
  if (r != PublishResult::kDone) {
    env_->DiscardUnpublished(directory_, &made, kCreateTempName);
    return false;
  }
  return env_->OpenInDirectory(directory_, name, OpenMode::kUpdate, Share::kDenyNone, file) ==
         OpenStatus::kOpened;
}

bool JamBase::open(Env* env, const std::string& stemPath, std::string* failedPath) {
  close();
  env_ = env;
  header_ = JamBaseHeader();
  nextNumber_ = 1;
  appended_ = 0;
  knownIndexEnd_ = -1;
  lastRecordEnd_ = kFirstRecord;
  batched_ = false;
  dropHeld();
  stemPath_ = stemPath;
  failedPath_.clear();
  const char* exts[] = {".JHR", ".JDT", ".JDX"};
  File* files[] = {&jhr_, &jdt_, &jdx_};
  // First the files that are there, and which of the base's files are
  // missing in every spelling, all while the directory is as it was (so
  // that one listing of it serves every look-up); then the missing ones are
  // made.
  bool missing[3] = {false, false, false};
  bool anyMissing = false;
  for (int i = 0; i < 3; ++i) {
    const std::string path = stemPath + exts[i];
    if (!env->Open(path, OpenMode::kUpdate, Share::kDenyNone, files[i])) {
      missing[i] = !env->FileExists(path) && !env->DirectoryExists(path) &&
                   !env->IsSymbolicLink(path);
      anyMissing = anyMissing || missing[i];
    }
  }
  // The lastread file matters only to a base being made (see prepare()).
  lastreadMissing_ = anyMissing && !env->FileExists(stemPath + ".JLR") &&
                     !env->DirectoryExists(stemPath + ".JLR") &&
                     !env->IsSymbolicLink(stemPath + ".JLR");
  for (int i = 0; i < 3; ++i) {
    if (files[i]->IsOpen()) continue;
    const std::string path = stemPath + exts[i];
    if ((missing[i] && createFile(exts[i], files[i])) || OpenOrCreate(env, path, files[i]))
      continue;
    if (failedPath) *failedPath = path;
    closeFiles();
    return false;
  }
  return true;
}

bool JamBase::lock(const std::string& stem, BaseLockObserver* observer) {
  locked_ = WaitForBaseLock(env_, &jhr_, stem, observer);
  return locked_;
}

JamStatus JamBase::prepare(uint32_t dateCreated, bool* created) {
  if (created) *created = false;
  const int64_t size = jhr_.Size();
  if (size < 0) return ioFailed(".JHR");
  // A base header cut short beside an empty index is a creation that was
  // interrupted: no reader can find a message in such a base, and it is
  // made whole.
  const int64_t indexSize = size > 0 && size < kFirstRecord ? jdx_.Size() : -1;
  if (size == 0 || indexSize == 0) {
    uint8_t raw[jam::kBaseHeaderSize] = {};
    JamBaseHeader h;
    h.dateCreated = dateCreated;
    h.encode(raw);
    if (!jhr_.WriteAt(0, raw, sizeof raw)) {
      if (size == 0) jhr_.Truncate(0);
      return ioFailed(".JHR");
    }
    header_ = h;
    if (created) *created = true;
    // A new base gets an empty lastread file beside it, as every JAM base
    // has one: other JAM programs take a base without it for no base at all
    // and create a new one over its messages.  One that exists is left alone.
    File lastread;
    if (!(lastreadMissing_ && createFile(".JLR", &lastread)))
      env_->Open(stemPath_ + ".JLR", OpenMode::kCreateNew, Share::kDenyNone, &lastread);
    return JamStatus::kOk;
  }
  const JamStatus s = ReadJamBaseHeader(&jhr_, size, &header_);
  return s == JamStatus::kIoFailed ? ioFailed(".JHR") : s;
}

JamStatus JamBase::prepareAppend() {
  int64_t jdxSize = jdx_.Size();
  const int64_t jhrSize = jhr_.Size();
  if (jdxSize < 0) return ioFailed(".JDX");
  if (jhrSize < 0) return ioFailed(".JHR");
  // Under the lock nobody else is writing: a piece of an index record at
  // the end is what a write stopped half-way left, and no reader can use
  // it.  It is cut off (once the rest of the base checks out) so that the
  // index stays a whole number of records.
  raggedIndex_ = jdxSize;
  jdxSize -= jdxSize % static_cast<int64_t>(jam::kIndexRecordSize);
  const int64_t count = jdxSize / static_cast<int64_t>(jam::kIndexRecordSize);
  // Back from the end to the last record that points at a header.
  uint8_t chunk[512 * jam::kIndexRecordSize];
  const int64_t perChunk = 512;
  int64_t end = count;
  int64_t emptyAfter = 0;
  while (end > 0) {
    const int64_t first = std::max<int64_t>(0, end - perChunk);
    const size_t n = static_cast<size_t>(end - first);
    if (!jdx_.ReadExactAt(first * static_cast<int64_t>(jam::kIndexRecordSize), chunk,
                          n * jam::kIndexRecordSize))
      return ioFailed(".JDX");
    for (size_t i = n; i-- > 0;) {
      JamIndexRecord r;
      r.decode(chunk + i * jam::kIndexRecordSize);
      if (r.empty()) {
        ++emptyAfter;
        continue;
      }
      JamMessageHeader h;
      const JamStatus s = ReadJamHeaderAt(&jhr_, jhrSize, r.hdrOffset, &h);
      if (s == JamStatus::kIoFailed) return ioFailed(".JHR");
      if (s != JamStatus::kOk) return s;
      nextNumber_ = NextNumberAfter(h.messageNumber, static_cast<uint32_t>(emptyAfter + 1));
      lastRecordEnd_ = static_cast<int64_t>(r.hdrOffset) + static_cast<int64_t>(jam::kHeaderSize) +
                       h.subfieldLen;
      knownIndexEnd_ = jdxSize;
      return cutUnfinishedRecord(jhrSize);
    }
    end = first;
  }
  // No record points at a header: the numbers go on from BaseMsgNum.
  const uint32_t base = header_.baseMsgNum ? header_.baseMsgNum : 1;
  nextNumber_ = count == 0 ? base : NextNumberAfter(base, static_cast<uint32_t>(count));
  lastRecordEnd_ = kFirstRecord;
  knownIndexEnd_ = jdxSize;
  return cutUnfinishedRecord(jhrSize);
}

JamStatus JamBase::cutUnfinishedRecord(int64_t jhrSize) {
  if (raggedIndex_ != knownIndexEnd_ && !jdx_.Truncate(knownIndexEnd_)) return ioFailed(".JDX");
  // The records after the last indexed one (records another program wrote
  // without reaching its index, or, after a squash, records whose numbers
  // come earlier) are kept as long as they are whole; what follows the last
  // whole one is a record whose write stopped half-way, and is cut off so
  // that a reader walking the headers one after another does not run into
  // it.
  int64_t at = lastRecordEnd_;
  uint8_t raw[jam::kHeaderSize];
  while (at <= jhrSize - static_cast<int64_t>(jam::kHeaderSize)) {
    if (!jhr_.ReadExactAt(at, raw, sizeof raw)) return ioFailed(".JHR");
    JamMessageHeader h;
    h.decode(raw);
    if (!h.hasSignature() ||
        static_cast<int64_t>(h.subfieldLen) > jhrSize - at - static_cast<int64_t>(jam::kHeaderSize))
      break;
    at += static_cast<int64_t>(jam::kHeaderSize) + h.subfieldLen;
  }
  if (at < jhrSize && !jhr_.Truncate(at)) return ioFailed(".JHR");
  return JamStatus::kOk;
}

JamStatus JamBase::measureEnds(int64_t* jdtEnd, int64_t* jhrEnd, int64_t* jdxEnd,
                               bool* renumbered) {
  // The ends of the three files now, under the lock: another program may
  // have appended since the base was opened, and nothing it wrote may be
  // overwritten.
  *jdxEnd = jdx_.Size();
  if (*jdxEnd < 0) return ioFailed(".JDX");
  *renumbered = *jdxEnd != knownIndexEnd_;
  if (*renumbered) {
    const JamStatus s = prepareAppend();
    if (s != JamStatus::kOk) return s;
    *jdxEnd = knownIndexEnd_;
  }
  *jdtEnd = jdt_.Size();
  *jhrEnd = jhr_.Size();
  if (*jdtEnd < 0) return ioFailed(".JDT");
  if (*jhrEnd < 0) return ioFailed(".JHR");
  if (*jhrEnd < kFirstRecord) return JamStatus::kShortBaseHeader;
  if (*jhrEnd < lastRecordEnd_) return JamStatus::kSubfieldsPastEnd;
  return JamStatus::kOk;
}

JamStatus JamBase::append(JamMessageHeader* header, JamRecord* record, const uint8_t* text,
                          size_t textLength, uint32_t userCrc) {
  if (!batched_ || textLength > textCapacity_ || record->size() > recordCapacity_ ||
      jam::kIndexRecordSize > indexCapacity_) {
    // No batches, or a message larger than an empty batch: written now,
    // after what is held.
    const JamStatus s = commit();
    if (s != JamStatus::kOk) return s;
    return appendNow(header, record, text, textLength, userCrc);
  }
  if (!fits(textLength, record->size())) {
    const JamStatus s = commit();
    if (s != JamStatus::kOk) return s;
  }
  const int64_t textAt = textBase_ + static_cast<int64_t>(textsHeld_);
  const int64_t recordAt = recordBase_ + static_cast<int64_t>(recordsHeld_);
  if (textAt + static_cast<int64_t>(textLength) > kMaxOffset ||
      recordAt + static_cast<int64_t>(record->size()) > kMaxOffset)
    return JamStatus::kFull;
  if (heldCount_ == 0) firstHeldNumber_ = nextNumber_;
  header->subfieldLen = record->subfieldLen();
  header->messageNumber = nextNumber_;
  header->txtOffset = static_cast<uint32_t>(textAt);
  header->txtLen = static_cast<uint32_t>(textLength);
  header->encode(record->data());
  if (textLength > 0) std::memcpy(texts_ + textsHeld_, text, textLength);
  textsHeld_ += textLength;
  std::memcpy(records_ + recordsHeld_, record->data(), record->size());
  recordsHeld_ += record->size();
  JamIndexRecord idx;
  idx.userCrc = userCrc;
  idx.hdrOffset = static_cast<uint32_t>(recordAt);
  idx.encode(index_ + indexHeld_);
  indexHeld_ += jam::kIndexRecordSize;
  ++heldCount_;
  nextNumber_ = NextNumberAfter(nextNumber_, 1);
  return JamStatus::kOk;
}

void JamBase::holdBatches(uint8_t* texts, size_t textCapacity, uint8_t* records,
                          size_t recordCapacity, uint8_t* index, size_t indexCapacity) {
  batched_ = true;
  texts_ = texts;
  records_ = records;
  index_ = index;
  textCapacity_ = textCapacity;
  recordCapacity_ = recordCapacity;
  indexCapacity_ = indexCapacity;
  dropHeld();
  // The offsets of held messages are worked out from these ends and moved
  // at the commit when the files have grown meanwhile.
  textBase_ = std::max<int64_t>(0, jdt_.Size());
  recordBase_ = std::max<int64_t>(lastRecordEnd_, jhr_.Size());
}

void JamBase::dropHeld() {
  textsHeld_ = recordsHeld_ = indexHeld_ = 0;
  heldCount_ = 0;
}

void JamBase::moveHeld(int64_t textShift, int64_t recordShift, uint32_t firstNumber) {
  uint32_t number = firstNumber;
  for (size_t at = 0; at + jam::kHeaderSize <= recordsHeld_;) {
    uint8_t* h = records_ + at;
    EncodeFixed32(h + jam::kTxtOffset,
                  static_cast<uint32_t>(DecodeFixed32(h + jam::kTxtOffset) + textShift));
    EncodeFixed32(h + jam::kMessageNumber, number);
    number = NextNumberAfter(number, 1);
    at += jam::kHeaderSize + DecodeFixed32(h + jam::kSubfieldLen);
  }
  for (size_t at = 0; at < indexHeld_; at += jam::kIndexRecordSize) {
    uint8_t* r = index_ + at + 4;
    EncodeFixed32(r, static_cast<uint32_t>(DecodeFixed32(r) + recordShift));
  }
  nextNumber_ = number;
}

JamStatus JamBase::commit() {
  if (heldCount_ == 0) return JamStatus::kOk;
  int64_t jdtEnd = 0, jhrEnd = 0, jdxEnd = 0;
  bool renumbered = false;
  JamStatus s = measureEnds(&jdtEnd, &jhrEnd, &jdxEnd, &renumbered);
  if (s == JamStatus::kOk && (jdtEnd + static_cast<int64_t>(textsHeld_) > kMaxOffset ||
                              jhrEnd + static_cast<int64_t>(recordsHeld_) > kMaxOffset))
    s = JamStatus::kFull;
  if (s != JamStatus::kOk) {
    nextNumber_ = firstHeldNumber_;
    dropHeld();
    return s;
  }
  // measureEnds found the next number again when the index had moved.
  const uint32_t first = renumbered ? nextNumber_ : firstHeldNumber_;
  if (renumbered || jdtEnd != textBase_ || jhrEnd != recordBase_)
    moveHeld(jdtEnd - textBase_, jhrEnd - recordBase_, first);

  // Texts first, then the records, then the index records: a stop between
  // any two leaves a base whose index points only at complete records with
  // their texts in place.
  if (textsHeld_ > 0 && !jdt_.PositionalWrite(jdtEnd, texts_, textsHeld_)) {
    jdt_.Truncate(jdtEnd);
    s = ioFailed(".JDT");
  } else if (!jhr_.PositionalWrite(jhrEnd, records_, recordsHeld_)) {
    jhr_.Truncate(jhrEnd);
    jdt_.Truncate(jdtEnd);
    s = ioFailed(".JHR");
  } else if (!jdx_.PositionalWrite(jdxEnd, index_, indexHeld_)) {
    jdx_.Truncate(jdxEnd);
    jhr_.Truncate(jhrEnd);
    jdt_.Truncate(jdtEnd);
    s = ioFailed(".JDX");
  }
  if (s != JamStatus::kOk) {
    nextNumber_ = first;
    dropHeld();
    return s;
  }
  knownIndexEnd_ = jdxEnd + static_cast<int64_t>(indexHeld_);
  textBase_ = jdtEnd + static_cast<int64_t>(textsHeld_);
  recordBase_ = jhrEnd + static_cast<int64_t>(recordsHeld_);
  lastRecordEnd_ = recordBase_;
  appended_ += heldCount_;
  header_.activeMsgs += heldCount_;
  dropHeld();
  return JamStatus::kOk;
}

JamStatus JamBase::appendNow(JamMessageHeader* header, JamRecord* record, const uint8_t* text,
                             size_t textLength, uint32_t userCrc) {
  int64_t jdtEnd = 0, jhrEnd = 0, jdxEnd = 0;
  bool renumbered = false;
  const JamStatus measured = measureEnds(&jdtEnd, &jhrEnd, &jdxEnd, &renumbered);
  if (measured != JamStatus::kOk) return measured;
  if (jdtEnd + static_cast<int64_t>(textLength) > kMaxOffset ||
      jhrEnd + static_cast<int64_t>(record->size()) > kMaxOffset)
    return JamStatus::kFull;

  header->subfieldLen = record->subfieldLen();
  header->messageNumber = nextNumber_;
  header->txtOffset = static_cast<uint32_t>(jdtEnd);
  header->txtLen = static_cast<uint32_t>(textLength);
  header->encode(record->data());
  uint8_t rawIndex[jam::kIndexRecordSize];
  JamIndexRecord idx;
  idx.userCrc = userCrc;
  idx.hdrOffset = static_cast<uint32_t>(jhrEnd);
  idx.encode(rawIndex);

  // Text first, then header and subfields, then the index record (see
  // commit()).
  if (textLength > 0 && !jdt_.WriteAt(jdtEnd, text, textLength)) {
    jdt_.Truncate(jdtEnd);
    return ioFailed(".JDT");
  }
  if (!jhr_.WriteAt(jhrEnd, record->data(), record->size())) {
    jhr_.Truncate(jhrEnd);
    jdt_.Truncate(jdtEnd);
    return ioFailed(".JHR");
  }
  if (!jdx_.WriteAt(jdxEnd, rawIndex, sizeof rawIndex)) {
    jdx_.Truncate(jdxEnd);
    jhr_.Truncate(jhrEnd);
    jdt_.Truncate(jdtEnd);
    return ioFailed(".JDX");
  }
  knownIndexEnd_ = jdxEnd + static_cast<int64_t>(jam::kIndexRecordSize);
  lastRecordEnd_ = jhrEnd + static_cast<int64_t>(record->size());
  textBase_ = jdtEnd + static_cast<int64_t>(textLength);
  recordBase_ = lastRecordEnd_;
  nextNumber_ = NextNumberAfter(nextNumber_, 1);
  ++appended_;
  ++header_.activeMsgs;
  return JamStatus::kOk;
}

JamStatus JamBase::writeCounters(bool withActive) {
  // From the values on disk: a program that changed them meanwhile keeps
  // its change.
  const int64_t size = jhr_.Size();
  if (size < 0) return ioFailed(".JHR");
  JamBaseHeader disk;
  const JamStatus s = ReadJamBaseHeader(&jhr_, size, &disk);
  if (s == JamStatus::kIoFailed) return ioFailed(".JHR");
  if (s != JamStatus::kOk) return s;
  uint8_t raw[8];
  EncodeFixed32(raw, disk.modCounter + 1);
  EncodeFixed32(raw + 4, withActive ? disk.activeMsgs + appended_ : disk.activeMsgs);
  if (!jhr_.WriteAt(jam::kBaseModCounter, raw, withActive ? 8 : 4)) return ioFailed(".JHR");
  header_.modCounter = disk.modCounter + 1;
  if (withActive) header_.activeMsgs = disk.activeMsgs + appended_;
  return JamStatus::kOk;
}

JamStatus JamBase::closeAfterToss() {
  const JamStatus committed = commit();
  const JamStatus s = writeCounters(true);
  closeFiles();
  return committed != JamStatus::kOk ? committed : s;
}

JamStatus JamBase::closeAfterScan() {
  const JamStatus s = writeCounters(false);
  closeFiles();
  return s;
}

void JamBase::close() { closeFiles(); }

JamStatus JamBase::ioFailed(const char* ext) {
  failedPath_ = stemPath_ + ext;
  return JamStatus::kIoFailed;
}

void JamBase::closeFiles() {
  if (locked_ && jhr_.IsOpen()) jhr_.UnlockByte(0);
  locked_ = false;
  jdx_.Close();
  jhr_.Close();
  jdt_.Close();
  directory_.Close();
}

}  // namespace qx
