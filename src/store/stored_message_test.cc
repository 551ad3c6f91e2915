// Stored-message files: header coding, date text, numbering and listing,
// exclusive writing, the 1.MSG rule and the high-water mark.

#include "store/stored_message.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/store_fixture.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using qxtest::StoredMsg;
using qxtest::TempDir;

Env* env() { return Env::Default(); }

// The default of 200 bytes of 'x' is longer than the 190-byte header and has no NUL in the date
// field. A 1.MSG made this way therefore carries no mark, and FirstMessageMark gives 0 for it.
void Touch(const std::string& path, size_t size = 200) {
  qxtest::WriteFileBytes(path, std::string(size, 'x'));
}

// One field list serves both decode and encode, so two swapped offsets would survive a plain round
// trip. The decoded members are therefore checked one by one before the header is encoded again
// and compared as bytes.
TEST(StoredMessageHeader, FullWidthFieldsRoundTripAndMatchTheLayout) {
  StoredMsg m;
  m.from = std::string(36, 'F');     // fills the field: no NUL
  m.to = std::string(36, 'T');
  // The capital S is the 72nd byte of the field, so a subject cut one character short would lose
  // it and fail the comparison.
  m.subject = std::string(71, 's') + "S";  // 72 characters
  m.dateTime = "01 Mar 97  09:05:07";
  // Zone, net, node and point differ within each address and between the two addresses, so a
  // mixed-up pair of offsets shows.
  m.orig = {2, 250, 1, 3};
  m.dest = {1, 234, 5, 0};
  m.timesRead = 7;
  m.cost = 9;
  m.replyTo = 11;
  m.attribute = msg::kPrivate | msg::kLocal;
  m.nextReply = 13;
  const std::string file = qxtest::EncodeStoredMsg(m);

  StoredMessageHeader h;
  h.decode(reinterpret_cast<const uint8_t*>(file.data()));
  // Names that fill their fields, as other programs write them, are read
  // whole and not run into the next field.
  EXPECT_EQ(std::string(h.fromUserName), m.from);
  EXPECT_EQ(std::string(h.toUserName), m.to);
  EXPECT_EQ(std::string(h.subject), m.subject);
  EXPECT_EQ(std::string(h.dateTime), m.dateTime);
  EXPECT_EQ(h.origZone, 2);
  EXPECT_EQ(h.origNet, 250);
  EXPECT_EQ(h.origNode, 1);
  EXPECT_EQ(h.origPoint, 3);
  EXPECT_EQ(h.destZone, 1);
  EXPECT_EQ(h.destNet, 234);
  EXPECT_EQ(h.destNode, 5);
  EXPECT_EQ(h.destPoint, 0);
  EXPECT_EQ(h.timesRead, 7);
  EXPECT_EQ(h.cost, 9);
  EXPECT_EQ(h.replyTo, 11);
  EXPECT_EQ(h.attribute, msg::kPrivate | msg::kLocal);
  EXPECT_EQ(h.nextReply, 13);

  // Written back, each name keeps 35 characters and gets its NUL, the most
  // that *.MSG and packet readers take; the subject fills its field.
  uint8_t raw[msg::kHeaderSize];
  // The fill makes any byte that encode leaves unwritten stand out as 0xAA in the comparison with
  // the expected header.
  std::memset(raw, 0xAA, sizeof raw);
  h.encode(raw);
  std::string expected = file;
  // Index 35 is the last byte of the 36-byte field, so the 36th 'F' gives way to the NUL; the next
  // line does the same at byte 71 for the other name.
  expected[msg::kFromUserName + 35] = '\0';
  expected[msg::kToUserName + 35] = '\0';
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), sizeof raw), expected);
}

TEST(StoredMessageHeader, DecodingIgnoresBytesAfterTheNul) {
  std::string file = qxtest::EncodeStoredMsg(StoredMsg{.from = "Al"});
  file.replace(3, 5, "JUNK!");  // after "Al\0"
  StoredMessageHeader h;
  h.decode(reinterpret_cast<const uint8_t*>(file.data()));
  EXPECT_STREQ(h.fromUserName, "Al");

  // Encoding a shorter name zeroes the rest of the field.
  uint8_t raw[msg::kHeaderSize];
  std::memset(raw, 0xAA, sizeof raw);
  h.encode(raw);
  // Index 2 is the NUL after "Al". The junk stood at bytes 3 to 7, so zeros here show both that
  // the old fill is overwritten and that the junk does not come back through decode and encode.
  for (size_t i = 2; i < msg::kNameWidth; ++i) EXPECT_EQ(raw[i], 0) << i;
}

