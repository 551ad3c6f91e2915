// Stored-message files: header coding, naming, numbering, listing, the 1.MSG
// rule and the high-water mark.

#include "store/stored_message.h"

#include <algorithm>
#include <cstring>

#include "platform/names.h"
#include "store/coding.h"

namespace qx {

namespace {

// Appends the decimal digits of v to *out.
void AppendDecimal(uint32_t v, std::string* out) {
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out->push_back(digits[--n]);
}

// A name is taken when a file or a directory of that name exists.
bool NameTaken(Env* env, const std::string& path) {
  return env->FileExists(path) || env->DirectoryExists(path);
}

}  // namespace

bool CanonicalMessageName(const std::string& name, uint32_t* number) {
  if (name.size() < 5 || name[0] < '1' || name[0] > '9') return false;
  const size_t digits = name.size() - 4;
  if (digits > 10 || !EqualIgnoringAsciiCase(name.data() + digits, 4, ".MSG", 4)) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *number = static_cast<uint32_t>(v);
  return true;
}

// The one list of the header's fields, for both directions.  The decoded
// arrays are one byte wider than their fields; a text is bounded by the field
// whether or not its array holds a NUL inside the field.
//
// The names are written as at most 35 characters and a NUL: the *.MSG and
// packet readers of other programs take no more, and would lose the 36th
// character of a name that fills its field.  A name read is still bounded
// by the whole field.
template <class Coder, class Record>
void StoredMessageHeader::Fields(const Coder& c, Record& r) {
  c.cstring(msg::kFromUserName, r.fromUserName);
  c.cstring(msg::kToUserName, r.toUserName);
  c.text(msg::kSubject, r.subject);
  c.text(msg::kDateTime, r.dateTime);
  c.u16(msg::kTimesRead, r.timesRead);
  c.u16(msg::kDestNode, r.destNode);
  c.u16(msg::kOrigNode, r.origNode);
  c.u16(msg::kCost, r.cost);
  c.u16(msg::kOrigNet, r.origNet);
  c.u16(msg::kDestNet, r.destNet);
  c.u16(msg::kDestZone, r.destZone);
  c.u16(msg::kOrigZone, r.origZone);
  c.u16(msg::kDestPoint, r.destPoint);
  c.u16(msg::kOrigPoint, r.origPoint);
  c.u16(msg::kReplyTo, r.replyTo);
  c.u16(msg::kAttribute, r.attribute);
  c.u16(msg::kNextReply, r.nextReply);
}

void StoredMessageHeader::decode(const uint8_t* raw) { Fields(FieldDecoder(raw), *this); }
void StoredMessageHeader::encode(uint8_t* raw) const { Fields(FieldEncoder(raw), *this); }

bool MarkStoredMessageReceived(File* file) {
  uint8_t raw[msg::kHeaderSize];
  if (!file->ReadExactAt(0, raw, sizeof raw)) return false;
  uint8_t* field = raw + msg::kAttribute;
  EncodeFixed16(field, static_cast<uint16_t>(DecodeFixed16(field) | msg::kReceived));
  return file->WriteAt(msg::kAttribute, field, 2);
}

int64_t ReadStoredMessageHeader(File* file, StoredMessageHeader* header, uint8_t* raw) {
  uint8_t buf[msg::kHeaderSize] = {};
  size_t got = 0;
  while (got < msg::kHeaderSize) {
    const int64_t n = file->Read(buf + got, msg::kHeaderSize - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  header->decode(buf);
  if (raw != nullptr) std::memcpy(raw, buf, msg::kHeaderSize);
  return static_cast<int64_t>(got);
}

void FormatDateTime(const CivilTime& t, char out[20]) {
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Two digits of a value, kept in 0..99 so that the widths never vary.
  auto two = [](char* p, int v) {
    v %= 100;
    if (v < 0) v += 100;
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  const char* month = (t.month >= 1 && t.month <= 12) ? kMonths[t.month - 1] : "???";
  two(out, t.day);
  out[2] = ' ';
  std::memcpy(out + 3, month, 3);
  out[6] = ' ';
  two(out + 7, t.year);
  out[9] = ' ';
  out[10] = ' ';
  two(out + 11, t.hour);
  out[13] = ':';
  two(out + 14, t.minute);
  out[16] = ':';
  two(out + 17, t.second);
  out[19] = '\0';
}

void MessageFileName(const std::string& dir, uint32_t number, std::string* out) {
  out->assign(dir);
  AppendDecimal(number, out);
  out->append(".MSG");
}

uint32_t MessageNumberOfName(const std::string& name) {
  uint32_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    v = v * 10u + static_cast<uint32_t>(c - '0');  // wraps: truncated to 32 bits
  }
  return v;
}

size_t ListMessageNumbers(Env* env, const std::string& dir, std::vector<uint16_t>* numbers) {
  numbers->clear();
  const std::vector<std::string> names = env->ListFiles(dir, "*.MSG");
  numbers->reserve(names.size());
  for (const std::string& name : names)
    numbers->push_back(static_cast<uint16_t>(MessageNumberOfName(name)));
  std::sort(numbers->begin(), numbers->end());
  return numbers->size();
}

uint16_t FirstMessageMark(Env* env, const std::string& dir) {
  std::string path;
  MessageFileName(dir, 1, &path);
  File file;
  if (!env->Open(path, OpenMode::kRead, Share::kDenyNone, &file)) return 0;
  uint8_t raw[msg::kHeaderSize];
  if (!file.ReadExact(raw, sizeof raw)) return 0;
  // The file is untrusted: a header whose date field holds no NUL is no
  // stored message (text, or any other bytes), and a mark of 65535 would
  // take the numbers past what 16-bit reply fields can name.
  if (BoundedLength(raw + msg::kDateTime, msg::kDateTimeWidth) == msg::kDateTimeWidth) return 0;
  const uint16_t mark = DecodeFixed16(raw + msg::kReplyTo);
  return mark == 0xFFFF ? 0 : mark;
}

uint32_t FirstFreeNumber(Env* env, const std::string& dir) {
  return FirstFreeNumber(env, dir, env->ListFiles(dir, "*.MSG"));
}

uint32_t FirstFreeNumber(Env* env, const std::string& dir, const std::vector<std::string>& names) {
  if (names.empty()) return 2;
  const uint32_t first = std::max<uint32_t>(2, uint32_t{FirstMessageMark(env, dir)} + 1);
  // The listing tells which numbers have a file; only a number it does not
  // name is probed, so a directory of thousands of files costs one search
  // and a few probes (a directory of that name is never listed).
  std::vector<uint32_t> taken;
  taken.reserve(names.size());
  for (const std::string& name : names) {
    uint32_t n;
    if (CanonicalMessageName(name, &n)) taken.push_back(n);
  }
  std::sort(taken.begin(), taken.end());
  std::string path;
  size_t i = 0;
  for (uint32_t n = first;; ++n) {
    while (i < taken.size() && taken[i] < n) ++i;
    if (i < taken.size() && taken[i] == n) continue;
    MessageFileName(dir, n, &path);
    if (!NameTaken(env, path) || n == 0xFFFFFFFFu) return n;
  }
}

uint32_t NumberAfterHighest(Env* env, const std::string& dir) {
  const std::vector<std::string> names = env->ListFiles(dir, "*.MSG");
  if (names.empty()) return 2;
  uint32_t highest = std::max<uint32_t>(1, FirstMessageMark(env, dir));
  for (const std::string& name : names) highest = std::max(highest, MessageNumberOfName(name));
  return highest == 0xFFFFFFFFu ? highest : highest + 1;
}

bool WriteMessagePieces(File* file, const uint8_t* header, const TextPiece* pieces,
                        size_t pieceCount) {
  bool ok = header == nullptr || file->Write(header, msg::kHeaderSize);
  for (size_t i = 0; ok && i < pieceCount; ++i) {
    const TextPiece& p = pieces[i];
    if (p.length == 0) continue;
    if (!p.source) {
      ok = file->Write(p.data, p.length);
      continue;
    }
    ok = p.buffer && p.bufferSize > 0;
    for (size_t done = 0; ok && done < p.length;) {
      const size_t n = std::min(p.bufferSize, p.length - done);
      ok = p.source->ReadExactAt(p.offset + static_cast<int64_t>(done), p.buffer, n) &&
           file->Write(p.buffer, n);
      done += n;
    }
  }
  return ok;
}

WriteResult WriteStoredMessage(Env* env, const std::string& path, const uint8_t* header,
                               const TextPiece* pieces, size_t pieceCount) {
  File file;
  if (!env->Open(path, OpenMode::kCreateNew, Share::kDenyNone, &file))
    return NameTaken(env, path) ? WriteResult::kExists : WriteResult::kFailed;
  const bool ok = WriteMessagePieces(&file, header, pieces, pieceCount);
  file.Close();
  if (!ok) {
    // The file is ours and incomplete: leave no half message behind for the
    // mailer to send.
    env->DeleteFile(path);
    return WriteResult::kFailed;
  }
  return WriteResult::kWritten;
}

WriteResult WriteStoredMessageFree(Env* env, const std::string& dir, uint32_t* number,
                                   std::string* path, const uint8_t* header,
                                   const TextPiece* pieces, size_t pieceCount,
                                   uint32_t foreignFrom, const std::vector<uint32_t>* known,
                                   std::string* tempBuffer) {
  std::string local;
  std::string& temp = tempBuffer ? *tempBuffer : local;
  temp.assign(dir);
  temp.append(kExportTempName);
  // The temporary file is created exclusively, so nothing else is ever
  // written through.  One that exists was left by a run that was stopped:
  // it is ours, and is removed before the one retry.
  WriteResult wrote = WriteStoredMessage(env, temp, header, pieces, pieceCount);
  if (wrote == WriteResult::kExists && env->DeleteFile(temp))
    wrote = WriteStoredMessage(env, temp, header, pieces, pieceCount);
  if (wrote != WriteResult::kWritten) {
    *path = temp;
    return WriteResult::kFailed;
  }
  uint32_t n = *number < 2 ? 2 : *number;
  for (;;) {
    MessageFileName(dir, n, path);
    switch (env->RenameNoReplace(temp, *path)) {
      case PublishResult::kDone:
        *number = n;
        return WriteResult::kWritten;
      case PublishResult::kFailed:
        env->DeleteFile(temp);
        return WriteResult::kFailed;
      case PublishResult::kExists:
        if (n >= foreignFrom &&
            !(known && std::binary_search(known->begin(), known->end(), n)) &&
            env->FileExists(*path)) {
          env->DeleteFile(temp);
          *number = n;
          return WriteResult::kExists;
        }
        if (n == 0xFFFFFFFFu) {
          env->DeleteFile(temp);
          return WriteResult::kFailed;
        }
        ++n;
        break;
    }
  }
}

uint64_t NextInboundNumber(Env* env, const std::string& dir, uint8_t oneMsgMode, uint32_t* mark) {
  uint32_t value = 0;
  const bool valid = ReadHighWaterMark(env, dir, &value);
  if (mark) *mark = valid ? value : 0;
  if (valid) return uint64_t{value} + 1;
  return oneMsgMode && KeepsFirstMessage(env, dir, oneMsgMode) ? 1 : 2;
}

bool KeepsFirstMessage(Env* env, const std::string& dir, uint8_t oneMsgMode) {
  if (oneMsgMode == 0) return false;
  std::string path;
  MessageFileName(dir, 1, &path);
  if (!env->FileExists(path)) return false;
  const int64_t size = env->FileSize(path);
  if (size <= static_cast<int64_t>(msg::kHeaderSize) + 6) return false;
  if (oneMsgMode != 2) return true;
  File file;
  if (!env->Open(path, OpenMode::kRead | kNoFollow, Share::kDenyNone, &file)) return true;
  uint8_t raw[msg::kHeaderSize + 6];
  if (!file.ReadExact(raw, sizeof raw)) return true;
  const uint16_t attribute = DecodeFixed16(raw + msg::kAttribute);
  const bool privateSent = (attribute & msg::kPrivate) && (attribute & msg::kSent);
  return !(privateSent && std::memcmp(raw + msg::kHeaderSize, "NOECHO", 6) == 0);
}

bool ReadHighWaterMark(Env* env, const std::string& dir, uint32_t* mark) {
  std::string path = dir + kHighWaterName;
  File file;
  if (!env->Open(path, OpenMode::kRead | kNoFollow, Share::kDenyNone, &file)) return false;
  if (file.Size() != 4) return false;
  uint8_t raw[4];
  if (!file.ReadExact(raw, 4)) return false;
  const uint32_t value = DecodeFixed32(raw);
  if (value == 0) return false;  // 0 is written to mean "no mark"
  MessageFileName(dir, value, &path);
  if (!env->FileExists(path)) return false;
  *mark = value;
  return true;
}

bool WriteHighWaterMark(Env* env, const std::string& dir, uint32_t mark, std::string* path) {
  std::string name, temp;
  const bool ok = WriteHighWaterMark(env, dir, mark, &name, &temp);
  if (!ok && path != nullptr) *path = name;
  return ok;
}

bool WriteHighWaterMark(Env* env, const std::string& dir, uint32_t mark, std::string* path,
                        std::string* temp, bool durable) {
  path->assign(dir);
  path->append(kHighWaterName);
  uint8_t raw[4];
  EncodeFixed32(raw, mark);
  return ReplaceSmallFile(env, *path, raw, 4, temp, durable);
}

void DeleteHighWaterMark(Env* env, const std::string& dir) {
  env->DeleteFile(dir + kHighWaterName);
}

}  // namespace qx
