// An Env for tests that forwards to another Env and can make file writes
// fail, stop the "process" at a chosen call, and run a fake clock.
//
//   qxtest::FaultEnv env(qx::Env::Default());
//   env.arm(qxtest::FaultEnv::kStop, 3);   // the 4th changing call and all
//                                          // after it fail: a run that stops
//   ... code under test with &env ...
//   env.changes();                         // changing calls seen
//
// Changing calls are writes, truncations, syncs, creating opens, deletes and
// renames.  kFailOnce fails the one call (a full disk that frees up again);
// kStop fails it and every changing call after it, without touching the
// files, as a process ended at that call leaves them.  With a fake clock,
// SleepSeconds moves NowUtc forward and calls onSleep.

#ifndef QUERNIX_TESTS_SUPPORT_FAULT_ENV_H_
#define QUERNIX_TESTS_SUPPORT_FAULT_ENV_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace qxtest {

class FaultEnv : public qx::Env {
 public:
  enum Mode { kOff, kFailOnce, kStop };
  explicit FaultEnv(qx::Env* base) : base_(base) {}

  void arm(Mode mode, int at) {
    mode_ = mode;
    at_ = at;
    changes_ = 0;
    stopped_ = false;
  }
  int changes() const { return changes_; }
  bool stopped() const { return stopped_; }
  // True once the armed call has been reached.
  bool fired() const { return mode_ != kOff && changes_ > at_; }

  // A fake clock: NowUtc returns `now`, SleepSeconds adds to it and calls
  // onSleep with the seconds asked for.
  bool fakeClock = false;
  int64_t now = 0;
  std::function<void(int)> onSleep;
  std::vector<int> sleeps;
  bool breakPending = false;

  bool Open(const std::string& path, qx::OpenMode mode, qx::Share share, qx::File* file) override;
  void FileClose(intptr_t h) override { files_.erase(h); }
  int64_t FileRead(intptr_t h, void* buf, size_t n) override;
  bool FileWrite(intptr_t h, const void* buf, size_t n) override;
  bool FileSeek(intptr_t h, int64_t offset, bool fromEnd) override;
  int64_t FileTell(intptr_t h) override { return files_.at(h)->Tell(); }
  int64_t FileLength(intptr_t h) override { return files_.at(h)->Size(); }
  bool FileTruncate(intptr_t h, int64_t length) override;
  bool FileSync(intptr_t h) override;
  bool FileLockByte(intptr_t h, int64_t offset, bool lock) override;
  bool FileExists(const std::string& p) override { return base_->FileExists(p); }
  bool DirectoryExists(const std::string& p) override { return base_->DirectoryExists(p); }
  int64_t FileSize(const std::string& p) override { return base_->FileSize(p); }
  bool DeleteFile(const std::string& p) override { return change() && base_->DeleteFile(p); }
  bool RenameFile(const std::string& from, const std::string& to) override {
    return change() && base_->RenameFile(from, to);
  }
  bool SetReadOnly(const std::string& p, bool ro) override {
    return change() && base_->SetReadOnly(p, ro);
  }
  std::vector<std::string> ListFiles(const std::string& d, const std::string& p) override {
    return base_->ListFiles(d, p);
  }
  bool GetFileDosTime(const std::string& p, uint16_t* d, uint16_t* t) override {
    return base_->GetFileDosTime(p, d, t);
  }
  bool SetFileDosTime(const std::string& p, uint16_t d, uint16_t t) override {
    return change() && base_->SetFileDosTime(p, d, t);
  }
  bool FreeSpace(const std::string& d, uint64_t* b) override { return base_->FreeSpace(d, b); }
  bool GetVariable(const std::string& n, std::string* v) override { return base_->GetVariable(n, v); }
  std::vector<std::string> SearchDirectories(const std::string& n) override {
    return base_->SearchDirectories(n);
  }
  std::string FindFileInDirectory(const std::string& d, const std::string& n) override {
    return base_->FindFileInDirectory(d, n);
  }
  void InstallBreakHandler() override {}
  bool BreakPending() override { return breakPending; }
  void IgnoreBreaks() override {}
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
  void WriteStandardOutput(const char*, size_t) override {}

 private:
  // Counts a changing call; false when it is to fail.
  bool change();

  qx::Env* base_;
  Mode mode_ = kOff;
  int at_ = -1;
  int changes_ = 0;
  bool stopped_ = false;
  intptr_t next_ = 1;
  std::map<intptr_t, std::unique_ptr<qx::File>> files_;
};

}  // namespace qxtest

#endif  // QUERNIX_TESTS_SUPPORT_FAULT_ENV_H_
