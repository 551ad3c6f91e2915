// The new-version announcement.

#include "toss/announce.h"

#include <cstring>

#include "platform/names.h"
#include "store/crc32.h"
#include "store/stored_message.h"
#include "toss/announce_settings.h"

namespace qx {

namespace {

// Length of the marker text in its NUL-padded field.
size_t MarkerLength(const char* marker) {
  size_t n = 0;
  while (n < kVersionMarkerWidth && marker[n] != 0) ++n;
  return n;
}

void CopyField(char* field, size_t width, const char* text) {
  std::memset(field, 0, width + 1);
  std::strncpy(field, text, width);
}

}  // namespace

void formatVersionMarker(const char* version, size_t length, char out[kVersionMarkerWidth]) {
  static const char kDigits[] = "0123456789abcdef";
  uint32_t crc = Crc32Update(version, length, 0xFFFFFFFFu);
  char digits[kVersionMarkerWidth];
  size_t n = 0;
  do {
    digits[n++] = kDigits[crc & 0x0F];
    crc >>= 4;
  } while (crc != 0 && n < kVersionMarkerWidth);
  std::memset(out, 0, kVersionMarkerWidth);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
}

void announceVersionWithMarker(RunContext& ctx, const std::string& markerPath,
                               const char* version, size_t length) {
  if (EqualIgnoringAsciiCase(version, length, kVersion, std::strlen(kVersion))) return;

  char marker[kVersionMarkerWidth];
  formatVersionMarker(version, length, marker);

  File file;
  openOrDie(ctx, markerPath, OpenMode::kUpdate, Share::kDenyNone, &file);
  if (!file.IsOpen()) return;
  // Only a file of at least 136 bytes holds a marker.
  int64_t size = file.Size();
  if (size >= kVersionMarkerOffset + static_cast<int64_t>(kVersionMarkerWidth)) {
    char stored[kVersionMarkerWidth] = {};
    if (file.ReadExactAt(kVersionMarkerOffset, stored, kVersionMarkerWidth) &&
        EqualIgnoringAsciiCase(stored, MarkerLength(stored), marker, MarkerLength(marker))) {
      return;  // this version has been announced
    }
  }
  StoredMessageHeader header;
  CopyField(header.fromUserName, msg::kNameWidth, "Quernix");
  CopyField(header.toUserName, msg::kNameWidth, "SysOp");
  CopyField(header.subject, msg::kSubjectWidth, "New version of Quernix available.");
  FormatDateTime(CivilFromSeconds(ctx.messageClock), header.dateTime);
  header.setDestination(ctx.system.akaTable[0]);
  header.setOrigin(announcementOrigin);
  header.attribute = msg::kPrivate | msg::kCrash;
  uint8_t raw[msg::kHeaderSize];
  header.encode(raw);

  std::string text =
      "Hello there!\r\r    This is a friendly message from Quernix announcing that Quernix ";
  text.append(version, length);
  text +=
      " is now available from the author's system, and should be available from other "
      "distribution sites.  For more information, please reply to this message or EMail "
      "the author at \"";
  text += announcementContact;
  text += "\".\r\r    Thank you.";

  // The number after the highest one listed at the start of the run, never
  // the reserved 1.  Without a listing the directory is asked for the number
  // after its highest file.  An existing file is never replaced: the next
  // free number is taken.
  const std::string& dir = ctx.system.netmailDir;
  uint32_t number;
  if (ctx.netmailNumbers.empty()) {
    number = NumberAfterHighest(ctx.env, dir);
  } else {
    uint32_t highest = ctx.netmailNumbers.back();
    number = (highest > 1 ? highest : 1) + 1;
  }
  TextPiece piece{text.data(), text.size()};
  std::string path;
  if (WriteStoredMessageFree(ctx.env, dir, &number, &path, raw, &piece, 1) != WriteResult::kWritten) {
    ctx.reporter->openOrDieFailed(path);
  }
  // Only an announcement that has been written counts as made: a run that
  // ends before it leaves the marker as it was, and the next one announces.
  // Writing at offset 128 of a shorter file fills the gap with zeros.
  if (!file.WriteAt(kVersionMarkerOffset, marker, kVersionMarkerWidth)) {
    const std::string warning = "Warning: Unable to write \"" + markerPath + "\".";
    ctx.reporter->report(warning.c_str(), kReportWarning, 0);
  }
}

void announceVersion(RunContext& ctx, const char* version, size_t length) {
  announceVersionWithMarker(ctx, versionMarkerPath, version, length);
}

}  // namespace qx
