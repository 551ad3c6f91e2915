// RENEGADE.DAT, MBASES.DAT and USERS.DAT fields.

#include "renegade/system_files.h"

#include "store/coding.h"

namespace qx {

std::string readPrefixedField(File* file, int64_t offset, size_t fieldSize) {
  uint8_t field[256] = {};
  // A length byte counts at most 255 characters, so 256 bytes hold any such field whole; a larger
  // fieldSize is clipped to keep the read inside the array.
  if (fieldSize > sizeof field) fieldSize = sizeof field;
  int64_t got = file->ReadAt(offset, field, fieldSize);
  if (got <= 0) return std::string();
  // A field cut short by the end of the file holds only what was read.
  return DecodePrefixedToNul(field, static_cast<size_t>(got));
}

void readDataDir(File* renegadeDat, SystemConfig* system) {
  system->dataDir = readPrefixedField(renegadeDat, kRgDataDir, kRgDirField);
  // The names are appended without adding a separator, so the stored directory has to end in one.
  system->mbasesPath = system->dataDir + "MBASES.DAT";
  system->usersPath = system->dataDir + "USERS.DAT";
}

void readLogDir(File* renegadeDat, SystemConfig* system) {
  system->logDir = readPrefixedField(renegadeDat, kRgLogDir, kRgDirField);
}

void readSystemAddresses(File* renegadeDat, SystemConfig* system) {
  system->msgBaseDir = readPrefixedField(renegadeDat, kRgMsgBaseDir, kRgDirField);
  system->netmailDir = readPrefixedField(renegadeDat, kRgNetmailDir, kRgDirField);
  uint8_t table[kAkaCount * 8] = {};
  int64_t got = renegadeDat->ReadAt(kRgAkaTable, table, sizeof table);
  // A failed read counts as zero bytes, so the loop below starts at 0 and clears the whole table
  // instead of using a negative index.
  if (got < 0) got = 0;
  // Bytes past the end of a short file stay zero: those entries are empty.
  for (int64_t i = got; i < static_cast<int64_t>(sizeof table); ++i) table[i] = 0;
  for (int i = 0; i < kAkaCount; ++i) {
    system->akaTable[i] = DecodeAddress(table + 8 * i);
  }
}

FidoAddress akaOfIndex(const SystemConfig& system, uint8_t index) {
  if (index >= kAkaCount) return FidoAddress{};
  return system.akaTable[index];
}

// Both outputs are set even for an unknown size, which gets the 512-byte layout; the caller can
// therefore go on after a false result.
bool classifyRenegadeVersion(int64_t exeSize, SystemConfig* system) {
  switch (exeSize) {
    case 85216:
    case 85744:
      system->usersRecordSize = 1567;
      system->mailWaitingOffset = 443;
      return true;
    case 86304:
    case 86784:
    case 87376:
    case 90528:
    case 92032:
      system->usersRecordSize = 512;
      system->mailWaitingOffset = 456;
      return true;
    default:
      system->usersRecordSize = 512;
      system->mailWaitingOffset = 456;
      return false;
  }
}

uint16_t areaCountOfSize(int64_t size) {
  if (size <= 0) return 0;
  int64_t n = size / static_cast<int64_t>(kMbasesRecordSize);
  // Division drops a partial record: 916 bytes give 3 areas. The limit comes before the cast,
  // since 65536 records would otherwise wrap to 0.
  return n > 65535 ? 65535 : static_cast<uint16_t>(n);
}

}  // namespace qx
