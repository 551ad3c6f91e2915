// The operating-system interface of Quernix.
//
// Everything the program needs from the operating system goes through the
// abstract classes in this header: files with sharing modes and a one-byte
// lock, directory search, file dates, free space, environment variables,
// break and exit handling, the clock and sleeping, and the raw console.
// Env::Default() returns the implementation for the platform the program was
// built for (posix/env_posix.cc or win32/env_windows.cc); tests may wrap it to
// inject faults.  No other directory includes an operating-system header.
//
// Paths.  Every path given to an Env is a path as the BBS stores it: a DOS path
// ("C:\RG\MSGS\GENERAL.HDR", "\MSGS\X", "MSGS\X") or a native one.  Both '\'
// and '/' separate components.  On POSIX the implementation resolves it:
//   X:\A\B  -> directory named by QUERNIX_DRIVE_X, then A/B (no variable: the
//              path cannot be opened; the operation fails)
//   \A\B    -> /A/B
//   A\B     -> relative to the current directory
// and each component is matched against the entries of its directory, exact
// match first, otherwise the first entry equal ignoring ASCII case; a
// component that does not exist keeps the name as written, so files are
// created under the name the program gives them.  One exception: a file
// created (by Open with kCreate, kCreateNew or kAppendText, or as the target
// of RenameFile or RenameNoReplace) whose name ends in ".MSG", ".JHR",
// ".JDT", ".JDX" or ".JLR" and matches no entry gets its name in lower case,
// "2.msg", "general.jhr", the only form the FidoNet programs of POSIX systems
// look for.  Any new operation that creates files must follow the same rule.
// On Win32 paths are passed to the system as they are.
//
// No operation throws.  Failures are returned as false, -1 or nullptr.

#ifndef QUERNIX_PLATFORM_ENV_H_
#define QUERNIX_PLATFORM_ENV_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

// How a file is opened.  The names follow the C fopen modes that the BBS
// world documents its files with.
enum class OpenMode : uint8_t {
  kRead,         // "rb": the file must exist; reading only.
  kUpdate,       // "r+b": the file must exist; reading and writing.
  kCreate,       // "wb": created, or truncated when it exists; read and write.
  kCreateNew,    // created exclusively: fails when the file already exists.
  kAppendText,   // "at": created when missing, every write goes to the end;
                 // the caller writes "\r\n" line ends itself (see WriteText).
};

// Combined with one of the modes (OpenMode::kRead | kNoFollow): a path whose
// last component is a symbolic link is not opened, and nothing is created in
// its place; the open fails, and Env::IsSymbolicLink tells why.  Directories
// on the way may be links.  (POSIX: O_NOFOLLOW; Win32: the open is refused
// when the file is a reparse point.)  Used for the files of the
// stored-message directories, where a link could carry a read or a write
// outside the installation.
inline constexpr OpenMode kNoFollow = static_cast<OpenMode>(0x80);

