// Fuzz target: a stored-message file (*.MSG) and HI_WATER.MRK as the toss
// and the scan meet them: the header reader and its coding, the 1.MSG rule,
// the high-water mark, the message numbering of a directory.
//
// Input: the message file, optionally followed by "QXSPLIT\n" and the bytes
// of HI_WATER.MRK.

#include <cstring>

#include "fuzz_support.h"
#include "store/stored_message.h"

using namespace qx;

namespace {

bool Terminated(const char* s, size_t width) { return std::memchr(s, 0, width + 1) != nullptr; }

void CheckHeader(const StoredMessageHeader& h) {
  QXFUZZ_CHECK(Terminated(h.fromUserName, msg::kNameWidth));
  QXFUZZ_CHECK(Terminated(h.toUserName, msg::kNameWidth));
  QXFUZZ_CHECK(Terminated(h.subject, msg::kSubjectWidth));
  QXFUZZ_CHECK(Terminated(h.dateTime, msg::kDateTimeWidth));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = qxfuzz::Split(data, size, 2);
  std::string dir = qxfuzz::FreshDir();
  Env* env = Env::Default();
  qxfuzz::WriteBytes(dir + "1.MSG", parts[0]);
  qxfuzz::WriteBytes(dir + "2.MSG", parts[0]);
  if (parts.size() > 1 && !parts[1].empty()) qxfuzz::WriteBytes(dir + kHighWaterName, parts[1]);

  File f;
  if (env->Open(dir + "2.MSG", OpenMode::kRead, Share::kDenyReadWrite, &f)) {
    StoredMessageHeader h;
    uint8_t raw[msg::kHeaderSize];
    int64_t got = ReadStoredMessageHeader(&f, &h, raw);
    size_t expect = parts[0].size() < msg::kHeaderSize ? parts[0].size() : msg::kHeaderSize;
    QXFUZZ_CHECK(got == static_cast<int64_t>(expect));
    CheckHeader(h);
    // Decoding what was encoded gives the same header again.
    uint8_t again[msg::kHeaderSize];
    h.encode(again);
    StoredMessageHeader h2;
    h2.decode(again);
    CheckHeader(h2);
    uint8_t third[msg::kHeaderSize];
    h2.encode(third);
    QXFUZZ_CHECK(std::memcmp(again, third, msg::kHeaderSize) == 0);
  }
  f.Close();

  for (uint8_t mode = 1; mode <= 2; ++mode) (void)KeepsFirstMessage(env, dir, mode);
  uint32_t mark = 0;
  if (ReadHighWaterMark(env, dir, &mark)) QXFUZZ_CHECK(parts[1].size() == 4);

  std::vector<uint16_t> numbers;
  QXFUZZ_CHECK(ListMessageNumbers(env, dir, &numbers) == 2);
  // 1.MSG's replyTo may hold another program's mark, which numbers on after it.
  QXFUZZ_CHECK(FirstFreeNumber(env, dir) >= 3);
  QXFUZZ_CHECK(NumberAfterHighest(env, dir) >= 3);
  // The number of a listed name: any text as a file name.
  (void)MessageNumberOfName(std::string(parts[0].substr(0, 64)));
  return 0;
}