TEST(StoredMessageHeader, ShortFileReadsOnlyItsOwnBytes) {
  TempDir dir;
  std::string full = qxtest::EncodeStoredMsg(StoredMsg{.from = "Previous Writer", .to = "All",
                                                       .subject = "Old subject"});
  // The cut at 40 leaves the 36-byte name field and four bytes of the next one, which are just
  // "All" and its NUL. Everything from the subject on is absent from the file.
  qxtest::WriteFileBytes(dir.path() + "2.MSG", full.substr(0, 40));  // name and 4 bytes of "to"
  qxtest::WriteFileBytes(dir.path() + "3.MSG", "");

  StoredMessageHeader h;  // holds an earlier message
  // The header is made dirty on purpose. The fields past byte 40 must come out empty because
  // ReadStoredMessageHeader decodes a zeroed buffer over them, not because the struct was fresh.
  std::strcpy(h.subject, "Earlier message");
  h.attribute = 0xFFFF;
  File f;
  ASSERT_TRUE(env()->Open(dir.path() + "2.MSG", OpenMode::kRead, Share::kDenyNone, &f));
  uint8_t raw[msg::kHeaderSize];
  // The count tells the caller that the file was short; the decoded header alone does not, as its
  // absent fields simply read as zero or empty.
  EXPECT_EQ(ReadStoredMessageHeader(&f, &h, raw), 40);
  EXPECT_STREQ(h.fromUserName, "Previous Writer");
  EXPECT_STREQ(h.toUserName, "All");
  EXPECT_STREQ(h.subject, "");
  EXPECT_EQ(h.attribute, 0);
  for (size_t i = 40; i < msg::kHeaderSize; ++i) ASSERT_EQ(raw[i], 0) << i;

  ASSERT_TRUE(env()->Open(dir.path() + "3.MSG", OpenMode::kRead, Share::kDenyNone, &f));
  // An empty file is a short read of 0 bytes, not an error, which would be -1. Without a third
  // argument the copy of the raw bytes is skipped.
  EXPECT_EQ(ReadStoredMessageHeader(&f, &h), 0);
  EXPECT_STREQ(h.fromUserName, "");
}

TEST(FormatDateTime, FixedWidthsWithEnglishMonths) {
  struct Case {
    // FormatDateTime reads six of the seven values, so the last one leaves no trace in the text.
    // The year is taken modulo 100, which turns 2000 into "00".
    CivilTime t;
    const char* text;
  } cases[] = {
      {{1997, 3, 1, 9, 5, 7, 6}, "01 Mar 97  09:05:07"},
      {{1997, 6, 5, 17, 50, 12, 4}, "05 Jun 97  17:50:12"},
      {{2000, 12, 31, 23, 59, 59, 0}, "31 Dec 00  23:59:59"},
      {{2026, 1, 9, 0, 0, 0, 5}, "09 Jan 26  00:00:00"},
  };
  for (const Case& c : cases) {
    char out[20];
    std::memset(out, 'x', sizeof out);
    FormatDateTime(c.t, out);
    // Both strings are built with an explicit length of 20, so the NUL at out[19] is compared too.
    // If it were not written, the 'x' from the fill would remain there.
    EXPECT_EQ(std::string(out, 20), std::string(c.text, 20)) << c.text;  // 19 + NUL
  }
}

TEST(FormatDateTime, IgnoresTheLocale) {
  const char* german = nullptr;
  // setlocale returns null and changes nothing for a locale that is not installed, so the loop
  // stops at the first one present, which may be French. If none is found, the skip below leaves
  // no locale to restore.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    if (std::setlocale(LC_ALL, name) != nullptr) {
      german = name;
      break;
    }
  if (german == nullptr) GTEST_SKIP() << "no non-English locale installed";
  char out[20];
  FormatDateTime({1997, 3, 1, 9, 5, 7, 6}, out);
  // The locale belongs to the whole process, so it is put back before the result is checked and
  // later tests do not run under it.
  std::setlocale(LC_ALL, "C");
  EXPECT_STREQ(out, "01 Mar 97  09:05:07") << german;
}

