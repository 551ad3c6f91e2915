// GEcho optimisation (-G): the GEcho tag of each echomail area, found by
// matching message directories between MBASES.DAT and GEcho's area file
// (AREAFILE.GEX index + AREAFILE.GE records), and the marks of the areas
// that GEcho's SUMMARY.LOG lists as having received mail.  GEcho's files are
// only read.

#ifndef QUERNIX_RENEGADE_GECHO_H_
#define QUERNIX_RENEGADE_GECHO_H_

#include <cstdint>
#include <string>

#include "core/run_context.h"
#include "renegade/area_table.h"

namespace qx {

struct GechoState {
  uint16_t areaFileDate = 0;  // AREAFILE.GE's DOS date and time
  uint16_t areaFileTime = 0;
  Buffer tags;                // areaCount x 51, NUL-terminated tags
  Buffer marks;               // areaCount + 1 flags; set = visit the area
  bool marked(uint16_t n) const { return n < marks.size() && marks.data()[n] != 0; }
};

// Directory normalisations compared ignoring case: the last directory name
// is cut to 8 characters (MBASES.DAT side also completes an 8-character
// last name with '\').
std::string normaliseAreaDir(const std::string& dir);
std::string normaliseGechoDir(const std::string& dir);

// Reads AREAFILE.GE's DOS date and time (a missing file is a fatal open
// failure) and allocates the marks.
void openGechoAreaFile(RunContext& ctx, GechoState* gecho);

// Fills gecho->tags from the area file for every area of the table; marks
// the echomail areas that GEcho does not know (with a warning each), so
// that they are visited in this run.
void buildGechoTags(RunContext& ctx, const AreaTable& table, GechoState* gecho);

// Reads SUMMARY.LOG and marks the areas whose tag it lists.  A summary of
// 65535 bytes or more turns GEcho mode off with a warning.
void readGechoSummary(RunContext& ctx, GechoState* gecho);

// Marks the areas listed in a summary text (the parse of readGechoSummary).
void markSummaryAreas(const uint8_t* text, size_t size, uint16_t areaCount, GechoState* gecho);

}  // namespace qx

#endif  // QUERNIX_RENEGADE_GECHO_H_
