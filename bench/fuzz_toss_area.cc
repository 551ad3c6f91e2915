// Fuzz target: the toss of one area end to end: stored messages 2.MSG and
// 3.MSG into a Renegade base that may already hold messages and a reply
// index, with the filters of a QUERNIX.CFG, as echomail or in the netmail
// pass.
//
// Input parts, separated by "QXSPLIT\n": 2.MSG, 3.MSG (missing or empty:
// no such file), .HDR, .DAT, .IDX, QUERNIX.CFG (empty: no filters), and a
// part whose first bytes are switches:
//   byte 0: 0x01 netmail pass   0x02 reply linking off  0x04 filters on
//           0x08 no tab expansion 0x10 no colour conversion
//           0x20 import received  0x40 keep netmail     0x80 from akas
//   byte 1: the area's options (strip bits, real names)
//   byte 2: 0x01 one-message mode, 0x02 smart one-message mode,
//           0x04 high-water mark "1" written, 0x08 no zone assumption,
//           0x10 deleted high-water mark, 0x20 skip user 1

#include <algorithm>
#include <filesystem>

#include "fuzz_support.h"
#include "store/renegade_base.h"
#include "store/stored_message.h"
#include "toss/filters.h"
#include "toss/toss.h"

using namespace qx;

namespace {

std::string UsersDat() {
  // Three 512-byte user records with the names at 0 and 37.
  std::string users(3 * 512, '\0');
  const char* names[3][2] = {{"SYSOP", "Joe Sysop"}, {"ALL", "All Users"}, {"BOB", "Bob Smith"}};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 2; ++k) {
      std::string n = names[i][k];
      size_t at = static_cast<size_t>(i) * 512 + (k ? 37 : 0);
      users[at] = static_cast<char>(n.size());
      users.replace(at + 1, n.size(), n);
    }
  }
  return users;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  auto parts = qxfuzz::Split(data, size, 7);
  auto sw = [&](size_t i) -> uint8_t {
    return i < parts[6].size() ? static_cast<uint8_t>(parts[6][i]) : 0;
  };
  std::string root = qxfuzz::FreshDir();
  namespace fs = std::filesystem;
  fs::create_directories(root + "MSGS");
  fs::create_directories(root + "ECHO");
  fs::create_directories(root + "NETMAIL");
  qxfuzz::WriteBytes(root + "USERS.DAT", UsersDat());

  const bool netmail = sw(0) & 0x01;
  const std::string msgDir = root + (netmail ? "NETMAIL/" : "ECHO/");
  const std::string stem = root + "MSGS/" + (netmail ? "EMAIL" : "GENERAL");
  if (!parts[0].empty()) qxfuzz::WriteBytes(msgDir + "2.MSG", parts[0]);
  if (!parts[1].empty()) qxfuzz::WriteBytes(msgDir + "3.MSG", parts[1]);
  if (!parts[0].empty()) qxfuzz::WriteBytes(msgDir + "1.MSG", parts[0]);
  if (sw(2) & 0x04) qxfuzz::WriteBytes(msgDir + "HI_WATER.MRK", std::string("\x01\0\0\0", 4));
  qxfuzz::WriteBytes(stem + ".HDR", parts[2]);
  qxfuzz::WriteBytes(stem + ".DAT", parts[3]);
  if (!parts[4].empty()) qxfuzz::WriteBytes(stem + ".IDX", parts[4]);

  qxfuzz::FuzzReporter reporter;
  RunContext ctx;
  RunOptions& o = ctx.options;
  o.doToss = true;
  o.replyLinking = !(sw(0) & 0x02);
  o.filterIncoming = sw(0) & 0x04;
  o.tabExpansion = !(sw(0) & 0x08);
  o.colourConversion = !(sw(0) & 0x10);
  o.importReceived = sw(0) & 0x20;
  o.keepNetmail = sw(0) & 0x40;
  o.importFromAkas = sw(0) & 0x80;
  o.oneMsgMode = (sw(2) & 0x02) ? 2 : (sw(2) & 0x01);
  o.noZoneAssumption = sw(2) & 0x08;
  o.deleteHighWater = sw(2) & 0x10;
  o.skipUser = sw(2) & 0x20;
  o.netmailMode = netmail ? kNetmailPass : kNetmailFirst;
  qxfuzz::PrepareContext(ctx, &reporter);
  qxfuzz::PrepareSystem(ctx, root);
  ctx.areaCount = 2;
  ctx.currentAreaNumber = netmail ? 0 : 1;
  ctx.area.baseName = netmail ? "EMAIL" : "GENERAL";
  ctx.area.msgDir = msgDir;
  ctx.area.options = sw(1);
  ctx.area.privateAllowed = true;
  ctx.area.areaType = 1;
  ctx.area.aka = FidoAddress{1, 234, 5, 0};

  if (o.filterIncoming) {
    std::string error;
    if (!parseFilterConfig(reinterpret_cast<const uint8_t*>(parts[5].data()), parts[5].size(),
                           ctx.areaCount, &ctx.filters, &error)) {
      ctx.filters.clear();
    }
  }

  // Run control lists the netmail directory before the pass.
  if (netmail) {
    if (ListMessageNumbers(ctx.env, ctx.system.netmailDir, &ctx.netmailNumbers) == 0)
      ctx.netmailPassEmpty = true;
    std::sort(ctx.netmailNumbers.begin(), ctx.netmailNumbers.end());
  }

  // The toss first cuts off trailing records whose texts never reached the
  // text file (an unfinished batch); every record before them stays.
  int64_t before = static_cast<int64_t>(parts[2].size() / 326);
  {
    File hdr;
    if (ctx.env->Open(stem + ".HDR", OpenMode::kRead, Share::kDenyNone, &hdr)) {
      const int64_t tail =
          UnfinishedTailRecords(&hdr, before, static_cast<int64_t>(parts[3].size()));
      if (tail > 0) before -= tail;
    }
  }
  try {
    (void)tossArea(ctx);
  } catch (const qxfuzz::Fatal&) {
    return 0;
  }
  // What the toss appended lies inside the text file, and the index, when
  // it was in use, is in step with the header file.
  Env* env = ctx.env;
  File hdr, dat;
  if (!env->Open(stem + ".HDR", OpenMode::kRead, Share::kDenyNone, &hdr)) return 0;
  if (!env->Open(stem + ".DAT", OpenMode::kRead, Share::kDenyNone, &dat)) return 0;
  const int64_t records = hdr.Size() / 326;
  const int64_t datLength = dat.Size();
  QXFUZZ_CHECK(records >= before);
  // The toss never takes a base past what the BBS can count.
  QXFUZZ_CHECK(records <= std::max<int64_t>(before, 32767));
  for (int64_t n = before; n < records; ++n) {
    RenegadeHeader h;
    QXFUZZ_CHECK(ReadHeaderRecord(&hdr, n, &h));
    QXFUZZ_CHECK(h.textPointer >= 1);
    QXFUZZ_CHECK(static_cast<int64_t>(h.textPointer) - 1 + h.textLength <= datLength);
    if (h.replyBack != 0) QXFUZZ_CHECK(h.replyBack <= n);
  }
  if (!netmail && o.replyLinking && records > before) {
    std::error_code ec;
    auto idxSize = fs::file_size(stem + ".IDX", ec);
    QXFUZZ_CHECK(!ec && static_cast<int64_t>(idxSize / 104) == records);
  }
  return 0;
}