TEST(MessageFileName, DecimalWithoutLeadingZeros) {
  // The old content must be gone afterwards: MessageFileName assigns the directory to the string
  // before it appends to it.
  std::string out = "left over";
  MessageFileName("C:\\FIDO\\ECHO\\", 17, &out);
  EXPECT_EQ(out, "C:\\FIDO\\ECHO\\17.MSG");
  // The largest 32-bit number has ten digits, which exactly fills the digit array in
  // AppendDecimal.
  MessageFileName("D/", 4294967295u, &out);
  EXPECT_EQ(out, "D/4294967295.MSG");
}

TEST(MessageNumberOfName, LeadingDigits) {
  EXPECT_EQ(MessageNumberOfName("17.MSG"), 17u);
  // Leading zeros do not change the value here, although CanonicalMessageName rejects such a name.
  // FirstFreeNumber relies on that difference: 00017.MSG does not occupy 17.MSG.
  EXPECT_EQ(MessageNumberOfName("00017.MSG"), 17u);
  EXPECT_EQ(MessageNumberOfName("ABC.MSG"), 0u);
  EXPECT_EQ(MessageNumberOfName("12AB.MSG"), 12u);
  EXPECT_EQ(MessageNumberOfName("4294967296.MSG"), 0u);  // truncated to 32 bits
}

// The numbering rules over directories of files (and subdirectories).
TEST(Numbering, Table) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    // FirstFreeNumber fills gaps while NumberAfterHighest does not: with 2, 3 and 7 present the
    // first gives 4 and the second 8.
    uint32_t firstFree;
    uint32_t afterHighest;
    // The listing is sorted by number and cut to 16 bits. 99999.MSG is listed as 99999 - 65536 =
    // 34463, while NumberAfterHighest keeps 32 bits and gives 100000.
    std::vector<uint16_t> listed;
  } cases[] = {
      {{}, {}, 2, 2, {}},
      {{"1.MSG"}, {}, 2, 2, {1}},
      {{"2.MSG", "3.MSG", "7.MSG"}, {}, 4, 8, {2, 3, 7}},
      {{"10.MSG", "9.MSG", "100.MSG"}, {}, 2, 101, {9, 10, 100}},
      {{"ABC.MSG"}, {}, 2, 2, {0}},
      {{"0.MSG"}, {}, 2, 2, {0}},
      // 00002.MSG is not 2.MSG, so 2 is free; its number still counts as 2.
      {{"00002.MSG"}, {}, 2, 3, {2}},
      {{"2.msg", "3.Msg"}, {}, 4, 4, {2, 3}},
      // Directories are not messages, but their names are never handed out.
      {{"3.MSG"}, {"2.MSG", "X.MSG"}, 4, 4, {3}},
      {{}, {"2.MSG"}, 2, 2, {}},
      {{"99999.MSG", "2.MSG"}, {}, 3, 100000, {2, 34463}},
      {{"2.MSG", "HI_WATER.MRK", "2.TXT"}, {}, 3, 3, {2}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& f : c.files) Touch(dir.path() + f);
    // A directory is absent from the listing, so FirstFreeNumber finds it by probing. With a file
    // 3.MSG and a directory 2.MSG, 2 is probed and found taken, 3 is known from the listing, and 4
    // is returned.
    for (const std::string& d : c.dirs) fs::create_directory(dir.path() + d);
    std::string label;
    for (const std::string& f : c.files) label += f + " ";
    for (const std::string& d : c.dirs) label += d + "/ ";
    // The leftover 42 shows that ListMessageNumbers clears the vector first; otherwise it would
    // appear as one more number.
    std::vector<uint16_t> listed = {42};
    EXPECT_EQ(ListMessageNumbers(env(), dir.path(), &listed), c.listed.size()) << label;
    EXPECT_EQ(listed, c.listed) << label;
    EXPECT_EQ(NumberAfterHighest(env(), dir.path()), c.afterHighest) << label;
    // FirstFreeNumber gives 2 for a directory without message files even
    // when a directory named 2.MSG is there; the writer passes over it.
    if (c.listed.empty()) {
      // An empty listing returns 2 at once, before any name is probed.
      EXPECT_EQ(FirstFreeNumber(env(), dir.path()), 2u) << label;
    } else {
      EXPECT_EQ(FirstFreeNumber(env(), dir.path()), c.firstFree) << label;
    }
  }
}

