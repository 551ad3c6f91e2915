// Fuzz target: the squash of a JAM base (its mark pass, decision and
// rewrite) on a base of any content.
//
// Input: the .JHR bytes, "QXSPLIT\n", the .JDT bytes, "QXSPLIT\n", the .JDX
// bytes, and optionally "QXSPLIT\n" and two bytes: switches and the area's
// maximum.  Switches: 0x01 by date (-D), 0x02 the netmail pass.
// Properties: a base the squash leaves (it removed nothing) is byte for byte
// as it was; a rewritten one is whole (every index record empty or pointing
// at a signed header whose subfields and text lie inside the files, the
// base header's ActiveMsgs the number of messages), every message in it is
// the old message of the same number with its header (but TxtOffset),
// subfields and text, the number removed is what is gone, and a second
// squash removes nothing.  No work file or locked list is left.

#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "maint/jam_squash.h"
#include "maint/squash.h"
#include "store/coding.h"

using namespace qx;

namespace {

std::string Slurp(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::string();
  std::string s(static_cast<size_t>(size), '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::string();
  const size_t n = std::fread(s.data(), 1, s.size(), f);
  std::fclose(f);
  s.resize(n);
  return s;
}

uint32_t Le32(const std::string& s, size_t at) {
  return DecodeFixed32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

struct Files {
  std::string jhr, jdt, jdx;
  bool operator==(const Files&) const = default;
};

// The header, subfields and text of the message that index record `k`
// points at, or false when the record is empty or points at nothing whole.
bool Message(const Files& f, size_t k, std::string* header, std::string* subfields,
             std::string* text) {
  if ((k + 1) * 8 > f.jdx.size()) return false;
  const uint32_t at = Le32(f.jdx, k * 8 + 4);
  if (Le32(f.jdx, k * 8) == 0xFFFFFFFFu && at == 0xFFFFFFFFu) return false;
  if (at < 1024 || static_cast<uint64_t>(at) + 76 > f.jhr.size()) return false;
  if (std::memcmp(f.jhr.data() + at, "JAM\0", 4) != 0) return false;
  const uint64_t subLen = Le32(f.jhr, at + 8);
  if (at + 76 + subLen > f.jhr.size()) return false;
  const uint64_t txtOffset = Le32(f.jhr, at + 60), txtLen = Le32(f.jhr, at + 64);
  if (txtLen != 0 && txtOffset + txtLen > f.jdt.size()) return false;
  *header = f.jhr.substr(at, 76);
  *subfields = f.jhr.substr(at + 76, subLen);
  *text = txtLen ? f.jdt.substr(txtOffset, txtLen) : std::string();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  auto parts = qxfuzz::Split(data, size, 4);
  const uint8_t sw = parts[3].size() > 0 ? static_cast<uint8_t>(parts[3][0]) : 0;
  const uint8_t maximum = parts[3].size() > 1 ? static_cast<uint8_t>(parts[3][1]) : 3;
  const std::string root = qxfuzz::FreshDir();
  std::filesystem::create_directories(root + "ECHO");

  qxfuzz::FuzzReporter reporter;
  RunContext ctx;
  ctx.options.doSquash = true;
  ctx.options.jamBases = true;
  ctx.options.squashByDate = sw & 0x01;
  qxfuzz::PrepareContext(ctx, &reporter);
  qxfuzz::PrepareSystem(ctx, root);
  ctx.system.netmailDir = root + "ECHO/";
  ctx.buffers.jdxChunk.tryAllocate(kJamSquashChunkRecords * 8);
  const bool netmail = sw & 0x02;
  ctx.options.netmailMode = netmail ? kNetmailPass : kNetmailFirst;
  ctx.area.baseName = netmail ? "EMAIL" : "GENERAL";
  ctx.area.msgDir = root + "ECHO/";
  ctx.area.areaType = 1;
  ctx.area.maxMsgs = maximum;

  const std::string stem = ctx.area.msgDir + ctx.area.baseName;
  const Files old{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
  qxfuzz::WriteBytes(stem + ".JHR", old.jhr);
  qxfuzz::WriteBytes(stem + ".JDT", old.jdt);
  qxfuzz::WriteBytes(stem + ".JDX", old.jdx);

  int32_t removed = 0;
  try {
    removed = squashArea(ctx);
  } catch (const qxfuzz::Fatal&) {
    return 0;
  }
  const Files now{Slurp(stem + ".JHR"), Slurp(stem + ".JDT"), Slurp(stem + ".JDX")};
  for (const char* ext : {".JH1", ".JT1", ".JX1", ".SQ!"})
    QXFUZZ_CHECK(!std::filesystem::exists(stem + ext));
  QXFUZZ_CHECK(!std::filesystem::exists(root + kLockedListName));
  QXFUZZ_CHECK(removed >= 0);
  if (removed == 0) {
    QXFUZZ_CHECK(now == old);
    return 0;
  }

  // The rewritten base: whole, and each message the old one of its number.
  QXFUZZ_CHECK(now.jhr.size() >= 1024 && now.jdx.size() % 8 == 0);
  QXFUZZ_CHECK(std::memcmp(now.jhr.data(), "JAM\0", 4) == 0);
  const uint32_t oldBase = Le32(old.jhr, 20), newBase = Le32(now.jhr, 20);
  int64_t oldLive = 0, newLive = 0;
  std::string h, s, t, oh, os, ot;
  // The squash rewrote the base, so every record of the old index that is
  // not empty pointed at a whole header.
  for (size_t k = 0; (k + 1) * 8 <= old.jdx.size(); ++k)
    if (Le32(old.jdx, k * 8) != 0xFFFFFFFFu || Le32(old.jdx, k * 8 + 4) != 0xFFFFFFFFu) ++oldLive;
  for (size_t k = 0; k * 8 < now.jdx.size(); ++k) {
    const bool empty = Le32(now.jdx, k * 8) == 0xFFFFFFFFu && Le32(now.jdx, k * 8 + 4) == 0xFFFFFFFFu;
    if (empty) continue;
    QXFUZZ_CHECK(Message(now, k, &h, &s, &t));
    ++newLive;
    const uint32_t number = newBase + static_cast<uint32_t>(k);
    const size_t was = number - oldBase;
    QXFUZZ_CHECK(Message(old, was, &oh, &os, &ot));
    QXFUZZ_CHECK(Le32(now.jdx, k * 8) == Le32(old.jdx, was * 8));
    QXFUZZ_CHECK(h.compare(0, 60, oh, 0, 60) == 0 && h.compare(64, 12, oh, 64, 12) == 0);
    QXFUZZ_CHECK(s == os && t == ot);
  }
  QXFUZZ_CHECK(Le32(now.jhr, 12) == static_cast<uint32_t>(newLive));
  QXFUZZ_CHECK(oldLive - newLive == removed);

  // Nothing more to remove.
  try {
    QXFUZZ_CHECK(squashArea(ctx) == 0);
  } catch (const qxfuzz::Fatal&) {
  }
  return 0;
}
