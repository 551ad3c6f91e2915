// Fuzz target: the scan of one JAM base end to end: the walk over the
// headers, the subfields turned into control lines, names, addresses and
// file names, the text copied, the messages marked sent in place.
//
// Input parts, separated by "QXSPLIT\n": .JHR, .JDT, .JDX, and a part whose
// first byte holds switches:
//   0x01 the netmail pass (the EMAIL base)  0x02 special errorlevel
// Properties: every stored message written is whole (at least its 190-byte
// header); the .JDT and .JDX are left as they were; a .JHR that held a base
// header keeps its length, and of its bytes only ModCounter and the
// DateProcessed and Attribute fields of message headers change, and an
// Attribute only gains MSG_SENT.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "scan/scan.h"
#include "store/coding.h"
#include "store/jam_base.h"
#include "store/stored_message.h"

using namespace qx;

namespace {
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  auto parts = qxfuzz::Split(data, size, 4);
  const uint8_t sw = parts[3].empty() ? 0 : static_cast<uint8_t>(parts[3][0]);
  const std::string root = qxfuzz::FreshDir();
  namespace fs = std::filesystem;
  fs::create_directories(root + "MSGS");
  fs::create_directories(root + "ECHO");
  fs::create_directories(root + "NETMAIL");
  qxfuzz::WriteBytes(root + "USERS.DAT", std::string(1024, '\0'));
  const bool netmail = sw & 0x01;
  const std::string msgDir = root + (netmail ? "NETMAIL/" : "ECHO/");
  const std::string stem = msgDir + (netmail ? "EMAIL" : "GENERAL");
  qxfuzz::WriteBytes(stem + ".JHR", parts[0]);
  qxfuzz::WriteBytes(stem + ".JDT", parts[1]);
  qxfuzz::WriteBytes(stem + ".JDX", parts[2]);

  qxfuzz::FuzzReporter reporter;
  RunContext ctx;
  RunOptions& o = ctx.options;
  o.doScan = true;
  o.jamBases = true;
  o.replyLinking = false;
  o.specialErrorlevel = sw & 0x02;
  o.netmailMode = netmail ? kNetmailPass : kNetmailFirst;
  qxfuzz::PrepareContext(ctx, &reporter);
  qxfuzz::PrepareSystem(ctx, root);
  ctx.areaCount = 1;
  ctx.currentAreaNumber = netmail ? 0 : 1;
  ctx.area.baseName = netmail ? "EMAIL" : "GENERAL";
  ctx.area.msgDir = msgDir;
  ctx.area.areaType = 1;
  ctx.area.aka = FidoAddress{1, 234, 5, 0};

  try {
    (void)scanArea(ctx);
  } catch (const qxfuzz::Fatal&) {
    return 0;
  }

  Env* env = ctx.env;
  for (const std::string& name : env->ListFiles(msgDir, "*.MSG"))
    QXFUZZ_CHECK(env->FileSize(msgDir + name) >= static_cast<int64_t>(msg::kHeaderSize));
  QXFUZZ_CHECK(ReadAll(stem + ".JDT") == parts[1]);
  QXFUZZ_CHECK(ReadAll(stem + ".JDX") == parts[2]);
  const std::string before(parts[0]);
  const std::string after = ReadAll(stem + ".JHR");
  if (before.size() < jam::kBaseHeaderSize) return 0;  // a base header may have been made
  QXFUZZ_CHECK(after.size() == before.size());
  // Walk the headers as they were; the bytes between them must not change.
  size_t checkedTo = 0;
  auto same = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < before.size(); ++i) QXFUZZ_CHECK(before[i] == after[i]);
  };
  same(0, 8);
  same(12, jam::kBaseHeaderSize);
  checkedTo = jam::kBaseHeaderSize;
  size_t at = jam::kBaseHeaderSize;
  const auto* b = reinterpret_cast<const uint8_t*>(before.data());
  const auto* a = reinterpret_cast<const uint8_t*>(after.data());
  while (at + jam::kHeaderSize <= before.size() && std::memcmp(b + at, "JAM\0", 4) == 0) {
    same(checkedTo, at + jam::kDateProcessed);
    const uint32_t oldAttribute = DecodeFixed32(b + at + jam::kAttribute);
    const uint32_t newAttribute = DecodeFixed32(a + at + jam::kAttribute);
    QXFUZZ_CHECK(newAttribute == oldAttribute || newAttribute == (oldAttribute | jam::MSG_SENT));
    same(at + jam::kDateProcessed + 4, at + jam::kAttribute);
    const uint64_t next = at + jam::kHeaderSize + uint64_t{DecodeFixed32(b + at + jam::kSubfieldLen)};
    checkedTo = at + jam::kAttribute + 4;
    if (next > before.size()) break;
    at = static_cast<size_t>(next);
  }
  same(checkedTo, before.size());
  return 0;
}