// Another program's high-water mark in 1.MSG (its replyTo field): the
// numbers at or below it are taken, whatever files there are.
TEST(Numbering, TheMarkInFirstMessageCountsAsTaken) {
  struct Case {
    const char* name;        // of the mark file
    uint16_t mark;
    size_t size;             // bytes of the mark file written
    std::vector<std::string> files;
    // The search starts one above the mark. With mark 7 and a file 8.msg it starts at 8, finds
    // that taken and gives 9; with mark 7 and 20.MSG it gives 8, while NumberAfterHighest gives
    // 21.
    uint32_t firstFree;
    uint32_t afterHighest;
  } cases[] = {
      {"1.msg", 7, 190, {}, 8, 8},
      {"1.MSG", 7, 200, {"3.MSG", "8.msg"}, 9, 9},
      {"1.msg", 7, 190, {"20.MSG"}, 8, 21},
      {"1.msg", 0, 190, {"3.MSG"}, 2, 4},
      {"1.msg", 65534, 190, {}, 65535, 65535},
      // No mark: one that would number past 16 bits, a file that is no stored
      // message (too short, or bytes without a NUL in the date field).
      {"1.msg", 65535, 190, {}, 2, 2},
      {"1.msg", 7, 189, {}, 2, 2},
      {"1.msg", 7, 0, {"3.MSG"}, 2, 4},
  };
  for (const Case& c : cases) {
    TempDir dir;
    qxtest::StoredMsg m;
    m.from = "CrashMail II";
    m.replyTo = c.mark;
    std::string bytes = qxtest::EncodeStoredMsg(m);
    // A size of 189 cuts off only the last byte of nextReply. The replyTo field at 184 is still
    // whole, yet there is no mark, because FirstMessageMark requires all 190 bytes.
    bytes.resize(c.size, '\0');
    if (c.size == 0) {  // a 1.MSG of text: "xx" in every byte, the mark too
      // The replyTo field would decode as 0x7878, or 30840, and push the numbering to 30841. The
      // missing NUL in the date field is what keeps that from happening.
      bytes = std::string(200, 'x');
    }
    qxtest::WriteFileBytes(dir.path() + c.name, bytes);
    for (const std::string& f : c.files) Touch(dir.path() + f);
    const std::string label = std::string(c.name) + " " + std::to_string(c.mark) + " " +
                              std::to_string(c.size);
    const bool marked = c.size >= 190 && c.mark != 65535;
    EXPECT_EQ(FirstMessageMark(env(), dir.path()), marked ? c.mark : 0) << label;
    EXPECT_EQ(FirstFreeNumber(env(), dir.path()), c.firstFree) << label;
    EXPECT_EQ(NumberAfterHighest(env(), dir.path()), c.afterHighest) << label;
  }
}

