/*
 * Puts a counting and failing layer between the program under test and the Env in base_. Most
 * operations ask fault() first and go on to the real one when it returns false. A file is opened
 * in the base and kept in files_ under a handle made here, while the caller's File is attached to
 * this Env, which brings its later reads and writes back through fault(). A stop or crash leaves
 * stopped_ or crashed_ set, and later operations test these before they count anything.
 */
#include "support/fault_env.h"

#include <cstdlib>
#include <utility>

namespace qxtest {

// Starts a new count and clears the strike flags, so a stopped Env works again. breakPending,
// breaksIgnored_, countEvery_, the clock and the trace keep their values, and open files stay
// open.
void FaultEnv::arm(Mode mode, int at, std::function<void()> action) {
  mode_ = mode;
  at_ = at;
  ops_ = 0;
  reached_ = false;
  stopped_ = false;
  crashed_ = false;
  action_ = std::move(action);
}

// Returns true when the caller must fail. The first switch decides whether this kind counts in the
// current mode, the second what happens at the chosen operation. It changes the count, so call it
// once per operation, before the real one, and after the stopped_ test.
bool FaultEnv::fault(Kind kind, intptr_t torn, const void* buf, size_t tornBytes) {
  bool counted = false;
  switch (mode_) {
    case kOff:
      // With nothing armed the changes are still counted, so a plain run tells how many values of
      // `at` there are to try. setCountEvery has no effect here.
      if (kind == Kind::kChange) ++ops_;
      return false;
    case kFailRead:
      counted = kind == Kind::kRead;
      break;
    case kFailOnce:
    case kStop:
    case kCrash:
      counted = kind == Kind::kChange;
      break;
    case kBreak:
    case kHardStop:
    case kAct:
      counted = countEvery_ || kind == Kind::kChange;
      break;
  }
  if (!counted) return false;
  // The count moves on even at a hit, so the fault strikes once per arm(); what lasts beyond that
  // operation lasts through stopped_, crashed_ or breakPending.
  const int k = ops_++;
  if (k != at_) return false;
  reached_ = true;
  switch (mode_) {
    case kCrash:
      crashed_ = true;
      stopped_ = true;
      return true;
    case kStop:
      stopped_ = true;
      return true;
    case kBreak:
      breakPending = true;
      return false;
    case kAct:
      if (action_) action_();
      return false;
    case kHardStop:
      if (torn >= 0 && tornBytes > 1) {
        // Disks write whole sectors: a write within one sector is done or
        // not, one across sector boundaries may end at any of them.  Here it
        // ends at the boundary nearest its middle.
        constexpr int64_t kSector = 512;
        const int64_t start = file(torn).Tell();
        const int64_t end = start + static_cast<int64_t>(tornBytes);
        // The middle is rounded down to a sector boundary. A write of 1000 bytes at 100 has its
        // middle at 600, so the cut is 512 and 412 bytes go down.
        int64_t cut = (start + static_cast<int64_t>(tornBytes) / 2) / kSector * kSector;
        // The boundary may lie at or before the start, so the next one is taken. 20 bytes at 500
        // have their middle at 510, which rounds to 0; the cut becomes 512 and 12 bytes go down.
        // 100 bytes at 600 give 1024, past the end, and nothing is written.
        if (cut <= start) cut = (start / kSector + 1) * kSector;
        if (start >= 0 && cut < end) file(torn).Write(buf, static_cast<size_t>(cut - start));
      }
      std::_Exit(kHardStopStatus);
    default:
      return true;
  }
}

// Appends one trace line. An empty path leaves the operation name alone, as "syncdir" needs.
// Callers test trace for null first, since it is dereferenced here.
void FaultEnv::record(const char* op, const std::string& path, const std::string& to) {
  auto last = [](const std::string& p) {
    const size_t cut = p.find_last_of("\\/:");
    return cut == std::string::npos ? p : p.substr(cut + 1);
  };
  std::string line = std::string(op) + (path.empty() ? "" : " " + last(path));
  if (!to.empty()) line += " " + last(to);
  trace->push_back(line);
}

bool FaultEnv::Open(const std::string& path, qx::OpenMode mode, qx::Share share,
                    qx::File* f) {
  // Closing comes before the tests, so a failed open does not leave the caller with the previous
  // file.
  f->Close();
  if (stopped_) return false;
  const bool changes = mode != qx::OpenMode::kRead && mode != qx::OpenMode::kUpdate;
  if (fault(changes ? Kind::kChange : Kind::kOther)) return false;
  auto inner = std::make_unique<qx::File>();
  if (!base_->Open(path, mode, share, inner.get())) return false;
  const intptr_t h = next_++;
  files_[h] = std::move(inner);
  f->Attach(this, h);
  if (trace != nullptr) {
    // Later trace lines take their name from here. A file opened before trace was set has no entry
    // and is traced without a name, so set trace before opening.
    paths_[h] = path;
    if (changes) record("create", path);
  }
  return true;
}

int64_t FaultEnv::FileRead(intptr_t h, void* buf, size_t n) {
  if (stopped_ || fault(Kind::kRead)) return -1;
  return file(h).Read(buf, n);
}

bool FaultEnv::FileWrite(intptr_t h, const void* buf, size_t n) {
  if (stopped_) return false;
  if (fault(Kind::kChange, h, buf, n)) {
    // crashed_ can be true here only if this very write struck, since stopped_ was tested above. A
    // crash in a write of 5 bytes puts down 2; kFailOnce and kStop put down none.
    if (crashed_ && n > 1) file(h).Write(buf, n / 2);
    return false;
  }
  if (!file(h).Write(buf, n)) return false;
  if (trace != nullptr) record("write", paths_[h]);
  return true;
}

bool FaultEnv::FileSeek(intptr_t h, int64_t offset, bool fromEnd) {
  if (stopped_ || fault(Kind::kOther)) return false;
  return fromEnd ? file(h).SeekEnd() : file(h).Seek(offset);
}

int64_t FaultEnv::FileTell(intptr_t h) { return crashed_ ? -1 : file(h).Tell(); }

int64_t FaultEnv::FileLength(intptr_t h) {
  if (crashed_ || fault(Kind::kOther)) return -1;
  return file(h).Size();
}

bool FaultEnv::FileTruncate(intptr_t h, int64_t length) {
  return !stopped_ && !fault(Kind::kChange) && file(h).Truncate(length);
}

bool FaultEnv::FileSync(intptr_t h) {
  // The order of the tests matters: the fault is decided before the real sync runs, and the trace
  // line is added only once that sync has succeeded.
  if (stopped_ || fault(Kind::kChange) || !file(h).Sync()) return false;
  if (trace != nullptr) record("sync", paths_[h]);
  return true;
}

bool FaultEnv::FileSyncData(intptr_t h) {
  if (stopped_ || fault(Kind::kChange) || !file(h).SyncData()) return false;
  if (trace != nullptr) record("sync", paths_[h]);
  return true;
}

// Only hints, with nothing to fail.
void FaultEnv::FileStartWriteback(intptr_t h) {
  if (!stopped_) file(h).StartWriteback();
}
void FaultEnv::FileReserve(intptr_t h, int64_t length) {
  if (!stopped_) file(h).Reserve(length);
}

bool FaultEnv::FileLockByte(intptr_t h, int64_t offset, bool lock) {
  if (stopped_ || fault(Kind::kOther)) return false;
  return lock ? file(h).LockByte(offset) : file(h).UnlockByte(offset);
}

bool FaultEnv::FileChangeSharing(intptr_t h, qx::Share share) {
  if (stopped_ || fault(Kind::kOther)) return false;
  return file(h).ChangeSharing(share);
}

bool FaultEnv::FileExists(const std::string& p) {
  return !crashed_ && !fault(Kind::kOther) && base_->FileExists(p);
}

bool FaultEnv::DirectoryExists(const std::string& p) {
  return !crashed_ && !fault(Kind::kOther) && base_->DirectoryExists(p);
}

int64_t FaultEnv::FileSize(const std::string& p) {
  if (crashed_ || fault(Kind::kOther)) return -1;
  return base_->FileSize(p);
}

bool FaultEnv::DeleteFile(const std::string& p) {
  if (stopped_ || fault(Kind::kChange) || !base_->DeleteFile(p)) return false;
  if (trace != nullptr) record("delete", p);
  return true;
}

// A durable rename is traced as a rename and a sync of the directory.
bool FaultEnv::RenameFile(const std::string& from, const std::string& to) {
  if (stopped_ || fault(Kind::kChange) || !base_->RenameFile(from, to)) return false;
  if (trace != nullptr) {
    record("rename", from, to);
    record("syncdir", "");
  }
  return true;
}

bool FaultEnv::RenameFileUnsynced(const std::string& from, const std::string& to) {
  if (stopped_ || fault(Kind::kChange) || !base_->RenameFileUnsynced(from, to)) return false;
  if (trace != nullptr) record("rename", from, to);
  return true;
}

bool FaultEnv::SyncDirectory(const std::string& d) {
  if (stopped_ || fault(Kind::kChange) || !base_->SyncDirectory(d)) return false;
  if (trace != nullptr) record("syncdir", "");
  return true;
}

qx::PublishResult FaultEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  if (stopped_ || fault(Kind::kChange)) return qx::PublishResult::kFailed;
  return base_->RenameNoReplace(from, to);
}

