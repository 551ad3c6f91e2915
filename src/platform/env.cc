// The platform-independent parts of the Env interface: File's forwarding to
// its Env, the replacement of small files, and the calendar and DOS time
// arithmetic.

#include "platform/env.h"

namespace qx {

// Moves the handle over and leaves the source with no Env, so closing the source later does
// nothing. The self check matters because Close would otherwise drop the very handle being moved.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    env_ = other.env_;
    handle_ = other.handle_;
    openedLength_ = other.openedLength_;
    other.env_ = nullptr;
    other.handle_ = -1;
    other.openedLength_ = -1;
  }
  return *this;
}

// A closed file or a negative offset gives -1 without reaching the Env.
int64_t File::PositionalRead(int64_t offset, void* buf, size_t n) {
  return env_ && offset >= 0 ? env_->FileReadAt(handle_, offset, buf, n) : -1;
}

bool File::PositionalWrite(int64_t offset, const void* buf, size_t n) {
  return env_ && offset >= 0 && env_->FileWriteAt(handle_, offset, buf, n);
}

// Emulates a positional read with the handle's own position: save it, seek, read, seek back. The
// position really moves in between, so nothing else may use the handle during the call. If it
// cannot be put back the result is -1, even when bytes were read.
int64_t Env::FileReadAt(intptr_t handle, int64_t offset, void* buf, size_t n) {
  const int64_t at = FileTell(handle);
  if (at < 0 || !FileSeek(handle, offset, false)) return -1;
  const int64_t got = FileRead(handle, buf, n);
  return FileSeek(handle, at, false) ? got : -1;
}

bool Env::FileWriteAt(intptr_t handle, int64_t offset, const void* buf, size_t n) {
  const int64_t at = FileTell(handle);
  if (at < 0 || !FileSeek(handle, offset, false)) return false;
  // The result is held rather than returned at once, so that the position is restored after a
  // failed write too. False can therefore also mean that the data was written but the position was
  // not restored.
  const bool ok = FileWrite(handle, buf, n);
  return FileSeek(handle, at, false) && ok;
}

// The Env pointer doubles as the open flag. It is cleared before the call out, and a second Close
// does nothing.
void Directory::Close() {
  if (env_ != nullptr) {
    Env* env = env_;
    env_ = nullptr;
    env->DirectoryClose(handle_);
    handle_ = -1;
  }
}

// Here a directory is only its path with the handle -1, and success does not mean that the path
// exists.
bool Env::OpenDirectory(const std::string& path, Directory* dir) {
  dir->Attach(this, -1, path);
  return true;
}

void Env::DirectoryClose(intptr_t) {}

// Returns a reference to the one buffer this Directory holds, so the next Join overwrites it; copy
// the result to keep two names. No separator is added after an empty path, a slash or a drive
// colon: "C:" and "a" give "C:a".
const std::string& Directory::Join(const std::string& name) const {
  joined_.assign(path_);
  if (!joined_.empty() && joined_.back() != '\\' && joined_.back() != '/' &&
      joined_.back() != ':') {
    joined_.push_back('\\');
  }
  joined_.append(name);
  return joined_;
}

OpenStatus Env::OpenInDirectory(const Directory& dir, const std::string& name, OpenMode mode,
                                Share share, File* file) {
  const std::string& path = dir.Join(name);
  if (Open(path, mode, share, file)) return OpenStatus::kOpened;
  // Tells a name that is absent from one that is there but would not open, by looking only after
  // the open has failed.
  return FileExists(path) || DirectoryExists(path) ? OpenStatus::kFailed : OpenStatus::kNotFound;
}

bool Env::CreateUnpublished(const Directory& dir, const std::string& tempName,
                            UnpublishedFile* file) {
  // Cleared first, so that after a failure DiscardUnpublished has no name to delete.
  file->hasTempName = false;
  const std::string& path = dir.Join(tempName);
  // Created exclusively, so nothing else is ever written through.  One that
  // exists was left by a run that was stopped: it is ours, and is removed
  // before the one retry.
  if (!Open(path, OpenMode::kCreateNew, Share::kDenyNone, &file->file) &&
      !(FileExists(path) && DeleteFile(path) &&
        Open(path, OpenMode::kCreateNew, Share::kDenyNone, &file->file))) {
    return false;
  }
  file->hasTempName = true;
  return true;
}

