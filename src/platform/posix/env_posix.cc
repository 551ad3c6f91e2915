// The Env of POSIX systems.  DOS paths go through ResolveDosPath; sharing
// modes are flock locks taken without waiting; the one-byte lock is an fcntl
// record lock (open file description lock where the system has one); the
// console is an ANSI terminal, or nothing while the program runs when
// standard output is not a terminal.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/env.h"
#include "platform/posix/cp437.h"
#include "platform/names.h"
#include "platform/posix/path_resolver.h"

namespace qx {

namespace {

volatile sig_atomic_t gBreakArrived = 0;
volatile sig_atomic_t gBreaksIgnored = 0;

extern "C" void OnBreakSignal(int) { gBreakArrived = 1; }

int Fd(intptr_t handle) { return static_cast<int>(handle); }

// Writes all n bytes to the descriptor, resuming after interruptions and
// partial writes.
bool WriteAll(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const size_t chunk = n > static_cast<size_t>(SSIZE_MAX) ? static_cast<size_t>(SSIZE_MAX) : n;
    const ssize_t w = write(fd, p, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Makes a directory entry change durable: fsync of the directory that holds
// the native path.
void SyncParentDirectory(const std::string& native) {
  const size_t slash = native.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".")
                    : slash == 0               ? std::string("/")
                                               : native.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool StatPath(const std::string& path, struct stat* st) {
  std::string native;
  return ResolveDosPath(path, &native) && stat(native.c_str(), st) == 0;
}

// A broken-down local time as the calendar moment Env hands out.
CivilTime CivilFromTm(const struct tm& tm) {
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.weekday = tm.tm_wday;
  return c;
}

// The native form of a directory string ("" = current directory), ending in
// '/'.
bool ResolveDirectory(const std::string& directory, std::string* native) {
  if (directory.empty()) {
    native->assign("./");
    return true;
  }
  if (!ResolveDosPath(directory, native)) return false;
  if (native->back() != '/') native->push_back('/');
  return true;
}

// The open(2) flags of a mode.  O_NONBLOCK keeps the open itself from
// waiting (on a FIFO); FinishOpen turns it off again for anything but a
// regular file, where it changes nothing.
int OpenFlags(OpenMode mode) {
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!FollowsLinks(mode)) flags |= O_NOFOLLOW;
  switch (BaseMode(mode)) {
    case OpenMode::kRead: flags |= O_RDONLY; break;
    case OpenMode::kUpdate: flags |= O_RDWR; break;
    // Truncated only once the sharing lock is held, so that a file that
    // somebody else holds is never cut.
    case OpenMode::kCreate: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::kCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case OpenMode::kAppendText: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  return flags;
}

// The checks and the sharing lock of a descriptor opened as `name` relative
// to `dirFd` (AT_FDCWD for a path); attaches it to `file` as a file of
// `env`, or closes it and returns false.
bool FinishOpen(Env* env, int fd, int dirFd, const char* name, OpenMode mode, Share share,
                File* file) {
  mode = BaseMode(mode);
  // Only regular files: a directory cannot be read as a file, and a FIFO,
  // socket or terminal in place of a base could block the run forever.  A
  // log may go to a device such as /dev/null.
  struct stat st;
  if (fstat(fd, &st) != 0 ||
      !(S_ISREG(st.st_mode) || (mode == OpenMode::kAppendText && S_ISCHR(st.st_mode)))) {
    close(fd);
    return false;
  }
  // Reads and writes of a log that goes to a device must not fail with
  // EAGAIN.
  if (!S_ISREG(st.st_mode)) {
    const int fileFlags = fcntl(fd, F_GETFL);
    if (fileFlags >= 0) fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
  }
  const int lockOp = (share == Share::kDenyNone ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = flock(fd, lockOp);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return false;
  }
  // A holder that ends deletes the file while it still holds the lock; a
  // lock won on a file already deleted (or replaced) guards nothing.
  if (share == Share::kDenyWrite) {
    struct stat now;
    if (fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      close(fd);
      return false;
    }
  }
  int64_t length = static_cast<int64_t>(st.st_size);
  if (mode == OpenMode::kCreate && S_ISREG(st.st_mode)) {
    if (ftruncate(fd, 0) != 0) {
      close(fd);
      return false;
    }
    length = 0;
  }
  file->Attach(env, fd, S_ISREG(st.st_mode) ? length : -1);
  return true;
}

// A name of a directory entry: nothing that leads out of the directory.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Gives the file `from` the name `to` unless something of that name exists
// (see Env::RenameNoReplace), relative to the directory descriptors given.
PublishResult RenameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to) {
  if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return PublishResult::kDone;
  if (errno == EEXIST) return PublishResult::kExists;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return PublishResult::kFailed;
  // A file system without the exclusive rename: a hard link is just as
  // exclusive, and the temporary name is removed afterwards.
  if (linkat(fromDir, from, toDir, to, 0) == 0) {
    unlinkat(fromDir, from, 0);
    return PublishResult::kDone;
  }
  if (errno == EEXIST) return PublishResult::kExists;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return PublishResult::kFailed;
  // No hard links either (FAT, some network shares): claim the name with an
  // exclusive create, then move the whole file over the empty claim.
  const int fd = openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? PublishResult::kExists : PublishResult::kFailed;
  close(fd);
  if (renameat(fromDir, from, toDir, to) != 0) {
    unlinkat(toDir, to, 0);
    return PublishResult::kFailed;
  }
  return PublishResult::kDone;
}

// Whether files without a name can be made here (cleared at the first
// refusal, so that the temporary name is used from then on).
std::atomic<bool> gTempFilesWork{true};
// Whether linkat of a descriptor itself works (AT_EMPTY_PATH needs a
// privilege on older systems); otherwise its /proc name is linked.
bool gLinkByDescriptor = true;

// Links a file without a name (O_TMPFILE) to `name` of the directory.
PublishResult LinkUnnamed(int fd, int dirFd, const char* name) {
#ifdef AT_EMPTY_PATH
  if (gLinkByDescriptor) {
    if (linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return PublishResult::kDone;
    if (errno == EEXIST) return PublishResult::kExists;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return PublishResult::kFailed;
    gLinkByDescriptor = false;
  }
#endif
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, path, dirFd, name, AT_SYMLINK_FOLLOW) == 0) return PublishResult::kDone;
  return errno == EEXIST ? PublishResult::kExists : PublishResult::kFailed;
}

// The ANSI colour number of each of the eight console colours (the console
// orders them blue, green, red by bit; ANSI red, green, blue).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

class PosixEnv final : public Env {
 public:
  // ---- Files -------------------------------------------------------------

