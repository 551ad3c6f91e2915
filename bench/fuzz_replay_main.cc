// The driver of a fuzz target built without libFuzzer: runs the target once
// on every file named on the command line (directories: every file in them),
// so that the seed corpora and crash reproducers replay under any compiler.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  size_t runs = 0;
  // The targets work inside a scratch directory of their own, which they
  // make the current directory: every path is made absolute first.
  std::vector<fs::path> args;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    fs::path p = fs::absolute(argv[i], ec);
    args.push_back(ec ? fs::path(argv[i]) : p);
  }
  for (const fs::path& arg : args) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(arg, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(arg);
    }
    for (const fs::path& p : files) {
      std::ifstream in(p, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++runs;
    }
  }
  std::printf("replayed %zu inputs\n", runs);
  return 0;
}
