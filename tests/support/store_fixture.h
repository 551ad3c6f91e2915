// Test helpers for the message stores: stored-message files (*.MSG),
// HI_WATER.MRK and Renegade bases (.HDR, .DAT, .IDX) written from fields and
// read back, on native paths.
//
// The stored-message coding here is written independently of the program's
// (straight from the field offsets), so a test built on it catches a fault in
// either.  Base headers are given as qx::RenegadeHeader values.
//
//   qxtest::StoredMsg m;
//   m.from = "Joe Sysop"; m.to = "All"; m.subject = "Hi"; m.text = "Hello\r";
//   qxtest::WriteStoredMsg(inst.msgDir(1), 2, m);
//   ...
//   qxtest::BaseContents b = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\GENERAL"));
//   EXPECT_EQ(qxtest::Name(b.messages[0].header.fromName1), "Joe Sysop");
//   EXPECT_EQ(b.messages[0].lines, (std::vector<std::string>{"Hello"}));

#ifndef QUERNIX_TESTS_SUPPORT_STORE_FIXTURE_H_
#define QUERNIX_TESTS_SUPPORT_STORE_FIXTURE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/coding.h"
#include "store/renegade_base.h"
#include "support/installation.h"

namespace qxtest {

// ---- Files -----------------------------------------------------------------

// A fresh temporary directory, removed with everything in it at the end
// (kept when QX_KEEP_TMP is set).  path() ends in '/', so it serves as a
// stored-message directory string as it is.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The path of the file as it is on disk: the path itself when it exists,
// otherwise the entry of its directory whose name equals the last component
// ignoring case (the program creates some names in lower case on POSIX), or
// the path as given when there is none.
std::string OnDisk(const std::string& path);

// The whole file ("" when it cannot be read; the name is found ignoring the
// case of its last component), and writing one (parent directories created).
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);  // a regular file
// dir joined with name, a '/' inserted when dir does not end in one.
std::string JoinPath(const std::string& dir, const std::string& name);

// ---- Stored-message files --------------------------------------------------

struct StoredMsg {
  std::string from;      // 36 bytes: a 36-character name fills the field
  std::string to;        // 36
  std::string subject;   // 72
  std::string dateTime = "01 Mar 97  09:05:07";  // 20
  Address orig;
  Address dest;
  uint16_t timesRead = 0;
  uint16_t cost = 0;
  uint16_t replyTo = 0;
  uint16_t attribute = 0;
  uint16_t nextReply = 0;
  std::string text;      // everything after the 190-byte header, as is
};

// 190 header bytes followed by the text.  Strings longer than their field are
// cut; one that fills its field has no NUL; the rest of a field is zero.
std::string EncodeStoredMsg(const StoredMsg& m);
// Decodes a file's bytes; false when there are fewer than 190.
bool DecodeStoredMsg(const std::string& bytes, StoredMsg* m);

// An echomail message as the uplink 1:234/10 sends one to the system
// 1:234/5 (the fixture's main address).
StoredMsg InboundMsg(const std::string& from, const std::string& subject,
                     const std::string& text = "Hello\r", const std::string& to = "All");

// Native path of message `number` in dir: "<dir>/<number>.msg" when only
// that exists (the program creates message files so on POSIX), otherwise
// "<dir>/<number>.MSG" (the form the fixtures write inbound mail in).
std::string MsgPath(const std::string& dir, uint32_t number);
// Writes <dir>/<number>.MSG, replacing any file of that name.
void WriteStoredMsg(const std::string& dir, uint32_t number, const StoredMsg& m);
// Reads and decodes a message file; a missing or short file is a test failure
// (and gives an empty StoredMsg).
StoredMsg ReadStoredMsg(const std::string& path);
// The numbers of the regular files of dir named "<digits>.MSG" (any case),
// ascending.
std::vector<uint32_t> MsgNumbers(const std::string& dir);
// Every regular file name of dir, sorted.
std::vector<std::string> FileNames(const std::string& dir);

// HI_WATER.MRK of dir: written as 4 bytes, written as any bytes, and read
// (nullopt when missing or not exactly 4 bytes long).
void WriteHighWater(const std::string& dir, uint32_t mark);
void WriteHighWaterBytes(const std::string& dir, const std::string& bytes);
std::optional<uint32_t> ReadHighWater(const std::string& dir);
std::string HighWaterPath(const std::string& dir);

// ---- Renegade bases --------------------------------------------------------

// A length-prefixed name/subject field: set (cut to the field) and read
// (length cut to the field).
template <size_t N>
void SetField(uint8_t (&field)[N], const std::string& s) {
  qx::EncodePrefixed(field, N, s);
}
template <size_t N>
std::string Name(const uint8_t (&field)[N]) {
  return qx::DecodePrefixed(field, N);
}

// A header as the toss writes one: the sender in all three from-names, the
// recipient in all three to-names, the subject and the status.
qx::RenegadeHeader MakeHeader(const std::string& from, const std::string& to,
                              const std::string& subject, uint8_t status = 0);

// The BBS appends a message "bbs" (text "Posted on the BBS") to the base at
// `stem`, as it posts one: its text to the .DAT, then its header to the
// .HDR (no index record).
void PostOnTheBbs(const std::string& stem);

struct BaseMsg {
  qx::RenegadeHeader header;
  std::vector<std::string> lines;   // the text lines (each cut to 255)
  // When set, the text block's bytes exactly (for broken blocks).
  std::optional<std::string> rawBlock;
  // The reply index record: the MSGID text, and its CRC (computed from the
  // text when not given; 0 for an empty text).
  std::string msgid;
  std::optional<uint32_t> msgidCrc;
  // On reading: whether the header's text block lay inside the .DAT file.
  bool textOk = true;
};

struct BaseWriteOptions {
  bool writeIndex = true;        // false: no .IDX file is written
  bool setTextPointers = true;   // false: the headers' textPointer/textLength
                                 // are written as given
};

// Writes <stem>.HDR, <stem>.DAT and (unless told not to) <stem>.IDX, each
// replaced; the text blocks are laid out in record order from offset 0 and
// the headers point at them.  stem is a native path without extension.
void WriteBase(const std::string& stem, const std::vector<BaseMsg>& messages,
               const BaseWriteOptions& options = {});

struct BaseContents {
  std::vector<BaseMsg> messages;            // one per whole 326-byte record
  std::vector<qx::ReplyIndexRecord> index;  // one per whole 104-byte record
  std::string hdr, dat, idx;                // the raw files ("" when missing)
  bool hasIndex = false;                    // the .IDX file exists
};

// Reads a base.  Each message's lines are decoded from its block (a length
// byte past the block is cut at its end); textOk is false, and lines empty,
// when the block lies outside the .DAT file.
BaseContents ReadBase(const std::string& stem);

// The subjects of a base's messages, in record order.
std::vector<std::string> Subjects(const BaseContents& b);

// The lines of a text block, split at its length bytes.
std::vector<std::string> DecodeLines(const std::string& block);

}  // namespace qxtest

#endif  // QUERNIX_TESTS_SUPPORT_STORE_FIXTURE_H_