  bool Open(const std::string& path, OpenMode mode, Share share, File* file) override {
    file->Close();
    std::string native;
    const OpenMode base = BaseMode(mode);
    const bool creates = base != OpenMode::kRead && base != OpenMode::kUpdate;
    if (!ResolveDosPath(path, &native, creates ? ResolveFor::kCreate : ResolveFor::kUse)) {
      return false;
    }
    int fd;
    do {
      fd = open(native.c_str(), OpenFlags(mode), 0666);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 && FinishOpen(this, fd, AT_FDCWD, native.c_str(), mode, share, file);
  }

  bool OpenDirectory(const std::string& path, Directory* dir) override {
    dir->Close();
    std::string native;
    if (!ResolveDirectory(path, &native)) return false;
    int fd;
    do {
      fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    dir->Attach(this, fd, path);
    return true;
  }

  void DirectoryClose(intptr_t handle) override {
    if (handle >= 0) close(Fd(handle));
  }

  OpenStatus OpenInDirectory(const Directory& dir, const std::string& name, OpenMode mode,
                             Share share, File* file) override {
    file->Close();
    // A plain name of the directory: nothing that leads out of it.
    if (!dir.IsOpen() || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
      return OpenStatus::kFailed;
    }
    int fd;
    do {
      fd = openat(Fd(dir.handle()), name.c_str(), OpenFlags(mode), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOENT ? OpenStatus::kNotFound : OpenStatus::kFailed;
    return FinishOpen(this, fd, Fd(dir.handle()), name.c_str(), mode, share, file)
               ? OpenStatus::kOpened
               : OpenStatus::kFailed;
  }

  void FileClose(intptr_t handle) override {
    if (handle >= 0) close(Fd(handle));
  }

  int64_t FileRead(intptr_t handle, void* buf, size_t n) override {
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      size_t chunk = n - done;
      if (chunk > static_cast<size_t>(SSIZE_MAX)) chunk = static_cast<size_t>(SSIZE_MAX);
      const ssize_t r = read(Fd(handle), p + done, chunk);
      if (r < 0) {
        if (errno == EINTR) continue;
        return done > 0 ? static_cast<int64_t>(done) : -1;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
  }

  int64_t FileReadAt(intptr_t handle, int64_t offset, void* buf, size_t n) override {
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      size_t chunk = n - done;
      if (chunk > static_cast<size_t>(SSIZE_MAX)) chunk = static_cast<size_t>(SSIZE_MAX);
      const ssize_t r =
          pread(Fd(handle), p + done, chunk, static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return done > 0 ? static_cast<int64_t>(done) : -1;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
  }

  bool FileWriteAt(intptr_t handle, int64_t offset, const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      size_t chunk = n - done;
      if (chunk > static_cast<size_t>(SSIZE_MAX)) chunk = static_cast<size_t>(SSIZE_MAX);
      const ssize_t w =
          pwrite(Fd(handle), p + done, chunk, static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (w == 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }

  bool FileWrite(intptr_t handle, const void* buf, size_t n) override {
    return WriteAll(Fd(handle), buf, n);
  }

  bool FileSeek(intptr_t handle, int64_t offset, bool from_end) override {
    if (offset < 0 && !from_end) return false;
    return lseek(Fd(handle), static_cast<off_t>(offset), from_end ? SEEK_END : SEEK_SET) >= 0;
  }

  int64_t FileTell(intptr_t handle) override {
    return static_cast<int64_t>(lseek(Fd(handle), 0, SEEK_CUR));
  }

  int64_t FileLength(intptr_t handle) override {
    struct stat st;
    if (fstat(Fd(handle), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
  }

  bool FileTruncate(intptr_t handle, int64_t length) override {
    if (length < 0) return false;
    int rc;
    do {
      rc = ftruncate(Fd(handle), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
  }

  bool FileSync(intptr_t handle) override { return fsync(Fd(handle)) == 0; }

  bool FileSyncData(intptr_t handle) override {
    int rc;
    do {
      rc = fdatasync(Fd(handle));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
  }

  void FileStartWriteback(intptr_t handle) override {
#ifdef SYNC_FILE_RANGE_WRITE
    // Queues the dirty pages for writing and returns; a failure here is
    // reported by the sync that follows.
    sync_file_range(Fd(handle), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)handle;
#endif
  }

  void FileReserve(intptr_t handle, int64_t length) override {
#ifdef FALLOC_FL_KEEP_SIZE
    // Blocks reserved past the length read as nothing; a file system that
    // cannot reserve says so, and the writes then allocate as they go.
    int rc;
    do {
      rc = fallocate(Fd(handle), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
#else
    (void)handle;
    (void)length;
#endif
  }

  bool FileChangeSharing(intptr_t handle, Share share) override {
    if (share != Share::kDenyNone && share != Share::kDenyReadWrite) return false;
    const int op = (share == Share::kDenyNone ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int rc;
    do {
      rc = flock(Fd(handle), op);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    // A failed conversion has dropped the shared lock: it is taken again
    // when nobody took the file meanwhile.
    do {
      rc = flock(Fd(handle), LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return false;
  }

  bool FileLockByte(intptr_t handle, int64_t offset, bool lock) override {
    if (offset < 0) return false;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = static_cast<short>(lock ? F_WRLCK : F_UNLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = 1;
#ifdef F_OFD_SETLK
    // Open file description locks: another open of the same file conflicts
    // even within this process, and closing some other descriptor of the
    // file does not drop the lock.
    if (fcntl(Fd(handle), F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINVAL) return false;
#endif
    return fcntl(Fd(handle), F_SETLK, &fl) == 0;
  }

  bool FileExists(const std::string& path) override {
    struct stat st;
    return StatPath(path, &st) && S_ISREG(st.st_mode);
  }

  bool DirectoryExists(const std::string& path) override {
    struct stat st;
    return StatPath(path, &st) && S_ISDIR(st.st_mode);
  }

  bool IsSymbolicLink(const std::string& path) override {
    std::string native;
    struct stat st;
    return ResolveDosPath(path, &native) && lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  int64_t FileSize(const std::string& path) override {
    struct stat st;
    if (!StatPath(path, &st) || S_ISDIR(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
  }

  bool DeleteFile(const std::string& path) override {
    std::string native;
    struct stat st;
    if (!ResolveDosPath(path, &native) || lstat(native.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return false;
    // A read-only file stays, as it does on the BBS's own system.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return false;
    return unlink(native.c_str()) == 0;
  }

  bool RenameFile(const std::string& from, const std::string& to) override {
    std::string nativeFrom;
    std::string nativeTo;
    if (!RenameResolved(from, to, &nativeFrom, &nativeTo)) return false;
    SyncParentDirectory(nativeTo);
    const size_t a = nativeFrom.find_last_of('/');
    const size_t b = nativeTo.find_last_of('/');
    if (a != b || nativeFrom.compare(0, a == std::string::npos ? 0 : a, nativeTo, 0,
                                     b == std::string::npos ? 0 : b) != 0) {
      SyncParentDirectory(nativeFrom);
    }
    return true;
  }

  bool RenameFileUnsynced(const std::string& from, const std::string& to) override {
    std::string nativeFrom;
    std::string nativeTo;
    return RenameResolved(from, to, &nativeFrom, &nativeTo);
  }

  bool SyncDirectory(const std::string& directory) override {
    std::string native;
    if (!ResolveDirectory(directory, &native)) return false;
    int fd;
    do {
      fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    int rc;
    do {
      rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    close(fd);
    return rc == 0;
  }

  bool CanReplaceOpenFiles() override { return true; }

  // Every file operation works on its own descriptors; nothing in them
  // touches the kept listings.
  bool AllowsWorkerThread() const override { return true; }

  void BlockSignalsOfThisThread() override {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }

  PublishResult RenameNoReplace(const std::string& from, const std::string& to) override {
    std::string nativeFrom;
    std::string nativeTo;
    if (!ResolveDosPath(from, &nativeFrom) ||
        !ResolveDosPath(to, &nativeTo, ResolveFor::kCreate)) {
      return PublishResult::kFailed;
    }
    return RenameNoReplaceAt(AT_FDCWD, nativeFrom.c_str(), AT_FDCWD, nativeTo.c_str());
  }

  bool CreateUnpublished(const Directory& dir, const std::string& tempName,
                         UnpublishedFile* file) override {
    file->file.Close();
    file->hasTempName = false;
    if (dir.env() != this || dir.handle() < 0) return Env::CreateUnpublished(dir, tempName, file);
    const int dirFd = Fd(dir.handle());
#ifdef O_TMPFILE
    if (gTempFilesWork.load(std::memory_order_relaxed)) {
      int fd;
      do {
        fd = openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        // Nobody else can open a file without a name: no sharing lock.
        file->file.Attach(this, fd, 0);
        return true;
      }
      // A system or file system without such files: the temporary name.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
        return false;
      gTempFilesWork.store(false, std::memory_order_relaxed);
    }
#endif
    if (!PlainName(tempName)) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd;
      do {
        fd = openat(dirFd, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0666);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        file->file.Attach(this, fd, 0);
        file->hasTempName = true;
        return true;
      }
      // One left by a run that was stopped is ours: removed before the retry.
      struct stat st;
      if (errno != EEXIST || attempt > 0 ||
          fstatat(dirFd, tempName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ||
          unlinkat(dirFd, tempName.c_str(), 0) != 0)
        return false;
    }
    return false;
  }

  PublishResult Publish(const Directory& dir, UnpublishedFile* file, const std::string& tempName,
                        std::string* name) override {
    if (dir.env() != this || dir.handle() < 0 || !file->file.IsOpen() || file->file.env() != this)
      return Env::Publish(dir, file, tempName, name);
    if (!PlainName(*name)) {
      DiscardUnpublished(dir, file, tempName);
      return PublishResult::kFailed;
    }
    if (IsMessageFileName(name->data(), name->size())) {
      for (char& c : *name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    const int dirFd = Fd(dir.handle());
    const int fd = Fd(file->file.handle());
    PublishResult result;
    if (file->hasTempName) {
      result = RenameNoReplaceAt(dirFd, tempName.c_str(), dirFd, name->c_str());
    } else {
      result = LinkUnnamed(fd, dirFd, name->c_str());
    }
    if (result == PublishResult::kExists) return result;
    if (result == PublishResult::kFailed) {
      DiscardUnpublished(dir, file, tempName);
      return result;
    }
    file->hasTempName = false;
    file->file.Close();
    return result;
  }

  void DiscardUnpublished(const Directory& dir, UnpublishedFile* file,
                          const std::string& tempName) override {
    if (dir.env() != this || dir.handle() < 0) return Env::DiscardUnpublished(dir, file, tempName);
    file->file.Close();
    if (file->hasTempName) unlinkat(Fd(dir.handle()), tempName.c_str(), 0);
    file->hasTempName = false;
  }

  bool WatchDirectory(const Directory& dir, const std::string& pattern, DirectoryWatch* watch,
                      std::vector<std::string>* others) override {
    watch->Close();
    others->clear();
#ifdef __linux__
    if (dir.env() != this || dir.handle() < 0) return false;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    // The watch is added by a path that names the open directory itself.
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", Fd(dir.handle()));
    if (inotify_add_watch(fd, path, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
      close(fd);
      return false;
    }
    // The entries that are there now and are no regular file, from the
    // listing the resolver keeps while the directory is unchanged (the one
    // ListFiles reads next).
    struct Listing {
      std::vector<std::string>* others;
      std::string dir;
      std::string full;
      const std::string* pattern;
    } listing{others, {}, {}, &pattern};
    auto visit = [](void* context, const char* name, size_t length, unsigned char type) {
      auto* l = static_cast<Listing*>(context);
      if (type == DT_REG || !WildcardMatch(l->pattern->c_str(), name)) return true;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        struct stat st;
        l->full.assign(l->dir).append(name, length);
        if (stat(l->full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
      }
      l->others->emplace_back(name, length);
      return true;
    };
    if (!ResolveDirectory(dir.path(), &listing.dir) || !VisitDirectory(listing.dir, visit, &listing)) {
      others->clear();
      close(fd);
      return false;
    }
    watch->Attach(this, fd);
    watch->buffer().resize(16384);
    return true;
#else
    (void)dir;
    (void)pattern;
    return false;
#endif
  }

  void WatchClose(intptr_t handle) override {
    if (handle >= 0) close(Fd(handle));
  }

  bool ReadWatch(DirectoryWatch& watch, std::vector<std::string>* names) override {
    names->clear();
#ifdef __linux__
    if (!watch.IsOpen()) return false;
    std::vector<uint8_t>& buffer = watch.buffer();
    for (;;) {
      const ssize_t got = read(Fd(watch.handle()), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (got == 0) return false;
      size_t at = 0;
      while (at + sizeof(struct inotify_event) <= static_cast<size_t>(got)) {
        struct inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const size_t next = at + sizeof event + event.len;
        if (next > static_cast<size_t>(got)) return false;
        if (event.mask & (IN_Q_OVERFLOW | IN_IGNORED)) return false;
        if (event.len > 0) {
          const char* text = reinterpret_cast<const char*>(buffer.data() + at + sizeof event);
          names->emplace_back(text, strnlen(text, event.len));
        }
        at = next;
      }
      // A read that left room for another event of the longest name took
      // every event there was.
      if (static_cast<size_t>(got) + sizeof(struct inotify_event) + NAME_MAX + 1 <= buffer.size())
        return true;
    }
#else
    (void)watch;
    return false;
#endif
  }

  bool SetReadOnly(const std::string& path, bool read_only) override {
    std::string native;
    struct stat st;
    if (!ResolveDosPath(path, &native) || stat(native.c_str(), &st) != 0) return false;
    mode_t m = st.st_mode & 07777;
    if (read_only) {
      m &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
    } else {
      m |= S_IWUSR;
    }
    return chmod(native.c_str(), m) == 0;
  }

  std::vector<std::string> ListFiles(const std::string& directory,
                                     const std::string& pattern) override {
    struct Listing {
      std::vector<std::string> names;
      std::string dir;
      std::string full;
      const std::string* pattern;
    } listing;
    listing.pattern = &pattern;
    if (!ResolveDirectory(directory, &listing.dir)) return listing.names;
    auto visit = [](void* context, const char* name, size_t length, unsigned char type) {
      auto* l = static_cast<Listing*>(context);
      if (!WildcardMatch(l->pattern->c_str(), name)) return true;
      bool regular;
      if (type == DT_REG) {
        regular = true;
      } else if (type == DT_UNKNOWN || type == DT_LNK) {
        l->full.assign(l->dir).append(name, length);
        struct stat st;
        regular = stat(l->full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      } else {
        regular = false;
      }
      if (regular) l->names.emplace_back(name, length);
      return true;
    };
    VisitDirectory(listing.dir, visit, &listing);
    return std::move(listing.names);
  }

  bool GetFileDosTime(const std::string& path, uint16_t* dos_date, uint16_t* dos_time) override {
    struct stat st;
    if (!StatPath(path, &st)) return false;
    const time_t t = st.st_mtime;
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return false;
    const CivilTime c = CivilFromTm(tm);
    *dos_date = DosDate(c);
    *dos_time = DosTime(c);
    return true;
  }

  bool SetFileDosTime(const std::string& path, uint16_t dos_date, uint16_t dos_time) override {
    std::string native;
    if (!ResolveDosPath(path, &native)) return false;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = 80 + (dos_date >> 9);
    tm.tm_mon = ((dos_date >> 5) & 0x0F) - 1;
    tm.tm_mday = dos_date & 0x1F;
    tm.tm_hour = dos_time >> 11;
    tm.tm_min = (dos_time >> 5) & 0x3F;
    tm.tm_sec = (dos_time & 0x1F) * 2;
    tm.tm_isdst = -1;  // the local rules decide whether daylight time applies
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = t;
    times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, native.c_str(), times, 0) == 0;
  }

  bool FreeSpace(const std::string& directory, uint64_t* bytes) override {
    std::string dir;
    if (!ResolveDirectory(directory, &dir)) return false;
    struct statvfs sv;
    if (statvfs(dir.c_str(), &sv) != 0) return false;
    const uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
    const uint64_t blocks = sv.f_bavail;
    *bytes = (unit != 0 && blocks > UINT64_MAX / unit) ? UINT64_MAX : blocks * unit;
    return true;
  }

  // ---- Environment -------------------------------------------------------

  bool GetVariable(const std::string& name, std::string* value) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return false;
    value->assign(v);
    return true;
  }

  std::vector<std::string> SearchDirectories(const std::string& name) override {
    std::vector<std::string> dirs;
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return dirs;
    const char separator = name == "PATH" ? ':' : ';';
    const std::string value(v);
    std::string native;
    size_t start = 0;
    while (start <= value.size()) {
      size_t end = value.find(separator, start);
      if (end == std::string::npos) end = value.size();
      if (end > start && ResolveDirectory(value.substr(start, end - start), &native)) {
        dirs.push_back(native);
      }
      start = end + 1;
    }
    return dirs;
  }

  std::string FindFileInDirectory(const std::string& directory, const std::string& name) override {
    std::string dir;
    if (!ResolveDirectory(directory, &dir)) return std::string();
    std::string full = dir + name;
    struct stat st;
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return full;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    // The names of the directory, from a listing kept from an earlier search
    // when it is still the directory's: the program looks for two names
    // along the same PATH, whose directories are large and often one
    // directory under two names (/bin and /usr/bin).
    DirectoryListing* listing = nullptr;
    for (DirectoryListing& kept : listings_) {
      if (kept.Matches(st)) listing = &kept;
    }
    if (listing == nullptr) {
      listing = &listings_[nextListing_];
      nextListing_ = (nextListing_ + 1) % kKeptListings;
      listing->valid = false;
      struct timespec listedAt;
      clock_gettime(CLOCK_REALTIME, &listedAt);
      DIR* d = opendir(dir.c_str());
      if (d == nullptr) return std::string();
      listing->names.clear();
      while (struct dirent* e = readdir(d)) listing->names.emplace_back(e->d_name);
      closedir(d);
      listing->Keep(st, listedAt);
    }
    for (const std::string& entry : listing->names) {
      if (!EqualIgnoringAsciiCase(entry.c_str(), name.c_str())) continue;
      full.assign(dir).append(entry);
      if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return full;
    }
    return std::string();
  }

  // ---- Break and exit ----------------------------------------------------

  void InstallBreakHandler() override {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnBreakSignal;
    sigemptyset(&sa.sa_mask);
    // Restarted system calls: a break never cuts a read or write short; the
    // run notices it at its next safe point.
    sa.sa_flags = SA_RESTART;
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
      // A signal the program was started with ignored stays ignored, as an
      // inherited "ignore Ctrl-C" does on Win32: nohup and the background
      // jobs of a batch script rely on it.
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      sigaction(sig, &sa, nullptr);
      sigaddset(&unblock, sig);
    }
    // Inherited blocked, a break would never be seen.
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    // A closed pipe on standard output must not kill the process before its
    // exit handlers have removed the lock file.
    signal(SIGPIPE, SIG_IGN);
  }

  bool BreakPending() override { return gBreakArrived != 0 && gBreaksIgnored == 0; }

  void IgnoreBreaks() override { gBreaksIgnored = 1; }

  [[noreturn]] void Exit(int code) override { std::exit(code); }

  // ---- Time --------------------------------------------------------------

  int64_t NowUtc() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
  }

  int64_t StandardOffsetSeconds() override {
    tzset();
    return -static_cast<int64_t>(timezone);
  }

  CivilTime LocalCalendar(int64_t utc_seconds) override {
    const time_t t = static_cast<time_t>(utc_seconds);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return CivilFromSeconds(utc_seconds);
    return CivilFromTm(tm);
  }

  void SleepSeconds(int seconds) override {
    if (seconds <= 0) return;
    struct timespec left;
    left.tv_sec = seconds;
    left.tv_nsec = 0;
    while (!BreakPending()) {
      struct timespec rest;
      if (nanosleep(&left, &rest) == 0) return;
      if (errno != EINTR) return;
      left = rest;
    }
  }

  // ---- Console -----------------------------------------------------------

  bool ConsoleIsInteractive() override {
    if (interactive_ < 0) {
      interactive_ = isatty(STDOUT_FILENO) ? 1 : 0;
      utf8_ = EnvironmentLocaleIsUtf8();
    }
    return interactive_ == 1;
  }

  void ConsoleSize(int* columns, int* rows) override {
    *columns = 80;
    *rows = 25;
    if (!ConsoleIsInteractive()) return;
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      *columns = ws.ws_col;
      *rows = ws.ws_row;
    }
    width_ = *columns;
    height_ = *rows;
  }

  uint8_t ConsoleAttributeAtCursor() override { return 7; }

  void ConsoleDraw(int column, int row, const uint8_t* chars, const uint8_t* attrs,
                   size_t n) override {
    if (!ConsoleIsInteractive() || n == 0 || column < 0 || row < 0) return;
    if (width_ <= 0) {
      int c;
      int r;
      ConsoleSize(&c, &r);
    }
    out_.clear();
    size_t i = 0;
    // One cursor position per row: the text never runs into the terminal's
    // own line wrap, so the screen never scrolls.
    while (i < n && row < height_) {
      if (column >= width_) {
        column = 0;
        ++row;
        continue;
      }
      AppendCursor(column, row);
      int lastAttr = -1;
      while (i < n && column < width_) {
        if (attrs[i] != lastAttr) {
          lastAttr = attrs[i];
          AppendColour(attrs[i]);
        }
        AppendChar(chars[i]);
        ++i;
        ++column;
      }
    }
    out_.append("\x1b[0m");
    WriteAll(STDOUT_FILENO, out_.data(), out_.size());
  }

  void ConsoleSetCursor(int column, int row) override {
    if (!ConsoleIsInteractive() || column < 0 || row < 0) return;
    out_.clear();
    AppendCursor(column, row);
    WriteAll(STDOUT_FILENO, out_.data(), out_.size());
  }

  // The final plain copy of the screen: on a UTF-8 locale its code page 437
  // bytes are shown as the live screen shows them; otherwise as they are.
  void WriteStandardOutput(const char* data, size_t n) override {
    if (interactive_ < 0) ConsoleIsInteractive();
    if (!utf8_) {
      WriteAll(STDOUT_FILENO, data, n);
      return;
    }
    out_.clear();
    AppendCp437AsUtf8(&out_, reinterpret_cast<const uint8_t*>(data), n, false);
    WriteAll(STDOUT_FILENO, out_.data(), out_.size());
  }

 private:
  void AppendCursor(int column, int row) {
    char seq[32];
    const int len = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row + 1, column + 1);
    if (len > 0) out_.append(seq, static_cast<size_t>(len));
  }

  // SGR of a console attribute: low nibble foreground, high nibble
  // background, bit 3 of each the bright variant.
  void AppendColour(uint8_t attr) {
    const int fg = attr & 0x0F;
    const int bg = (attr >> 4) & 0x0F;
    char seq[32];
    const int len = std::snprintf(seq, sizeof seq, "\x1b[0;%d;%dm",
                                  (fg & 8 ? 90 : 30) + kAnsiColour[fg & 7],
                                  (bg & 8 ? 100 : 40) + kAnsiColour[bg & 7]);
    if (len > 0) out_.append(seq, static_cast<size_t>(len));
  }

  // A code page 437 byte as the terminal shows it.  Control bytes never reach
  // the terminal as such, since text from messages and files could otherwise
  // drive it: they are shown as their glyphs in UTF-8, as '.' otherwise.
  void AppendChar(uint8_t c) {
    if (utf8_) {
      if (c >= 0x20 && c < 0x7F) {
        out_.push_back(static_cast<char>(c));
      } else {
        AppendUtf8(&out_, Cp437ToUnicode(c));
      }
    } else if (c < 0x20 || c == 0x7F) {
      out_.push_back('.');
    } else {
      out_.push_back(static_cast<char>(c));
    }
  }

  // The rename of RenameFile and RenameFileUnsynced, with the native paths
  // it resolved.
  static bool RenameResolved(const std::string& from, const std::string& to,
                             std::string* nativeFrom, std::string* nativeTo) {
    if (!ResolveDosPath(from, nativeFrom) || !ResolveDosPath(to, nativeTo, ResolveFor::kCreate)) {
      return false;
    }
    struct stat st;
    // A read-only target is not replaced (as MoveFileEx refuses to).
    if (stat(nativeTo->c_str(), &st) == 0 &&
        (S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) == 0)) {
      return false;
    }
    return rename(nativeFrom->c_str(), nativeTo->c_str()) == 0;
  }

  // The names of a directory FindFileInDirectory listed.  They are taken
  // for the directory's names again only while it is the same directory
  // (device, inode) with the same change time (which every change of its
  // entries moves and nobody can set back), and only when that time lay at
  // least two seconds before the listing: a change made after the listing
  // then always gives a newer time, however coarse the file system's clock.
  struct DirectoryListing {
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec changed = {};
    std::vector<std::string> names;

    bool Matches(const struct stat& st) const {
      return valid && st.st_dev == device && st.st_ino == inode &&
             st.st_ctim.tv_sec == changed.tv_sec && st.st_ctim.tv_nsec == changed.tv_nsec;
    }
    void Keep(const struct stat& st, const struct timespec& listedAt) {
      device = st.st_dev;
      inode = st.st_ino;
      changed = st.st_ctim;
      valid = st.st_ctim.tv_sec + 2 <= listedAt.tv_sec;
    }
  };
  // The last few listings (the current directory comes between the
  // directories of PATH in every search).
  static constexpr size_t kKeptListings = 4;
  DirectoryListing listings_[kKeptListings];
  size_t nextListing_ = 0;

  int interactive_ = -1;
  bool utf8_ = false;
  int width_ = 0;
  int height_ = 0;
  std::string out_;
};

}  // namespace

Env* Env::Default() {
  static PosixEnv* env = new PosixEnv;
  return env;
}

}  // namespace qx