TEST(WriteStoredMessage, WritesHeaderAndPiecesAndNeverReplaces) {
  TempDir dir;
  uint8_t header[msg::kHeaderSize];
  // The bytes run from 0 to 189 without a repeat, so a lost, doubled or shifted header byte shows
  // in the comparison.
  for (size_t i = 0; i < sizeof header; ++i) header[i] = static_cast<uint8_t>(i);
  // The empty piece in the middle must add nothing and must not end the loop in WriteMessagePieces
  // before "Hello" is written.
  const TextPiece pieces[] = {{"\x01PID: X\r", 8}, {"", 0}, {"Hello\r", 6}};
  const std::string expected =
      std::string(reinterpret_cast<char*>(header), sizeof header) + "\x01PID: X\rHello\r";

  EXPECT_EQ(WriteStoredMessage(env(), dir.path() + "2.MSG", header, pieces, 3),
            WriteResult::kWritten);
  // Created with the lower-case name that the FidoNet programs of POSIX
  // systems look for.
  EXPECT_EQ(qxtest::FileNames(dir.path()), std::vector<std::string>{"2.msg"});
  EXPECT_EQ(qxtest::ReadFileBytes(dir.path() + "2.msg"), expected);

  qxtest::WriteFileBytes(dir.path() + "3.MSG", "precious");
  EXPECT_EQ(WriteStoredMessage(env(), dir.path() + "3.MSG", header, pieces, 3),
            WriteResult::kExists);
  EXPECT_EQ(qxtest::ReadFileBytes(dir.path() + "3.MSG"), "precious");

  fs::create_directory(dir.path() + "4.MSG");
  // Creating the file fails here as for any other error; the check for a directory of that name
  // afterwards is what turns the result into kExists.
  EXPECT_EQ(WriteStoredMessage(env(), dir.path() + "4.MSG", header, pieces, 3),
            WriteResult::kExists);
  EXPECT_TRUE(fs::is_directory(dir.path() + "4.MSG"));

  // The parent directory is missing, so the open fails and nothing of that name exists, which
  // gives kFailed instead of kExists.
  EXPECT_EQ(WriteStoredMessage(env(), dir.path() + "NO/SUCH/5.MSG", header, pieces, 3),
            WriteResult::kFailed);
}

TEST(WriteStoredMessage, CopiesAFilePieceThroughASmallBufferExactly) {
  TempDir dir;
  qxtest::WriteFileBytes(dir.path() + "TEXT", "0123456789abcdef");
  File source;
  ASSERT_TRUE(env()->Open(dir.path() + "TEXT", OpenMode::kRead, Share::kDenyNone, &source));
  uint8_t header[msg::kHeaderSize] = {};
  // With three bytes of buffer the ten-byte piece is copied in rounds of 3, 3, 3 and 1, so the
  // last round must be cut to what remains.
  uint8_t scratch[3];
  TextPiece pieces[2];
  pieces[0].data = "K\r";
  pieces[0].length = 2;
  pieces[1].source = &source;
  pieces[1].offset = 2;
  pieces[1].length = 10;  // not a multiple of the buffer
  pieces[1].buffer = scratch;
  pieces[1].bufferSize = sizeof scratch;
  ASSERT_EQ(WriteStoredMessage(env(), dir.path() + "2.MSG", header, pieces, 2),
            WriteResult::kWritten);
  EXPECT_EQ(qxtest::ReadFileBytes(dir.path() + "2.msg").substr(msg::kHeaderSize),
            "K\r23456789ab");

  // A source shorter than the piece fails, and no half message is left.
  pieces[1].offset = 10;
  // The source has 16 bytes, so only six remain from offset 10. Two rounds succeed and the third,
  // at offset 16, fails after the header and some text have been written; WriteStoredMessage then
  // deletes the file.
  EXPECT_EQ(WriteStoredMessage(env(), dir.path() + "3.MSG", header, pieces, 2),
            WriteResult::kFailed);
  EXPECT_EQ(qxtest::FileNames(dir.path()), (std::vector<std::string>{"2.msg", "TEXT"}));
}

TEST(WriteStoredMessage, FreeNumberPassesOverTakenNames) {
  TempDir dir;
  qxtest::WriteFileBytes(dir.path() + "4.MSG", "old four");
  fs::create_directory(dir.path() + "5.MSG");
  uint8_t header[msg::kHeaderSize] = {};
  const TextPiece text = {"T\r", 2};
  std::string path;

  uint32_t number = 1;  // 1.MSG is never written
  ASSERT_EQ(WriteStoredMessageFree(env(), dir.path(), &number, &path, header, &text, 1),
            WriteResult::kWritten);
  EXPECT_EQ(number, 2u);
  // The path is the name as MessageFileName builds it, with ".MSG" in capitals, whatever case the
  // file has on disk.
  EXPECT_EQ(path, dir.path() + "2.MSG");

  number = 4;
  // No foreignFrom is given, and its default of UINT32_MAX lets the existing file 4.MSG be passed
  // over like the directory 5.MSG, so the search ends at 6.
  ASSERT_EQ(WriteStoredMessageFree(env(), dir.path(), &number, &path, header, &text, 1),
            WriteResult::kWritten);
  EXPECT_EQ(number, 6u);
  EXPECT_EQ(qxtest::ReadFileBytes(dir.path() + "4.MSG"), "old four");
  EXPECT_EQ(qxtest::ReadFileBytes(dir.path() + "6.msg").size(), msg::kHeaderSize + 2);
  EXPECT_FALSE(fs::exists(dir.path() + kExportTempName));

  number = 2;
  EXPECT_EQ(WriteStoredMessageFree(env(), dir.path() + "missing/", &number, &path, header,
                                   &text, 1),
            WriteResult::kFailed);
  // The message is written under the temporary name before any number is tried, so that is the
  // name reported when the directory is missing.
  EXPECT_EQ(path, dir.path() + "missing/" + kExportTempName);
}

