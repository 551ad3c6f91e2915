// An Env over the real one that counts operations and, at a chosen one,
// injects a fault: a failure, a simulated crash, a break, a hard stop of the
// process, or an action of another program (the BBS, the echomail
// processor) done at that very moment.
//
// What is counted.  The modes kFailOnce, kCrash, kBreak, kHardStop and kAct
// count the operations that change files: creating opens (every mode except
// kRead and kUpdate), writes, syncs, truncation, deletion, renames, read-only
// changes and setting a file's date.  kFailRead counts the reads instead.
// With setCountEvery(true), kBreak, kHardStop and kAct count every file and
// directory operation (opens of any mode, reads, seeks, lengths, locks,
// existence tests, listings, dates), so that another program can act
// between a measurement and the write that relies on it.
//
// At operation k (counted from 0):
//   kFailOnce  that one operation fails; the rest work (a full disk that
//              frees up again).
//   kStop      that operation and every later one that changes files, reads
//              or seeks fails, without touching the files, as a process ended
//              at that call leaves them; lengths, existence and listings
//              still answer.
//   kCrash     like kStop, but a write in flight puts down half of its bytes
//              and nothing at all answers any more.  For in-process tests of
//              one command.
//   kFailRead  read k fails.
//   kBreak     a break arrives: BreakPending() is true from that operation
//              on (until IgnoreBreaks), and the operation itself is done.
//   kHardStop  the process ends at once with kHardStopStatus, as with a kill
//              -9 or a power cut: no destructors, no exit handlers, nothing
//              flushed.  The operation is not done, except that a write
//              across a 512-byte sector boundary puts down its bytes up to
//              the boundary nearest its middle (a torn write); a write
//              within one sector is not done at all.  Use it only in a
//              child process (see sweep.h).
//   kAct       the action given to arm() runs just before the operation,
//              which is then done as usual.
//
// Clock: with fakeClock, NowUtc returns `now`.  SleepSeconds never sleeps:
// it records the seconds in `sleeps`, moves `now` forward with the fake
// clock, and calls onSleep.
//
// Exit: with throwOnExit set, Exit(code) throws ExitRequest{code}; the run
// entry point then does the run's exit work and lets it pass.  Otherwise
// the real Env's Exit ends the process.

#ifndef QUERNIX_TESTS_SUPPORT_FAULT_ENV_H_
#define QUERNIX_TESTS_SUPPORT_FAULT_ENV_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace qxtest {

// The status a hard-stopped process ends with.
constexpr int kHardStopStatus = 97;

// Thrown by FaultEnv::Exit when throwOnExit is set.
struct ExitRequest {
  int code;
};

class FaultEnv : public qx::Env {
 public:
  enum Mode { kOff, kFailOnce, kStop, kCrash, kFailRead, kBreak, kHardStop, kAct };

  explicit FaultEnv(qx::Env* base) : base_(base) {}

  // Arms the fault at operation `at` and starts counting from 0.
  void arm(Mode mode, int at, std::function<void()> action = {});
  void setCountEvery(bool every) { countEvery_ = every; }
  // Operations counted since arm() (with kOff: the changing ones).
  int ops() const { return ops_; }
  int changes() const { return ops_; }
  // True once operation `at` has been reached.
  bool reached() const { return reached_; }
  bool fired() const { return reached_; }
  bool stopped() const { return stopped_; }
  bool crashed() const { return crashed_; }

  bool fakeClock = false;
  int64_t now = 0;
  std::function<void(int)> onSleep;
  std::vector<int> sleeps;

  // When set, the operations that decide what a power loss would leave
  // are appended as they succeed: "create NAME" (an open that creates or
  // truncates), "write NAME", "sync NAME" (Sync or SyncData), "rename FROM
  // TO", "syncdir" (SyncDirectory, and after a RenameFile, which is durable
  // at once) and "delete NAME", with NAME the last component of the path.
  std::vector<std::string>* trace = nullptr;

  bool breakPending = false;  // a break has arrived (set by hand or by kBreak)
  bool throwOnExit = false;
  std::string screen;  // what was written to standard output