constexpr OpenMode operator|(OpenMode a, OpenMode b) {
  return static_cast<OpenMode>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
// The mode without kNoFollow.
constexpr OpenMode BaseMode(OpenMode m) {
  return static_cast<OpenMode>(static_cast<uint8_t>(m) & 0x7F);
}
constexpr bool FollowsLinks(OpenMode m) {
  return (static_cast<uint8_t>(m) & static_cast<uint8_t>(kNoFollow)) == 0;
}

// Sharing with other processes while the file is open.
enum class Share {
  kDenyNone,       // others may read and write (POSIX: shared flock).
  kDenyReadWrite,  // nobody else may have the file open (POSIX: exclusive
                   // flock).  The open fails at once when the file is held.
  kDenyWrite,      // others may open the file to read it but not to write
                   // it, nor take this sharing (POSIX: exclusive flock, as
                   // kDenyReadWrite; Win32: read and delete sharing only, so
                   // that the holder can delete the file before closing it).
                   // The open fails at once when the file is held, and also
                   // when, once it is held, the path no longer names the file
                   // that was opened (deleted or replaced meanwhile).  The
                   // hold ends with the process, however it ends: for the
                   // lock file of a run.
};

// Result of Env::RenameNoReplace.
enum class PublishResult {
  kDone,     // the file has its new name
  kExists,   // something of the new name exists; nothing was changed
  kFailed,   // the rename failed for another reason; nothing was changed
};

class Env;

// What an open of a name in a Directory found.
enum class OpenStatus {
  kOpened,
  kNotFound,  // the directory holds no entry of that name
  kFailed,    // every other failure: sharing, no regular file, an entry of
              // that name exists (kCreateNew), ...
};

// An open file with a current position, like a C stream without buffering.
// A File is a small handle that can be reused: Env::Open fills it, Close (or
// the destructor) closes it.  Reads and writes move the position.  Every
// operation goes through the Env that opened it, so a wrapping Env sees them.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept { *this = static_cast<File&&>(other); }
  File& operator=(File&& other) noexcept;
  ~File() { Close(); }

  bool IsOpen() const { return env_ != nullptr; }
  // Closes the file; a closed File may be opened again.  Harmless when closed.
  void Close();

  // Reads up to n bytes at the current position.  Returns the number of bytes
  // read (0 at the end of the file) or -1 on an error.
  int64_t Read(void* buf, size_t n);
  // Writes n bytes at the current position.  Returns false unless all n bytes
  // were written.
  bool Write(const void* buf, size_t n);
  // Moves the current position to an absolute offset.  Seeking past the end
  // is allowed; a later write fills the gap with zeros.
  bool Seek(int64_t offset);
  // Moves the current position to the end of the file.
  bool SeekEnd();
  // The current position, or -1.
  int64_t Tell();
  // The current length of the file, or -1 on an error.
  int64_t Size();
  // Cuts or extends the file to the given length.
  bool Truncate(int64_t length);
  // Forces the file's data to stable storage before it returns.
  bool Sync();
  // As Sync, for the data and what reading it back needs (the length), but
  // not the times (POSIX fdatasync): for files written whole before they are
  // published.
  bool SyncData();
  // Starts writing the file's changed data to storage without waiting for
  // it, so that a later Sync or SyncData of this file and of others finds
  // the work under way (Linux sync_file_range; elsewhere nothing).  Only a
  // hint: nothing is promised until a sync returns.
  void StartWriteback();
  // Reserves room on the storage for the file's first `length` bytes
  // without changing its length, so that writing them allocates nothing
  // more on the way (Linux fallocate with FALLOC_FL_KEEP_SIZE; elsewhere
  // nothing).  Only a hint: where it cannot be done, the writes allocate as
  // they go.  For a new file about to be written whole.
  void Reserve(int64_t length);
  // Takes an advisory lock on one byte at the offset without waiting; false
  // when another process holds it.  (POSIX: an fcntl record lock, open file
  // description locks where the system has them.)
  bool LockByte(int64_t offset);
  bool UnlockByte(int64_t offset);
  // Gives the open file another sharing (kDenyNone or kDenyReadWrite) in
  // place, without opening it again, where the platform can (POSIX: the
  // file's flock converted, without waiting).  False when it cannot: the
  // platform has no such change, another sharing is other than these two,
  // or the new sharing cannot be had, in which case the file may be left
  // with no sharing at all (POSIX drops the old lock first); the caller
  // then closes the file and opens it again.
  bool ChangeSharing(Share share);

  // Reads exactly n bytes; false when fewer are available.
  bool ReadExact(void* buf, size_t n) { return Read(buf, n) == static_cast<int64_t>(n); }
  // Reads up to n bytes at an absolute offset.  Returns the count read or -1.
  int64_t ReadAt(int64_t offset, void* buf, size_t n) {
    return Seek(offset) ? Read(buf, n) : -1;
  }
  // Reads exactly n bytes at an absolute offset, going on after a short read;
  // false when the file ends first or a read fails.
  bool ReadExactAt(int64_t offset, void* buf, size_t n);
  bool WriteAt(int64_t offset, const void* buf, size_t n) {
    return Seek(offset) && Write(buf, n);
  }
  // Reads up to n bytes, or writes all n, at an absolute offset in one call
  // where the platform has one (POSIX pread, pwrite), leaving the current
  // position where it was.  For small changes in place.
  int64_t PositionalRead(int64_t offset, void* buf, size_t n);
  bool PositionalWrite(int64_t offset, const void* buf, size_t n);

  // The length the file had when it was opened, or -1 when the Env did not
  // find it out.  Meant for a file read whole under exclusive sharing, which
  // nobody else changes while it is held; Size() is the current length.
  int64_t OpenedLength() const { return openedLength_; }

  // For Env implementations only.
  void Attach(Env* env, intptr_t handle, int64_t openedLength = -1) {
    Close();
    env_ = env;
    handle_ = handle;
    openedLength_ = openedLength;
  }
  intptr_t handle() const { return handle_; }
  Env* env() const { return env_; }

 private:
  Env* env_ = nullptr;
  intptr_t handle_ = -1;
  int64_t openedLength_ = -1;
};

