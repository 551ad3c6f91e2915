// The BBS's own files: RENEGADE.DAT (system record), MBASES.DAT (message
// areas, 272-byte records), USERS.DAT (user records in one of two layouts
// chosen by the size of RENEGADE.EXE).  Every field is read at its offset
// and every length-prefixed string is bounded by its field.

#ifndef QUERNIX_RENEGADE_SYSTEM_FILES_H_
#define QUERNIX_RENEGADE_SYSTEM_FILES_H_

#include <cstdint>
#include <string>

#include "core/run_context.h"
#include "platform/env.h"

namespace qx {

// RENEGADE.DAT offsets.
inline constexpr int64_t kRgDataDir = 0;
inline constexpr int64_t kRgLogDir = 123;
inline constexpr int64_t kRgMsgBaseDir = 164;
inline constexpr int64_t kRgNetmailDir = 5956;
inline constexpr int64_t kRgAkaTable = 6448;
inline constexpr size_t kRgDirField = 41;

// MBASES.DAT record layout.
inline constexpr size_t kMbasesRecordSize = 272;
inline constexpr size_t kMbBaseName = 41;    // 9 bytes, length-prefixed
inline constexpr size_t kMbMsgDir = 50;      // 41 bytes, length-prefixed
inline constexpr size_t kMbMaxMsgs = 175;    // 16-bit
inline constexpr size_t kMbOptions = 199;
inline constexpr size_t kMbState = 200;      // 0x04 scan pending, 0x01 private allowed
inline constexpr size_t kMbType = 201;
inline constexpr size_t kMbAkaIndex = 258;
inline constexpr uint8_t kStateScanPending = 0x04;
inline constexpr uint8_t kStatePrivateAllowed = 0x01;

// Reads one length-prefixed field of a file at an offset.  A field the file
// ends inside reads as far as the file goes; a field past the end is empty.
// The length byte is bounded by the field, and a NUL within the length ends
// the string.
std::string readPrefixedField(File* file, int64_t offset, size_t fieldSize);

// Reads the data directory of RENEGADE.DAT (the first step of start-up).
void readDataDir(File* renegadeDat, SystemConfig* system);
// Reads the log directory.
void readLogDir(File* renegadeDat, SystemConfig* system);
// Reads the message base directory, the netmail directory and the address
// table.  Entries past a short file's end stay zero (empty).
void readSystemAddresses(File* renegadeDat, SystemConfig* system);

// The area address of an index byte: entry `index` of the address table, or
// the empty address (zone 0) for an index of 20 or more.
FidoAddress akaOfIndex(const SystemConfig& system, uint8_t index);

// The USERS.DAT layout of a RENEGADE.EXE size: true when the size is one of
// the known versions.  Sets the record size and mail-waiting offset.
bool classifyRenegadeVersion(int64_t exeSize, SystemConfig* system);
inline constexpr const char* kUnrecognizedVersionWarning =
    "Warning: Unrecognized Renegade version.  Assuming 04-05/05-11 structures.";

// The number of whole MBASES.DAT records in a file of this size (a partial
// last record is ignored), limited to 65535 areas.
uint16_t areaCountOfSize(int64_t size);

}  // namespace qx

#endif  // QUERNIX_RENEGADE_SYSTEM_FILES_H_
