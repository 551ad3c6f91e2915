// Fuzz target: the toss of one area into its JAM base end to end: stored
// messages 2.MSG and 3.MSG into a JAM base of any content, with the filters
// of a QUERNIX.CFG.
//
// Input parts, separated by "QXSPLIT\n": 2.MSG, 3.MSG (missing or empty: no
// such file), .JHR, .JDT, .JDX, QUERNIX.CFG (empty: no filters), and a part
// whose first byte holds switches:
//   0x01 filters on  0x02 no tab expansion  0x04 no colour conversion
//   0x08 no zone assumption  0x10 the netmail pass (the EMAIL base)
// Properties: every message the toss added is whole (its header signed,
// its subfields filling SubfieldLen exactly, its text inside the .JDT, its
// number one above the one before), and a base the toss would not use is
// left as it was.

#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "store/jam_base.h"
#include "store/stored_message.h"
#include "toss/filters.h"
#include "toss/toss.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  auto parts = qxfuzz::Split(data, size, 7);
  const uint8_t sw = parts[6].empty() ? 0 : static_cast<uint8_t>(parts[6][0]);
  const std::string root = qxfuzz::FreshDir();
  namespace fs = std::filesystem;
  fs::create_directories(root + "MSGS");
  fs::create_directories(root + "ECHO");
  fs::create_directories(root + "NETMAIL");
  qxfuzz::WriteBytes(root + "USERS.DAT", std::string(1024, '\0'));
  const bool netmail = sw & 0x10;
  const std::string msgDir = root + (netmail ? "NETMAIL/" : "ECHO/");
  const std::string stem = msgDir + (netmail ? "EMAIL" : "GENERAL");
  if (!parts[0].empty()) qxfuzz::WriteBytes(msgDir + "2.MSG", parts[0]);
  if (!parts[1].empty()) qxfuzz::WriteBytes(msgDir + "3.MSG", parts[1]);
  qxfuzz::WriteBytes(stem + ".JHR", parts[2]);
  qxfuzz::WriteBytes(stem + ".JDT", parts[3]);
  qxfuzz::WriteBytes(stem + ".JDX", parts[4]);

  qxfuzz::FuzzReporter reporter;
  RunContext ctx;
  RunOptions& o = ctx.options;
  o.doToss = true;
  o.jamBases = true;
  o.replyLinking = false;
  o.filterIncoming = sw & 0x01;
  o.tabExpansion = !(sw & 0x02);
  o.colourConversion = !(sw & 0x04);
  o.noZoneAssumption = sw & 0x08;
  o.netmailMode = netmail ? kNetmailPass : kNetmailFirst;
  qxfuzz::PrepareContext(ctx, &reporter);
  qxfuzz::PrepareSystem(ctx, root);
  ctx.areaCount = 1;
  ctx.currentAreaNumber = netmail ? 0 : 1;
  ctx.area.baseName = netmail ? "EMAIL" : "GENERAL";
  ctx.area.msgDir = msgDir;
  ctx.area.privateAllowed = true;
  ctx.area.areaType = 1;
  ctx.area.aka = FidoAddress{1, 234, 5, 0};
  if (netmail) {
    if (ListMessageNumbers(ctx.env, ctx.system.netmailDir, &ctx.netmailNumbers) == 0)
      ctx.netmailPassEmpty = true;
  }
  if (o.filterIncoming) {
    std::string error;
    if (!parseFilterConfig(reinterpret_cast<const uint8_t*>(parts[5].data()), parts[5].size(),
                           ctx.areaCount, &ctx.filters, &error)) {
      ctx.filters.clear();
    }
  }

  const size_t indexBefore = parts[4].size() / 8;
  try {
    (void)tossArea(ctx);
  } catch (const qxfuzz::Fatal&) {
    return 0;
  }

  Env* env = ctx.env;
  File jhr, jdt, jdx;
  QXFUZZ_CHECK(env->Open(stem + ".JHR", OpenMode::kRead, Share::kDenyNone, &jhr));
  QXFUZZ_CHECK(env->Open(stem + ".JDT", OpenMode::kRead, Share::kDenyNone, &jdt));
  QXFUZZ_CHECK(env->Open(stem + ".JDX", OpenMode::kRead, Share::kDenyNone, &jdx));
  const int64_t jdxSize = jdx.Size();
  if (static_cast<size_t>(jdxSize / 8) == indexBefore) {
    // Nothing added: a base not used keeps its index (a piece of a record
    // at its end may have been cut off).
    QXFUZZ_CHECK(static_cast<size_t>(jdxSize) <= parts[4].size());
    return 0;
  }
  QXFUZZ_CHECK(jdxSize % 8 == 0);
  uint8_t chunk[8 * 4];
  JamIndexWalk walk;
  walk.begin(&jdx, jdxSize, &jhr, jhr.Size(), chunk, 4);
  JamIndexRecord r;
  JamMessageHeader h;
  int64_t pos = 0;
  uint32_t previous = 0;
  bool first = true;
  JamStatus s;
  while ((s = walk.next(&r, &h, &pos)) != JamStatus::kEnd) {
    if (static_cast<size_t>(pos) < indexBefore) continue;
    QXFUZZ_CHECK(s == JamStatus::kOk);
    QXFUZZ_CHECK(JamTextInside(h, jdt.Size()));
    QXFUZZ_CHECK((h.attribute & jam::MSG_SENT) != 0);
    if (!first) QXFUZZ_CHECK(h.messageNumber == (previous + 1 == 0 ? 1 : previous + 1));
    first = false;
    previous = h.messageNumber;
    // Its subfields fill SubfieldLen exactly.
    uint8_t buf[64];
    JamSubfieldReader reader;
    reader.begin(&jhr, r.hdrOffset, h.subfieldLen, buf, sizeof buf);
    JamSubfield sf;
    uint64_t used = 0;
    while (reader.next(&sf) == JamStatus::kOk) {
      QXFUZZ_CHECK(!(sf.held < sf.datLen && sf.datLen <= sizeof buf));
      used += 8 + static_cast<uint64_t>(sf.datLen);
    }
    QXFUZZ_CHECK(used == h.subfieldLen);
  }
  return 0;
}