// A directory whose path was resolved once, so that many files in it are
// opened by their names without resolving the path again (POSIX: a
// descriptor of the directory, and openat; Win32: the path as given, the
// names appended).  Env::OpenDirectory fills it; Close (or the destructor)
// releases it.
class Directory {
 public:
  Directory() = default;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() { Close(); }

  bool IsOpen() const { return env_ != nullptr; }
  void Close();
  // The directory string it was opened with.
  const std::string& path() const { return path_; }
  // The path followed by `name` (a separator put between when the path has
  // none at its end), in a string the Directory keeps for the next call.
  const std::string& Join(const std::string& name) const;

  // For Env implementations only.
  void Attach(Env* env, intptr_t handle, const std::string& path) {
    Close();
    env_ = env;
    handle_ = handle;
    path_ = path;
  }
  intptr_t handle() const { return handle_; }
  Env* env() const { return env_; }

 private:
  Env* env_ = nullptr;
  intptr_t handle_ = -1;
  std::string path_;
  mutable std::string joined_;
};

// A file written by Env::CreateUnpublished before Env::Publish names it.
struct UnpublishedFile {
  File file;
  bool hasTempName = false;  // for Env implementations: it lies under the temporary name
};

// A watch of a directory (Env::WatchDirectory); Close (or the destructor)
// ends it.
class DirectoryWatch {
 public:
  DirectoryWatch() = default;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch() { Close(); }

  bool IsOpen() const { return env_ != nullptr; }
  void Close();

  // For Env implementations only.
  void Attach(Env* env, intptr_t handle) {
    Close();
    env_ = env;
    handle_ = handle;
  }
  intptr_t handle() const { return handle_; }
  std::vector<uint8_t>& buffer() { return buffer_; }

 private:
  Env* env_ = nullptr;
  intptr_t handle_ = -1;
  std::vector<uint8_t> buffer_;
};

// One moment on the calendar, already broken down.
struct CivilTime {
  int year = 1970;  // full year
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 = Sunday
};

class Env {
 public:
  virtual ~Env() = default;

  // The implementation of the platform the program was built for.  Never
  // deleted.
  static Env* Default();

  // ---- Work on a second thread ------------------------------------------

  // True when one more thread may call OpenInDirectory, FileRead,
  // FileReadAt, FileLength, FileWrite, FileStartWriteback, FileSyncData,
  // FileClose, CreateUnpublished and DiscardUnpublished while the thread
  // that uses the Env goes on calling any operation, each thread on file
  // handles of its own (an open Directory may be used by both).  False by
  // default: an Env that counts operations or injects faults in their order
  // (the tests' fault injection) is kept to one thread, and the work then
  // stays on the caller's thread.
  virtual bool AllowsWorkerThread() const { return false; }
  // Called first on such a thread: keeps the process's signals (break,
  // hang-up, termination) from being delivered to it, so that they reach
  // the thread that handles them (POSIX: every signal blocked in the
  // thread's mask).  The default does nothing: Win32 delivers console
  // events on a thread of its own.
  virtual void BlockSignalsOfThisThread() {}

  // ---- Files -------------------------------------------------------------

  // Opens a file into `file` (closing what it held).  Returns false, with
  // `file` closed, when the file cannot be opened: it does not exist (kRead,
  // kUpdate), it exists (kCreateNew), the sharing cannot be had, or the path
  // cannot be resolved.
  virtual bool Open(const std::string& path, OpenMode mode, Share share,
                    File* file) = 0;