bool FaultEnv::OpenDirectory(const std::string& path, qx::Directory* dir) {
  dir->Close();
  if (crashed_) return false;
  auto inner = std::make_unique<qx::Directory>();
  if (!base_->OpenDirectory(path, inner.get())) return false;
  const intptr_t h = next_++;
  dirs_[h] = std::move(inner);
  dir->Attach(this, h, path);
  return true;
}

// Moves the real file out of files_ into an UnpublishedFile the base can work with. The entry
// stays in the map but is emptied, so the caller must put the file back or close the handle.
qx::UnpublishedFile FaultEnv::takeUnpublished(qx::UnpublishedFile* file) {
  qx::UnpublishedFile inner;
  inner.hasTempName = file->hasTempName;
  auto it = files_.find(file->file.handle());
  if (file->file.IsOpen() && it != files_.end()) inner.file = std::move(*it->second);
  return inner;
}

bool FaultEnv::CreateUnpublished(const qx::Directory& dir, const std::string& tempName,
                                 qx::UnpublishedFile* file) {
  file->file.Close();
  file->hasTempName = false;
  auto d = dirs_.find(dir.handle());
  // A directory that did not come from OpenDirectory has no real counterpart in dirs_, so Env's
  // own version runs instead, and fault() is not asked here.
  if (d == dirs_.end()) return Env::CreateUnpublished(dir, tempName, file);
  if (stopped_ || fault(Kind::kChange)) return false;
  qx::UnpublishedFile inner;
  if (!base_->CreateUnpublished(*d->second, tempName, &inner)) return false;
  const intptr_t h = next_++;
  // The real file joins files_ like one from Open, so writes before publishing are counted and can
  // be torn.
  files_[h] = std::make_unique<qx::File>(std::move(inner.file));
  file->file.Attach(this, h);
  file->hasTempName = inner.hasTempName;
  if (trace != nullptr) {
    paths_[h] = dir.Join(tempName);
    record("create", paths_[h]);
  }
  return true;
}

