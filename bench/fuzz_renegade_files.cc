// Fuzz target: the BBS's own files and the area table: RENEGADE.DAT,
// MBASES.DAT, the cache QUERNIX.DAT and GEcho's AREAFILE.GE, AREAFILE.GEX
// and SUMMARY.LOG, read the way start-up reads them, and USERS.DAT, read
// the way the netmail import reads it.
//
// Input parts, separated by "QXSPLIT\n": RENEGADE.DAT, MBASES.DAT,
// USERS.DAT, QUERNIX.DAT, AREAFILE.GE, AREAFILE.GEX, SUMMARY.LOG, and a part
// of switches: byte 0 bit 0x01 GEcho mode, 0x02 the cache's stored date and
// time match MBASES.DAT's, 0x04 no area cache (without GEcho mode); byte 1 the size of
// RENEGADE.EXE picked from the known ones; byte 2 the user excluded with -U
// (0: none).

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "fuzz_support.h"
#include "renegade/area_table.h"
#include "renegade/gecho.h"
#include "renegade/system_files.h"
#include "store/coding.h"
#include "store/stored_message.h"
#include "toss/netmail_import.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  auto parts = qxfuzz::Split(data, size, 8);
  auto sw = [&](size_t i) -> uint8_t {
    return i < parts[7].size() ? static_cast<uint8_t>(parts[7][i]) : 0;
  };
  std::string root = qxfuzz::FreshDir();
  // QUERNIX.DAT lives in the current directory: work in the scratch
  // directory and go back afterwards (the fuzzer reads its corpus by
  // relative names).
  struct Cwd {
    std::filesystem::path saved = std::filesystem::current_path();
    explicit Cwd(const std::string& to) { std::filesystem::current_path(to); }
    ~Cwd() { std::filesystem::current_path(saved); }
  } cwd(root);
  const char* names[] = {"RENEGADE.DAT", "MBASES.DAT", "USERS.DAT", "QUERNIX.DAT",
                         "AREAFILE.GE", "AREAFILE.GEX", "SUMMARY.LOG"};
  for (size_t i = 0; i < 7; ++i) {
    if (i == 3 && parts[i].empty()) continue;  // no cache yet
    qxfuzz::WriteBytes(root + names[i], parts[i]);
  }

  qxfuzz::FuzzReporter reporter;
  RunContext ctx;
  ctx.options.gechoMode = sw(0) & 0x01;
  // -C and -G together are refused by the command line.
  ctx.options.useAreaCache = !(sw(0) & 0x04) || ctx.options.gechoMode;
  ctx.options.gechoDir = root;
  qxfuzz::PrepareContext(ctx, &reporter);
  Env* env = ctx.env;

  try {
    File rg;
    if (!env->Open(root + "RENEGADE.DAT", OpenMode::kRead, Share::kDenyNone, &rg)) return 0;
    readDataDir(&rg, &ctx.system);
    readLogDir(&rg, &ctx.system);
    readSystemAddresses(&rg, &ctx.system);
    QXFUZZ_CHECK(ctx.system.dataDir.size() <= kRgDirField);
    QXFUZZ_CHECK(ctx.system.msgBaseDir.size() <= kRgDirField);
    QXFUZZ_CHECK(ctx.system.netmailDir.size() <= kRgDirField);
    for (int i = 0; i < 24; ++i) (void)akaOfIndex(ctx.system, static_cast<uint8_t>(i * 11));

    static const int64_t sizes[] = {85216, 85744, 86304, 86784, 87376, 90528, 92032, 1234};
    (void)classifyRenegadeVersion(sizes[sw(1) % 8], &ctx.system);
    // USERS.DAT as the netmail import reads it: the addressee search (with
    // the -U exclusion when byte 2 of the switches is not 0) and the
    // mail-waiting count, which never extends the file.
    File users;
    if (env->Open(root + "USERS.DAT", OpenMode::kUpdate, Share::kDenyNone, &users)) {
      const int64_t length = users.Size();
      ctx.options.skipUser = sw(2) != 0;
      ctx.options.skipUserNumber = sw(2);
      // The first record's own name, so that the search can also succeed.
      char own[msg::kNameWidth + 1] = {};
      const std::string_view& u = parts[2];
      if (!u.empty()) {
        const size_t n = std::min<size_t>({static_cast<uint8_t>(u[0]), u.size() - 1, msg::kNameWidth});
        std::memcpy(own, u.data() + 1, n);
      }
      const size_t scratchSizes[] = {ctx.buffers.outputBuffer.size(), ctx.system.usersRecordSize, 1};
      for (const char* name : {static_cast<const char*>(own), "Nobody At All"}) {
        for (size_t scratchSize : scratchSizes) {
          const Addressee to = findAddressee(ctx, &users, name, ctx.buffers.outputBuffer.data(),
                                             scratchSize);
          QXFUZZ_CHECK(to.excluded || static_cast<int64_t>(to.user) * ctx.system.usersRecordSize <
                                          length || to.user == 1);
          if (!to.excluded) raiseMailWaiting(ctx, &users, to.user);
        }
      }
      QXFUZZ_CHECK(users.Size() == length);
    }

    File mbases;
    if (!env->Open(root + "MBASES.DAT", OpenMode::kUpdate, Share::kDenyNone, &mbases)) return 0;
    ctx.areaCount = areaCountOfSize(mbases.Size());
    if (ctx.areaCount > 300) return 0;
    uint16_t date = 0, time = 0;
    if ((sw(0) & 0x02) && parts[3].size() >= 5) {
      date = DecodeFixed16(reinterpret_cast<const uint8_t*>(parts[3].data()) + 1);
      time = DecodeFixed16(reinterpret_cast<const uint8_t*>(parts[3].data()) + 3);
    }
    AreaTable table;
    GechoState gecho;
    table.count = ctx.areaCount;
    table.entries.tryAllocate(kAreaEntrySize * ctx.areaCount);
    if (ctx.options.useAreaCache) {
      if (ctx.options.gechoMode) openGechoAreaFile(ctx, &gecho);
      loadAreaTable(ctx, &mbases, date, time, &table, &gecho);
    }
    if (ctx.options.gechoMode) readGechoSummary(ctx, &gecho);
    for (uint16_t n = 1; n <= ctx.areaCount; ++n) {
      loadCurrentArea(ctx, table, &mbases, n);
      QXFUZZ_CHECK(ctx.area.baseName.size() <= 8);
      QXFUZZ_CHECK(ctx.area.msgDir.size() <= 41 + 1);
      (void)normaliseAreaDir(ctx.area.msgDir);
      (void)gecho.marked(n);
    }
    if (ctx.areaCount > 0) (void)clearScanPendingBit(&mbases, &table, ctx.areaCount);
    GechoState marks;
    marks.marks.tryAllocate(static_cast<size_t>(ctx.areaCount) + 1);
    marks.tags.tryAllocate(kGechoTagSize * (static_cast<size_t>(ctx.areaCount) + 1));
    markSummaryAreas(reinterpret_cast<const uint8_t*>(parts[6].data()), parts[6].size(),
                     ctx.areaCount, &marks);
    (void)normaliseGechoDir(std::string(parts[5].substr(0, 200)));
  } catch (const qxfuzz::Fatal&) {
  }
  return 0;
}