  // The operations on an open file's handle, as File documents them.  Only
  // File calls these.
  virtual void FileClose(intptr_t handle) = 0;
  virtual int64_t FileRead(intptr_t handle, void* buf, size_t n) = 0;
  virtual bool FileWrite(intptr_t handle, const void* buf, size_t n) = 0;
  virtual bool FileSeek(intptr_t handle, int64_t offset, bool from_end) = 0;
  virtual int64_t FileTell(intptr_t handle) = 0;
  virtual int64_t FileLength(intptr_t handle) = 0;
  virtual bool FileTruncate(intptr_t handle, int64_t length) = 0;
  virtual bool FileSync(intptr_t handle) = 0;
  // File::SyncData (default: FileSync), File::StartWriteback and
  // File::Reserve (default: nothing).
  virtual bool FileSyncData(intptr_t handle);
  virtual void FileStartWriteback(intptr_t handle);
  virtual void FileReserve(intptr_t handle, int64_t length);
  virtual bool FileLockByte(intptr_t handle, int64_t offset, bool lock) = 0;
  // File::ChangeSharing; the default cannot change it.
  virtual bool FileChangeSharing(intptr_t handle, Share share);
  // File::PositionalRead and PositionalWrite; the defaults move to the
  // offset and back.
  virtual int64_t FileReadAt(intptr_t handle, int64_t offset, void* buf, size_t n);
  virtual bool FileWriteAt(intptr_t handle, int64_t offset, const void* buf, size_t n);
  // Opens a directory (a directory string as ListFiles takes it, "" for the
  // current directory) for OpenInDirectory, resolving its path now.  False,
  // with `dir` closed, when it is no directory.  The default only keeps the
  // path.
  virtual bool OpenDirectory(const std::string& path, Directory* dir);
  // Releases what OpenDirectory holds; only Directory calls it.
  virtual void DirectoryClose(intptr_t handle);
  // Opens the entry `name` of an open directory as Open opens the
  // directory's path followed by the name, and tells a missing entry from
  // other failures.  The name is taken as it is, with no matching of case
  // and no change of case for a file created: it is meant for the names
  // ListFiles gave for that directory.  The default goes through Open and
  // FileExists of the joined path.
  virtual OpenStatus OpenInDirectory(const Directory& dir, const std::string& name,
                                     OpenMode mode, Share share, File* file);

  // Files published whole: CreateUnpublished makes a new, empty file in an
  // open directory, the caller writes it through file->file, and Publish
  // gives it its name, so that no other program ever sees the name with
  // less than the whole file under it, and a stop at any moment leaves
  // either nothing under the name or the whole file.  POSIX: a file with no
  // name at all (O_TMPFILE), linked to its name by linkat, which fails
  // rather than replace anything; a stop leaves nothing behind.  Where the
  // system or the file system has no such files (and in the defaults, which
  // Win32 uses) the file is `tempName` of the directory, created
  // exclusively (one left by a run that was stopped is removed first), and
  // Publish renames it without replacing (RenameNoReplace).  False, with
  // nothing created, when the file cannot be made.
  virtual bool CreateUnpublished(const Directory& dir, const std::string& tempName,
                                 UnpublishedFile* file);
  // Gives a file of CreateUnpublished the name *name of the directory in one
  // step that never replaces anything.  The name is taken as it is, with no
  // matching of case: it is meant for a name that a listing of the
  // directory shows free in every spelling.  POSIX gives a stored-message
  // or JAM file name the lower case every created file of those kinds gets
  // (see Paths above); *name is left as the name used.  kDone: the file has
  // the name and is closed.  kExists: something of that name exists and
  // nothing was changed; the file stays unpublished (to be published under
  // another name or discarded) and is no longer written.  kFailed: the file
  // is closed and removed.
  virtual PublishResult Publish(const Directory& dir, UnpublishedFile* file,
                                const std::string& tempName, std::string* name);
  // Closes and removes a file of CreateUnpublished that is not published.
  virtual void DiscardUnpublished(const Directory& dir, UnpublishedFile* file,
                                  const std::string& tempName);

  // Watches an open directory for names that appear in it from now on
  // (created, linked or renamed into it, by any process), for a caller that
  // must learn of newcomers without probing every spelling of every name.
  // Once the watch holds, *others gets the names matching the pattern (as
  // ListFiles matches) of the entries there that ListFiles leaves out:
  // directories and everything else that is no regular file.  POSIX on
  // Linux: inotify.  False (the default) when the platform cannot watch;
  // the caller then has to probe.
  virtual bool WatchDirectory(const Directory& dir, const std::string& pattern,
                              DirectoryWatch* watch, std::vector<std::string>* others);
  // Releases what WatchDirectory holds; only DirectoryWatch calls it.
  virtual void WatchClose(intptr_t handle);
  // Replaces *names with the names that appeared since the watch began or
  // the last call, in order, without waiting.  False when the watch lost
  // events (too many at once) or failed: from then on it tells nothing, and
  // the caller has to probe.
  virtual bool ReadWatch(DirectoryWatch& watch, std::vector<std::string>* names);

