// An Env that hands every operation to another one: the base of test Envs
// that change a few operations and keep the rest as the real Env has them.

#ifndef QUERNIX_TESTS_SUPPORT_FORWARDING_ENV_H_
#define QUERNIX_TESTS_SUPPORT_FORWARDING_ENV_H_

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.h"

namespace qxtest {

// Derive from this class and override the operations a test wants to change. An override is seen
// by calls made on this object; what the base calls on itself goes to the base's own version. An
// operation of Env that is not forwarded here would run Env's version on this object instead of
// the base's, so a new virtual in Env needs a line here too.
class ForwardingEnv : public qx::Env {
 public:
  // The base is borrowed: it is not deleted here, it must outlive this object, and it must not be
  // null, since the calls use it unchecked.
  explicit ForwardingEnv(qx::Env* base) : base_(base) {}

  bool AllowsWorkerThread() const override { return base_->AllowsWorkerThread(); }
  void BlockSignalsOfThisThread() override { base_->BlockSignalsOfThisThread(); }

  // Files and directories are opened by the base, whose handles serve
  // their operations themselves; the file operations below forward too.
  bool Open(const std::string& p, qx::OpenMode m, qx::Share s, qx::File* f) override {
    // The caller's File goes straight to the base, so overriding FileWrite alone does not catch
    // writes through it. A derived class that wants them must override Open too and attach the
    // File to itself, as FaultEnv does.
    return base_->Open(p, m, s, f);
  }
  // Handles pass through unchanged, so they must be ones the base knows. A derived class that
  // hands out its own has to translate them before forwarding.
  void FileClose(intptr_t h) override { base_->FileClose(h); }
  int64_t FileRead(intptr_t h, void* b, size_t n) override { return base_->FileRead(h, b, n); }
  bool FileWrite(intptr_t h, const void* b, size_t n) override { return base_->FileWrite(h, b, n); }
  bool FileSeek(intptr_t h, int64_t o, bool e) override { return base_->FileSeek(h, o, e); }
  int64_t FileTell(intptr_t h) override { return base_->FileTell(h); }
  int64_t FileLength(intptr_t h) override { return base_->FileLength(h); }
  bool FileTruncate(intptr_t h, int64_t l) override { return base_->FileTruncate(h, l); }
  bool FileSync(intptr_t h) override { return base_->FileSync(h); }
  bool FileSyncData(intptr_t h) override { return base_->FileSyncData(h); }
  void FileStartWriteback(intptr_t h) override { base_->FileStartWriteback(h); }
  void FileReserve(intptr_t h, int64_t l) override { base_->FileReserve(h, l); }
  bool FileLockByte(intptr_t h, int64_t o, bool l) override { return base_->FileLockByte(h, o, l); }
  bool FileChangeSharing(intptr_t h, qx::Share s) override { return base_->FileChangeSharing(h, s); }
  int64_t FileReadAt(intptr_t h, int64_t o, void* b, size_t n) override {
    return base_->FileReadAt(h, o, b, n);
  }
  bool FileWriteAt(intptr_t h, int64_t o, const void* b, size_t n) override {
    return base_->FileWriteAt(h, o, b, n);
  }

  // As with Open, the Directory is filled in by the base. A derived class that attaches
  // directories to itself must also take over the operations below that receive one, or the base
  // is given a handle it did not make.
  bool OpenDirectory(const std::string& p, qx::Directory* d) override {
    return base_->OpenDirectory(p, d);
  }
  void DirectoryClose(intptr_t h) override { base_->DirectoryClose(h); }
  qx::OpenStatus OpenInDirectory(const qx::Directory& d, const std::string& name, qx::OpenMode m,
                                 qx::Share s, qx::File* f) override {
    return base_->OpenInDirectory(d, name, m, s, f);
  }
  // Creating, publishing and discarding work on the same UnpublishedFile in turn. Overriding one
  // with a different idea of its handle means overriding all three.
  bool CreateUnpublished(const qx::Directory& d, const std::string& t,
                         qx::UnpublishedFile* f) override {
    return base_->CreateUnpublished(d, t, f);
  }
  qx::PublishResult Publish(const qx::Directory& d, qx::UnpublishedFile* f, const std::string& t,
                            std::string* n) override {
    return base_->Publish(d, f, t, n);
  }
  void DiscardUnpublished(const qx::Directory& d, qx::UnpublishedFile* f,
                          const std::string& t) override {
    base_->DiscardUnpublished(d, f, t);
  }
  bool WatchDirectory(const qx::Directory& d, const std::string& p, qx::DirectoryWatch* w,
                      std::vector<std::string>* others) override {
    return base_->WatchDirectory(d, p, w, others);
  }
  void WatchClose(intptr_t h) override { base_->WatchClose(h); }
  bool ReadWatch(qx::DirectoryWatch& w, std::vector<std::string>* names) override {
    return base_->ReadWatch(w, names);
  }

