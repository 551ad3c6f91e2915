// The fixture builder of a Renegade installation and the runner of the real
// binary (see installation.h).

#include "support/installation.h"
#include "support/store_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef QUERNIX_BINARY
// execve() does no PATH search, and start() changes to the work directory first, so a bare name
// like this one is looked up in root()/WORK.
#define QUERNIX_BINARY "quernix"
#endif

namespace qxtest {

namespace fs = std::filesystem;

namespace {

// The 20 addresses of 8 bytes from offset 6448 end at 6448 + 160 = 6608; the 256 bytes after them
// stay zero.
constexpr size_t kRenegadeDatSize = 6608 + 256;  // past the address table
constexpr size_t kMbasesRecord = 272;

std::string makeTempRoot() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qxinst.XXXXXX";
  // mkdtemp() replaces the X's in place, so it needs a writable, NUL-terminated copy of the
  // pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return std::string(buf.data());
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, so callers cannot tell a missing file from an
  // empty one.
  if (!in) return std::string();
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// ---- Record helpers --------------------------------------------------------

void putString(std::string& rec, size_t offset, size_t fieldSize, const std::string& s) {
  // The first byte of the field holds the length, leaving fieldSize - 1 for text: "LONGNAME1" (9
  // characters) in a 9-byte field is stored as length 8 and "LONGNAME".
  size_t n = std::min(s.size(), fieldSize - 1);
  if (rec.size() < offset + fieldSize) rec.resize(offset + fieldSize, '\0');
  rec[offset] = static_cast<char>(n);
  // Bytes after the text are not cleared; in a record that is reused, the old tail stays behind
  // the new length.
  for (size_t i = 0; i < n; ++i) rec[offset + 1 + i] = s[i];
}

// The low byte goes first, so 0x1234 is stored as 34 12; a record that is too short grows with
// zeros.
void put16(std::string& rec, size_t offset, uint16_t v) {
  if (rec.size() < offset + 2) rec.resize(offset + 2, '\0');
  rec[offset] = static_cast<char>(v & 0xFF);
  rec[offset + 1] = static_cast<char>(v >> 8);
}

void put32(std::string& rec, size_t offset, uint32_t v) {
  put16(rec, offset, static_cast<uint16_t>(v & 0xFFFF));
  put16(rec, offset + 2, static_cast<uint16_t>(v >> 16));
}

uint16_t get16(const std::string& rec, size_t offset) {
  // A field that does not lie wholly inside the record reads as 0 instead of failing.
  if (rec.size() < offset + 2) return 0;
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended into the other
  // half.
  return static_cast<uint16_t>(static_cast<uint8_t>(rec[offset]) |
                               (static_cast<uint8_t>(rec[offset + 1]) << 8));
}

uint32_t get32(const std::string& rec, size_t offset) {
  // Each half is range-checked on its own: a record that ends after the low half gives that half
  // with a high half of 0.
  return static_cast<uint32_t>(get16(rec, offset)) |
         (static_cast<uint32_t>(get16(rec, offset + 2)) << 16);
}

std::string getString(const std::string& rec, size_t offset, size_t fieldSize) {
  // This also keeps the subtraction of the next clamp from wrapping below zero.
  if (rec.size() < offset + 1) return std::string();
  // A length byte may claim more than there is, so it is cut first to the field and then to the
  // bytes present in the record.
  size_t n = std::min<size_t>(static_cast<uint8_t>(rec[offset]), fieldSize - 1);
  n = std::min(n, rec.size() - offset - 1);
  return rec.substr(offset + 1, n);
}

std::string ScreenRow(const std::string& screen, int row) {
  size_t start = 0;
  // Skips row - 1 line ends; running out of them means that the screen has no such row.
  for (int r = 1; r < row; ++r) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) return std::string();
    start = end + 1;
  }
  if (start >= screen.size()) return std::string();
  size_t end = screen.find('\n', start);
  return screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string SummaryLine(const char* format, long value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// ---- RunningProcess --------------------------------------------------------

RunningProcess::RunningProcess(RunningProcess&& other) noexcept
    : pid_(other.pid_), outPath_(std::move(other.outPath_)), errPath_(std::move(other.errPath_)) {
  // The moved-from object must give up the pid, or its destructor would kill the process that the
  // new owner still holds.
  other.pid_ = -1;
}

RunningProcess::~RunningProcess() {
  // kill() takes 0 and negative numbers as process groups or as every process, so only a real pid
  // may reach it. SIGKILL cannot be blocked, so the wait that follows comes to an end.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void RunningProcess::sendSignal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

RunResult RunningProcess::wait() {
  RunResult r;
  // A second wait(), or one on a moved-from object, returns the defaults: exitCode -1, signal 0
  // and empty texts.
  if (pid_ <= 0) return r;
  int status = 0;
  // A signal handled by the test runner can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the number may be given to another process; forgetting it stops sendSignal() and
  // the destructor from hitting that one.
  pid_ = -1;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  // The files are read only after the process has ended, then deleted, as their names are not used
  // again.
  r.screen = slurp(outPath_);
  r.err = slurp(errPath_);
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
  return r;
}

// ---- Installation ----------------------------------------------------------

Installation::Installation() : root_(makeTempRoot()) {
  akas[0] = Address{1, 234, 5, 0};
  env["QUERNIX_DRIVE_C"] = root_;
  env["TZ"] = "UTC";
  env["PATH"] = "/usr/bin:/bin";
  env["RENEGADE"] = "C:\\RG\\";
  // write() does not make this directory, and start() needs it: without it the child exits with
  // 126.
  fs::create_directories(workDir());
}

Installation::~Installation() {
  if (std::getenv("QX_KEEP_TMP") == nullptr) {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

int Installation::addArea(const AreaSpec& added) {
  areas_.push_back(added);
  // The default is fixed here, from the base name given now; changing baseName later through
  // area() does not move the directory.
  if (areas_.back().msgDir.empty()) {
    areas_.back().msgDir = "C:\\FIDO\\" + added.baseName + "\\";
  }
  // The size after the insertion is the area number, so the first area is 1, while addUser()
  // counts from 0.
  return static_cast<int>(areas_.size());
}

int Installation::addUser(const UserSpec& added) {
  users_.push_back(added);
  return static_cast<int>(users_.size()) - 1;
}

std::string Installation::renegadeDatBytes() const {
  // The record starts at full size and zeroed, so the put helpers never grow it and whatever is
  // not set below reads as 0.
  std::string rec(kRenegadeDatSize, '\0');
  putString(rec, 0, 41, dataDir);
  putString(rec, 123, 41, logDir);
  putString(rec, 164, 41, msgBaseDir);
  putString(rec, 5956, 41, netmailDir);
  for (size_t i = 0; i < 20; ++i) {
    // For example, akas[1] starts at 6456, with its point at 6462.
    size_t o = 6448 + 8 * i;
    put16(rec, o, akas[i].zone);
    put16(rec, o + 2, akas[i].net);
    put16(rec, o + 4, akas[i].node);
    put16(rec, o + 6, akas[i].point);
  }
  return rec;
}

std::string Installation::mbasesBytes() const {
  std::string out;
  // Records follow the order of addArea(), so area n starts at (n - 1) * 272: area 2 at byte 272.
  for (const AreaSpec& a : areas_) {
    std::string rec(kMbasesRecord, '\0');
    putString(rec, 0, 41, a.name.empty() ? a.baseName : a.name);
    putString(rec, 41, 9, a.baseName);
    putString(rec, 50, 41, a.msgDir);
    put16(rec, 175, a.maxMsgs);
    rec[199] = static_cast<char>(a.options);
    rec[200] = static_cast<char>(a.state);
    rec[201] = static_cast<char>(a.type);
    rec[258] = static_cast<char>(a.akaIndex);
    out += rec;
  }
  return out;
}

std::string Installation::usersBytes() const {
  const bool older = usersLayout == UsersLayout::kOlder;
  // Record size and flag offset must change together. The flag of user 1 lies at 512 + 456 = 968
  // in the current layout and at 1567 + 443 = 2010 in the older one.
  const size_t size = older ? 1567 : 512;
  const size_t waiting = older ? 443 : 456;
  std::string out;
  for (const UserSpec& u : users_) {
    std::string rec(size, '\0');
    putString(rec, 0, 37, u.nameA);
    putString(rec, 37, 37, u.nameB);
    rec[waiting] = static_cast<char>(u.mailWaiting);
    out += rec;
  }
  return out;
}

void Installation::write() {
  // Directories on another drive are left for the test to make (or to leave
  // missing): they have no place under root().
  for (const std::string* dir : {&systemDir, &dataDir, &logDir, &msgBaseDir, &netmailDir}) {
    // hostPath() returns such a path unchanged, so making it would create a directory with the
    // drive letter and backslashes in its name under the runner's current directory.
    if (dir->size() >= 2 && (*dir)[1] == ':' && (*dir)[0] != 'C' && (*dir)[0] != 'c') continue;
    makeDirs(hostPath(*dir));
  }
  for (const AreaSpec& a : areas_) {
    // The same drive rule holds for the areas; an empty msgDir, which a test can set through
    // area(), is passed over too.
    if (!a.msgDir.empty() && (a.msgDir.size() < 2 || a.msgDir[1] != ':' ||
                              a.msgDir[0] == 'C' || a.msgDir[0] == 'c')) {
      makeDirs(hostPath(a.msgDir));
    }
  }
  // Switching this file or the EXE off before a second write() does not delete the copy left by
  // the first.
  if (writeRenegadeDat) writeFile(renegadeDatPath(), renegadeDatBytes());
  if (exeSize >= 0) writeFile(renegadeExePath(), std::string(static_cast<size_t>(exeSize), 'X'));
  writeMbases();
  writeFile(usersPath(), usersBytes());
}

void Installation::writeMbases() { writeFile(mbasesPath(), mbasesBytes()); }

std::string Installation::hostPath(const std::string& path) const {
  // "C:\RG\DATA\" becomes root_ + "/RG/DATA/". Without a separator after the colon, as in "C:RG",
  // the path is still taken from the root.
  if (path.size() >= 2 && path[1] == ':' && (path[0] == 'C' || path[0] == 'c')) {
    std::string rest = path.substr(2);
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    if (rest.empty() || rest[0] != '/') rest.insert(rest.begin(), '/');
    return root_ + rest;
  }
  // Returning native paths as they are lets the file helpers convert again what mbasesPath() and
  // the like have already converted.
  return path;
}

std::string Installation::msgDir(int number) const {
  // at() throws for a number past the last area, and also for 0, which wraps to a huge index.
  std::string p = hostPath(areas_.at(static_cast<size_t>(number - 1)).msgDir);
  // The closing slash lets callers append a file name directly.
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

// The program creates some names in lower case on POSIX: the file is found
// ignoring the case of its last component.
std::string Installation::readFile(const std::string& path) const {
  return slurp(OnDisk(hostPath(path)));
}

void Installation::writeFile(const std::string& path, const std::string& bytes) const {
  fs::path p(hostPath(path));
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state as well, so this check covers it too.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

bool Installation::exists(const std::string& path) const {
  std::error_code ec;
  // The name must match exactly, unlike in readFile(); an error while looking counts as not
  // existing.
  return fs::exists(hostPath(path), ec);
}

void Installation::removeFile(const std::string& path) const {
  std::error_code ec;
  fs::remove(hostPath(path), ec);
}

void Installation::makeDirs(const std::string& path) const {
  std::error_code ec;
  fs::create_directories(hostPath(path), ec);
}

int64_t Installation::mtime(const std::string& path) const {
  struct stat st;
  if (::stat(hostPath(path).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

void Installation::setMtime(const std::string& path, int64_t seconds) const {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  // The access time is set to the same moment as the modification time.
  times[1] = times[0];
  ::utimensat(AT_FDCWD, hostPath(path).c_str(), times, 0);
}

RunResult Installation::run(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& extraEnv) {
  return start(args, extraEnv).wait();
}

RunningProcess Installation::start(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& extraEnv) {
  static int counter = 0;
  // The counter is shared by all installations of this process, so runs that overlap get separate
  // output files.
  ++counter;
  std::string tag = std::to_string(::getpid()) + "." + std::to_string(counter);
  std::string outPath = root_ + "/.stdout." + tag;
  std::string errPath = root_ + "/.stderr." + tag;

  std::map<std::string, std::string> merged = env;
  // Only the merged copy changes, so extra variables last for this one run.
  for (const auto& [k, v] : extraEnv) merged[k] = v;
  std::vector<std::string> envStrings;
  // The child gets these variables alone; nothing is inherited from the test runner's own
  // environment.
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);

  // Everything the child needs is prepared before fork.
  std::vector<std::string> argStrings;
  argStrings.push_back(QUERNIX_BINARY);
  for (const auto& a : args) argStrings.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once argStrings is complete, because a later push_back could move the
  // strings and leave them dangling.
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string work = workDir();

  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int inFd = ::open("/dev/null", O_RDONLY);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::close(inFd);
    ::close(outFd);
    ::close(errFd);
    // A fresh process group, so a signal sent to the run reaches it alone.
    ::setpgid(0, 0);
    // The test runner may have blocked or ignored signals; the run starts
    // with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // _exit() skips the exit handlers and stdio buffers copied from the runner, which would
    // otherwise run or be flushed twice. Status 126 means no work directory, 127 a failed
    // execve().
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inFd);
  ::close(outFd);
  ::close(errFd);
  // Checked after the parent's descriptors are closed, so a failed fork leaks none.
  if (pid < 0) throw std::runtime_error("fork failed");
  return RunningProcess(pid, outPath, errPath);
}

}  // namespace qxtest
