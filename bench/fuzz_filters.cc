// Fuzz target: QUERNIX.CFG and the filters it gives, applied to a message.
//
// Input parts, separated by "QXSPLIT\n": the configuration text, the
// 190-byte stored-message header, the message text; byte 0 of a fourth
// part is the current area number (0 = the netmail pass).

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "store/stored_message.h"
#include "toss/filters.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kFilterConfigLimit + 4 * kBlock) return 0;
  auto parts = qxfuzz::Split(data, size, 4);
  std::vector<FilterRule> filters;
  const uint16_t areaCount = 5;
  const uint16_t areaNumber = parts[3].empty() ? 1 : static_cast<uint8_t>(parts[3][0]) % 7;
  int32_t filtered = 0;
  const FilterScope scope{&filters, areaNumber, &filtered};
  static std::vector<uint8_t> text(2 * kBlock), output(2 * kBlock);

  std::string error;
  bool ok = parseFilterConfig(reinterpret_cast<const uint8_t*>(parts[0].data()), parts[0].size(),
                              areaCount, &filters, &error);
  if (!ok) {
    QXFUZZ_CHECK(!error.empty());
    return 0;
  }
  for (const FilterRule& r : filters) {
    QXFUZZ_CHECK(std::memchr(r.searchText, 0, sizeof r.searchText) != nullptr);
    QXFUZZ_CHECK(std::memchr(r.replacement, 0, sizeof r.replacement) != nullptr);
    QXFUZZ_CHECK(std::strlen(r.searchText) <= kFilterSearchMax);
    QXFUZZ_CHECK(std::strlen(r.replacement) <= kFilterReplacementMax);
    (void)filterRuleApplies(r, areaNumber);
  }

  uint8_t raw[msg::kHeaderSize] = {};
  if (!parts[1].empty())
    std::memcpy(raw, parts[1].data(), parts[1].size() < sizeof raw ? parts[1].size() : sizeof raw);
  StoredMessageHeader header;
  header.decode(raw);
  if (applyHeaderFilters(scope, &header)) return 0;
  // A replacement never makes a field longer than it can be stored (a name
  // that fills its field may come in that way and stay).
  QXFUZZ_CHECK(std::strlen(header.fromUserName) <= msg::kNameWidth);
  QXFUZZ_CHECK(std::strlen(header.toUserName) <= msg::kNameWidth);
  QXFUZZ_CHECK(std::strlen(header.subject) <= msg::kSubjectWidth);

  // The text as the toss holds it: at most 65,534 bytes with a NUL behind.
  size_t length = parts[2].size() < kBlock - 1 ? parts[2].size() : kBlock - 1;
  uint8_t* t = text.data();
  if (length) std::memcpy(t, parts[2].data(), length);
  t[length] = 0;
  (void)applyTextFilters(scope, t, &length, output.data(), output.size());
  QXFUZZ_CHECK(length < kFilterTextCapacity && t[length] == 0);
  QXFUZZ_CHECK(filtered >= 0);
  return 0;
}