// A file at or above the first number another program may be writing to
// ends the attempt; a directory there, and files below it, are passed over.
// A temporary file left by a stopped run is never published as it was.
TEST(WriteStoredMessage, AForeignFileEndsTheAttemptAndTheTemporaryFileIsOurs) {
  TempDir dir;
  qxtest::WriteFileBytes(dir.path() + "3.MSG", "imported");
  fs::create_directory(dir.path() + "4.MSG");
  qxtest::WriteFileBytes(dir.path() + "6.MSG", "inbound");
  qxtest::WriteFileBytes(dir.path() + kExportTempName, "half a message from a stopped run");
  uint8_t header[msg::kHeaderSize] = {};
  const TextPiece text = {"T\r", 2};
  std::string path;

  uint32_t number = 3;
  // The last argument sets foreignFrom to 4. The file at 3 lies below it and is passed over; 4 is
  // at the limit but is a directory, so the search goes on and takes 5.
  ASSERT_EQ(WriteStoredMessageFree(env(), dir.path(), &number, &path, header, &text, 1, 4),
            WriteResult::kWritten);
  EXPECT_EQ(number, 5u);
  // The size is that of the new header and two bytes of text. The leftover temporary file was
  // deleted and created anew, not published or appended to.
  EXPECT_EQ(qxtest::ReadFileBytes(dir.path() + "5.msg").size(), msg::kHeaderSize + 2);

  number = 6;
  // 6.MSG is a regular file at or above 4 and no list of known numbers is given, so the attempt
  // stops there, without trying 7, and the temporary file is removed.
  EXPECT_EQ(WriteStoredMessageFree(env(), dir.path(), &number, &path, header, &text, 1, 4),
            WriteResult::kExists);
  EXPECT_EQ(number, 6u);
  EXPECT_EQ(qxtest::ReadFileBytes(dir.path() + "6.MSG"), "inbound");
  EXPECT_FALSE(fs::exists(dir.path() + "7.msg"));
  EXPECT_FALSE(fs::exists(dir.path() + kExportTempName));
}

TEST(KeepsFirstMessage, Table) {
  const std::string noecho = qxtest::EncodeStoredMsg(
      StoredMsg{.attribute = msg::kPrivate | msg::kSent, .text = "NOECHO more text"});
  const std::string privateOnly = qxtest::EncodeStoredMsg(
      StoredMsg{.attribute = msg::kPrivate, .text = "NOECHO more text"});
  const std::string lower = qxtest::EncodeStoredMsg(
      StoredMsg{.attribute = msg::kPrivate | msg::kSent, .text = "noecho more text"});
  struct Case {
    const char* label;
    std::optional<std::string> file;  // nullopt: no 1.MSG
    // Mode 1 looks only at the size, which must exceed 190 + 6 = 196 bytes. Mode 2 also reads the
    // attribute and the first six bytes of text, and mode 0 gives false before looking at the
    // file.
    uint8_t mode;
    bool keeps;
  } cases[] = {
      {"missing", std::nullopt, 1, false},
      {"196 bytes", std::string(196, 'x'), 1, false},
      {"197 bytes", std::string(197, 'x'), 1, true},
      {"NOECHO under -1", noecho, 1, true},
      {"NOECHO under -2", noecho, 2, false},
      {"private only under -2", privateOnly, 2, true},
      {"lower-case noecho under -2", lower, 2, true},
      {"197 bytes under -2", std::string(197, 'x'), 2, true},
      {"mode 0", std::string(300, 'x'), 0, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.file) qxtest::WriteFileBytes(dir.path() + "1.MSG", *c.file);
    // In the case of 197 'x' bytes under mode 2 the attribute reads as 0x7878, which has Sent set
    // but Private clear, so the message is kept.
    EXPECT_EQ(KeepsFirstMessage(env(), dir.path(), c.mode), c.keeps) << c.label;
  }
}

