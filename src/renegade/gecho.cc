// GEcho tags and summary marks.

#include "renegade/gecho.h"

#include <cstring>

#include "platform/names.h"
#include "store/coding.h"

namespace qx {

namespace {

// Position of the last '\' at or before `from`, searching backwards and
// stopping at the start of the string (0 when there is none).
int lastSeparatorFrom(const std::string& s, int from) {
  // Callers pass len - 2, so a closing '\' at the end of the string is not taken for the separator
  // before the last name.
  int i = from;
  while (i > 0 && s[static_cast<size_t>(i)] != '\\') --i;
  // A one-character directory makes normaliseAreaDir pass -1; the loop then does not run and the
  // result is raised to 0.
  return i < 0 ? 0 : i;
}

// Puts '\' at position pos and ends the string after it; a position past
// the end of the string leaves it unchanged.
void cutAt(std::string& s, size_t pos) {
  if (pos < s.size()) {
    s.resize(pos);
    s += '\\';
  } else if (pos == s.size()) {
    s += '\\';
  }
}

}  // namespace

// "C:\LONGDIRNAME\" has 15 characters and the '\' before its last name at 2. As 3 < 6 the name is
// too long, and the cut at 2 + 9 = 11 keeps 8 characters of it: "C:\LONGDIRN\".
std::string normaliseAreaDir(const std::string& dir) {
  std::string s = dir;
  const int len = static_cast<int>(s.size());
  if (len == 0) return s;
  const bool last = s.back() == '\\';
  if (len >= 10 && s[static_cast<size_t>(len - 10)] == '\\' && last) return s;
  int i = lastSeparatorFrom(s, len - 2);
  // "C:\LONGNAME" lacks its closing '\' and is 11 long, so cutAt at 11 just appends one. For
  // "C:\MAIL" position 11 lies past the end and nothing changes.
  if (i + 1 < len - 9 || !last) cutAt(s, static_cast<size_t>(i + 9));
  return s;
}

std::string normaliseGechoDir(const std::string& dir) {
  std::string s = dir;
  const int len = static_cast<int>(s.size());
  if (len < 2) return s;
  if (len >= 10 && s[static_cast<size_t>(len - 10)] == '\\') return s;
  int i = lastSeparatorFrom(s, len - 2);
  // A missing closing '\' does not lead to a cut here, so a last name of 8 characters or fewer
  // stays as GEcho stored it.
  if (i + 1 < len - 9) cutAt(s, static_cast<size_t>(i + 9));
  return s;
}

void openGechoAreaFile(RunContext& ctx, GechoState* gecho) {
  std::string path = ctx.options.gechoDir + "AREAFILE.GE";
  File file;
  // Nothing is read through this handle: the open serves as the existence check, and the date is
  // then fetched by path.
  openOrDie(ctx, path, OpenMode::kRead, Share::kDenyNone, &file);
  file.Close();
  ctx.env->GetFileDosTime(path, &gecho->areaFileDate, &gecho->areaFileTime);
  // Area numbers start at 1, so the extra flag lets marks be indexed by the number itself.
  checkedAlloc(ctx, &gecho->marks, static_cast<size_t>(ctx.areaCount) + 1);
}

void buildGechoTags(RunContext& ctx, const AreaTable& table, GechoState* gecho) {
  const uint16_t c = ctx.areaCount;
  File index;
  openOrDie(ctx, ctx.options.gechoDir + "AREAFILE.GEX", OpenMode::kRead, Share::kDenyNone, &index);
  int64_t indexSize = index.Size();
  // An index entry takes 10 bytes and a partial last one is dropped: 95 bytes give 9 entries.
  size_t entries = indexSize > 0 ? static_cast<size_t>(indexSize / 10) : 0;
  Buffer offsets;
  checkedAlloc(ctx, &offsets, entries * 4);
  for (size_t k = 0; k < entries; ++k) {
    uint8_t entry[10] = {};
    index.ReadAt(static_cast<int64_t>(10 * k), entry, 10);
    // Bytes 6 to 9 of an index entry are the offset of the area's record in AREAFILE.GE. The reads
    // below take the tag at that offset and the directory 112 bytes further on.
    std::memcpy(offsets.data() + 4 * k, entry + 6, 4);
  }
  index.Close();

  File areaFile;
  openOrDie(ctx, ctx.options.gechoDir + "AREAFILE.GE", OpenMode::kRead, Share::kDenyNone,
            &areaFile);
  // The directories of GEcho's areas, read once when memory allows.
  Buffer dirs;
  bool dirsInMemory = dirs.tryAllocate(entries * kGechoTagSize);
  auto readDir = [&](size_t k, uint8_t* out) {
    // Cleared first, because field is reused: a read that delivers nothing must not leave the
    // previous area's directory to be compared.
    std::memset(out, 0, kGechoTagSize);
    areaFile.ReadAt(static_cast<int64_t>(DecodeFixed32(offsets.data() + 4 * k)) + 112, out,
                    kGechoTagSize);
  };
  if (dirsInMemory) {
    for (size_t k = 0; k < entries; ++k) readDir(k, dirs.data() + kGechoTagSize * k);
  }

  // The tag table must already hold 51 x areaCount bytes. Zeroing it gives areas that are skipped
  // or not found an empty tag.
  std::memset(gecho->tags.data(), 0, kGechoTagSize * c);
  uint8_t field[kGechoTagSize];
  for (uint16_t i = 0; i < c; ++i) {
    const uint8_t* entry = table.entry(i);
    if (entry[kAeType] != 1) continue;
    std::string areaDir = normaliseAreaDir(DecodePrefixedToNul(entry + kAeMsgDir, 41));
    bool found = false;
    for (size_t k = 0; k < entries && !found; ++k) {
      const uint8_t* dir = dirsInMemory ? dirs.data() + kGechoTagSize * k : field;
      if (!dirsInMemory) readDir(k, field);
      std::string gechoDir = normaliseGechoDir(DecodeBounded(dir, kGechoTagSize));
      if (!EqualIgnoringAsciiCase(areaDir.data(), areaDir.size(), gechoDir.data(),
                                  gechoDir.size())) {
        continue;
      }
      found = true;
      uint8_t* tag = gecho->tags.data() + kGechoTagSize * i;
      areaFile.ReadAt(static_cast<int64_t>(DecodeFixed32(offsets.data() + 4 * k)), tag,
                      kGechoTagSize);
      // Byte 50 is forced to NUL, so a stored tag has at most 50 characters.
      tag[kGechoTagSize - 1] = 0;
    }
    if (!found) {
      std::string text = "Warning: Area for directory \"" + areaDir + "\" not found in GEcho.";
      ctx.reporter->report(text.c_str(), kReportWarning, 0);
      // With its tag left empty the area can match no summary line, so it is marked here instead;
      // table index i is area i + 1.
      if (static_cast<size_t>(i) + 1 < gecho->marks.size()) gecho->marks.data()[i + 1] = 1;
    }
  }
  areaFile.Close();
}

void markSummaryAreas(const uint8_t* text, size_t size, uint16_t areaCount, GechoState* gecho) {
  size_t pos = 0;
  int returns = 0;
  while (pos < size && returns < 5) {
    if (text[pos] == '\r') ++returns;
    ++pos;
  }
  if (returns < 5) return;
  while (pos < size) {
    // After a '\r', this skips the '\n' and the line's first character; the loop then passes two
    // blanks, adjacent or not. In "\n 12 5 TAG" it stops at the T.
    pos += 2;
    int blanks = 0;
    while (pos < size && blanks < 2) {
      if (text[pos] == ' ') ++blanks;
      ++pos;
    }
    if (pos >= size) return;
    const size_t tagStart = pos;
    size_t limit = tagStart + 80 < size ? tagStart + 80 : size;
    size_t tagEnd = tagStart;
    while (tagEnd < limit && text[tagEnd] != ' ') ++tagEnd;
    size_t next = tagStart;
    while (next < limit && text[next] != '\r') ++next;
    // Both searches stop 80 bytes after the tag's start; if no '\r' was met by then, parsing
    // resumes at that limit.
    next = next < limit ? next + 1 : limit;

    const size_t tagLen = tagEnd - tagStart;
    if (tagLen > 0 && tagLen < kGechoTagSize) {
      for (uint16_t i = 0; i < areaCount; ++i) {
        const uint8_t* tag = gecho->tags.data() + kGechoTagSize * i;
        if (BoundedLength(tag, kGechoTagSize) == tagLen &&
            std::memcmp(tag, text + tagStart, tagLen) == 0) {
          if (static_cast<size_t>(i) + 1 < gecho->marks.size()) gecho->marks.data()[i + 1] = 1;
          // The first area with this tag takes the mark; the comparison is case-sensitive, unlike
          // that of the directories.
          break;
        }
      }
    }
    // A field starting with '-' ends the list, and the text after it is not parsed.
    if (tagLen > 0 && text[tagStart] == '-') return;
    pos = next;
  }
}

void readGechoSummary(RunContext& ctx, GechoState* gecho) {
  File summary;
  openOrDie(ctx, ctx.options.gechoDir + "SUMMARY.LOG", OpenMode::kRead, Share::kDenyNone, &summary);
  int64_t size = summary.Size();
  if (size >= 65535) {
    ctx.reporter->report("Warning: GEcho optimization aborted (SUMMARY.LOG larger than 60k).",
                         kReportWarning, 0);
    ctx.options.gechoMode = false;
    return;
  }
  // The shared message text buffer is borrowed here, so whatever it held is overwritten.
  Buffer& text = ctx.buffers.textBuffer;
  size_t want = size > 0 ? static_cast<size_t>(size) : 0;
  if (want > text.size()) want = text.size();
  int64_t got = want > 0 ? summary.ReadAt(0, text.data(), want) : 0;
  summary.Close();
  if (got <= 0) return;
  markSummaryAreas(text.data(), static_cast<size_t>(got), ctx.areaCount, gecho);
}

}  // namespace qx
