#include "support/fault_env.h"

#include <cstdlib>

namespace qxtest {

bool FaultEnv::change() {
  if (stopped_) return false;
  const int k = changes_++;
  if (mode_ == kOff || k != at_) return true;
  if (mode_ == kStop) stopped_ = true;
  return false;
}

bool FaultEnv::Open(const std::string& path, qx::OpenMode mode, qx::Share share, qx::File* file) {
  file->Close();
  const bool creates = mode != qx::OpenMode::kRead && mode != qx::OpenMode::kUpdate;
  if (creates ? !change() : stopped_) return false;
  auto inner = std::make_unique<qx::File>();
  if (!base_->Open(path, mode, share, inner.get())) return false;
  const intptr_t h = next_++;
  files_[h] = std::move(inner);
  file->Attach(this, h);
  return true;
}

int64_t FaultEnv::FileRead(intptr_t h, void* buf, size_t n) {
  return stopped_ ? -1 : files_.at(h)->Read(buf, n);
}

bool FaultEnv::FileWrite(intptr_t h, const void* buf, size_t n) {
  return change() && files_.at(h)->Write(buf, n);
}

bool FaultEnv::FileSeek(intptr_t h, int64_t offset, bool fromEnd) {
  if (stopped_) return false;
  return fromEnd ? files_.at(h)->SeekEnd() : files_.at(h)->Seek(offset);
}

bool FaultEnv::FileTruncate(intptr_t h, int64_t length) {
  return change() && files_.at(h)->Truncate(length);
}

bool FaultEnv::FileSync(intptr_t h) { return change() && files_.at(h)->Sync(); }

bool FaultEnv::FileLockByte(intptr_t h, int64_t offset, bool lock) {
  if (stopped_) return false;
  return lock ? files_.at(h)->LockByte(offset) : files_.at(h)->UnlockByte(offset);
}

void FaultEnv::Exit(int code) {
  base_->Exit(code);
  std::abort();
}

void FaultEnv::SleepSeconds(int seconds) {
  sleeps.push_back(seconds);
  if (fakeClock) now += seconds;
  if (onSleep) onSleep(seconds);
  if (!fakeClock) base_->SleepSeconds(seconds);
}

}  // namespace qxtest