TEST(HighWaterMark, Validity) {
  struct Case {
    const char* label;
    // Most of these strings contain NULs and so are built with an explicit length. The value is
    // stored low byte first: 01 00 01 00 is 1 + 65536 = 65537.
    std::optional<std::string> bytes;  // nullopt: no file
    // The case with a zero mark supplies 0.MSG, so the check that the named message exists would
    // pass; only the separate test for 0 rejects the mark.
    std::vector<std::string> messages;
    std::optional<uint32_t> mark;
  } cases[] = {
      {"missing", std::nullopt, {"5.MSG"}, std::nullopt},
      {"names an existing message", std::string("\x05\0\0\0", 4), {"5.MSG"}, 5},
      {"names a missing message", std::string("\x06\0\0\0", 4), {"5.MSG"}, std::nullopt},
      {"zero, as purge leaves it", std::string(4, '\0'), {"0.MSG"}, std::nullopt},
      {"2 bytes", std::string("\x05\0", 2), {"5.MSG"}, std::nullopt},
      {"5 bytes", std::string("\x05\0\0\0\0", 5), {"5.MSG"}, std::nullopt},
      {"empty", std::string(), {"5.MSG"}, std::nullopt},
      {"all bits", std::string("\xff\xff\xff\xff", 4), {"4294967295.MSG"}, 4294967295u},
      {"above 16 bits", std::string("\x01\x00\x01\x00", 4), {"65537.MSG"}, 65537},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& m : c.messages) Touch(dir.path() + m);
    if (c.bytes) qxtest::WriteHighWaterBytes(dir.path(), *c.bytes);
    // No case expects 12345, so a call that returned true without setting the mark would be
    // noticed.
    uint32_t mark = 12345;
    const bool found = ReadHighWaterMark(env(), dir.path(), &mark);
    EXPECT_EQ(found, c.mark.has_value()) << c.label;
    if (found && c.mark) EXPECT_EQ(mark, *c.mark) << c.label;
    if (c.bytes)  // an invalid mark is neither repaired nor deleted
      EXPECT_EQ(qxtest::ReadFileBytes(qxtest::HighWaterPath(dir.path())), *c.bytes) << c.label;
  }
}

TEST(HighWaterMark, WriteReplacesAndDeleteIgnoresAbsence) {
  TempDir dir;
  // The old content is longer than four bytes, so a write that overwrote only its beginning would
  // leave a tail and fail the comparison below.
  qxtest::WriteHighWaterBytes(dir.path(), "a much longer old file");
  ASSERT_TRUE(WriteHighWaterMark(env(), dir.path(), 0x01020304));
  EXPECT_EQ(qxtest::ReadFileBytes(qxtest::HighWaterPath(dir.path())), "\x04\x03\x02\x01");
  // Zero is written like any other value and the file stays in place; it is ReadHighWaterMark that
  // takes it to mean no mark.
  ASSERT_TRUE(WriteHighWaterMark(env(), dir.path(), 0));
  EXPECT_EQ(qxtest::ReadHighWater(dir.path()), 0u);

  DeleteHighWaterMark(env(), dir.path());
  EXPECT_FALSE(qxtest::FileExists(qxtest::HighWaterPath(dir.path())));
  DeleteHighWaterMark(env(), dir.path());  // nothing there: ignored

  std::string failed;
  // The path reported is that of the mark file itself, not the temporary name, and this overload
  // sets it only on failure.
  EXPECT_FALSE(WriteHighWaterMark(env(), dir.path() + "missing/", 7, &failed));
  EXPECT_EQ(failed, dir.path() + "missing/HI_WATER.MRK");
}

}  // namespace
}  // namespace qx