PublishResult Env::Publish(const Directory& dir, UnpublishedFile* file,
                           const std::string& tempName, std::string* name) {
  // Closed first: a file that is open cannot be renamed everywhere.
  file->file.Close();
  if (!file->hasTempName) return PublishResult::kFailed;
  // A copy, since the Join for the final name reuses the buffer that this reference points into.
  const std::string from = dir.Join(tempName);
  const PublishResult result = RenameNoReplace(from, dir.Join(*name));
  // Failure deletes the temporary file and success has renamed it away, so both clear the flag.
  // Any other result keeps file and flag, and the caller can publish again under another name or
  // discard.
  if (result == PublishResult::kFailed) {
    DeleteFile(from);
    file->hasTempName = false;
  } else if (result == PublishResult::kDone) {
    file->hasTempName = false;
  }
  return result;
}

void Env::DiscardUnpublished(const Directory& dir, UnpublishedFile* file,
                             const std::string& tempName) {
  file->file.Close();
  if (file->hasTempName) DeleteFile(dir.Join(tempName));
  file->hasTempName = false;
}

// The default has no watching: it closes the watch, empties the list and returns false.
bool Env::WatchDirectory(const Directory&, const std::string&, DirectoryWatch* watch,
                         std::vector<std::string>* others) {
  watch->Close();
  others->clear();
  return false;
}

void Env::WatchClose(intptr_t) {}

bool Env::ReadWatch(DirectoryWatch&, std::vector<std::string>* names) {
  names->clear();
  return false;
}

void DirectoryWatch::Close() {
  if (env_ != nullptr) {
    Env* env = env_;
    env_ = nullptr;
    env->WatchClose(handle_);
    handle_ = -1;
  }
}

void File::Close() {
  if (env_ != nullptr) {
    Env* env = env_;
    env_ = nullptr;
    env->FileClose(handle_);
    handle_ = -1;
  }
}

int64_t File::Read(void* buf, size_t n) { return env_ ? env_->FileRead(handle_, buf, n) : -1; }
bool File::Write(const void* buf, size_t n) { return env_ && env_->FileWrite(handle_, buf, n); }
// The last argument of FileSeek chooses the origin: false counts from the start, true from the
// end, as SeekEnd uses it.
bool File::Seek(int64_t offset) { return env_ && offset >= 0 && env_->FileSeek(handle_, offset, false); }
bool File::SeekEnd() { return env_ && env_->FileSeek(handle_, 0, true); }
int64_t File::Tell() { return env_ ? env_->FileTell(handle_) : -1; }
int64_t File::Size() { return env_ ? env_->FileLength(handle_) : -1; }
bool File::Truncate(int64_t length) { return env_ && env_->FileTruncate(handle_, length); }
bool File::Sync() { return env_ && env_->FileSync(handle_); }
bool File::SyncData() { return env_ && env_->FileSyncData(handle_); }
void File::StartWriteback() {
  if (env_) env_->FileStartWriteback(handle_);
}
void File::Reserve(int64_t length) {
  if (env_ && length > 0) env_->FileReserve(handle_, length);
}

bool File::ChangeSharing(Share share) { return env_ && env_->FileChangeSharing(handle_, share); }
bool Env::FileChangeSharing(intptr_t, Share) { return false; }

// Without a cheaper data-only flush, the full sync stands in for it.
bool Env::FileSyncData(intptr_t handle) { return FileSync(handle); }
void Env::FileStartWriteback(intptr_t) {}
void Env::FileReserve(intptr_t, int64_t) {}
bool Env::RenameFileUnsynced(const std::string& from, const std::string& to) {
  return RenameFile(from, to);
}
bool Env::SyncDirectory(const std::string&) { return true; }
// Lock and unlock share one Env call; its last argument is true to take the byte and false to
// release it.
bool File::LockByte(int64_t offset) { return env_ && env_->FileLockByte(handle_, offset, true); }
bool File::UnlockByte(int64_t offset) { return env_ && env_->FileLockByte(handle_, offset, false); }

