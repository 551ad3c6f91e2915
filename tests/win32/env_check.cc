// Checks of the Win32 Env against its contract, as a console program of the
// Win32 build (tests/win32/run.sh builds it as build-win32/env_check.exe;
// tests/win32_wine_test.cc runs it under Wine).  It works in the directory
// given as its argument, which holds the empty directories MSGS, MSGS\3.MSG
// and SUB; it prints one line per failed check and exits with the number
// of failures.  QX_CHECK_DIRS is to be "C:\A;D:\B\;"E:\C D"".  With
// QX_CHECK_DST set it checks only the file times of DaylightTimes.  Natively
// this file compiles to nothing.

#ifdef _WIN32

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/env.h"

namespace {

using qx::Env;
using qx::File;
using qx::OpenMode;
using qx::Share;

// Shared by every group of checks. Check only counts a failure and goes on, so one run reports all
// of them, and main turns the count into the exit code.
int gFailures = 0;

// The groups reuse open files and files on disk from one step to the next, so one failed check can
// bring down later ones; the first FAIL line is the one to look at.
void Check(bool ok, const char* what) {
  if (ok) return;
  ++gFailures;
  std::printf("FAIL: %s\n", what);
}

// True only if both the open and the write succeed. Callers count on the local File giving up its
// handle on return: Directories opens 2.MSG deny-read/write soon after writing it through here.
bool WriteWhole(Env* env, const std::string& path, const std::string& bytes) {
  File f;
  return env->Open(path, OpenMode::kCreate, Share::kDenyNone, &f) &&
         f.Write(bytes.data(), bytes.size());
}

// A failed open gives a marker text instead of an empty string, so a comparison can tell an
// unreadable file from an empty one.
std::string ReadWhole(Env* env, const std::string& path) {
  File f;
  std::string out;
  if (!env->Open(path, OpenMode::kRead, Share::kDenyNone, &f)) return "<unreadable>";
  char buf[256];
  // n is signed because a negative result ends the loop just as 0 does; a read that fails midway
  // therefore yields the bytes read so far, which then fail the caller's comparison.
  for (int64_t n; (n = f.Read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One file goes through four stages: newly created, held deny-read/write, held deny-write, and
// shared deny-none. Each stage closes its handles before the next, since a handle left open would
// change which opens are refused.
void Sharing(Env* env, const std::string& dir) {
  const std::string path = dir + "SHARE.DAT";
  File created;
  // Needs a fresh directory: SHARE.DAT is still there when this function ends, so a second run in
  // the same place fails here.
  Check(env->Open(path, OpenMode::kCreateNew, Share::kDenyNone, &created), "kCreateNew creates");
  Check(created.Write("12345", 5), "write to a new file");
  File again;
  // The first open is deny-none, so what has to cause this refusal is the existing name and not a
  // sharing conflict.
  Check(!env->Open(path, OpenMode::kCreateNew, Share::kDenyNone, &again),
        "kCreateNew fails on an existing file");
  created.Close();

  File exclusive;
  Check(env->Open(path, OpenMode::kUpdate, Share::kDenyReadWrite, &exclusive),
        "deny-read/write open of a free file");
  File other;
  Check(!env->Open(path, OpenMode::kRead, Share::kDenyNone, &other),
        "a deny-none open fails beside a deny-read/write one");
  // kCreate would empty an existing file, so the refusal has to come before any truncation; the
  // five bytes read back below show whether it did.
  Check(!env->Open(path, OpenMode::kCreate, Share::kDenyNone, &other),
        "kCreate fails beside a deny-read/write open");
  // ReadWhole makes an open of its own, which this handle would block.
  exclusive.Close();
  Check(ReadWhole(env, path) == "12345", "a refused kCreate leaves the file as it was");

  File lock;
  Check(env->Open(path, OpenMode::kUpdate, Share::kDenyWrite, &lock), "deny-write open");
  Check(!env->Open(path, OpenMode::kUpdate, Share::kDenyWrite, &other),
        "a second deny-write open fails");
  Check(!env->Open(path, OpenMode::kUpdate, Share::kDenyNone, &other),
        "an open to write fails beside a deny-write one");
  Check(env->Open(path, OpenMode::kRead, Share::kDenyNone, &other),
        "an open to read succeeds beside a deny-write one");
  // Windows can keep a deleted file's name until its last handle is closed. With this reader still
  // open, the name could outlive lock.Close() and the check after it would fail.
  other.Close();
  Check(env->DeleteFile(path), "the deny-write holder deletes the file before closing it");
  lock.Close();
  Check(!env->FileExists(path), "the deleted file is gone once closed");
  Check(WriteWhole(env, path, "12345"), "write the shared file again");

  File shared1;
  File shared2;
  Check(env->Open(path, OpenMode::kRead, Share::kDenyNone, &shared1), "deny-none open");
  Check(env->Open(path, OpenMode::kUpdate, Share::kDenyNone, &shared2),
        "a second deny-none open beside the first");
  // Both deny-none handles are still open here, and either one is enough to rule out exclusive
  // access.
  Check(!env->Open(path, OpenMode::kUpdate, Share::kDenyReadWrite, &exclusive),
        "a deny-read/write open fails while the file is open elsewhere");
}

// Both opens belong to this one process. That is enough for a conflict because Windows ties a byte
// lock to the handle that took it, unlike fcntl locks, which belong to the process.
void ByteLock(Env* env, const std::string& dir) {
  const std::string path = dir + "BASE.JHR";
  Check(WriteWhole(env, path, std::string(64, 'h')), "write the lock test file");
  File a;
  File b;
  Check(env->Open(path, OpenMode::kUpdate, Share::kDenyNone, &a) &&
            env->Open(path, OpenMode::kUpdate, Share::kDenyNone, &b),
        "two deny-none opens for the byte lock");
  Check(a.LockByte(0), "lock byte 0");
  // The attempt must not block: the holder is this same thread, so a waiting lock would hang the
  // program.
  Check(!b.LockByte(0), "byte 0 locked through another open fails at once");
  Check(b.LockByte(1), "another byte stays free");
  Check(a.UnlockByte(0), "unlock byte 0");
  Check(b.LockByte(0), "byte 0 free again after the unlock");
}

// OLD.DAT carries through the later steps: its contents go from "old" to "new" to "newer", then it
// is made read-only, made writable again and deleted. The inner blocks limit how long a handle
// lives, so that the renames and deletes meet no open file.
void FileOperations(Env* env, const std::string& dir) {
  const std::string log = dir + "QUERNIX.LOG";
  {
    File f;
    Check(env->Open(log, OpenMode::kAppendText, Share::kDenyNone, &f) && f.Write("one\r\n", 5),
          "append to a new log");
  }
  {
    File f;
    Check(env->Open(log, OpenMode::kAppendText, Share::kDenyNone, &f), "open the log again");
    // The seek must have no effect on where an append lands. If it were honoured, the second write
    // would cover the first and leave 5 bytes instead of 10.
    f.Seek(0);
    Check(f.Write("two\r\n", 5), "append after a seek to the start");
  }
  Check(ReadWhole(env, log) == "one\r\ntwo\r\n", "appended writes go to the end");

  File f;
  Check(env->Open(dir + "CUT.DAT", OpenMode::kCreate, Share::kDenyNone, &f) && f.Write("abcdef", 6),
        "kCreate writes");
  Check(f.Size() == 6 && f.Truncate(2) && f.Size() == 2, "truncate an open file");
  // The file is 2 bytes long here. One byte written at offset 10 makes it 11 long; what the gap at
  // offsets 2 to 9 holds is not checked.
  Check(f.Seek(10) && f.Write("z", 1) && f.Size() == 11, "a write past the end extends the file");
  f.Close();
  Check(env->FileSize(dir + "CUT.DAT") == 11, "file size by name");
  {
    File p;
    char two[2] = {};
    // The position is put at 1, away from both 0 and the end of the transfer at 2, so any movement
    // shows in Tell. On Windows a read or write at a given offset through a synchronous handle
    // moves the file position, so it takes extra care to keep it.
    Check(env->Open(dir + "CUT.DAT", OpenMode::kUpdate, Share::kDenyNone, &p) && p.Seek(1) &&
              p.PositionalWrite(0, "AB", 2) && p.PositionalRead(0, two, 2) == 2 &&
              two[0] == 'A' && two[1] == 'B' && p.Tell() == 1,
          "positional reads and writes leave the position");
  }
  Check(env->FileExists(dir + "cut.dat"), "file names ignore case");
  // SUB must have been made by the caller; if it were missing, this check would pass without
  // testing anything.
  Check(!env->FileExists(dir + "SUB"), "a directory is not a file");

  Check(WriteWhole(env, dir + "OLD.DAT", "old") && WriteWhole(env, dir + "NEW.DAT", "new"),
        "write the rename files");
  // The target exists on purpose: a plain MoveFile on Windows refuses to replace a file.
  Check(env->RenameFile(dir + "NEW.DAT", dir + "OLD.DAT"), "rename over an existing file");
  Check(ReadWhole(env, dir + "OLD.DAT") == "new" && !env->FileExists(dir + "NEW.DAT"),
        "the renamed file replaced the target");

  // The squash's replacement: data synced, renames durable by the time the
  // directory is synced (here at once), the writeback hint harmless.
  {
    File n;
    Check(env->Open(dir + "NEW.DAT", OpenMode::kCreate, Share::kDenyReadWrite, &n) &&
              n.Write("newer", 5),
          "write the file of an unsynced rename");
    n.StartWriteback();
    Check(n.SyncData(), "sync a file's data");
  }
  Check(env->RenameFileUnsynced(dir + "NEW.DAT", dir + "OLD.DAT") && env->SyncDirectory(dir),
        "an unsynced rename over an existing file, then the directory synced");
  Check(ReadWhole(env, dir + "OLD.DAT") == "newer" && !env->FileExists(dir + "NEW.DAT"),
        "the unsynced rename replaced the target");

  Check(env->SetReadOnly(dir + "OLD.DAT", true), "mark read-only");
  Check(!env->DeleteFile(dir + "OLD.DAT"), "a read-only file is not deleted");
  Check(env->SetReadOnly(dir + "OLD.DAT", false) && env->DeleteFile(dir + "OLD.DAT"),
        "writable again, it is deleted");
  Check(!env->DeleteFile(dir + "OLD.DAT"), "deleting a missing file fails");

  File device;
  // NUL can be opened under Windows like a file and reads as empty, so a data file of that name
  // would look valid but hold nothing.
  Check(!env->Open("NUL", OpenMode::kRead, Share::kDenyNone, &device),
        "a device is not opened as a data file");
  Check(env->Open("NUL", OpenMode::kAppendText, Share::kDenyNone, &device),
        "a log may go to a device");
}

void Directories(Env* env, const std::string& dir) {
  const std::string msgs = dir + "MSGS\\";
  // Two names match *.MSG, one of them in lower case. 1.MSGX is there because a Windows wildcard
  // search also compares short 8.3 names, where a longer extension is cut to three letters and
  // could match.
  for (const char* name : {"2.MSG", "b.msg", "1.MSGX", "NOTE.TXT"}) {
    Check(WriteWhole(env, msgs + name, "x"), "write a directory entry");
  }
  // 3.MSG also fits the pattern of the search below, which has to leave it out because it is a
  // directory.
  Check(env->DirectoryExists(msgs + "3.MSG") && !env->FileExists(msgs + "3.MSG"),
        "a directory is a directory");
  std::vector<std::string> names = env->ListFiles(msgs, "*.MSG");
  // The search promises no order; sorted by byte value, "2.MSG" comes before "b.msg".
  std::sort(names.begin(), names.end());
  Check(names == std::vector<std::string>({"2.MSG", "b.msg"}),
        "the search returns the matching files only");
  Check(env->FindFileInDirectory(msgs, "NOTE.txt").size() > 0, "a file found ignoring case");

  qx::Directory opened;
  Check(!env->OpenDirectory(msgs + "NOTE.TXT", &opened), "a file is not opened as a directory");
  Check(env->OpenDirectory(dir + "MSGS", &opened), "open a directory");
  File f;
  // f stays open deny-read/write until its Close below, so that the deny-none open through g has
  // something to collide with. That collision must give kFailed, not kNotFound, because the name
  // does exist.
  Check(env->OpenInDirectory(opened, "2.MSG", OpenMode::kRead, Share::kDenyReadWrite, &f) ==
            qx::OpenStatus::kOpened,
        "open a file by its name in the directory");
  File g;
  Check(env->OpenInDirectory(opened, "2.MSG", OpenMode::kRead, Share::kDenyNone, &g) ==
            qx::OpenStatus::kFailed,
        "the sharing holds for a file opened by name");
  f.Close();
  Check(env->OpenInDirectory(opened, "9.MSG", OpenMode::kRead, Share::kDenyNone, &f) ==
            qx::OpenStatus::kNotFound,
        "a missing name is told apart");
  // The name exists but cannot be opened as a file, so the answer must differ from that for 9.MSG
  // above.
  Check(env->OpenInDirectory(opened, "3.MSG", OpenMode::kRead, Share::kDenyNone, &f) ==
            qx::OpenStatus::kFailed,
        "a directory of that name is a failure");
  Check(env->OpenInDirectory(opened, "9.MSG", OpenMode::kCreateNew, Share::kDenyNone, &f) ==
                qx::OpenStatus::kOpened &&
            f.Write("n", 1),
        "create a file by name in the directory");
  f.Close();
  Check(env->OpenInDirectory(opened, "9.MSG", OpenMode::kCreateNew, Share::kDenyNone, &f) ==
            qx::OpenStatus::kFailed,
        "an exclusive create of an existing name fails");
  Check(env->DeleteFile(msgs + "9.MSG"), "delete the created file");
  Check(env->FindFileInDirectory(msgs, "NONE.TXT").empty(), "a missing file is not found");

  // Files published whole: under the temporary name until published, never
  // over an existing name in any spelling.
  const std::string temp = "QX$$$$$$.$$$";
  Check(WriteWhole(env, msgs + temp, "stale"), "a temporary file left behind");
  qx::UnpublishedFile pending;
  // The leftover under the temporary name must neither block the creation nor show up in the
  // result: the file published below has to read "whole", not "stale".
  Check(env->CreateUnpublished(opened, temp, &pending) && pending.file.Write("whole", 5),
        "an unpublished file over a stale temporary one");
  std::string name = "2.msg";
  // A refusal must leave pending usable: the next check publishes the same file under another name
  // without writing it again.
  Check(env->Publish(opened, &pending, temp, &name) == qx::PublishResult::kExists &&
            ReadWhole(env, msgs + "2.MSG") == "x",
        "publishing over another spelling of an existing name is refused");
  name = "7.MSG";
  Check(env->Publish(opened, &pending, temp, &name) == qx::PublishResult::kDone &&
            name == "7.MSG" && ReadWhole(env, msgs + "7.MSG") == "whole" &&
            !env->FileExists(msgs + temp),
        "the file is published whole under the next name");
  Check(env->CreateUnpublished(opened, temp, &pending), "a second unpublished file");
  env->DiscardUnpublished(opened, &pending, temp);
  Check(!env->FileExists(msgs + temp), "a discarded file leaves nothing");
  Check(env->DeleteFile(msgs + "7.MSG"), "delete the published file");
  qx::DirectoryWatch watch;
  std::vector<std::string> others;
  // A false result with an empty list is the expected answer here, not a failure.
  Check(!env->WatchDirectory(opened, "*.MSG", &watch, &others) && others.empty(),
        "no watch of a directory: names are looked up");

  uint64_t bytes = 0;
  Check(env->FreeSpace(msgs, &bytes) && bytes > 0, "free space of the directory");

  std::string value;
  Check(env->GetVariable("QX_CHECK_DIRS", &value), "a variable of the environment");
  Check(env->SearchDirectories("QX_CHECK_DIRS") ==
            std::vector<std::string>({"C:\\A\\", "D:\\B\\", "E:\\C D\\"}),
        "the directories of a variable, split on ';', each ending in a separator");
  Check(!env->GetVariable("QX_CHECK_UNSET", &value), "an unset variable");
}

void SmallFiles(Env* env, const std::string& dir) {
  const std::string path = dir + "MSGS\\HI_WATER.MRK";
  // The length is passed along because the data holds zero bytes; taken as a C string it would end
  // after the first byte.
  Check(qx::ReplaceSmallFile(env, path, "\x05\0\0\0", 4), "a small file created by replacement");
  // The replacement has to cope with a leftover of this name and also clear it away, as the last
  // check of the group confirms.
  Check(WriteWhole(env, dir + "MSGS\\HI_WATER.$$$", "left"), "a temporary file left over");
  Check(qx::ReplaceSmallFile(env, path, "\x07\0\0\0", 4), "a small file replaced");
  Check(ReadWhole(env, path) == std::string("\x07\0\0\0", 4), "the new contents in place");
  Check(!env->FileExists(dir + "MSGS\\HI_WATER.$$$"), "no temporary file left");

  File f;
  Check(env->Open(path, OpenMode::kRead | qx::kNoFollow, Share::kDenyNone, &f),
        "a plain file opens without following links");
  Check(!env->IsSymbolicLink(path), "a plain file is no link");
  // (Wine shows the host's symbolic links as plain files, so the refusal of
  // a reparse point cannot be checked here.)
}

// Dates are compared in their packed DOS form on both sides, so the two-second steps of DOS time
// cannot cause a mismatch.
void Times(Env* env, const std::string& dir) {
  const std::string path = dir + "MBASES.DAT";
  Check(WriteWhole(env, path, "m"), "write the dated file");
  qx::CivilTime t;
  t.year = 2024;
  t.month = 5;
  t.day = 6;
  t.hour = 12;
  t.minute = 34;
  t.second = 56;
  Check(env->SetFileDosTime(path, qx::DosDate(t), qx::DosTime(t)), "set a DOS date and time");
  uint16_t date = 0;
  uint16_t time = 0;
  Check(env->GetFileDosTime(path, &date, &time) && date == qx::DosDate(t) && time == qx::DosTime(t),
        "the DOS date and time read back");
  {
    // Held by another open, its date can still be set back.
    File held;
    Check(env->Open(path, OpenMode::kUpdate, Share::kDenyNone, &held), "open the dated file");
    // A different day from the one set before, so that the later read cannot pass on the old date.
    t.day = 7;
    Check(env->SetFileDosTime(path, qx::DosDate(t), qx::DosTime(t)),
          "set the date of a file that is open");
  }
  // Read after held has gone out of scope, so closing that handle must not disturb the date
  // either.
  Check(env->GetFileDosTime(path, &date, &time) && date == qx::DosDate(t), "the new date stays");
  Check(!env->GetFileDosTime(dir + "MISSING.DAT", &date, &time), "no date for a missing file");
}

// Run with TZ=EST5EDT in a directory where SUMMER.DAT was last written at
// 2024-07-15 17:45:30 UTC and WINTER.DAT at 2024-01-15 18:45:30 UTC: both
// are 13:45:30 local, each with the daylight saving of its own date whatever
// the date of the check.  SET7.DAT and SET1.DAT are set to 13:45:30 local
// on those dates, for the caller to read back.
void DaylightTimes(Env* env, const std::string& dir) {
  struct Case {
    const char* read;
    const char* set;
    int month;
  } cases[] = {{"SUMMER.DAT", "SET7.DAT", 7}, {"WINTER.DAT", "SET1.DAT", 1}};
  for (const Case& c : cases) {
    qx::CivilTime t;
    t.year = 2024;
    t.month = c.month;
    t.day = 15;
    t.hour = 13;
    t.minute = 45;
    // An even number of seconds, which DOS time can hold exactly; the caller compares the
    // resulting file time to the second.
    t.second = 30;
    uint16_t date = 0;
    uint16_t time = 0;
    // Eastern time is UTC-4 in July and UTC-5 in January, so 17:45:30 and 18:45:30 both give
    // 13:45:30. Applying today's offset to both files would put one of them an hour off. The file
    // name serves as the failure text.
    Check(env->GetFileDosTime(dir + c.read, &date, &time) && date == qx::DosDate(t) &&
              time == qx::DosTime(t),
          c.read);
    // The write stamps the file with the current time, so the date has to be set after it.
    Check(WriteWhole(env, dir + c.set, "t") &&
              env->SetFileDosTime(dir + c.set, qx::DosDate(t), qx::DosTime(t)),
          c.set);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: env_check <empty directory>\n");
    return 100;
  }
  std::string dir = argv[1];
  // The checks build paths by appending names directly to dir.
  if (dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
  Env* env = Env::Default();
  std::string value;
  // Only the presence of the variable counts, not its value. This branch makes four checks at
  // most, so its count needs no cap.
  if (env->GetVariable("QX_CHECK_DST", &value)) {
    DaylightTimes(env, dir);
    std::fflush(stdout);
    return gFailures;
  }
  Sharing(env, dir);
  ByteLock(env, dir);
  FileOperations(env, dir);
  Directories(env, dir);
  SmallFiles(env, dir);
  Times(env, dir);
  std::fflush(stdout);
  // Capped to stay apart from the 100 of the usage error, and because a caller that sees only the
  // low 8 bits of the exit code would take 256 failures for 0.
  return gFailures > 99 ? 99 : gFailures;
}

#endif  // _WIN32