  bool Open(const std::string& path, qx::OpenMode mode, qx::Share share,
            qx::File* file) override;
  void FileClose(intptr_t h) override { files_.erase(h); }
  int64_t FileRead(intptr_t h, void* buf, size_t n) override;
  bool FileWrite(intptr_t h, const void* buf, size_t n) override;
  bool FileSeek(intptr_t h, int64_t offset, bool fromEnd) override;
  int64_t FileTell(intptr_t h) override;
  int64_t FileLength(intptr_t h) override;
  bool FileTruncate(intptr_t h, int64_t length) override;
  bool FileSync(intptr_t h) override;
  bool FileSyncData(intptr_t h) override;
  void FileStartWriteback(intptr_t h) override;
  void FileReserve(intptr_t h, int64_t length) override;
  bool FileLockByte(intptr_t h, int64_t offset, bool lock) override;
  bool FileChangeSharing(intptr_t h, qx::Share share) override;
  bool FileExists(const std::string& p) override;
  bool DirectoryExists(const std::string& p) override;
  bool IsSymbolicLink(const std::string& p) override { return base_->IsSymbolicLink(p); }
  int64_t FileSize(const std::string& p) override;
  bool DeleteFile(const std::string& p) override;
  bool RenameFile(const std::string& from, const std::string& to) override;
  bool RenameFileUnsynced(const std::string& from, const std::string& to) override;
  bool SyncDirectory(const std::string& d) override;
  qx::PublishResult RenameNoReplace(const std::string& from, const std::string& to) override;
  // Directories are opened in the real Env too (not counted), so that files
  // published whole and the watch of a directory go through the real Env's
  // own implementation, faults applied: the creation and the publishing
  // count as changes, the writes between them as writes, and a hard stop
  // before the publishing leaves what the platform leaves.
  bool OpenDirectory(const std::string& path, qx::Directory* dir) override;
  void DirectoryClose(intptr_t handle) override { dirs_.erase(handle); }
  bool CreateUnpublished(const qx::Directory& dir, const std::string& tempName,
                         qx::UnpublishedFile* file) override;
  qx::PublishResult Publish(const qx::Directory& dir, qx::UnpublishedFile* file,
                            const std::string& tempName, std::string* name) override;
  void DiscardUnpublished(const qx::Directory& dir, qx::UnpublishedFile* file,
                          const std::string& tempName) override;
  bool WatchDirectory(const qx::Directory& dir, const std::string& pattern,
                      qx::DirectoryWatch* watch, std::vector<std::string>* others) override;
  bool ReadWatch(qx::DirectoryWatch& watch, std::vector<std::string>* names) override;
  bool CanReplaceOpenFiles() override { return base_->CanReplaceOpenFiles(); }
  bool SetReadOnly(const std::string& p, bool ro) override;
  std::vector<std::string> ListFiles(const std::string& d, const std::string& p) override;
  bool GetFileDosTime(const std::string& p, uint16_t* d, uint16_t* t) override;
  bool SetFileDosTime(const std::string& p, uint16_t d, uint16_t t) override;
  bool FreeSpace(const std::string& d, uint64_t* b) override { return base_->FreeSpace(d, b); }
  bool GetVariable(const std::string& n, std::string* v) override {
    return base_->GetVariable(n, v);
  }
  std::vector<std::string> SearchDirectories(const std::string& n) override {
    return base_->SearchDirectories(n);
  }
  std::string FindFileInDirectory(const std::string& d, const std::string& n) override {
    return base_->FindFileInDirectory(d, n);
  }
  void InstallBreakHandler() override {}
  bool BreakPending() override { return breakPending && !breaksIgnored_; }
  void IgnoreBreaks() override { breaksIgnored_ = true; }
  [[noreturn]] void Exit(int code) override;
  int64_t NowUtc() override { return fakeClock ? now : base_->NowUtc(); }
  int64_t StandardOffsetSeconds() override { return base_->StandardOffsetSeconds(); }
  qx::CivilTime LocalCalendar(int64_t t) override { return base_->LocalCalendar(t); }
  void SleepSeconds(int seconds) override;
  bool ConsoleIsInteractive() override { return false; }
  void ConsoleSize(int* c, int* r) override { *c = 80, *r = 25; }
  uint8_t ConsoleAttributeAtCursor() override { return 7; }
  void ConsoleDraw(int, int, const uint8_t*, const uint8_t*, size_t) override {}
  void ConsoleSetCursor(int, int) override {}
  void WriteStandardOutput(const char* d, size_t n) override { screen.append(d, n); }

 private:
  enum class Kind { kChange, kRead, kOther };
  // Counts one operation of the kind and applies the armed fault when it is
  // the chosen one.  True when the operation is to fail.  A hard stop of a
  // write of `tornBytes` > 1 bytes through file `torn` puts down half first.
  bool fault(Kind kind, intptr_t torn = -1, const void* buf = nullptr, size_t tornBytes = 0);
  qx::File& file(intptr_t h) { return *files_.at(h); }

  qx::Env* base_;
  Mode mode_ = kOff;
  int at_ = -1;
  int ops_ = 0;
  bool reached_ = false;
  bool stopped_ = false;  // kStop or kCrash has struck
  bool crashed_ = false;  // kCrash has struck
  bool countEvery_ = false;
  bool breaksIgnored_ = false;
  std::function<void()> action_;
  void record(const char* op, const std::string& path, const std::string& to = "");
  intptr_t next_ = 1;
  std::map<intptr_t, std::unique_ptr<qx::File>> files_;
  std::map<intptr_t, std::unique_ptr<qx::Directory>> dirs_;  // the real Env's, by handle
  // The file of an unpublished one (kept in files_) back in the real Env's form.
  qx::UnpublishedFile takeUnpublished(qx::UnpublishedFile* file);
  std::map<intptr_t, std::string> paths_;  // with a trace: the path each file was opened by
};

}  // namespace qxtest

#endif  // QUERNIX_TESTS_SUPPORT_FAULT_ENV_H_
