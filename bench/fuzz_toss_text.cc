// Fuzz target: the text steps of the toss on their own: the control-line
// reader, the zone and point checks, tab expansion, colour conversion, the
// replace routine and the encoding into Renegade lines.
//
// Input: byte 0 the area's option bits, byte 1 the tab width and switches,
// then the message text (after the 190-byte header of a stored message).

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "store/stored_message.h"
#include "toss/kludges.h"
#include "toss/text_convert.h"

using namespace qx;

namespace {

class Sink : public KludgeSink {
 public:
  void version(const char* text, size_t length) override {
    QXFUZZ_CHECK(length < 256);
    if (length) { volatile char c = text[length - 1]; (void)c; }
  }
  void controlLine(const uint8_t* line, size_t length, KludgeKind) override {
    QXFUZZ_CHECK(length <= kKludgeLineLength + 1);
    if (length) { volatile uint8_t c = line[length - 1]; (void)c; }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const unsigned tabWidth = data[1] & 0x1f;
  const bool replies = data[1] & 0x20, addresses = data[1] & 0x40;
  data += 2;
  size -= 2;
  if (size >= kTextCapacity) size = kTextCapacity - 1;

  // The text as the toss holds it: in a buffer of 2 blocks with a NUL
  // behind it.
  static std::vector<uint8_t> text(2 * kBlock), scratch(2 * kBlock), out(2 * kBlock);
  std::memcpy(text.data(), data, size);
  text[size] = 0;

  StoredMessageHeader header;
  std::strcpy(header.fromUserName, "Sender");
  std::strcpy(header.toUserName, "All");
  header.origZone = options;
  KludgeValues values;
  Sink sink;
  readKludges(text.data(), size, KludgeMode{replies, addresses}, &header, &values, &sink);
  QXFUZZ_CHECK(values.msgidLength <= kMsgidTextWidth);
  QXFUZZ_CHECK(values.replyLength <= kMsgidTextWidth);
  QXFUZZ_CHECK(std::strlen(values.msgidText) == values.msgidLength);
  QXFUZZ_CHECK(values.bodyStart <= size);
  checkZonesAndPoints(&header, &values, tabWidth & 1);

  uint8_t line[kKludgeLineLength + 1];
  size_t pos = 0;
  for (int i = 0; i < 4096; ++i) {
    size_t lineLength = 0, lineStart = 0;
    size_t next = readControlLine(text.data(), size, pos, line, &lineLength, &lineStart);
    QXFUZZ_CHECK(lineLength <= kKludgeLineLength);
    if (next == pos) break;
    QXFUZZ_CHECK(next > pos && next <= size);
    pos = next;
  }

  int32_t found = 0;
  size_t length = size;
  length = expandTabs(text.data(), length, kTextCapacity, tabWidth, scratch.data(), &found);
  QXFUZZ_CHECK(length < kTextCapacity && text[length] == 0);
  length = convertColours(text.data(), length, kTextCapacity, scratch.data(), &found);
  QXFUZZ_CHECK(length < kTextCapacity && text[length] == 0);

  // The names and the subject with their small capacities.
  char name[36];
  size_t nameLength = size < 35 ? size : 35;
  std::memcpy(name, data, nameLength);
  name[nameLength] = 0;
  nameLength = std::strlen(name);
  nameLength = convertColours(reinterpret_cast<uint8_t*>(name), nameLength, 36, scratch.data(), &found);
  QXFUZZ_CHECK(nameLength < 36 && name[nameLength] == 0);
  nameLength = replaceSpan(name, nameLength, size % 40, size % 7, "replacement text", size % 17, 36,
                           reinterpret_cast<char*>(scratch.data()));
  QXFUZZ_CHECK(nameLength < 36 && name[nameLength] == 0);

  for (bool netmail : {false, true}) {
    EncodeRules rules{options, netmail};
    size_t encoded = encodeRenegadeText(text.data(), length, rules, out.data(), 2 * kBlock);
    QXFUZZ_CHECK(encoded <= 2 * kBlock);
    // Every line is a length byte and at most 79 characters, and the lines
    // fill the block exactly.
    size_t at = 0;
    while (at < encoded) {
      QXFUZZ_CHECK(out[at] <= kRenegadeLineLength);
      at += 1 + out[at];
    }
    QXFUZZ_CHECK(at == encoded);
    QXFUZZ_CHECK(encodeRenegadeText(text.data(), length, rules, out.data(), 100) <= 100);
  }
  (void)parseNumber16(data, size < 16 ? size : 16);
  return 0;
}