qx::PublishResult FaultEnv::Publish(const qx::Directory& dir, qx::UnpublishedFile* file,
                                    const std::string& tempName, std::string* name) {
  auto d = dirs_.find(dir.handle());
  if (d == dirs_.end()) return Env::Publish(dir, file, tempName, name);
  if (stopped_ || fault(Kind::kChange)) {
    // A publish that fails by fault still gives up the file. After a stop, DiscardUnpublished sees
    // stopped_ and leaves the temporary name in place.
    DiscardUnpublished(dir, file, tempName);
    return qx::PublishResult::kFailed;
  }
  qx::UnpublishedFile inner = takeUnpublished(file);
  const qx::PublishResult result = base_->Publish(*d->second, &inner, tempName, name);
  file->hasTempName = inner.hasTempName;
  // The name is taken and the file is still unpublished, so it goes back under the same handle and
  // the caller's File stays usable.
  if (result == qx::PublishResult::kExists) {
    *files_.at(file->file.handle()) = std::move(inner.file);
    return result;
  }
  file->file.Close();
  if (trace != nullptr && result == qx::PublishResult::kDone)
    record("rename", dir.Join(tempName), dir.Join(*name));
  return result;
}

void FaultEnv::DiscardUnpublished(const qx::Directory& dir, qx::UnpublishedFile* file,
                                  const std::string& tempName) {
  auto d = dirs_.find(dir.handle());
  if (d == dirs_.end()) return Env::DiscardUnpublished(dir, file, tempName);
  qx::UnpublishedFile inner = takeUnpublished(file);
  // A stopped process removes nothing: a file without a name goes with it,
  // a temporary name stays for the next run.
  if (stopped_) inner.hasTempName = false;
  base_->DiscardUnpublished(*d->second, &inner, tempName);
  file->file.Close();
  file->hasTempName = false;
}

bool FaultEnv::WatchDirectory(const qx::Directory& dir, const std::string& pattern,
                              qx::DirectoryWatch* watch, std::vector<std::string>* others) {
  // The outputs are cleared first, so a failure leaves no old watch or names behind.
  watch->Close();
  others->clear();
  auto d = dirs_.find(dir.handle());
  if (d == dirs_.end() || crashed_ || fault(Kind::kOther)) return false;
  return base_->WatchDirectory(*d->second, pattern, watch, others);
}

bool FaultEnv::ReadWatch(qx::DirectoryWatch& watch, std::vector<std::string>* names) {
  names->clear();
  if (crashed_ || fault(Kind::kOther)) return false;
  return base_->ReadWatch(watch, names);
}

bool FaultEnv::SetReadOnly(const std::string& p, bool ro) {
  return !stopped_ && !fault(Kind::kChange) && base_->SetReadOnly(p, ro);
}

std::vector<std::string> FaultEnv::ListFiles(const std::string& d, const std::string& p) {
  if (crashed_ || fault(Kind::kOther)) return {};
  return base_->ListFiles(d, p);
}

bool FaultEnv::GetFileDosTime(const std::string& p, uint16_t* d, uint16_t* t) {
  if (fault(Kind::kOther)) return false;
  return base_->GetFileDosTime(p, d, t);
}

bool FaultEnv::SetFileDosTime(const std::string& p, uint16_t d, uint16_t t) {
  return !stopped_ && !fault(Kind::kChange) && base_->SetFileDosTime(p, d, t);
}

void FaultEnv::SleepSeconds(int seconds) {
  sleeps.push_back(seconds);
  // The clock moves before onSleep runs, so the callback already sees the time after the sleep.
  if (fakeClock) now += seconds;
  if (onSleep) onSleep(seconds);
}

void FaultEnv::Exit(int code) {
  if (throwOnExit) throw ExitRequest{code};
  base_->Exit(code);
  // Exit is declared noreturn, so control must not fall off the end if the base comes back.
  std::abort();
}

}  // namespace qxtest
