// Fuzz target: the command line.  The input holds the arguments separated by
// NUL bytes; the first part, when it starts with "-S", is also expanded as
// a base selection against an area count taken from the input's last bytes.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "run/options.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> args;
  args.emplace_back("quernix");
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  if (args.size() > 255) args.resize(255);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  RunOptions options;
  ParseResult r = parseCommandLine(static_cast<int>(args.size()), argv.data(), &options);
  if (r.outcome == ParseOutcome::kInvalidParameter)
    QXFUZZ_CHECK(r.badArgument > 0 && r.badArgument < static_cast<int>(args.size()));
  if (options.retearArgIndex != 0)
    QXFUZZ_CHECK(static_cast<size_t>(options.retearArgIndex) < args.size());

  uint16_t areaCount = 0;
  if (size >= 2) areaCount = static_cast<uint16_t>(data[size - 1] | (data[size - 2] << 8));
  std::vector<uint8_t> selection;
  const std::string& text = options.selectBases ? options.selectText : args[1];
  if (expandBaseSelection(text.c_str(), areaCount, &selection))
    QXFUZZ_CHECK(selection.size() == static_cast<size_t>(areaCount) + 1);
  (void)parseDecimal(args.back().c_str());
  return 0;
}