  bool FileExists(const std::string& p) override { return base_->FileExists(p); }
  bool DirectoryExists(const std::string& p) override { return base_->DirectoryExists(p); }
  bool IsSymbolicLink(const std::string& p) override { return base_->IsSymbolicLink(p); }
  int64_t FileSize(const std::string& p) override { return base_->FileSize(p); }
  bool DeleteFile(const std::string& p) override { return base_->DeleteFile(p); }
  // Both names have the same type, so swapping them would still compile: the old name comes first,
  // the new one second.
  bool RenameFile(const std::string& f, const std::string& t) override {
    return base_->RenameFile(f, t);
  }
  bool RenameFileUnsynced(const std::string& f, const std::string& t) override {
    return base_->RenameFileUnsynced(f, t);
  }
  bool SyncDirectory(const std::string& d) override { return base_->SyncDirectory(d); }
  qx::PublishResult RenameNoReplace(const std::string& f, const std::string& t) override {
    return base_->RenameNoReplace(f, t);
  }
  bool CanReplaceOpenFiles() override { return base_->CanReplaceOpenFiles(); }
  bool SetReadOnly(const std::string& p, bool r) override { return base_->SetReadOnly(p, r); }
  std::vector<std::string> ListFiles(const std::string& d, const std::string& p) override {
    return base_->ListFiles(d, p);
  }
  bool GetFileDosTime(const std::string& p, uint16_t* d, uint16_t* t) override {
    return base_->GetFileDosTime(p, d, t);
  }
  // The date comes before the time, and both are uint16_t, so the compiler would not notice an
  // exchange.
  bool SetFileDosTime(const std::string& p, uint16_t d, uint16_t t) override {
    return base_->SetFileDosTime(p, d, t);
  }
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

  // No break state is kept here. Two wrappers over one base share it, and IgnoreBreaks through one
  // reaches the base of both.
  void InstallBreakHandler() override { base_->InstallBreakHandler(); }
  bool BreakPending() override { return base_->BreakPending(); }
  void IgnoreBreaks() override { base_->IgnoreBreaks(); }
  // An exception from the base passes through: over a FaultEnv with throwOnExit set, ExitRequest
  // reaches the caller and abort() is not run.
  [[noreturn]] void Exit(int code) override {
    base_->Exit(code);
    std::abort();  // Exit never returns
  }
  int64_t NowUtc() override { return base_->NowUtc(); }
  int64_t StandardOffsetSeconds() override { return base_->StandardOffsetSeconds(); }
  qx::CivilTime LocalCalendar(int64_t t) override { return base_->LocalCalendar(t); }
  // Forwarded separately from NowUtc. A derived class with its own clock should override both, or
  // a sleep goes to the base and leaves that clock where it was.
  void SleepSeconds(int s) override { base_->SleepSeconds(s); }
  bool ConsoleIsInteractive() override { return base_->ConsoleIsInteractive(); }
  void ConsoleSize(int* c, int* r) override { base_->ConsoleSize(c, r); }
  uint8_t ConsoleAttributeAtCursor() override { return base_->ConsoleAttributeAtCursor(); }
  void ConsoleDraw(int c, int r, const uint8_t* chars, const uint8_t* attrs, size_t n) override {
    base_->ConsoleDraw(c, r, chars, attrs, n);
  }
  void ConsoleSetCursor(int c, int r) override { base_->ConsoleSetCursor(c, r); }
  void WriteStandardOutput(const char* d, size_t n) override { base_->WriteStandardOutput(d, n); }

 protected:
  // Gives overrides in derived classes the wrapped Env, for doing the real operation before or
  // after their own work. Calling the same method on this object instead would enter the override
  // again.
  qx::Env* base() const { return base_; }

 private:
  qx::Env* base_;
};

}  // namespace qxtest

#endif  // QUERNIX_TESTS_SUPPORT_FORWARDING_ENV_H_
