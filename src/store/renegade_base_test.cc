// Renegade bases: record layouts, text blocks, text reads bounded by the
// .DAT file, append batches, the reply index repair and the exclusive open of
// squash.  Also the CRC-32 the reply index uses.

#include "store/renegade_base.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/coding.h"
#include "store/crc32.h"
#include "support/store_fixture.h"

namespace qx {
namespace {

using qxtest::BaseMsg;
using qxtest::TempDir;

Env* env() { return Env::Default(); }

std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(Crc32, Vectors) {
  EXPECT_EQ(Crc32Update("abc", 3, 0xFFFFFFFFu), 0xCADBBE3Du);
  EXPECT_EQ(Crc32Update("", 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
  // The usual check value 0xCBF43926 is the inverted result.
  EXPECT_EQ(Crc32Update("123456789", 9, 0xFFFFFFFFu), ~0xCBF43926u);
  // Updating in pieces gives the same as one pass.
  EXPECT_EQ(Crc32Update("c", 1, Crc32Update("ab", 2, 0xFFFFFFFFu)), 0xCADBBE3Du);
}

TEST(RenegadeHeader, FieldsSitAtTheirOffsets) {
  RenegadeHeader h = qxtest::MakeHeader("Writer", "Reader", "Subject line", rg::kSent | rg::kPrivate);
  h.fromUserNumber = 0x0102;
  h.fromZone = 0x1112;
  h.fromNet = 0x1314;
  h.fromNode = 0x1516;
  h.fromPoint = 0x1718;
  h.toUserNumber = 0x2122;
  h.toZone = 0x3132;
  h.toNet = 0x3334;
  h.toNode = 0x3536;
  h.toPoint = 0x3738;
  h.textPointer = 0x41424344;
  h.textLength = 0x4546;
  h.replyBack = 0x4748;
  h.date = 0x51525354;
  h.dayOfWeek = 3;
  h.replyCount = 0x5556;
  qxtest::SetField(h.originDate, "01 Mar 97  09:05:07");
  h.fileAttached = 2;
  h.netAttributes = 0x6162;
  uint8_t raw[rg::kHeaderSize];
  std::memset(raw, 0xEE, sizeof raw);
  h.encode(raw);
  struct Field {
    size_t offset;
    std::string bytes;
  } fields[] = {
      {0, std::string("\0\x02\x01\x06Writer", 10)},
      {40, "\x06Writer"},
      {77, "\x06Writer"},
      {114, "\x12\x11\x14\x13\x16\x15\x18\x17"},
      {122, std::string("\0\x22\x21\x06Reader", 10)},
      {162, "\x06Reader"},
      {199, "\x06Reader"},
      {236, "\x32\x31\x34\x33\x36\x35\x38\x37"},
      {244, "\x44\x43\x42\x41\x46\x45\x48\x47\x54\x53\x52\x51\x03\x42\x56\x55"},
      {260, "\x0cSubject line"},
      {301, "\x13" "01 Mar 97  09:05:07"},
      {321, std::string("\x02\x62\x61\0\0", 5)},
  };
  for (const Field& f : fields) EXPECT_EQ(Bytes(raw + f.offset, f.bytes.size()), f.bytes) << f.offset;
}

TEST(RenegadeHeader, DecodeEncodeKeepsEveryByte) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    uint8_t raw[rg::kHeaderSize], again[rg::kHeaderSize];
    for (uint8_t& b : raw) b = static_cast<uint8_t>(rng());
    RenegadeHeader h;
    h.decode(raw);
    h.encode(again);
    ASSERT_EQ(Bytes(raw, sizeof raw), Bytes(again, sizeof again));
  }
}

TEST(RenegadeHeader, NamedSides) {
  RenegadeHeader h;
  EXPECT_FALSE(h.fromNamed());
  EXPECT_FALSE(h.toNamed());
  qxtest::SetField(h.fromName3, "x");
  EXPECT_TRUE(h.fromNamed());
  h.toName2[0] = 200;  // a length byte above 36 still names the side
  EXPECT_TRUE(h.toNamed());
  EXPECT_EQ(PrefixedLength(h.toName2, rg::kNameField), 36u);
}

TEST(PrefixedField, LengthByteIsBoundedByTheField) {
  struct Case {
    uint8_t lengthByte;
    size_t expected;
  } cases[] = {{0, 0}, {5, 5}, {40, 40}, {41, 40}, {255, 40}};
  uint8_t field[rg::kSubjectField + 8];
  std::memset(field, 'x', sizeof field);
  std::memset(field + rg::kSubjectField, 'Z', 8);  // the next field's bytes
  for (const Case& c : cases) {
    field[0] = c.lengthByte;
    EXPECT_EQ(PrefixedLength(field, rg::kSubjectField), c.expected) << int{c.lengthByte};
    EXPECT_EQ(DecodePrefixed(field, rg::kSubjectField), std::string(c.expected, 'x'))
        << int{c.lengthByte};
    EXPECT_EQ(DecodePrefixedToNul(field, rg::kSubjectField), std::string(c.expected, 'x'))
        << int{c.lengthByte};
  }
  // Read as a C string, the text also ends at a NUL inside it.
  field[0] = 255;
  field[4] = 0;
  EXPECT_EQ(DecodePrefixedToNul(field, rg::kSubjectField), "xxx");
  EXPECT_EQ(DecodePrefixed(field, rg::kSubjectField).size(), 40u);
  // Writing cuts the text to the field and zeroes what follows it.
  EncodePrefixed(field, rg::kSubjectField, std::string(60, 's'));
  EXPECT_EQ(field[0], 40);
  EXPECT_EQ(Bytes(field + 1, 40), std::string(40, 's'));
  EXPECT_EQ(Bytes(field + rg::kSubjectField, 8), std::string(8, 'Z'));
  EncodePrefixed(field, rg::kSubjectField, "ab");
  for (size_t i = 3; i < rg::kSubjectField; ++i) ASSERT_EQ(field[i], 0) << i;
}

TEST(ReplyIndexRecord, FullWidthTextRoundTrip) {
  ReplyIndexRecord r;
  const std::string text(100, 'm');
  std::memcpy(r.msgidText, text.data(), 100);
  r.msgidCrc = 0xDEADBEEF;
  uint8_t raw[rg::kIndexRecordSize + 1];
  raw[rg::kIndexRecordSize] = 0x5A;
  r.encode(raw);
  EXPECT_EQ(raw[rg::kIndexRecordSize], 0x5A);
  EXPECT_EQ(Bytes(raw, 4), "\xEF\xBE\xAD\xDE");
  ReplyIndexRecord back;
  back.decode(raw);
  EXPECT_EQ(back.msgidCrc, 0xDEADBEEFu);
  EXPECT_EQ(std::string(back.msgidText), text);

  std::strcpy(r.msgidText, "2:250/1 3a2b4c5d");
  r.encode(raw);
  for (size_t i = 4 + 16; i < rg::kIndexRecordSize; ++i) ASSERT_EQ(raw[i], 0) << i;
}

TEST(TextBlock, EncodesAndDecodesTheExample) {
  const std::string lines[] = {"Hello", ""};
  uint8_t block[16];
  const size_t n = EncodeTextLines(lines, 2, block, sizeof block);
  EXPECT_EQ(Bytes(block, n), std::string("\x05Hello\0", 7));
  uint8_t out[16];
  EXPECT_EQ(Bytes(out, DecodeTextBlock(block, n, out, sizeof out)), "Hello\r\r");
  EXPECT_EQ(DecodeTextBlock(block, 0, out, sizeof out), 0u);
}

TEST(TextBlock, EncoderCutsLinesAndKeepsToCapacity) {
  const std::string lines[] = {std::string(300, 'a'), "bc", "def"};
  // Room for the cut first line (256 bytes), "bc" (3) and three bytes more:
  // "def" needs four, so it is left out whole rather than cut.
  uint8_t block[300];
  std::memset(block, 0xCC, sizeof block);
  const size_t capacity = 256 + 3 + 3;
  const size_t n = EncodeTextLines(lines, 3, block, capacity);
  ASSERT_EQ(n, 256u + 3u);
  EXPECT_EQ(block[0], 255);
  EXPECT_EQ(Bytes(block + 1, 255), std::string(255, 'a'));
  EXPECT_EQ(Bytes(block + 256, 3), "\x02" "bc");
  for (size_t i = n; i < sizeof block; ++i) ASSERT_EQ(block[i], 0xCC) << i;
  // With room for all of it, "def" follows.
  EXPECT_EQ(EncodeTextLines(lines, 3, block, sizeof block), 256u + 3u + 4u);
  EXPECT_EQ(Bytes(block + 259, 4), "\x03" "def");
}

TEST(TextBlock, DecoderStaysInsideBlockAndOutput) {
  struct Case {
    std::string block;
    size_t capacity;
    std::string text;
  } cases[] = {
      {"\x05Hel", 64, "Hel\r"},                     // length byte runs past the block
      {std::string("\x02" "ab\xff", 4), 64, "ab\r\r"},  // a last length byte alone
      {"\x05Hello\x03" "abc", 7, "Hello\ra"},       // output full inside a line
      {"\x05Hello\x03" "abc", 6, "Hello\r"},
      {"\x05Hello\x03" "abc", 3, "Hel"},
      {"\x05Hello", 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.capacity + 8, 0xCC);
    const size_t n = DecodeTextBlock(reinterpret_cast<const uint8_t*>(c.block.data()),
                                     c.block.size(), out.data(), c.capacity);
    EXPECT_EQ(Bytes(out.data(), n), c.text) << c.capacity;
    for (size_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << "overrun";
  }
}

TEST(BaseRecords, ReadTextBlockIsBoundedByTheTextFile) {
  TempDir dir;
  const std::string stem = dir.path() + "GENERAL";
  qxtest::WriteFileBytes(stem + ".DAT", std::string("\x05Hello\x02" "ab", 9));
  File dat;
  ASSERT_TRUE(env()->Open(stem + ".DAT", OpenMode::kRead, Share::kDenyNone, &dat));
  struct Case {
    uint32_t pointer;
    uint16_t length;
    TextRead result;
    std::string text;
  } cases[] = {
      {1, 6, TextRead::kOk, "\x05Hello"},   // pointer 1 is the first byte
      {7, 3, TextRead::kOk, "\x02" "ab"},   // ends exactly at the end
      {10, 0, TextRead::kOk, ""},
      {0, 0, TextRead::kOk, ""},            // an empty text needs no bytes
      {20, 0, TextRead::kOk, ""},
      {7, 4, TextRead::kUnreadable, ""},    // one byte past the end
      {0, 3, TextRead::kUnreadable, ""},
      {0xFFFFFFFF, 1, TextRead::kUnreadable, ""},
      {1, 9, TextRead::kUnreadable, ""},    // larger than the buffer below
  };
  for (const Case& c : cases) {
    RenegadeHeader h;
    h.textPointer = c.pointer;
    h.textLength = c.length;
    uint8_t out[8];
    size_t length = 99;
    EXPECT_EQ(ReadTextBlock(&dat, 9, h, out, sizeof out, &length), c.result) << c.pointer;
    EXPECT_EQ(Bytes(out, length), c.text) << c.pointer;
  }
  // A file cut after it was measured ends inside the block: no readable
  // text, which is not a read failure.
  RenegadeHeader h;
  h.textPointer = 7;
  h.textLength = 5;
  uint8_t out[8];
  size_t length = 99;
  EXPECT_EQ(ReadTextBlock(&dat, 20, h, out, sizeof out, &length), TextRead::kUnreadable);
  EXPECT_EQ(length, 0u);
}

TEST(BaseRecords, ReadAndMarkInPlace) {
  TempDir dir;
  const std::string stem = dir.path() + "GENERAL";
  std::vector<BaseMsg> msgs(3);
  for (int i = 0; i < 3; ++i) {
    msgs[i].header = qxtest::MakeHeader("From " + std::to_string(i), "All", "S");
    msgs[i].lines = {"line " + std::to_string(i)};
  }
  qxtest::WriteBase(stem, msgs);
  File hdr;
  ASSERT_TRUE(env()->Open(stem + ".HDR", OpenMode::kUpdate, Share::kDenyNone, &hdr));
  RenegadeHeader h;
  ASSERT_TRUE(ReadHeaderRecord(&hdr, 1, &h));
  EXPECT_EQ(qxtest::Name(h.fromName1), "From 1");
  h.status |= rg::kSent;
  ASSERT_TRUE(WriteHeaderRecord(&hdr, 1, h));
  EXPECT_FALSE(ReadHeaderRecord(&hdr, 3, &h));
  EXPECT_FALSE(ReadHeaderRecord(&hdr, -1, &h));
  hdr.Close();

  const qxtest::BaseContents b = qxtest::ReadBase(stem);
  ASSERT_EQ(b.messages.size(), 3u);
  EXPECT_EQ(b.messages[0].header.status, 0);
  EXPECT_EQ(b.messages[1].header.status, rg::kSent);
  EXPECT_EQ(b.messages[2].lines, std::vector<std::string>{"line 2"});
}

TEST(AppendBatch, KeepsOffsetsAcrossFlushes) {
  TempDir dir;
  const std::string path = dir.path() + "X.DAT";
  qxtest::WriteFileBytes(path, "0123");
  File f;
  ASSERT_TRUE(env()->Open(path, OpenMode::kUpdate, Share::kDenyNone, &f));
  uint8_t buffer[8];
  AppendBatch batch;
  ASSERT_TRUE(batch.begin(&f, buffer, sizeof buffer));
  EXPECT_EQ(batch.nextOffset(), 4);
  ASSERT_TRUE(batch.append("abcde", 5));
  EXPECT_EQ(batch.nextOffset(), 9);
  ASSERT_NE(batch.heldAt(6, 3), nullptr);
  std::memcpy(batch.heldAt(6, 3), "CDE", 3);  // change a record still held
  EXPECT_EQ(batch.heldAt(6, 4), nullptr);
  ASSERT_TRUE(batch.append("fghij", 5));    // does not fit: the first five go out
  EXPECT_EQ(batch.held(), 5u);
  EXPECT_EQ(batch.heldAt(4, 1), nullptr);   // already in the file
  ASSERT_TRUE(batch.append("0123456789", 10));  // larger than the buffer
  EXPECT_EQ(batch.nextOffset(), 24);
  ASSERT_TRUE(batch.flush());
  EXPECT_EQ(batch.held(), 0u);
  f.Close();
  EXPECT_EQ(qxtest::ReadFileBytes(path), "0123abCDEfghij0123456789");
}

// The repair of the reply index against the header file.
TEST(RegenerateReplyIndex, Branches) {
  const std::string keep(104, 'k');  // a record that must survive padding
  struct Case {
    const char* label;
    int headerRecords;
    uint8_t lastStatus;
    std::optional<std::string> index;  // nullopt: missing
    RegenerateResult::Kind kind;
    std::string after;
    int64_t reportedHeader, reportedIndex;
  } cases[] = {
      {"both empty, index missing", 0, 0, std::nullopt, RegenerateResult::kUnchanged, "", 0, 0},
      {"both empty", 0, 0, "", RegenerateResult::kUnchanged, "", 0, 0},
      {"3 headers, index missing", 3, 0, std::nullopt, RegenerateResult::kRebuilt,
       std::string(312, '\0'), 978, 0},
      {"5 headers, 3 records, sent clear", 5, 0, keep + keep + keep, RegenerateResult::kPadded,
       keep + keep + keep + std::string(208, '\0'), 1630, 312},
      {"5 headers, 3 records, sent set", 5, rg::kSent, keep + keep + keep,
       RegenerateResult::kRebuilt, std::string(520, '\0'), 1630, 312},
      {"5 headers, 6 records, sent clear", 5, 0, std::string(624, 'k'),
       RegenerateResult::kUnchanged, std::string(624, 'k'), 1630, 624},
      {"5 headers, 6 records, sent set", 5, rg::kSent, std::string(624, 'k'),
       RegenerateResult::kRebuilt, std::string(520, '\0'), 1630, 624},
      {"equal counts", 2, rg::kSent, keep + keep, RegenerateResult::kUnchanged, keep + keep,
       652, 208},
      {"partial record padded in place", 2, 0, keep + "part", RegenerateResult::kPadded,
       keep + std::string(104, '\0'), 652, 108},
      {"empty header beside an index", 0, 0, keep, RegenerateResult::kRebuilt, "", 0, 104},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string stem = dir.path() + "GENERAL";
    std::vector<BaseMsg> msgs(static_cast<size_t>(c.headerRecords));
    if (!msgs.empty()) msgs.back().header.status = c.lastStatus;
    qxtest::WriteBase(stem, msgs, {.writeIndex = false});
    if (c.index) qxtest::WriteFileBytes(stem + ".IDX", *c.index);
    File hdr;
    ASSERT_TRUE(env()->Open(stem + ".HDR", OpenMode::kUpdate, Share::kDenyNone, &hdr));
    const RegenerateResult r = RegenerateReplyIndex(env(), stem + ".IDX", &hdr);
    EXPECT_EQ(r.kind, c.kind) << c.label;
    if (c.kind == RegenerateResult::kRebuilt) {
      EXPECT_EQ(r.headerLength, c.reportedHeader) << c.label;
      EXPECT_EQ(r.indexLength, c.reportedIndex) << c.label;
    }
    EXPECT_TRUE(qxtest::FileExists(stem + ".IDX")) << c.label;
    EXPECT_EQ(qxtest::ReadFileBytes(stem + ".IDX"), c.after) << c.label;
    // The index is closed again: an exclusive open succeeds.
    File again;
    EXPECT_TRUE(env()->Open(stem + ".IDX", OpenMode::kUpdate, Share::kDenyReadWrite, &again))
        << c.label;
  }
}

// A header file cut inside a record: only whole records count, and the
// status tested is that of the last whole record, never bytes of the cut one.
TEST(RegenerateReplyIndex, PartialHeaderRecord) {
  const std::string keep(104, 'k');
  struct Case {
    const char* label;
    int wholeRecords;
    uint8_t lastStatus;
    uint8_t tailByte;  // fills the 200 bytes of the cut record
    RegenerateResult::Kind kind;
    std::string after;
  } cases[] = {
      {"sent clear, tail looks sent", 2, 0, rg::kSent, RegenerateResult::kPadded,
       keep + std::string(104, '\0')},
      {"sent set, tail looks clear", 2, rg::kSent, 0, RegenerateResult::kRebuilt,
       std::string(208, '\0')},
      {"equal whole counts", 1, 0, 0xFF, RegenerateResult::kUnchanged, keep},
      {"no whole record", 0, 0, 0, RegenerateResult::kRebuilt, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string stem = dir.path() + "GENERAL";
    std::vector<BaseMsg> msgs(static_cast<size_t>(c.wholeRecords));
    if (!msgs.empty()) msgs.back().header.status = c.lastStatus;
    qxtest::WriteBase(stem, msgs, {.writeIndex = false});
    qxtest::WriteFileBytes(stem + ".HDR",
                           qxtest::ReadFileBytes(stem + ".HDR") + std::string(200, static_cast<char>(c.tailByte)));
    qxtest::WriteFileBytes(stem + ".IDX", keep);
    File hdr;
    ASSERT_TRUE(env()->Open(stem + ".HDR", OpenMode::kUpdate, Share::kDenyNone, &hdr));
    EXPECT_EQ(RegenerateReplyIndex(env(), stem + ".IDX", &hdr).kind, c.kind) << c.label;
    EXPECT_EQ(qxtest::ReadFileBytes(stem + ".IDX"), c.after) << c.label;
  }
}

TEST(RegenerateReplyIndex, AHeaderFileBeyondSixteenBitCountsKeepsItsIndex) {
  // 32768 headers would count as -32768: the index, empty or not, is left
  // as it stands instead of being cut to a wrapped count.
  TempDir dir;
  const std::string stem = dir.path() + "BIG";
  qxtest::WriteFileBytes(stem + ".HDR", std::string(32768u * 326u, '\0'));
  File hdr;
  ASSERT_TRUE(env()->Open(stem + ".HDR", OpenMode::kUpdate, Share::kDenyNone, &hdr));
  EXPECT_EQ(RegenerateReplyIndex(env(), stem + ".IDX", &hdr).kind, RegenerateResult::kUnchanged);
  EXPECT_EQ(qxtest::ReadFileBytes(stem + ".IDX").size(), 0u);
  const std::string index(5u * 104u, '\x5a');
  qxtest::WriteFileBytes(stem + ".IDX", index);
  EXPECT_EQ(RegenerateReplyIndex(env(), stem + ".IDX", &hdr).kind, RegenerateResult::kUnchanged);
  EXPECT_EQ(qxtest::ReadFileBytes(stem + ".IDX"), index);
  EXPECT_EQ(RecordCount16(32768 * 326, 326), -32768);
  EXPECT_EQ(RecordCount16(32767 * 326 + 325, 326), 32767);
}

// Holds an exclusive flock on the file in a child process until released.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path) {
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The child keeps only its own ends of the pipes: were it to hold the
      // write end of `release` too, its read would never see the parent's
      // close and the parent would wait for it forever.
      close(ready[0]);
      close(release[1]);
      const int fd = open(path.c_str(), O_RDWR);
      char c = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      if (read(release[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    releaseFd_ = release[1];
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    held_ = c == 'y';
  }
  ~ForeignLock() {
    close(releaseFd_);
    int status;
    waitpid(pid_, &status, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  bool held_ = false;
};

TEST(OpenBaseForSquash, MissingOpenedAndLocked) {
  TempDir dir;
  const std::string stem = dir.path() + "GENERAL";
  File f;
  EXPECT_EQ(OpenBaseForSquash(env(), stem + ".HDR", &f), SquashOpen::kMissing);
  EXPECT_FALSE(qxtest::FileExists(stem + ".HDR"));  // never created
  // A directory of a base file's name is no base file.
  std::filesystem::create_directory(dir.path() + "OTHER.HDR");
  EXPECT_EQ(OpenBaseForSquash(env(), dir.path() + "OTHER.HDR", &f), SquashOpen::kMissing);

  qxtest::WriteBase(stem, {BaseMsg{}});
  {
    ForeignLock lock(stem + ".HDR");
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(OpenBaseForSquash(env(), stem + ".HDR", &f), SquashOpen::kLocked);
    EXPECT_FALSE(f.IsOpen());
  }
  {
    // A shared open beside it (the BBS reading the base) also keeps it out.
    File shared;
    ASSERT_TRUE(env()->Open(stem + ".HDR", OpenMode::kRead, Share::kDenyNone, &shared));
    EXPECT_EQ(OpenBaseForSquash(env(), stem + ".HDR", &f), SquashOpen::kLocked);
  }
  ASSERT_EQ(OpenBaseForSquash(env(), stem + ".HDR", &f), SquashOpen::kOpened);
  EXPECT_EQ(f.Size(), 326);
  // While squash holds it, nobody else gets in.
  File other;
  EXPECT_FALSE(env()->Open(stem + ".HDR", OpenMode::kRead, Share::kDenyNone, &other));
}

TEST(RegenerateReplyIndex, IndexHeldElsewhereIsAnOpenFailure) {
  TempDir dir;
  const std::string stem = dir.path() + "GENERAL";
  qxtest::WriteBase(stem, {BaseMsg{}, BaseMsg{}});
  ForeignLock lock(stem + ".IDX");
  ASSERT_TRUE(lock.held());
  File hdr;
  ASSERT_TRUE(env()->Open(stem + ".HDR", OpenMode::kUpdate, Share::kDenyNone, &hdr));
  EXPECT_EQ(RegenerateReplyIndex(env(), stem + ".IDX", &hdr).kind, RegenerateResult::kOpenFailed);
}

}  // namespace
}  // namespace qx
