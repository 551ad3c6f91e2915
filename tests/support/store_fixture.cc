// Test helpers for the message stores; see store_fixture.h.

#include "support/store_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <iterator>

#include "store/crc32.h"

namespace fs = std::filesystem;

namespace qxtest {

namespace {

// Low byte first: 0x1234 at 0 is stored as 0x34, 0x12. Indexing does not grow the string, so it
// must already reach past at + 1.
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
uint16_t Get16(const std::string& b, size_t at) {
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
  // signed.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}
// A NUL-terminated field: cut to the width, zeros after it.
void PutText(std::string& b, size_t at, size_t width, const std::string& s) {
  // The replaced range is as long as its replacement, so the buffer keeps its size and the later
  // offsets stay right. Bytes after a short text are left as they were, which is why callers start
  // from a zeroed buffer.
  b.replace(at, std::min(s.size(), width), s.substr(0, width));
}
// Stops at the first NUL or at the field's width, so a name that fills its field is read whole
// without a terminator.
std::string GetText(const std::string& b, size_t at, size_t width) {
  size_t n = 0;
  while (n < width && b[at + n] != '\0') ++n;
  return b.substr(at, n);
}

// Accepts decimal digits followed by .MSG in any case and sets *number only on success. "12.msg"
// gives 12, while ".MSG" and "1A.MSG" are refused.
bool IsMsgName(const std::string& name, uint32_t* number) {
  if (name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (ext != ".MSG") return false;
  uint64_t v = 0;
  for (size_t i = 0; i + 4 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
    // Tested after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits.
    if (v > 0xFFFFFFFFu) return false;
  }
  *number = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string and afterwards
  // holds the name of the created directory.
  std::string pattern = (fs::temp_directory_path() / "qxstore.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    pattern = fs::temp_directory_path().string();
  }
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  // The variable's presence decides, not its value: even an empty one keeps the directory.
  if (std::getenv("QX_KEEP_TMP") != nullptr) return;
  // With an error code remove_all reports failures there instead of throwing, which inside a
  // destructor would end the test process.
  std::error_code ec;
  // Read-only files are removed too: the directory's write permission is
  // what counts on POSIX.
  fs::remove_all(path_, ec);
}

// Only the last component is matched without regard to case; the directories above it must be
// spelled as on disk. An exact match wins, otherwise the first match in directory order, which the
// library does not specify.
std::string OnDisk(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  const fs::path p(path);
  const std::string want = p.filename().string();
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  // A missing or unreadable directory yields no entries here instead of an exception, so the path
  // comes back as given.
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // Equal lengths are also what keeps want[i] in range below.
    if (name.size() != want.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < name.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) ==
             std::tolower(static_cast<unsigned char>(want[i]));
    if (same) return (dir / name).string();
  }
  return path;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(OnDisk(path), std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  // The path is used exactly as given, not looked up through OnDisk: on a case-sensitive file
  // system, a file whose name differs only in case stays beside the new one.
  const fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE returns from the function it stands in, so this function has to keep its void
  // return type.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string EncodeStoredMsg(const StoredMsg& m) {
  // The zero fill supplies the padding after short strings.
  std::string b(190, '\0');
  PutText(b, 0, 36, m.from);
  PutText(b, 36, 36, m.to);
  PutText(b, 72, 72, m.subject);
  PutText(b, 144, 20, m.dateTime);
  Put16(b, 164, m.timesRead);
  // The order of the two addresses is not uniform: nodes, zones and points have the destination
  // first, but the nets at 172 and 174 have the origin first. DecodeStoredMsg mirrors these
  // offsets.
  Put16(b, 166, m.dest.node);
  Put16(b, 168, m.orig.node);
  Put16(b, 170, m.cost);
  Put16(b, 172, m.orig.net);
  Put16(b, 174, m.dest.net);
  Put16(b, 176, m.dest.zone);
  Put16(b, 178, m.orig.zone);
  Put16(b, 180, m.dest.point);
  Put16(b, 182, m.orig.point);
  Put16(b, 184, m.replyTo);
  Put16(b, 186, m.attribute);
  Put16(b, 188, m.nextReply);
  return b + m.text;
}

bool DecodeStoredMsg(const std::string& b, StoredMsg* m) {
  // On failure *m is left untouched. Exactly 190 bytes is a valid message with an empty text, as
  // substr(190) at the end of the string gives "".
  if (b.size() < 190) return false;
  m->from = GetText(b, 0, 36);
  m->to = GetText(b, 36, 36);
  m->subject = GetText(b, 72, 72);
  m->dateTime = GetText(b, 144, 20);
  m->timesRead = Get16(b, 164);
  m->dest.node = Get16(b, 166);
  m->orig.node = Get16(b, 168);
  m->cost = Get16(b, 170);
  m->orig.net = Get16(b, 172);
  m->dest.net = Get16(b, 174);
  m->dest.zone = Get16(b, 176);
  m->orig.zone = Get16(b, 178);
  m->dest.point = Get16(b, 180);
  m->orig.point = Get16(b, 182);
  m->replyTo = Get16(b, 184);
  m->attribute = Get16(b, 186);
  m->nextReply = Get16(b, 188);
  m->text = b.substr(190);
  return true;
}

StoredMsg InboundMsg(const std::string& from, const std::string& subject,
                     const std::string& text, const std::string& to) {
  StoredMsg m;
  m.from = from;
  m.to = to;
  m.subject = subject;
  m.orig = {1, 234, 10, 0};
  m.dest = {1, 234, 5, 0};
  m.text = text;
  return m;
}

std::string MsgPath(const std::string& dir, uint32_t number) {
  const std::string upper = JoinPath(dir, std::to_string(number) + ".MSG");
  const std::string lower = JoinPath(dir, std::to_string(number) + ".msg");
  // The upper-case name wins when both files or neither exist.
  return !FileExists(upper) && FileExists(lower) ? lower : upper;
}

void WriteStoredMsg(const std::string& dir, uint32_t number, const StoredMsg& m) {
  // As MsgPath chooses the name, an existing 2.msg is overwritten when there is no 2.MSG, so the
  // number does not end up in two files.
  WriteFileBytes(MsgPath(dir, number), EncodeStoredMsg(m));
}

StoredMsg ReadStoredMsg(const std::string& path) {
  StoredMsg m;
  const std::string bytes = ReadFileBytes(path);
  if (!DecodeStoredMsg(bytes, &m)) {
    // ADD_FAILURE marks the test failed but lets it go on, so a value can still be returned.
    ADD_FAILURE() << path << ": missing or shorter than 190 bytes (" << bytes.size() << ")";
    return StoredMsg{};
  }
  return m;
}

std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes results comparable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint32_t> MsgNumbers(const std::string& dir) {
  std::vector<uint32_t> numbers;
  for (const std::string& name : FileNames(dir)) {
    uint32_t n;
    if (IsMsgName(name, &n)) numbers.push_back(n);
  }
  // FileNames sorts as text, which puts 10.MSG before 2.MSG, so the numbers need a sort of their
  // own. Callers rely on back() being the highest.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string HighWaterPath(const std::string& dir) { return JoinPath(dir, "HI_WATER.MRK"); }

void WriteHighWater(const std::string& dir, uint32_t mark) {
  std::string b(4, '\0');
  // Low word first: a mark of 0x00012345 becomes the bytes 45 23 01 00.
  Put16(b, 0, static_cast<uint16_t>(mark));
  Put16(b, 2, static_cast<uint16_t>(mark >> 16));
  WriteFileBytes(HighWaterPath(dir), b);
}

void WriteHighWaterBytes(const std::string& dir, const std::string& bytes) {
  WriteFileBytes(HighWaterPath(dir), bytes);
}

std::optional<uint32_t> ReadHighWater(const std::string& dir) {
  if (!FileExists(HighWaterPath(dir))) return std::nullopt;
  const std::string b = ReadFileBytes(HighWaterPath(dir));
  if (b.size() != 4) return std::nullopt;
  // The high word is widened before the shift, since a 16-bit value would be promoted to a signed
  // int and could overflow.
  return static_cast<uint32_t>(Get16(b, 0)) | (static_cast<uint32_t>(Get16(b, 2)) << 16);
}

qx::RenegadeHeader MakeHeader(const std::string& from, const std::string& to,
                              const std::string& subject, uint8_t status) {
  qx::RenegadeHeader h;
  SetField(h.fromName1, from);
  SetField(h.fromName2, from);
  SetField(h.fromName3, from);
  SetField(h.toName1, to);
  SetField(h.toName2, to);
  SetField(h.toName3, to);
  SetField(h.subject, subject);
  h.status = status;
  return h;
}

void PostOnTheBbs(const std::string& stem) {
  const std::string dat = ReadFileBytes(stem + ".DAT");
  // 0x11 is 17, the length of the text that follows.
  const std::string block = std::string("\x11") + "Posted on the BBS";
  qx::RenegadeHeader h = MakeHeader("Sysop", "All", "bbs");
  // Text pointers count from 1: with 100 bytes already in the .DAT the new block starts at 101.
  h.textPointer = static_cast<uint32_t>(dat.size() + 1);
  h.textLength = static_cast<uint16_t>(block.size());
  uint8_t raw[qx::rg::kHeaderSize];
  h.encode(raw);
  WriteFileBytes(stem + ".DAT", dat + block);
  WriteFileBytes(stem + ".HDR",
                 ReadFileBytes(stem + ".HDR") + std::string(reinterpret_cast<char*>(raw), sizeof raw));
}

std::vector<std::string> DecodeLines(const std::string& block) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < block.size()) {
    // When the length byte is the block's last byte, at equals block.size(), which substr accepts,
    // giving an empty line.
    const size_t len = static_cast<uint8_t>(block[at++]);
    lines.push_back(block.substr(at, len));  // substr cuts at the block's end
    at += len;
  }
  return lines;
}

void WriteBase(const std::string& stem, const std::vector<BaseMsg>& messages,
               const BaseWriteOptions& options) {
  std::string hdr, dat, idx;
  for (const BaseMsg& m : messages) {
    std::string block;
    if (m.rawBlock) {
      block = *m.rawBlock;
    } else {
      for (const std::string& line : m.lines) {
        // The length has to fit in one byte, so a line of 300 characters is stored as its first
        // 255.
        const size_t len = std::min<size_t>(line.size(), 255);
        block.push_back(static_cast<char>(len));
        block.append(line, 0, len);
      }
    }
    qx::RenegadeHeader h = m.header;
    if (options.setTextPointers) {
      // Taken before the block is appended: the first block gets pointer 1, and after a block of
      // 10 bytes the next gets 11.
      h.textPointer = static_cast<uint32_t>(dat.size() + 1);
      h.textLength = static_cast<uint16_t>(block.size());
    }
    dat += block;
    uint8_t raw[qx::rg::kHeaderSize];
    h.encode(raw);
    hdr.append(reinterpret_cast<const char*>(raw), sizeof raw);

    qx::ReplyIndexRecord r;
    const size_t n = std::min<size_t>(m.msgid.size(), qx::rg::kIndexTextWidth);
    m.msgid.copy(r.msgidText, n);
    // A given CRC is used even when it is 0. The computed one covers the whole MSGID, also when
    // the stored text was cut to the field.
    r.msgidCrc = m.msgidCrc ? *m.msgidCrc
                 : m.msgid.empty() ? 0
                                   : qx::Crc32Update(m.msgid.data(), m.msgid.size(), 0xFFFFFFFFu);
    uint8_t rawIndex[qx::rg::kIndexRecordSize];
    r.encode(rawIndex);
    idx.append(reinterpret_cast<const char*>(rawIndex), sizeof rawIndex);
  }
  WriteFileBytes(stem + ".HDR", hdr);
  WriteFileBytes(stem + ".DAT", dat);
  // Without writeIndex an .IDX already on disk is left in place.
  if (options.writeIndex) WriteFileBytes(stem + ".IDX", idx);
}

BaseContents ReadBase(const std::string& stem) {
  BaseContents b;
  b.hdr = ReadFileBytes(stem + ".HDR");
  b.dat = ReadFileBytes(stem + ".DAT");
  b.hasIndex = FileExists(stem + ".IDX");
  b.idx = ReadFileBytes(stem + ".IDX");
  // A partial record at the end is not decoded, but its bytes stay in b.hdr, where a caller can
  // see them by the size.
  for (size_t at = 0; at + qx::rg::kHeaderSize <= b.hdr.size(); at += qx::rg::kHeaderSize) {
    BaseMsg m;
    m.header.decode(reinterpret_cast<const uint8_t*>(b.hdr.data() + at));
    // Turns the pointer that counts from 1 into an offset, with 0 standing for no block. The
    // 64-bit start keeps the sum below from wrapping.
    const uint64_t start = m.header.textPointer == 0 ? 0 : m.header.textPointer - 1ull;
    m.textOk = m.header.textPointer != 0 && start + m.header.textLength <= b.dat.size();
    if (m.textOk) m.lines = DecodeLines(b.dat.substr(start, m.header.textLength));
    b.messages.push_back(std::move(m));
  }
  for (size_t at = 0; at + qx::rg::kIndexRecordSize <= b.idx.size(); at += qx::rg::kIndexRecordSize) {
    qx::ReplyIndexRecord r;
    r.decode(reinterpret_cast<const uint8_t*>(b.idx.data() + at));
    b.index.push_back(r);
  }
  // Index records belong to headers by position. Messages beyond the end of the index keep an
  // empty msgid and no CRC.
  for (size_t i = 0; i < b.messages.size() && i < b.index.size(); ++i) {
    b.messages[i].msgid = b.index[i].msgidText;
    b.messages[i].msgidCrc = b.index[i].msgidCrc;
  }
  return b;
}

std::vector<std::string> Subjects(const BaseContents& b) {
  std::vector<std::string> out;
  for (const BaseMsg& m : b.messages) out.push_back(Name(m.header.subject));
  return out;
}

}  // namespace qxtest
