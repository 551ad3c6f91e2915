// Test helpers for JAM bases (.JHR, .JDT, .JDX): a base written from plain
// message descriptions and read back, both straight from the field offsets
// and written independently of the program's own coding, so that a test
// built on them catches a fault in either.
//
//   qxtest::JamMsg m;
//   m.number = 1;
//   m.subfields = {{qx::jam::kSenderName, "Joe"}, {qx::jam::kSubject, "Hi"}};
//   m.text = "Hello\r";
//   qxtest::WriteJamBase(dir + "GENERAL", qxtest::BuildJamBase({m}));
//   qxtest::JamContents b = qxtest::ReadJamContents(dir + "GENERAL");
//   EXPECT_EQ(b.messages[0].subfield(qx::jam::kSubject), "Hi");

#ifndef QUERNIX_TESTS_SUPPORT_JAM_FIXTURE_H_
#define QUERNIX_TESTS_SUPPORT_JAM_FIXTURE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qxtest {

struct JamMsg {
  uint32_t number = 0;           // MessageNumber
  uint32_t attribute = 0;
  uint32_t dateWritten = 0;
  uint32_t dateProcessed = 0;
  uint32_t msgIdCrc = 0;
  uint32_t replyCrc = 0;
  uint32_t timesRead = 0;
  uint32_t cost = 0;
  std::vector<std::pair<uint16_t, std::string>> subfields;  // LoID, data
  std::string text;
  // On building: the index record's UserCRC (the lower-cased RECEIVERNAME's
  // CRC when not set) and whether the message gets an index record at all.
  bool indexed = true;
  // On reading: the message's offset in the .JHR and its index position.
  uint32_t hdrOffset = 0;
  int64_t indexPosition = -1;

  // The data of the first subfield with that LoID ("" when there is none).
  std::string subfield(uint16_t loId) const;
};

struct JamBaseFields {
  uint32_t dateCreated = 0;
  uint32_t modCounter = 0;
  uint32_t activeMsgs = 0;    // kCountMessages: the number of messages given
  uint32_t passwordCrc = 0;
  uint32_t baseMsgNum = 1;
  bool signature = true;      // "JAM\0", or four other bytes
};
inline constexpr uint32_t kCountMessages = 0xFFFFFFFFu;

struct JamFiles {
  std::string jhr, jdt, jdx;
};

// Lays out a base: the 1024-byte base header, each message's header and
// subfields one after another from 1024, its text in the .JDT in order, and
// one index record per indexed message.  Numbers are the caller's.
JamFiles BuildJamBase(const std::vector<JamMsg>& messages, JamBaseFields base = {});

// <stem>.JHR/.JDT/.JDX written (replaced) and read ("" for a missing file).
void WriteJamBase(const std::string& stem, const JamFiles& files);
JamFiles ReadJamFiles(const std::string& stem);

struct JamContents {
  JamBaseFields base;
  std::vector<JamMsg> messages;  // by index record, empty records left out
  std::vector<int64_t> emptyRecords;  // positions of empty index records
  // Empty when the base is consistent: every index record points at a
  // signed header inside the .JHR whose subfields fit and whose text lies
  // inside the .JDT.  Otherwise what is wrong.
  std::string fault;
  JamFiles files;
};

// Decodes a base through its index.
JamContents DecodeJamContents(const JamFiles& files);
JamContents ReadJamContents(const std::string& stem);

// The 32-bit little-endian value at an offset of a byte string.
uint32_t Le32(const std::string& bytes, size_t offset);
void PutLe32(std::string* bytes, size_t offset, uint32_t value);

// CRC-32 as the JAM fields take it (reflected table, 0xFFFFFFFF start, not
// inverted) of the text lower-cased, computed here bit by bit.
uint32_t JamUserCrc(const std::string& text);

}  // namespace qxtest

#endif  // QUERNIX_TESTS_SUPPORT_JAM_FIXTURE_H_
