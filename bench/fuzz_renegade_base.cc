// Fuzz target: a Renegade message base (.HDR, .DAT, .IDX) as the readers,
// the reply index repair, the scan and the squash meet it.
//
// Input: the .HDR bytes, "QXSPLIT\n", the .DAT bytes, "QXSPLIT\n", the .IDX
// bytes (a missing part: the file is empty; the text "NOIDX" as the .IDX
// part: no index file), and optionally "QXSPLIT\n" and a byte of switches:
//   0x01 netmail pass (stem EMAIL)  0x02 reply linking off
//   0x04 squash by date             0x08 squash by maximum
//   0x10 deleted only               0x20 scan: real names
//   0x40 small maximum (5)          0x80 retear
// and then, each after "QXSPLIT\n", what an interrupted squash may have left:
// the marker stem.SQ!, stem.HD1, stem.DA1 and stem.ID1 (an empty part: no
// such file).  Run control repairs the base before anything uses it.

#include <cstring>
#include <filesystem>

#include "fuzz_support.h"
#include "maint/base_replace.h"
#include "maint/squash.h"
#include "scan/scan.h"
#include "store/renegade_base.h"

using namespace qx;

namespace {

void WriteBase(const std::string& stem, const std::vector<std::string_view>& parts) {
  qxfuzz::WriteBytes(stem + ".HDR", parts[0]);
  qxfuzz::WriteBytes(stem + ".DAT", parts[1]);
  std::error_code ec;
  if (parts[2] == "NOIDX")
    std::filesystem::remove(stem + ".IDX", ec);
  else
    qxfuzz::WriteBytes(stem + ".IDX", parts[2]);
}

// The readers on their own: every header, its text block, the decoded lines
// and the index records, with the bounds they promise.
void ReadAll(Env* env, const std::string& stem, uint8_t* buf, uint8_t* out) {
  File hdr, dat, idx;
  if (!env->Open(stem + ".HDR", OpenMode::kRead, Share::kDenyNone, &hdr)) return;
  if (!env->Open(stem + ".DAT", OpenMode::kRead, Share::kDenyNone, &dat)) return;
  int64_t datLength = dat.Size();
  int64_t records = hdr.Size() / 326;
  for (int64_t n = 0; n < records && n < 256; ++n) {
    RenegadeHeader h;
    QXFUZZ_CHECK(ReadHeaderRecord(&hdr, n, &h));
    size_t length = 0;
    if (ReadTextBlock(&dat, datLength, h, buf, 2 * kBlock, &length) == TextRead::kOk) {
      QXFUZZ_CHECK(length <= 2 * kBlock);
      QXFUZZ_CHECK(length == h.textLength);
      size_t decoded = DecodeTextBlock(buf, length, out, 2 * kBlock);
      QXFUZZ_CHECK(decoded <= 2 * kBlock);
      // A small output capacity never overruns.
      QXFUZZ_CHECK(DecodeTextBlock(buf, length, out, 17) <= 17);
    }
    uint8_t raw[326];
    h.encode(raw);
    RenegadeHeader h2;
    h2.decode(raw);
    uint8_t raw2[326];
    h2.encode(raw2);
    QXFUZZ_CHECK(std::memcmp(raw, raw2, 326) == 0);
  }
  if (env->Open(stem + ".IDX", OpenMode::kRead, Share::kDenyNone, &idx)) {
    uint8_t raw[104];
    for (int n = 0; n < 256 && idx.ReadExact(raw, 104); ++n) {
      ReplyIndexRecord r;
      r.decode(raw);
      QXFUZZ_CHECK(std::memchr(r.msgidText, 0, sizeof r.msgidText) != nullptr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  auto parts = qxfuzz::Split(data, size, 8);
  const uint8_t sw = parts[3].empty() ? 0 : static_cast<uint8_t>(parts[3][0]);
  std::string root = qxfuzz::FreshDir();
  std::filesystem::create_directories(root + "MSGS");
  std::filesystem::create_directories(root + "ECHO");
  std::filesystem::create_directories(root + "NETMAIL");
  qxfuzz::WriteBytes(root + "USERS.DAT", std::string(1024, '\0'));

  qxfuzz::FuzzReporter reporter;
  RunContext ctx;
  ctx.options.doScan = true;
  ctx.options.doSquash = true;
  ctx.options.absoluteScan = true;
  ctx.options.replyLinking = !(sw & 0x02);
  ctx.options.squashByDate = sw & 0x04;
  ctx.options.squashByMaxMsgs = sw & 0x08;
  ctx.options.squashDeletedOnly = sw & 0x10;
  std::string tear = "Fuzz tear";
  std::string prog = "quernix";
  char* argv[] = {prog.data(), tear.data(), nullptr};
  if (sw & 0x80) {
    ctx.options.retear = true;
    ctx.options.retearArgIndex = 1;
    ctx.options.retearText = tear;
  }
  ctx.argc = 2;
  ctx.argv = argv;
  qxfuzz::PrepareContext(ctx, &reporter);
  qxfuzz::PrepareSystem(ctx, root);
  ctx.areaCount = 1;
  const bool netmail = sw & 0x01;
  ctx.currentAreaNumber = netmail ? 0 : 1;
  ctx.options.netmailMode = netmail ? kNetmailPass : kNetmailFirst;
  ctx.area.baseName = netmail ? "EMAIL" : "GENERAL";
  ctx.area.msgDir = netmail ? ctx.system.netmailDir : root + "ECHO/";
  ctx.area.options = (sw & 0x20) ? kOptRealNames : 0;
  ctx.area.scanPending = true;
  ctx.area.privateAllowed = true;
  ctx.area.areaType = 1;
  ctx.area.aka = FidoAddress{1, 234, 5, 0};
  ctx.area.maxMsgs = (sw & 0x40) ? 5 : 1000;

  const std::string stem = ctx.system.msgBaseDir + ctx.area.baseName;
  WriteBase(stem, parts);
  const char* leftovers[] = {".SQ!", ".HD1", ".DA1", ".ID1"};
  for (size_t i = 0; i < 4; ++i)
    if (!parts[4 + i].empty()) qxfuzz::WriteBytes(stem + leftovers[i], parts[4 + i]);
  try {
    if (!recoverBaseBeforeUse(ctx, stem)) return 0;
  } catch (const qxfuzz::Fatal&) {
    return 0;
  }
  // A base that may be used has nothing of a replacement left beside it.
  for (const char* ext : leftovers) QXFUZZ_CHECK(!std::filesystem::exists(stem + ext));
  ReadAll(ctx.env, stem, ctx.buffers.textBuffer.data(), ctx.buffers.outputBuffer.data());

  try {
    (void)scanArea(ctx);
  } catch (const qxfuzz::Fatal&) {
  }
  // The scan leaves a base that its own readers and the squash can take.
  ReadAll(ctx.env, stem, ctx.buffers.textBuffer.data(), ctx.buffers.outputBuffer.data());
  if (netmail) ctx.options.netmailMode = kNetmailPass;
  try {
    (void)squashArea(ctx);
  } catch (const qxfuzz::Fatal&) {
  }
  ReadAll(ctx.env, stem, ctx.buffers.textBuffer.data(), ctx.buffers.outputBuffer.data());

  // The squash again on the untouched input.
  WriteBase(stem, parts);
  try {
    (void)squashArea(ctx);
  } catch (const qxfuzz::Fatal&) {
  }
  return 0;
}