// Moves the file's position, unlike PositionalRead. Short reads are continued until n bytes have
// arrived; end of file and an error both return false, with the buffer perhaps partly filled.
bool File::ReadExactAt(int64_t offset, void* buf, size_t n) {
  if (!Seek(offset)) return false;
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    const int64_t r = Read(p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool Env::IsSymbolicLink(const std::string&) { return false; }

std::string SmallFileTempName(const std::string& path) {
  std::string temp;
  SmallFileTempName(path, &temp);
  return temp;
}

void SmallFileTempName(const std::string& path, std::string* temp) {
  const size_t name = path.find_last_of("\\/:");
  const size_t start = name == std::string::npos ? 0 : name + 1;
  size_t dot = path.find_last_of('.');
  // A dot before the last separator belongs to a directory: "a.b\list" becomes "a.b\list.$$$",
  // while "a\list.txt" becomes "a\list.$$$". Paths that differ only in extension share one
  // temporary name, so they must not be replaced at the same time.
  if (dot == std::string::npos || dot < start) dot = path.size();
  temp->assign(path, 0, dot);
  temp->append(".$$$");
}

bool ReplaceSmallFile(Env* env, const std::string& path, const void* data, size_t n) {
  std::string temp;
  return ReplaceSmallFile(env, path, data, n, &temp);
}

bool ReplaceSmallFile(Env* env, const std::string& path, const void* data, size_t n,
                      std::string* tempName, bool durable) {
  SmallFileTempName(path, tempName);
  const std::string& temp = *tempName;
  // Only one run works in a directory at a time (the run's lock file), so a
  // file of this name is what an earlier stop left: it is removed when the
  // temporary file cannot be created beside it.
  File file;
  if (!env->Open(temp, OpenMode::kCreateNew, Share::kDenyReadWrite, &file)) {
    env->DeleteFile(temp);
    if (!env->Open(temp, OpenMode::kCreateNew, Share::kDenyReadWrite, &file)) return false;
  }
  // The contents are synced before the rename, so that the final name is not given to data still
  // waiting to be written.
  const bool written = file.Write(data, n) && file.Sync();
  file.Close();
  auto rename = [&] {
    return durable ? env->RenameFile(temp, path) : env->RenameFileUnsynced(temp, path);
  };
  if (written && rename()) return true;
  // On Win32 a file that another program is reading at that moment cannot be
  // replaced; such a read is short.
  if (written && env->FileExists(path)) {
    env->SleepSeconds(1);
    if (rename()) return true;
  }
  // On failure the temporary file goes, and the target has not been written to.
  env->DeleteFile(temp);
  return false;
}

uint16_t DosDate(const CivilTime& t) {
  // Seven bits hold the years 1980 to 2107. Years outside are clamped while month and day stay.
  // For example, 2024-03-15 gives 44, 3 and 15, packed as 0x586F.
  int year = t.year - 1980;
  if (year < 0) year = 0;
  if (year > 127) year = 127;
  return static_cast<uint16_t>((year << 9) | ((t.month & 0x0F) << 5) | (t.day & 0x1F));
}

// Seconds are stored in units of two, so an odd second is lost: 13:45:31 packs as 0x6DAF and reads
// back as 13:45:30.
uint16_t DosTime(const CivilTime& t) {
  return static_cast<uint16_t>(((t.hour & 0x1F) << 11) | ((t.minute & 0x3F) << 5) |
                               ((t.second / 2) & 0x1F));
}

// Days from 1970-01-01 to a civil date, and back (proleptic Gregorian).
static int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 falls in era -1, not 0, which keeps yoe within 0 to
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01.
  // For that last date, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilTime CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Division truncates toward zero, so times before 1970 borrow a day: -1 becomes day -1 with
  // 86399 seconds, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime t;
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem / 60 % 60);
  t.second = static_cast<int>(rem % 60);
  // Sunday is 0. Adding 11 is 4 for Thursday plus 7 to keep a negative remainder positive: day -1
  // gives 10 % 7 = 3, Wednesday.
  t.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the era's final day:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March here, so 10 and 11 are January and February, for which the year is raised by
  // one below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  t.year = static_cast<int>(y + (m <= 2));
  t.month = static_cast<int>(m);
  t.day = static_cast<int>(d);
  return t;
}

// The inverse of CivilFromSeconds. The weekday is not read, and the month must be 1 to 12, as it
// is not normalised.
int64_t SecondsFromCivil(const CivilTime& t) {
  return DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 +
         t.hour * 3600 + t.minute * 60 + t.second;
}

}  // namespace qx