  // True when the path names an existing regular file.
  virtual bool FileExists(const std::string& path) = 0;
  // True when the path names an existing directory.
  virtual bool DirectoryExists(const std::string& path) = 0;
  // True when the last component of the path is a symbolic link (Win32: a
  // reparse point), whatever it points to.  An Env that wraps another
  // forwards this; the base answers false.
  virtual bool IsSymbolicLink(const std::string& path);
  // The length of an existing file, or -1.
  virtual int64_t FileSize(const std::string& path) = 0;
  // Deletes a file.  False when it does not exist or cannot be deleted
  // (a read-only file cannot be deleted, as on the BBS's own system).
  virtual bool DeleteFile(const std::string& path) = 0;
  // Renames a file.  When `to` exists it is replaced in one step where the
  // platform can do so (POSIX rename, MoveFileEx with replace); the rename is
  // made durable before the call returns.
  virtual bool RenameFile(const std::string& from, const std::string& to) = 0;
  // RenameFile, but the rename is made durable only by a later
  // SyncDirectory of the directory that holds `to`, so that several renames
  // in one directory cost one directory sync.  Renames in one directory
  // reach storage in the order they were made on the journaling file
  // systems this is meant for.  The default is RenameFile (durable at once;
  // Win32 writes renames through).
  virtual bool RenameFileUnsynced(const std::string& from, const std::string& to);
  // Makes the changes of a directory's entries made so far (files created,
  // renamed or deleted in it) durable: POSIX fsync of the directory.  The
  // directory is a string as ListFiles takes it ("" for the current one).
  // The default does nothing and succeeds (Win32, where renames are written
  // through).  False when the sync failed.
  virtual bool SyncDirectory(const std::string& directory);
  // Gives the file `from` the name `to` only when nothing of that name exists,
  // in one step: another program sees either no `to` or the whole file, and
  // an existing file is never replaced (kExists, nothing changed).  The rename
  // is not made durable (no directory sync), so that many small files can be
  // published quickly.
  virtual PublishResult RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // True when a file that is open (also under an exclusive sharing lock) can
  // be deleted, or replaced by RenameFile, while it stays open: POSIX.  On
  // Win32 a file must be closed first.
  virtual bool CanReplaceOpenFiles() = 0;
  // Marks a file read-only, or writable again.
  virtual bool SetReadOnly(const std::string& path, bool read_only) = 0;
  // The regular files of the directory (a string ending in a separator, or
  // empty for the current directory) whose names match the wildcard pattern
  // ('*' and '?', compared ignoring case): names only, in the order the file
  // system gives them.  Directories are never returned, hidden and read-only
  // files are.
  virtual std::vector<std::string> ListFiles(const std::string& directory,
                                             const std::string& pattern) = 0;

  // DOS packed date and time of the file's last write, as local wall-clock
  // time.  False when the file does not exist.
  virtual bool GetFileDosTime(const std::string& path, uint16_t* dos_date,
                              uint16_t* dos_time) = 0;
  // Sets the file's last-write time from a DOS date and time (local time).
  virtual bool SetFileDosTime(const std::string& path, uint16_t dos_date,
                              uint16_t dos_time) = 0;

  // Free bytes available to the program on the file system that holds the
  // directory.  False when it cannot be queried.
  virtual bool FreeSpace(const std::string& directory, uint64_t* bytes) = 0;

  // ---- Environment -------------------------------------------------------

  // The value of an environment variable; false when it is not set.
  virtual bool GetVariable(const std::string& name, std::string* value) = 0;
  // The directories named by an environment variable, split the way the
  // platform splits that variable: PATH on ':' on POSIX and ';' on Win32,
  // every other variable (RENEGADE) on ';'.  Each entry ends in a separator.
  virtual std::vector<std::string> SearchDirectories(const std::string& name) = 0;
  // The name of a file in a directory whose name equals `name` ignoring case
  // (exact match first), as a path the other operations accept, or "" when
  // there is none.
  virtual std::string FindFileInDirectory(const std::string& directory,
                                          const std::string& name) = 0;

  // ---- Break and exit ----------------------------------------------------

