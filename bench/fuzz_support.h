// Shared pieces of the fuzz targets: a reporter that turns the fatal kinds
// into an exception (a fatal error is an allowed outcome for bad input; the
// fuzzer looks for crashes, overruns and hangs), a scratch directory per
// process, the run context with its buffers, and the splitting of one input
// into several files.
//
// Inputs that hold several files separate them with the line "QXSPLIT\n".

#ifndef QUERNIX_BENCH_FUZZ_SUPPORT_H_
#define QUERNIX_BENCH_FUZZ_SUPPORT_H_

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_context.h"
#include "store/renegade_base.h"

namespace qxfuzz {

struct Fatal {
  int exitCode;
};

class FuzzReporter : public qx::Reporter {
 public:
  void report(const char* text, int kind, int exitCode) override {
    // Every text the program reports must be a terminated string.
    volatile size_t n = std::strlen(text);
    (void)n;
    if (kind == qx::kReportFatal || kind == qx::kReportOpenFailure) throw Fatal{exitCode};
  }
  void showStatus(const char* text, int, uint8_t) override {
    volatile size_t n = std::strlen(text);
    (void)n;
  }
  void logText(const char* text) override {
    volatile size_t n = std::strlen(text);
    (void)n;
  }
  void clearScanPending(uint16_t) override {}
  [[noreturn]] void openOrDieFailed(const std::string&) override { throw Fatal{5}; }
};

// Aborts with a message: a property the code promises does not hold.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}
#define QXFUZZ_CHECK(cond) \
  do {                     \
    if (!(cond)) ::qxfuzz::Fail(#cond); \
  } while (0)

// A directory of this process, created on first use (in /dev/shm when it
// exists, to keep the disk out of the loop) and removed at exit.  Ends in
// '/'.  It becomes the current directory when it is made, so that a file the
// code under test writes under a bare name (the version marker) lands inside
// it and never in the directory the target was started from.  Paths given
// to a target on its command line are therefore best given in full (the
// replay driver and fuzz_smoke.sh make them so).
inline const std::string& ScratchDir() {
  // Held through a pointer that is never freed, so that it is still there
  // when the exit handler runs after the static destructors.
  static const std::string* dir = [] {
    namespace fs = std::filesystem;
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string d = base + "/qxfuzz." + std::to_string(static_cast<long>(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    if (::chdir(d.c_str()) != 0) {
      std::perror("fuzz: cannot enter the scratch directory");
      std::abort();
    }
    auto* held = new std::string(d + "/");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return held;
  }();
  return *dir;
}

// Empties the scratch directory (or a subdirectory of it) and returns it.
inline std::string FreshDir(const std::string& sub = "") {
  namespace fs = std::filesystem;
  // Also the start-up of every target: the first call enters the scratch
  // directory before anything is written.
  std::string d = ScratchDir() + sub;
  std::error_code ec;
  if (!sub.empty()) {
    fs::remove_all(d, ec);
    fs::create_directories(d, ec);
    if (d.back() != '/') d += '/';
  } else {
    for (const auto& e : fs::directory_iterator(d, ec)) fs::remove_all(e.path(), ec);
  }
  return d;
}

inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The parts of an input, split at "QXSPLIT\n"; always at least `minParts`
// (missing ones empty).
inline std::vector<std::string_view> Split(const uint8_t* data, size_t size, size_t minParts) {
  static constexpr std::string_view kSep = "QXSPLIT\n";
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t at = all.find(kSep, pos);
    if (at == std::string_view::npos) {
      parts.push_back(all.substr(pos));
      break;
    }
    parts.push_back(all.substr(pos, at - pos));
    pos = at + kSep.size();
  }
  while (parts.size() < minParts) parts.push_back(std::string_view());
  return parts;
}

// A context as run control builds it: default options, the buffers of the
// run allocated (with squash), the reporter and the platform.
inline void PrepareContext(qx::RunContext& ctx, qx::Reporter* reporter) {
  (void)ScratchDir();  // the code under test runs inside the scratch directory
  ctx.env = qx::Env::Default();
  ctx.reporter = reporter;
  qx::WorkBuffers& b = ctx.buffers;
  const qx::RunOptions& o = ctx.options;
  b.textBuffer.tryAllocate(2 * qx::kBlock);
  b.outputBuffer.tryAllocate(2 * qx::kBlock);
  b.headerCache.tryAllocate(static_cast<size_t>(o.headerBufferRecords) * qx::rg::kHeaderSize);
  b.indexCache.tryAllocate(static_cast<size_t>(o.indexBufferRecords) * qx::rg::kIndexRecordSize);
  b.textCache.tryAllocate(static_cast<size_t>(o.textBufferBlocks) * qx::kBlock);
  b.squashMarks.tryAllocate(qx::kBlock);
  b.squashHeaders.tryAllocate(static_cast<size_t>(o.headerBufferRecords) * qx::rg::kHeaderSize);
  b.seenByBuffer.tryAllocate(1024);
  b.replyIndex.tryAllocate(620 * qx::rg::kIndexRecordSize);
  b.pathBuffer.reserve(128);
  b.lineBuffer.reserve(128);
}

// The system settings of the fuzzed installation below `root` (ending in
// '/'): its directories, two addresses, and a fixed clock.
inline void PrepareSystem(qx::RunContext& ctx, const std::string& root) {
  ctx.system.msgBaseDir = root + "MSGS/";
  ctx.system.netmailDir = root + "NETMAIL/";
  ctx.system.usersPath = root + "USERS.DAT";
  ctx.system.akaTable[0] = qx::FidoAddress{1, 234, 5, 0};
  ctx.system.akaTable[1] = qx::FidoAddress{2, 250, 1, 3};
  ctx.messageClock = 1700000000;
  ctx.startTime = ctx.messageClock;
}

}  // namespace qxfuzz

#endif  // QUERNIX_BENCH_FUZZ_SUPPORT_H_
