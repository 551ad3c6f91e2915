// The Env of Win32.  Paths go to the system as they are; sharing modes are
// the share flags of CreateFile; the one-byte lock is LockFileEx; the console
// is the console screen buffer, or nothing while the program runs when
// standard output is not a console.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// windows.h names DeleteFile as a macro; Env has an operation of that name.
#undef DeleteFile

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "platform/names.h"

namespace qx {

namespace {

std::atomic<int> gBreakArrived{0};
std::atomic<int> gBreaksIgnored{0};

// Longer than the system waits for a console program that is being closed
// or logged off: the process is over before the handler gives up.
constexpr DWORD kCloseWaitMilliseconds = 30000;

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gBreakArrived.store(1);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The console window is closing, or the session is ending: a break as
      // well.  The system ends the process as soon as this handler returns
      // (or a few seconds after the event at the latest), so it waits here
      // while the run goes on to its next safe point and exits; the exit
      // ends this thread with the rest of the process.
      gBreakArrived.store(1);
      Sleep(kCloseWaitMilliseconds);
      return TRUE;
    default:
      return FALSE;
  }
}

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;

FILETIME FileTimeFromUnix(int64_t seconds) {
  const uint64_t v = static_cast<uint64_t>(seconds * 10000000LL + kEpochDifference);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

bool EndsInSeparator(const std::string& s) {
  return !s.empty() && (s.back() == '\\' || s.back() == '/' || s.back() == ':');
}

bool WriteAllTo(HANDLE h, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}

class WindowsEnv final : public Env {
 public:
  // ---- Files -------------------------------------------------------------

  bool Open(const std::string& path, OpenMode mode, Share share, File* file) override {
    DWORD error = 0;
    return OpenPath(path, mode, share, file, &error);
  }

  // A directory is its path as given; the names are appended to it.
  bool OpenDirectory(const std::string& path, Directory* dir) override {
    dir->Close();
    if (!path.empty() && !DirectoryExists(path)) return false;
    std::string prefix = path;
    if (!prefix.empty() && !EndsInSeparator(prefix)) prefix.push_back('\\');
    dir->Attach(this, 0, prefix);
    return true;
  }

  void DirectoryClose(intptr_t) override {}

  OpenStatus OpenInDirectory(const Directory& dir, const std::string& name, OpenMode mode,
                             Share share, File* file) override {
    file->Close();
    if (!dir.IsOpen() || name.empty() || name.find_first_of("\\/:") != std::string::npos) {
      return OpenStatus::kFailed;
    }
    DWORD error = 0;
    if (OpenPath(dir.Join(name), mode, share, file, &error)) return OpenStatus::kOpened;
    return error == ERROR_FILE_NOT_FOUND ? OpenStatus::kNotFound : OpenStatus::kFailed;
  }

  void FileClose(intptr_t handle) override {
    if (H(handle) != INVALID_HANDLE_VALUE) CloseHandle(H(handle));
  }

  int64_t FileRead(intptr_t handle, void* buf, size_t n) override {
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      const size_t left = n - done;
      const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
      DWORD got = 0;
      if (!ReadFile(H(handle), p + done, chunk, &got, nullptr)) {
        return done > 0 ? static_cast<int64_t>(done) : -1;
      }
      if (got == 0) break;
      done += got;
    }
    return static_cast<int64_t>(done);
  }

  bool FileWrite(intptr_t handle, const void* buf, size_t n) override {
    return WriteAllTo(H(handle), buf, n);
  }

  bool FileSeek(intptr_t handle, int64_t offset, bool from_end) override {
    if (offset < 0 && !from_end) return false;
    LARGE_INTEGER to;
    to.QuadPart = offset;
    return SetFilePointerEx(H(handle), to, nullptr, from_end ? FILE_END : FILE_BEGIN) != 0;
  }

  int64_t FileTell(intptr_t handle) override {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER at;
    if (!SetFilePointerEx(H(handle), zero, &at, FILE_CURRENT)) return -1;
    return at.QuadPart;
  }

  int64_t FileLength(intptr_t handle) override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(H(handle), &size)) return -1;
    return size.QuadPart;
  }

  bool FileTruncate(intptr_t handle, int64_t length) override {
    if (length < 0) return false;
    const int64_t at = FileTell(handle);
    if (at < 0) return false;
    LARGE_INTEGER to;
    to.QuadPart = length;
    bool ok = SetFilePointerEx(H(handle), to, nullptr, FILE_BEGIN) && SetEndOfFile(H(handle));
    to.QuadPart = at;
    if (!SetFilePointerEx(H(handle), to, nullptr, FILE_BEGIN)) ok = false;
    return ok;
  }

  bool FileSync(intptr_t handle) override { return FlushFileBuffers(H(handle)) != 0; }

  bool FileLockByte(intptr_t handle, int64_t offset, bool lock) override {
    if (offset < 0) return false;
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    if (lock) {
      return LockFileEx(H(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                        &ov) != 0;
    }
    return UnlockFileEx(H(handle), 0, 1, 0, &ov) != 0;
  }

  bool FileExists(const std::string& path) override {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  bool DirectoryExists(const std::string& path) override {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  bool IsSymbolicLink(const std::string& path) override {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }

  int64_t FileSize(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return -1;
    }
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                data.nFileSizeLow);
  }

  bool DeleteFile(const std::string& path) override { return ::DeleteFileA(path.c_str()) != 0; }

  bool RenameFile(const std::string& from, const std::string& to) override {
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }

  bool CanReplaceOpenFiles() override { return false; }

  PublishResult RenameNoReplace(const std::string& from, const std::string& to) override {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
    if (MoveFileExA(from.c_str(), to.c_str(), 0) != 0) return PublishResult::kDone;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return PublishResult::kExists;
    return PublishResult::kFailed;
  }

  bool SetReadOnly(const std::string& path, bool read_only) override {
    DWORD a = GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    if (read_only) {
      a |= FILE_ATTRIBUTE_READONLY;
    } else {
      a &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    }
    if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesA(path.c_str(), a) != 0;
  }

  std::vector<std::string> ListFiles(const std::string& directory,
                                     const std::string& pattern) override {
    std::vector<std::string> names;
    std::string search = directory;
    if (!search.empty() && !EndsInSeparator(search)) search.push_back('\\');
    search += pattern;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(search.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      // The system also matches the short 8.3 names ("*.MSG" finds
      // "1.MSGX" through "1~1.MSG"); only the names themselves count.
      if (!WildcardMatch(pattern.c_str(), fd.cFileName)) continue;
      names.emplace_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return names;
  }

  bool GetFileDosTime(const std::string& path, uint16_t* dos_date, uint16_t* dos_time) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
    // Local time with the daylight saving of the file's own date (as the
    // POSIX build gives it), not today's: FileTimeToLocalFileTime would move
    // every date by an hour whenever the clocks change.
    SYSTEMTIME utc;
    SYSTEMTIME localTime;
    FILETIME local;
    WORD d = 0;
    WORD t = 0;
    if (!FileTimeToSystemTime(&data.ftLastWriteTime, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &localTime) ||
        !SystemTimeToFileTime(&localTime, &local) || !FileTimeToDosDateTime(&local, &d, &t)) {
      return false;
    }
    *dos_date = d;
    *dos_time = t;
    return true;
  }

  bool SetFileDosTime(const std::string& path, uint16_t dos_date, uint16_t dos_time) override {
    // The inverse of GetFileDosTime: the daylight saving of that date.
    FILETIME local;
    SYSTEMTIME localTime;
    SYSTEMTIME utcTime;
    FILETIME utc;
    if (!DosDateTimeToFileTime(dos_date, dos_time, &local) ||
        !FileTimeToSystemTime(&local, &localTime) ||
        !TzSpecificLocalTimeToSystemTime(nullptr, &localTime, &utcTime) ||
        !SystemTimeToFileTime(&utcTime, &utc)) {
      return false;
    }
    HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = SetFileTime(h, nullptr, nullptr, &utc) != 0;
    CloseHandle(h);
    return ok;
  }

  bool FreeSpace(const std::string& directory, uint64_t* bytes) override {
    ULARGE_INTEGER avail;
    if (!GetDiskFreeSpaceExA(directory.empty() ? nullptr : directory.c_str(), &avail, nullptr,
                             nullptr)) {
      return false;
    }
    *bytes = avail.QuadPart;
    return true;
  }

  // ---- Environment -------------------------------------------------------

  bool GetVariable(const std::string& name, std::string* value) override {
    char small[512];
    DWORD n = GetEnvironmentVariableA(name.c_str(), small, sizeof small);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value->clear();
      return true;
    }
    if (n < sizeof small) {
      value->assign(small, n);
      return true;
    }
    std::string big(n, '\0');
    n = GetEnvironmentVariableA(name.c_str(), &big[0], static_cast<DWORD>(big.size()));
    if (n == 0 || n >= big.size()) return false;
    big.resize(n);
    *value = std::move(big);
    return true;
  }

  std::vector<std::string> SearchDirectories(const std::string& name) override {
    std::vector<std::string> dirs;
    std::string value;
    if (!GetVariable(name, &value)) return dirs;
    size_t start = 0;
    while (start <= value.size()) {
      size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string entry = value.substr(start, end - start);
      // PATH entries may be quoted.
      if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
        entry = entry.substr(1, entry.size() - 2);
      }
      if (!entry.empty()) {
        if (!EndsInSeparator(entry)) entry.push_back('\\');
        dirs.push_back(entry);
      }
      start = end + 1;
    }
    return dirs;
  }

  std::string FindFileInDirectory(const std::string& directory, const std::string& name) override {
    std::string full = directory;
    if (!full.empty() && !EndsInSeparator(full)) full.push_back('\\');
    full += name;
    return FileExists(full) ? full : std::string();
  }

  // ---- Break and exit ----------------------------------------------------

  void InstallBreakHandler() override { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

  bool BreakPending() override { return gBreakArrived.load() != 0 && gBreaksIgnored.load() == 0; }

  void IgnoreBreaks() override { gBreaksIgnored.store(1); }

  [[noreturn]] void Exit(int code) override { std::exit(code); }

  // ---- Time --------------------------------------------------------------

  int64_t NowUtc() override {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const int64_t v = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                                           ft.dwLowDateTime);
    return (v - kEpochDifference) / 10000000LL;
  }

  int64_t StandardOffsetSeconds() override {
    TIME_ZONE_INFORMATION tzi;
    if (GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) return 0;
    // Bias is in minutes west of UTC: UTC = local + bias.
    return -static_cast<int64_t>(tzi.Bias + tzi.StandardBias) * 60;
  }

  CivilTime LocalCalendar(int64_t utc_seconds) override {
    const FILETIME ft = FileTimeFromUnix(utc_seconds);
    SYSTEMTIME utc;
    SYSTEMTIME local;
    if (utc_seconds < 0 || !FileTimeToSystemTime(&ft, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
      return CivilFromSeconds(utc_seconds);
    }
    CivilTime c;
    c.year = local.wYear;
    c.month = local.wMonth;
    c.day = local.wDay;
    c.hour = local.wHour;
    c.minute = local.wMinute;
    c.second = local.wSecond;
    c.weekday = local.wDayOfWeek;
    return c;
  }

  void SleepSeconds(int seconds) override {
    if (seconds <= 0) return;
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000u;
    while (!BreakPending()) {
      const ULONGLONG now = GetTickCount64();
      if (now >= end) return;
      const ULONGLONG left = end - now;
      Sleep(left > 100 ? 100 : static_cast<DWORD>(left));
    }
  }

  // ---- Console -----------------------------------------------------------

  bool ConsoleIsInteractive() override {
    FetchHandles();
    return interactive_;
  }

  void ConsoleSize(int* columns, int* rows) override {
    *columns = 80;
    *rows = 25;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (ConsoleIsInteractive() && GetConsoleScreenBufferInfo(out_, &info) && info.dwSize.X > 0 &&
        info.dwSize.Y > 0) {
      *columns = info.dwSize.X;
      *rows = info.dwSize.Y;
    }
  }

  uint8_t ConsoleAttributeAtCursor() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!ConsoleIsInteractive() || !GetConsoleScreenBufferInfo(out_, &info)) return 7;
    WORD attr = 0;
    DWORD read = 0;
    if (ReadConsoleOutputAttribute(out_, &attr, 1, info.dwCursorPosition, &read) && read == 1) {
      return static_cast<uint8_t>(attr & 0xFF);
    }
    return static_cast<uint8_t>(info.wAttributes & 0xFF);
  }

  void ConsoleDraw(int column, int row, const uint8_t* chars, const uint8_t* attrs,
                   size_t n) override {
    if (!ConsoleIsInteractive() || column < 0 || row < 0 || column > 0x7FFF || row > 0x7FFF) return;
    COORD at;
    at.X = static_cast<SHORT>(column);
    at.Y = static_cast<SHORT>(row);
    // The console continues text past the last column on the next row and
    // stops at the end of its buffer.  Written in pieces of the attribute
    // array's size.
    WORD cells[512];
    while (n > 0) {
      const size_t piece = n < 512 ? n : 512;
      for (size_t i = 0; i < piece; ++i) cells[i] = attrs[i];
      DWORD written = 0;
      WriteConsoleOutputCharacterA(out_, reinterpret_cast<const char*>(chars),
                                   static_cast<DWORD>(piece), at, &written);
      WriteConsoleOutputAttribute(out_, cells, static_cast<DWORD>(piece), at, &written);
      chars += piece;
      attrs += piece;
      n -= piece;
      if (n == 0 || width_ <= 0) break;
      const long next = static_cast<long>(at.X) + static_cast<long>(piece);
      const long nextRow = static_cast<long>(at.Y) + next / width_;
      if (nextRow > 0x7FFF) break;
      at.X = static_cast<SHORT>(next % width_);
      at.Y = static_cast<SHORT>(nextRow);
    }
  }

  void ConsoleSetCursor(int column, int row) override {
    if (!ConsoleIsInteractive() || column < 0 || row < 0 || column > 0x7FFF || row > 0x7FFF) return;
    COORD at;
    at.X = static_cast<SHORT>(column);
    at.Y = static_cast<SHORT>(row);
    SetConsoleCursorPosition(out_, at);
  }

  void WriteStandardOutput(const char* data, size_t n) override {
    FetchHandles();
    if (out_ != nullptr && out_ != INVALID_HANDLE_VALUE) WriteAllTo(out_, data, n);
  }

 private:
  // Open, with the system's error code of a failed CreateFile in *error.
  bool OpenPath(const std::string& path, OpenMode mode, Share share, File* file, DWORD* error) {
    file->Close();
    if (path.empty()) return false;
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    const bool followLinks = FollowsLinks(mode);
    mode = BaseMode(mode);
    switch (mode) {
      case OpenMode::kRead: access = GENERIC_READ; break;
      case OpenMode::kUpdate: break;
      // Opened, then cut once the sharing has been granted.
      case OpenMode::kCreate: disposition = OPEN_ALWAYS; break;
      case OpenMode::kCreateNew: disposition = CREATE_NEW; break;
      // Without FILE_WRITE_DATA every write goes to the end of the file.
      case OpenMode::kAppendText:
        access = (FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA)) | FILE_READ_ATTRIBUTES;
        disposition = OPEN_ALWAYS;
        break;
    }
    DWORD shareFlags = 0;
    if (share == Share::kDenyNone) shareFlags = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (share == Share::kDenyWrite) shareFlags = FILE_SHARE_READ | FILE_SHARE_DELETE;
    // Without following, the link itself is opened and then refused.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileA(path.c_str(), access, shareFlags, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      return false;
    }
    if (!followLinks) {
      BY_HANDLE_FILE_INFORMATION info;
      if (!GetFileInformationByHandle(h, &info) ||
          (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(h);
        return false;
      }
    }
    // Only disk files: a device name in a path ("CON", "AUX", a pipe) could
    // block the run forever.  A log may go to a device such as NUL.
    const DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK && !(mode == OpenMode::kAppendText && type == FILE_TYPE_CHAR)) {
      CloseHandle(h);
      return false;
    }
    if (mode == OpenMode::kCreate && !SetEndOfFile(h)) {
      CloseHandle(h);
      return false;
    }
    file->Attach(this, reinterpret_cast<intptr_t>(h));
    return true;
  }

  // The standard handles, fetched once; the output counts as a console when
  // it is a console screen buffer.
  void FetchHandles() {
    if (fetched_) return;
    fetched_ = true;
    in_ = GetStdHandle(STD_INPUT_HANDLE);
    out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    interactive_ = out_ != nullptr && out_ != INVALID_HANDLE_VALUE &&
                   GetConsoleScreenBufferInfo(out_, &info) != 0;
    if (interactive_) width_ = info.dwSize.X;
  }

  bool fetched_ = false;
  bool interactive_ = false;
  HANDLE in_ = nullptr;
  HANDLE out_ = nullptr;
  int width_ = 0;
};

}  // namespace

Env* Env::Default() {
  static WindowsEnv* env = new WindowsEnv;
  return env;
}

}  // namespace qx