  // Installs the handlers for Ctrl-C and Ctrl-Break (POSIX: SIGINT, SIGQUIT,
  // SIGTERM, SIGHUP; Win32: also the closing of the console window, logoff
  // and shutdown, whose handler then holds the process until the run has
  // reached its next safe point and exited, within the few seconds the
  // system allows).  They only record the event; BreakPending() tells.
  // On POSIX a signal the program was started with ignored stays ignored
  // (nohup), and the four are unblocked should they have been inherited
  // blocked.
  virtual void InstallBreakHandler() = 0;
  // True once a break has arrived and breaks are not ignored.
  virtual bool BreakPending() = 0;
  // From now on breaks are ignored (the program is shutting down).
  virtual void IgnoreBreaks() = 0;
  // Ends the process at once with the code; exit handlers registered with
  // std::atexit run.
  [[noreturn]] virtual void Exit(int code) = 0;

  // ---- Time --------------------------------------------------------------

  // Seconds since 1 January 1970 UTC.
  virtual int64_t NowUtc() = 0;
  // The standard (non-daylight) offset of the local time zone in seconds
  // east of UTC: local standard time = UTC + offset.  (POSIX: from TZ or
  // the system's zone.)
  virtual int64_t StandardOffsetSeconds() = 0;
  // The local calendar time of a UTC instant, daylight saving applied as the
  // system applies it (used only for texts shown to people).
  virtual CivilTime LocalCalendar(int64_t utc_seconds) = 0;
  // Sleeps; returns early when a break arrives.
  virtual void SleepSeconds(int seconds) = 0;

  // ---- Console -----------------------------------------------------------

  // True when standard output is an interactive console or terminal.
  virtual bool ConsoleIsInteractive() = 0;
  // Size of the console's screen buffer in cells; 80 x 25 when standard
  // output is not a console.
  virtual void ConsoleSize(int* columns, int* rows) = 0;
  // The attribute of the cell under the cursor at start; 7 when unknown.
  virtual uint8_t ConsoleAttributeAtCursor() = 0;
  // Draws cells at a 0-based position on an interactive console: `chars`
  // are code page 437 bytes, `attrs` one attribute per character.  Text that
  // runs past the last column continues on the next row.  Does nothing when
  // the console is not interactive.
  virtual void ConsoleDraw(int column, int row, const uint8_t* chars,
                           const uint8_t* attrs, size_t n) = 0;
  // Moves the cursor to a 0-based position on an interactive console.
  virtual void ConsoleSetCursor(int column, int row) = 0;
  // Writes the final plain-text copy of the screen, code page 437 bytes, to
  // standard output when it is not interactive: as they are, or on POSIX in
  // a UTF-8 locale as the characters the live screen shows.
  virtual void WriteStandardOutput(const char* data, size_t n) = 0;
};

// Helpers over Env that are the same on every platform.

// Replaces a small file (or creates it) with n bytes so that a stop at any
// moment leaves either the old contents or the new ones, whole: the bytes go
// to a new file beside it (SmallFileTempName), which is synced, closed and
// renamed over the old one (Env::RenameFile: atomic, and durable before it
// returns).  A symbolic link in the file's place is replaced by the file,
// never written through.  A temporary file left by an earlier stop is
// removed first.  A rename that fails over an existing file is tried once
// more a second later (on Win32 a file that another program is reading
// cannot be replaced).  False when a step fails: the old file is then as it
// was and the temporary file is removed.
bool ReplaceSmallFile(Env* env, const std::string& path, const void* data, size_t n);
// The same, with the temporary name built in *temp, whose capacity is reused:
// no allocation once it has held a name as long.  With `durable` false the
// rename is not made durable before it returns (RenameFileUnsynced): the
// file is still replaced whole, but after a power cut the old contents may
// come back.  For a file written again soon, whose old contents are only
// behind, never wrong.
bool ReplaceSmallFile(Env* env, const std::string& path, const void* data, size_t n,
                      std::string* temp, bool durable = true);
// The temporary name ReplaceSmallFile writes: the path with the extension of
// its last component replaced by "$$$" ("DIR\HI_WATER.MRK" gives
// "DIR\HI_WATER.$$$"), in the same directory, so the rename stays on one
// file system.
std::string SmallFileTempName(const std::string& path);
void SmallFileTempName(const std::string& path, std::string* temp);

// The DOS packed date and time of a calendar time (year from 1980).
uint16_t DosDate(const CivilTime& t);
uint16_t DosTime(const CivilTime& t);

// Breaks seconds since 1970 into calendar fields without any time-zone shift.
CivilTime CivilFromSeconds(int64_t seconds);
// The inverse of CivilFromSeconds (weekday ignored).
int64_t SecondsFromCivil(const CivilTime& t);

}  // namespace qx

#endif  // QUERNIX_PLATFORM_ENV_H_
