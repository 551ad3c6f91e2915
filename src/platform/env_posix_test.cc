// Tests of the POSIX Env: the DOS path resolver, sharing and byte locks
// against other open files and other processes, the directory search, file
// times and the time zone, and the break handling.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/posix/path_resolver.h"

namespace qx {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Sets an environment variable for the life of the object, then puts the old
// value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    tzset();
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
    tzset();
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// A fresh temporary directory, named by drive Q: while the test runs.
class EnvPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx_env_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    drive_ = std::make_unique<ScopedVariable>("QUERNIX_DRIVE_Q", root_.c_str());
  }
  void TearDown() override {
    drive_.reset();
    std::string cmd = "chmod -R u+w '" + root_ + "' && rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string Native(const std::string& relative) const { return root_ + "/" + relative; }
  void MakeDir(const std::string& relative) const {
    ASSERT_EQ(mkdir(Native(relative).c_str(), 0777), 0) << relative;
  }
  void MakeFile(const std::string& relative, const std::string& content = "") const {
    std::ofstream(Native(relative), std::ios::binary) << content;
  }
  std::string Content(const std::string& relative) const {
    std::ifstream in(Native(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Env* env_ = Env::Default();
  std::string root_;
  std::unique_ptr<ScopedVariable> drive_;
};

TEST_F(EnvPosixTest, ResolverMapsDosPathsOntoExistingEntries) {
  MakeDir("Msgs");
  MakeFile("Msgs/General.HDR");
  MakeDir("ECHO");
  struct Case {
    const char* dos;
    std::string native;
  } cases[] = {
      {"Q:\\MSGS\\GENERAL.HDR", Native("Msgs/General.HDR")},
      {"q:/msgs/general.hdr", Native("Msgs/General.HDR")},
      {"Q:\\Msgs/General.HDR", Native("Msgs/General.HDR")},
      // Missing components keep the name as written, below a matched one too.
      {"Q:\\MSGS\\2.MSG", Native("Msgs/2.MSG")},
      {"Q:\\echo\\NEW\\X.MSG", Native("ECHO/NEW/X.MSG")},
      // Directory strings keep their trailing separator; doubled separators
      // collapse.
      {"Q:\\MSGS\\", Native("Msgs/")},
      {"Q:\\\\echo\\\\", Native("ECHO/")},
      {"Q:\\", root_ + "/"},
      {"Q:", root_},
      {"\\no_such_qx_dir\\A", "/no_such_qx_dir/A"},
      {"NO_SUCH_QX_DIR\\A\\", "NO_SUCH_QX_DIR/A/"},
      {"./x", "./x"},
  };
  for (const Case& c : cases) {
    std::string native;
    EXPECT_TRUE(ResolveDosPath(c.dos, &native)) << c.dos;
    EXPECT_EQ(native, c.native) << c.dos;
  }
}

TEST_F(EnvPosixTest, ResolverPrefersTheExactNameAndFailsWithoutDriveVariable) {
  MakeFile("abc", "lower");
  MakeFile("ABC", "upper");
  std::string native;
  ASSERT_TRUE(ResolveDosPath("Q:\\ABC", &native));
  EXPECT_EQ(native, Native("ABC"));
  ASSERT_TRUE(ResolveDosPath("Q:\\abc", &native));
  EXPECT_EQ(native, Native("abc"));

  ScopedVariable noDrive("QUERNIX_DRIVE_Y", nullptr);
  ScopedVariable emptyDrive("QUERNIX_DRIVE_X", "");
  EXPECT_FALSE(ResolveDosPath("Y:\\RG\\RENEGADE.DAT", &native));
  EXPECT_FALSE(ResolveDosPath("x:\\RG\\RENEGADE.DAT", &native));
  EXPECT_FALSE(ResolveDosPath("", &native));
  File f;
  EXPECT_FALSE(env_->Open("Y:\\RG\\RENEGADE.DAT", OpenMode::kCreate, Share::kDenyNone, &f));
}

TEST_F(EnvPosixTest, FilesAreCreatedUnderTheNameAsWrittenAndFoundIgnoringCase) {
  MakeDir("Fido");
  File f;
  ASSERT_TRUE(env_->Open("Q:\\FIDO\\HI_WATER.MRK", OpenMode::kCreate, Share::kDenyNone, &f));
  ASSERT_TRUE(f.Write("\x0b\x00", 2));
  f.Close();
  EXPECT_EQ(Content("Fido/HI_WATER.MRK"), std::string("\x0b\x00", 2));
  EXPECT_TRUE(env_->FileExists("q:\\fido\\hi_water.mrk"));
  EXPECT_FALSE(env_->FileExists("Q:\\FIDO"));
  EXPECT_TRUE(env_->DirectoryExists("Q:\\FIDO\\"));
  EXPECT_EQ(env_->FileSize("Q:\\fido\\Hi_Water.Mrk"), 2);
  EXPECT_EQ(env_->FileSize("Q:\\FIDO\\NONE.MSG"), -1);
}

// Stored messages are created as "*.msg", the only form the FidoNet programs
// of POSIX systems look for; an existing file is used in whatever case it
// has, and every other name is created as written.
TEST_F(EnvPosixTest, MessageFilesAreCreatedWithLowerCaseNames) {
  MakeDir("Net");
  MakeFile("Net/3.MSG", "old");
  MakeFile("Net/TMP.X", "moved");
  struct Case {
    const char* dos;
    OpenMode mode;
    const char* created;  // native name under Net/
  } cases[] = {
      {"Q:\\NET\\2.MSG", OpenMode::kCreateNew, "2.msg"},
      {"Q:\\NET\\10.Msg", OpenMode::kCreate, "10.msg"},
      {"Q:\\NET\\ANN.MSG", OpenMode::kAppendText, "ann.msg"},
      {"Q:\\NET\\3.msg", OpenMode::kCreate, "3.MSG"},  // exists: kept
      {"Q:\\NET\\HI_WATER.MRK", OpenMode::kCreate, "HI_WATER.MRK"},
      {"Q:\\NET\\MSG", OpenMode::kCreate, "MSG"},
      {"Q:\\NET\\.MSG", OpenMode::kCreate, ".MSG"},
  };
  for (const Case& c : cases) {
    File f;
    ASSERT_TRUE(env_->Open(c.dos, c.mode, Share::kDenyNone, &f)) << c.dos;
    f.Close();
    struct stat st;
    EXPECT_EQ(lstat(Native(std::string("Net/") + c.created).c_str(), &st), 0) << c.dos;
  }
  EXPECT_EQ(Content("Net/3.MSG"), "");
  // Only the file's own name changes, and the file is found as written.
  MakeDir("Echo");
  File f;
  ASSERT_TRUE(env_->Open("Q:\\ECHO\\4.MSG", OpenMode::kCreateNew, Share::kDenyNone, &f));
  f.Close();
  EXPECT_EQ(Content("Echo/4.msg"), "");
  EXPECT_TRUE(env_->FileExists("Q:\\ECHO\\4.MSG"));
  EXPECT_THAT(env_->ListFiles("Q:\\ECHO\\", "*.MSG"), ElementsAre("4.msg"));
  // A rename target is created like a file.
  ASSERT_TRUE(env_->RenameFile("Q:\\NET\\TMP.X", "Q:\\NET\\6.MSG"));
  EXPECT_EQ(Content("Net/6.msg"), "moved");
  // Other uses keep the name as written; a directory string is no file.
  std::string native;
  ASSERT_TRUE(ResolveDosPath("Q:\\NET\\7.MSG", &native));
  EXPECT_EQ(native, Native("Net/7.MSG"));
  ASSERT_TRUE(ResolveDosPath("Q:\\NET\\7.MSG\\", &native, ResolveFor::kCreate));
  EXPECT_EQ(native, Native("Net/7.MSG/"));
}

TEST_F(EnvPosixTest, OpenModes) {
  File f;
  EXPECT_FALSE(env_->Open("Q:\\A.DAT", OpenMode::kRead, Share::kDenyNone, &f));
  EXPECT_FALSE(env_->Open("Q:\\A.DAT", OpenMode::kUpdate, Share::kDenyNone, &f));
  ASSERT_TRUE(env_->Open("Q:\\A.DAT", OpenMode::kCreateNew, Share::kDenyNone, &f));
  ASSERT_TRUE(f.WriteAt(4, "xy", 2));  // the gap reads as zeros
  f.Close();
  EXPECT_EQ(Content("A.DAT"), std::string("\0\0\0\0xy", 6));
  EXPECT_FALSE(env_->Open("Q:\\a.dat", OpenMode::kCreateNew, Share::kDenyNone, &f));

  ASSERT_TRUE(env_->Open("Q:\\a.dat", OpenMode::kAppendText, Share::kDenyNone, &f));
  ASSERT_TRUE(f.WriteAt(0, "L\r\n", 3));  // appends whatever the position
  f.Close();
  EXPECT_EQ(Content("A.DAT"), std::string("\0\0\0\0xyL\r\n", 9));

  ASSERT_TRUE(env_->Open("Q:\\A.DAT", OpenMode::kUpdate, Share::kDenyNone, &f));
  char buf[16];
  EXPECT_EQ(f.ReadAt(4, buf, sizeof buf), 5);
  EXPECT_EQ(f.Read(buf, sizeof buf), 0);
  EXPECT_TRUE(f.ReadExactAt(5, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "yL\r\n");
  EXPECT_FALSE(f.ReadExactAt(5, buf, 5));  // the file ends first
  EXPECT_FALSE(f.ReadExactAt(-1, buf, 1));
  EXPECT_EQ(f.Size(), 9);
  EXPECT_TRUE(f.Truncate(2));
  EXPECT_EQ(f.Size(), 2);
  f.Close();

  ASSERT_TRUE(env_->Open("Q:\\A.DAT", OpenMode::kCreate, Share::kDenyNone, &f));
  EXPECT_EQ(f.Size(), 0);
  f.Close();

  // A directory is not a file.
  MakeDir("D");
  EXPECT_FALSE(env_->Open("Q:\\D", OpenMode::kRead, Share::kDenyNone, &f));
  EXPECT_FALSE(f.IsOpen());
}

TEST_F(EnvPosixTest, PositionalReadsAndWritesLeaveThePosition) {
  MakeFile("P.HDR", "abcdefgh");
  File f;
  ASSERT_TRUE(env_->Open("Q:\\P.HDR", OpenMode::kUpdate, Share::kDenyNone, &f));
  ASSERT_TRUE(f.Seek(2));
  char buf[8];
  EXPECT_EQ(f.PositionalRead(5, buf, sizeof buf), 3);  // the file ends first
  EXPECT_EQ(std::string(buf, 3), "fgh");
  EXPECT_TRUE(f.PositionalWrite(6, "XY", 2));
  EXPECT_TRUE(f.PositionalWrite(10, "Z", 1));  // past the end: zeros between
  EXPECT_EQ(f.PositionalRead(-1, buf, 1), -1);
  EXPECT_EQ(f.Tell(), 2);
  EXPECT_EQ(f.Read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "cd");
  f.Close();
  EXPECT_EQ(Content("P.HDR"), std::string("abcdefXY\0\0Z", 11));
}

TEST_F(EnvPosixTest, FilesOpenByTheirNamesInAnOpenedDirectory) {
  MakeDir("FIDO");
  MakeDir("FIDO/Area");
  MakeFile("FIDO/Area/2.msg", "hello");
  ASSERT_EQ(mkfifo(Native("FIDO/Area/3.MSG").c_str(), 0666), 0);
  MakeDir("FIDO/Area/4.MSG");
  Directory dir;
  EXPECT_FALSE(env_->OpenDirectory("Q:\\FIDO\\AREA\\2.MSG", &dir));  // a file
  EXPECT_FALSE(env_->OpenDirectory("Q:\\FIDO\\NONE\\", &dir));
  // The directory's path is resolved ignoring case, once.
  ASSERT_TRUE(env_->OpenDirectory("Q:\\FIDO\\AREA\\", &dir));
  EXPECT_EQ(dir.path(), "Q:\\FIDO\\AREA\\");

  File f, g;
  ASSERT_EQ(env_->OpenInDirectory(dir, "2.msg", OpenMode::kRead, Share::kDenyReadWrite, &f),
            OpenStatus::kOpened);
  EXPECT_EQ(f.OpenedLength(), 5);
  char buf[8];
  EXPECT_EQ(f.Read(buf, sizeof buf), 5);
  // The sharing holds as with Open.
  EXPECT_EQ(env_->OpenInDirectory(dir, "2.msg", OpenMode::kRead, Share::kDenyNone, &g),
            OpenStatus::kFailed);
  f.Close();

  struct Case {
    const char* name;
    OpenMode mode;
    OpenStatus expected;
  } cases[] = {
      {"2.MSG", OpenMode::kRead, OpenStatus::kNotFound},  // names are taken as they are
      {"6.MSG", OpenMode::kUpdate, OpenStatus::kNotFound},
      {"3.MSG", OpenMode::kRead, OpenStatus::kFailed},    // a FIFO: no wait, no open
      {"4.MSG", OpenMode::kRead, OpenStatus::kFailed},    // a directory
      {"2.msg", OpenMode::kCreateNew, OpenStatus::kFailed},
      {"..", OpenMode::kRead, OpenStatus::kFailed},
      {"../Area/2.msg", OpenMode::kRead, OpenStatus::kFailed},
      {"", OpenMode::kRead, OpenStatus::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(env_->OpenInDirectory(dir, c.name, c.mode, Share::kDenyNone, &f), c.expected)
        << c.name;
    EXPECT_FALSE(f.IsOpen()) << c.name;
  }

  ASSERT_EQ(env_->OpenInDirectory(dir, "5.MSG", OpenMode::kCreateNew, Share::kDenyNone, &f),
            OpenStatus::kOpened);
  EXPECT_EQ(f.OpenedLength(), 0);
  ASSERT_TRUE(f.Write("new", 3));
  f.Close();
  EXPECT_EQ(Content("FIDO/Area/5.MSG"), "new");
  dir.Close();
  EXPECT_FALSE(dir.IsOpen());
  EXPECT_EQ(env_->OpenInDirectory(dir, "5.MSG", OpenMode::kRead, Share::kDenyNone, &f),
            OpenStatus::kFailed);
}

// The names of a native directory, sorted.
std::vector<std::string> Entries(const std::string& native) {
  std::vector<std::string> names;
  DIR* d = opendir(native.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(EnvPosixTest, FilesArePublishedWholeAndNeverOverAnything) {
  MakeDir("AREA");
  MakeFile("AREA/3.msg", "old");
  MakeDir("AREA/4.msg");
  Directory dir;
  ASSERT_TRUE(env_->OpenDirectory("Q:\\AREA\\", &dir));
  const std::string temp = "QX$$$$$$.$$$";
  const std::vector<std::string> before = {"3.msg", "4.msg"};

  UnpublishedFile pending;
  ASSERT_TRUE(env_->CreateUnpublished(dir, temp, &pending));
  ASSERT_TRUE(pending.file.Write("whole", 5));
  // While it is written, no name shows it: a stop here leaves nothing.
  EXPECT_EQ(Entries(Native("AREA")), before);

  // An existing file or directory is never replaced; the file stays
  // unpublished for the next name.
  for (const char* taken : {"3.MSG", "4.MSG"}) {
    std::string name = taken;
    EXPECT_EQ(env_->Publish(dir, &pending, temp, &name), PublishResult::kExists) << taken;
  }
  EXPECT_EQ(Content("AREA/3.msg"), "old");
  EXPECT_EQ(Entries(Native("AREA")), before);

  // A message name gets the lower case of every created message file.
  std::string name = "5.MSG";
  ASSERT_EQ(env_->Publish(dir, &pending, temp, &name), PublishResult::kDone);
  EXPECT_EQ(name, "5.msg");
  EXPECT_FALSE(pending.file.IsOpen());
  EXPECT_EQ(Content("AREA/5.msg"), "whole");

  // A discarded file leaves nothing; a name that leads out is refused.
  ASSERT_TRUE(env_->CreateUnpublished(dir, temp, &pending));
  env_->DiscardUnpublished(dir, &pending, temp);
  ASSERT_TRUE(env_->CreateUnpublished(dir, temp, &pending));
  name = "../6.msg";
  EXPECT_EQ(env_->Publish(dir, &pending, temp, &name), PublishResult::kFailed);
  EXPECT_FALSE(pending.file.IsOpen());
  EXPECT_EQ(Entries(Native("AREA")), (std::vector<std::string>{"3.msg", "4.msg", "5.msg"}));
  EXPECT_EQ(Entries(root_), (std::vector<std::string>{"AREA"}));
}

TEST_F(EnvPosixTest, AWatchTellsTheNamesThatAppearAndTheEntriesThatAreNoFile) {
  MakeDir("AREA");
  MakeFile("AREA/2.msg");
  MakeDir("AREA/4.MSG");
  MakeDir("AREA/NOTES");
  ASSERT_EQ(symlink("2.msg", Native("AREA/5.MSG").c_str()), 0);  // a link to a file is a file
  Directory dir;
  ASSERT_TRUE(env_->OpenDirectory("Q:\\AREA\\", &dir));
  DirectoryWatch watch;
  std::vector<std::string> others;
  ASSERT_TRUE(env_->WatchDirectory(dir, "*.MSG", &watch, &others));
  EXPECT_EQ(others, std::vector<std::string>{"4.MSG"});

  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(env_->ReadWatch(watch, &names));
  EXPECT_TRUE(names.empty());
  // Created, renamed in, published, by this process or another; a deletion
  // is no newcomer.
  MakeFile("AREA/7.MSG");
  MakeFile("AREA/x.tmp");
  ASSERT_EQ(rename(Native("AREA/x.tmp").c_str(), Native("AREA/8.Msg").c_str()), 0);
  ASSERT_EQ(unlink(Native("AREA/2.msg").c_str()), 0);
  UnpublishedFile pending;
  ASSERT_TRUE(env_->CreateUnpublished(dir, "QX$$$$$$.$$$", &pending));
  std::string name = "9.MSG";
  ASSERT_EQ(env_->Publish(dir, &pending, "QX$$$$$$.$$$", &name), PublishResult::kDone);
  ASSERT_EQ(std::system(("touch '" + Native("AREA/10.MSG") + "'").c_str()), 0);
  ASSERT_TRUE(env_->ReadWatch(watch, &names));
  EXPECT_THAT(names, ElementsAre("7.MSG", "x.tmp", "8.Msg", "9.msg", "10.MSG"));
  ASSERT_TRUE(env_->ReadWatch(watch, &names));
  EXPECT_TRUE(names.empty());
  watch.Close();
  EXPECT_FALSE(env_->ReadWatch(watch, &names));
}

TEST_F(EnvPosixTest, OnlyRegularFilesOpenExceptDevicesForALog) {
  ASSERT_EQ(mkfifo(Native("BASE.HDR").c_str(), 0666), 0);
  File f;
  EXPECT_FALSE(env_->Open("Q:\\BASE.HDR", OpenMode::kRead, Share::kDenyNone, &f));
  EXPECT_FALSE(env_->Open("Q:\\BASE.HDR", OpenMode::kUpdate, Share::kDenyNone, &f));
  // A terminal neither, but a log may be appended to a device.
  EXPECT_FALSE(env_->Open("/dev/tty", OpenMode::kRead, Share::kDenyNone, &f));
  EXPECT_TRUE(env_->Open("/dev/null", OpenMode::kAppendText, Share::kDenyNone, &f));
}

TEST_F(EnvPosixTest, SharingBetweenOpenFiles) {
  MakeFile("B.HDR", "data");
  File a, b, c;
  ASSERT_TRUE(env_->Open("Q:\\B.HDR", OpenMode::kUpdate, Share::kDenyNone, &a));
  ASSERT_TRUE(env_->Open("Q:\\B.HDR", OpenMode::kRead, Share::kDenyNone, &b));
  EXPECT_FALSE(env_->Open("Q:\\B.HDR", OpenMode::kUpdate, Share::kDenyReadWrite, &c));
  a.Close();
  EXPECT_FALSE(env_->Open("Q:\\B.HDR", OpenMode::kUpdate, Share::kDenyReadWrite, &c));
  b.Close();
  ASSERT_TRUE(env_->Open("Q:\\B.HDR", OpenMode::kUpdate, Share::kDenyReadWrite, &c));
  EXPECT_FALSE(env_->Open("Q:\\B.HDR", OpenMode::kRead, Share::kDenyNone, &a));
  // "wb" over a held file fails without cutting it.
  EXPECT_FALSE(env_->Open("Q:\\B.HDR", OpenMode::kCreate, Share::kDenyNone, &a));
  EXPECT_EQ(Content("B.HDR"), "data");
}

// Runs `child` in a forked process that signals readiness through a pipe and
// then waits until the parent closes its end; returns the child's pid.
template <typename F>
pid_t ForkHolder(F child, int* release_fd) {
  int ready[2];
  int release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return -1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(release[1]);
    const char ok = child() ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = '0';
  if (read(ready[0], &ok, 1) != 1 || ok != '1') {
    close(ready[0]);
    close(release[1]);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  close(ready[0]);
  *release_fd = release[1];
  return pid;
}

void ReleaseHolder(pid_t pid, int release_fd) {
  close(release_fd);
  int status = 0;
  waitpid(pid, &status, 0);
}

// The sharing of an open file changed in place, as the toss holds its base
// alone while a batch goes out: refused while another holds the file, and
// then the file keeps its shared lock.
TEST_F(EnvPosixTest, SharingChangesInPlace) {
  MakeFile("B.DAT", "data");
  File a, b, c;
  ASSERT_TRUE(env_->Open("Q:\\B.DAT", OpenMode::kUpdate, Share::kDenyNone, &a));
  ASSERT_TRUE(env_->Open("Q:\\B.DAT", OpenMode::kRead, Share::kDenyNone, &b));
  EXPECT_FALSE(a.ChangeSharing(Share::kDenyReadWrite));
  b.Close();
  EXPECT_FALSE(env_->Open("Q:\\B.DAT", OpenMode::kRead, Share::kDenyReadWrite, &c));
  ASSERT_TRUE(a.ChangeSharing(Share::kDenyReadWrite));
  EXPECT_FALSE(env_->Open("Q:\\B.DAT", OpenMode::kRead, Share::kDenyNone, &c));
  ASSERT_TRUE(a.ChangeSharing(Share::kDenyNone));
  ASSERT_TRUE(env_->Open("Q:\\B.DAT", OpenMode::kRead, Share::kDenyNone, &c));
  EXPECT_FALSE(a.ChangeSharing(Share::kDenyWrite));  // only the two sharings
  EXPECT_TRUE(a.WriteAt(0, "DATA", 4));
  a.Close();
  EXPECT_EQ(Content("B.DAT"), "DATA");
}

TEST_F(EnvPosixTest, SharingAgainstAnotherProcessHoldingAnFlock) {
  MakeFile("C.HDR", "x");
  const std::string native = Native("C.HDR");
  for (int op : {LOCK_SH, LOCK_EX}) {
    int release = -1;
    const pid_t pid = ForkHolder(
        [&] {
          const int fd = open(native.c_str(), O_RDWR);
          return fd >= 0 && flock(fd, op | LOCK_NB) == 0;
        },
        &release);
    ASSERT_GT(pid, 0);
    File f;
    EXPECT_FALSE(env_->Open("Q:\\C.HDR", OpenMode::kUpdate, Share::kDenyReadWrite, &f)) << op;
    EXPECT_EQ(env_->Open("Q:\\C.HDR", OpenMode::kUpdate, Share::kDenyNone, &f), op == LOCK_SH)
        << op;
    f.Close();
    ReleaseHolder(pid, release);
    EXPECT_TRUE(env_->Open("Q:\\C.HDR", OpenMode::kUpdate, Share::kDenyReadWrite, &f)) << op;
  }
}

TEST_F(EnvPosixTest, ByteLockAgainstAnotherOpenFileAndAnotherProcess) {
  MakeFile("D.JHR", std::string(1024, '\0'));
  File a, b;
  ASSERT_TRUE(env_->Open("Q:\\D.JHR", OpenMode::kUpdate, Share::kDenyNone, &a));
  ASSERT_TRUE(env_->Open("Q:\\D.JHR", OpenMode::kUpdate, Share::kDenyNone, &b));
  EXPECT_TRUE(a.LockByte(0));
  EXPECT_FALSE(b.LockByte(0));
  EXPECT_TRUE(b.LockByte(1));  // only the one byte is held
  EXPECT_TRUE(a.UnlockByte(0));
  EXPECT_TRUE(b.LockByte(0));
  b.Close();  // closing releases the lock
  EXPECT_TRUE(a.LockByte(0));
  a.Close();

  // A classic fcntl lock of other software on POSIX keeps us out as well.
  const std::string native = Native("D.JHR");
  int release = -1;
  const pid_t pid = ForkHolder(
      [&] {
        const int fd = open(native.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        return fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0;
      },
      &release);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(env_->Open("Q:\\D.JHR", OpenMode::kUpdate, Share::kDenyNone, &a));
  EXPECT_FALSE(a.LockByte(0));
  ReleaseHolder(pid, release);
  EXPECT_TRUE(a.LockByte(0));
}

TEST_F(EnvPosixTest, ListFilesMatchesIgnoringCaseAndSkipsDirectories) {
  MakeDir("Net");
  MakeFile("Net/1.MSG");
  MakeFile("Net/2.msg");
  MakeFile("Net/12.Msg");
  MakeFile("Net/HI_WATER.MRK");
  MakeFile("Net/3.MSGX");
  MakeDir("Net/4.MSG");
  ASSERT_EQ(symlink("1.MSG", Native("Net/5.MSG").c_str()), 0);
  ASSERT_EQ(symlink("4.MSG", Native("Net/6.MSG").c_str()), 0);
  EXPECT_THAT(env_->ListFiles("Q:\\NET\\", "*.MSG"),
              UnorderedElementsAre("1.MSG", "2.msg", "12.Msg", "5.MSG"));
  EXPECT_THAT(env_->ListFiles("q:/net/", "?.msg"), UnorderedElementsAre("1.MSG", "2.msg", "5.MSG"));
  EXPECT_THAT(env_->ListFiles("Q:\\NET\\", "hi_water.*"), ElementsAre("HI_WATER.MRK"));
  EXPECT_EQ(env_->ListFiles("Q:\\NET\\", "*.*").size(), 6u);
  EXPECT_TRUE(env_->ListFiles("Q:\\NONE\\", "*.MSG").empty());
}

// The resolver and ListFiles keep the listings of large directories in
// memory while the directory's times show no change; every change made
// after a listing was kept, also a moment later, must still be seen.
TEST_F(EnvPosixTest, DirectoryListingsKeptInMemorySeeEveryLaterChange) {
  MakeDir("Area");
  for (int n = 1; n <= 50; ++n) MakeFile("Area/" + std::to_string(n) + ".MSG");
  // Old enough for the listing to be kept (the clock has moved past the
  // directory's last change).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::string native;
  auto resolved = [&](const std::string& dos) {
    EXPECT_TRUE(ResolveDosPath(dos, &native)) << dos;
    return native.substr(native.find_last_of('/') + 1);
  };
  EXPECT_EQ(resolved("Q:\\AREA\\HI_WATER.MRK"), "HI_WATER.MRK");
  EXPECT_EQ(env_->ListFiles("Q:\\AREA\\", "*.MSG").size(), 50u);

  MakeFile("Area/hi_water.mrk");
  EXPECT_EQ(resolved("Q:\\AREA\\HI_WATER.MRK"), "hi_water.mrk");
  ASSERT_EQ(rename(Native("Area/hi_water.mrk").c_str(), Native("Area/Hi_Water.Mrk").c_str()), 0);
  EXPECT_EQ(resolved("Q:\\AREA\\HI_WATER.MRK"), "Hi_Water.Mrk");
  EXPECT_EQ(resolved("Q:\\AREA\\HI_WATER.MRK"), "Hi_Water.Mrk");
  ASSERT_EQ(unlink(Native("Area/Hi_Water.Mrk").c_str()), 0);
  EXPECT_EQ(resolved("Q:\\AREA\\HI_WATER.MRK"), "HI_WATER.MRK");
  MakeFile("Area/51.msg");
  EXPECT_EQ(env_->ListFiles("Q:\\AREA\\", "*.MSG").size(), 51u);
  EXPECT_EQ(resolved("Q:\\AREA\\ORIGINAL.TXT"), "ORIGINAL.TXT");
  MakeFile("Area/original.txt");
  EXPECT_EQ(resolved("Q:\\AREA\\ORIGINAL.TXT"), "original.txt");

  // Another directory put in its place.
  ASSERT_EQ(rename(Native("Area").c_str(), Native("Old").c_str()), 0);
  MakeDir("Area");
  MakeFile("Area/Original.Txt");
  EXPECT_EQ(resolved("Q:\\AREA\\ORIGINAL.TXT"), "Original.Txt");
  EXPECT_TRUE(env_->ListFiles("Q:\\AREA\\", "*.MSG").empty());
}

// In a large directory whose listing is not kept (it just changed), a name
// of up to ten letters is looked up in each of its spellings instead of
// reading the directory; longer names still read it.
TEST_F(EnvPosixTest, LargeDirectoriesAreProbedForShortNames) {
  MakeDir("Big");
  for (int n = 1; n <= 3000; ++n) MakeFile("Big/" + std::to_string(n) + ".MSG");
  struct stat st;
  ASSERT_EQ(stat(Native("Big").c_str(), &st), 0);
  ASSERT_GE(st.st_size, 64 * 1024);  // large enough to be probed
  std::string native;
  auto resolved = [&](const std::string& dos) {
    EXPECT_TRUE(ResolveDosPath(dos, &native)) << dos;
    return native.substr(native.find_last_of('/') + 1);
  };
  for (const char* name : {"hi_water.mrk", "Hi_Water.$$$", "QuernixLog.txt"}) {
    MakeFile(std::string("Big/") + name);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(resolved("Q:\\BIG\\" + upper), name);
  }
  EXPECT_EQ(resolved("Q:\\BIG\\NOTHERE.MRK"), "NOTHERE.MRK");
}

TEST(WildcardMatchTest, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.MSG", "1.msg", true},       {"*.MSG", ".MSG", true},
      {"*.MSG", "1.MSG.BAK", false},  {"*.MSG", "1.MSGX", false},
      {"?.MSG", "12.MSG", false},     {"*", "", true},
      {"*.*", "NOEXT", true},         {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},     {"*X*", "abc", false},
      {"QUERNIX.CFG", "quernix.cfg", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
  // A pattern of many stars against a long name ends quickly.
  const std::string stars(200, '*');
  EXPECT_FALSE(WildcardMatch((stars + "b").c_str(), std::string(5000, 'a').c_str()));
}

TEST_F(EnvPosixTest, ReadOnlyFilesAreNotDeleted) {
  MakeFile("7.MSG", "m");
  ASSERT_TRUE(env_->SetReadOnly("Q:\\7.msg", true));
  EXPECT_FALSE(env_->DeleteFile("Q:\\7.MSG"));
  EXPECT_TRUE(env_->FileExists("Q:\\7.MSG"));
  ASSERT_TRUE(env_->SetReadOnly("Q:\\7.MSG", false));
  EXPECT_TRUE(env_->DeleteFile("Q:\\7.MSG"));
  EXPECT_FALSE(env_->FileExists("Q:\\7.MSG"));
  EXPECT_FALSE(env_->DeleteFile("Q:\\7.MSG"));
  MakeDir("DIR");
  EXPECT_FALSE(env_->DeleteFile("Q:\\DIR"));
}

TEST_F(EnvPosixTest, RenameReplacesTheTargetButNotAReadOnlyOne) {
  MakeFile("NEW.HDR", "new");
  MakeFile("Base.HDR", "old");
  ASSERT_TRUE(env_->RenameFile("Q:\\NEW.HDR", "Q:\\BASE.HDR"));
  EXPECT_EQ(Content("Base.HDR"), "new");
  EXPECT_FALSE(env_->FileExists("Q:\\NEW.HDR"));

  MakeFile("NEW.HDR", "newer");
  ASSERT_TRUE(env_->SetReadOnly("Q:\\BASE.HDR", true));
  EXPECT_FALSE(env_->RenameFile("Q:\\NEW.HDR", "Q:\\BASE.HDR"));
  EXPECT_EQ(Content("Base.HDR"), "new");
  EXPECT_FALSE(env_->RenameFile("Q:\\NONE.HDR", "Q:\\OTHER.HDR"));
}

// The unsynced rename checks the target as RenameFile does; the syncs report
// success on what they can sync and failure where there is nothing; a sync
// of data, a writeback or room reserved ahead leaves the contents (and the
// length) as written.
TEST_F(EnvPosixTest, UnsyncedRenamesAndTheSyncsOfDataAndDirectories) {
  MakeDir("Msgs");
  MakeFile("Msgs/Base.DAT", "old");
  File f;
  ASSERT_TRUE(env_->Open("Q:\\MSGS\\BASE.DA1", OpenMode::kCreate, Share::kDenyReadWrite, &f));
  f.Reserve(1 << 20);
  EXPECT_EQ(f.Size(), 0);
  ASSERT_TRUE(f.Write("new text", 8));
  EXPECT_EQ(f.Size(), 8);
  f.StartWriteback();
  EXPECT_TRUE(f.SyncData());
  f.Close();
  EXPECT_FALSE(f.SyncData());  // closed
  f.StartWriteback();          // closed: nothing happens

  ASSERT_TRUE(env_->RenameFileUnsynced("Q:\\MSGS\\BASE.DA1", "Q:\\MSGS\\BASE.DAT"));
  EXPECT_EQ(Content("Msgs/Base.DAT"), "new text");
  EXPECT_FALSE(env_->FileExists("Q:\\MSGS\\BASE.DA1"));
  EXPECT_TRUE(env_->SyncDirectory("Q:\\MSGS\\"));
  EXPECT_TRUE(env_->SyncDirectory("Q:\\MSGS"));
  EXPECT_TRUE(env_->SyncDirectory(""));
  EXPECT_FALSE(env_->SyncDirectory("Q:\\NONE\\"));
  EXPECT_FALSE(env_->SyncDirectory("Q:\\MSGS\\BASE.DAT"));

  MakeFile("Msgs/Base.DA1", "newer");
  ASSERT_TRUE(env_->SetReadOnly("Q:\\MSGS\\BASE.DAT", true));
  EXPECT_FALSE(env_->RenameFileUnsynced("Q:\\MSGS\\BASE.DA1", "Q:\\MSGS\\BASE.DAT"));
  EXPECT_EQ(Content("Msgs/Base.DAT"), "new text");
  EXPECT_FALSE(env_->RenameFileUnsynced("Q:\\MSGS\\NONE.DA1", "Q:\\MSGS\\OTHER.DAT"));
}

// Without following, a final link is neither read, written through, nor
// replaced by a new file; links among the directories still lead on.
TEST_F(EnvPosixTest, NoFollowRefusesAFinalLinkButNotALinkedDirectory) {
  MakeFile("outside", "secret");
  MakeDir("MSGS");
  ASSERT_EQ(symlink(Native("outside").c_str(), Native("MSGS/5.MSG").c_str()), 0);
  ASSERT_EQ(symlink(Native("outside").c_str(), Native("MSGS/HI_WATER.MRK").c_str()), 0);
  ASSERT_EQ(symlink(Native("MSGS").c_str(), Native("LINKED").c_str()), 0);
  MakeFile("MSGS/2.MSG", "real");

  File f;
  for (OpenMode mode : {OpenMode::kRead, OpenMode::kUpdate, OpenMode::kCreate}) {
    EXPECT_FALSE(env_->Open("Q:\\MSGS\\5.MSG", mode | kNoFollow, Share::kDenyNone, &f));
    EXPECT_FALSE(env_->Open("Q:\\LINKED\\hi_water.mrk", mode | kNoFollow, Share::kDenyNone, &f));
  }
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(Content("outside"), "secret");
  EXPECT_TRUE(env_->IsSymbolicLink("Q:\\MSGS\\5.msg"));
  EXPECT_FALSE(env_->IsSymbolicLink("Q:\\MSGS\\2.MSG"));
  EXPECT_FALSE(env_->IsSymbolicLink("Q:\\MSGS\\9.MSG"));

  ASSERT_TRUE(env_->Open("Q:\\LINKED\\2.MSG", OpenMode::kRead | kNoFollow, Share::kDenyNone, &f));
  char buf[8];
  EXPECT_EQ(f.Read(buf, sizeof buf), 4);
  f.Close();
  ASSERT_TRUE(env_->Open("Q:\\MSGS\\3.MSG", OpenMode::kCreateNew | kNoFollow, Share::kDenyNone, &f));
  f.Close();
  // Followed as before when not asked otherwise.
  EXPECT_TRUE(env_->Open("Q:\\MSGS\\5.MSG", OpenMode::kRead, Share::kDenyNone, &f));
}

// The lock file of a run: held while the holder lives, free for the next
// run once the holder is gone, however it ended.
TEST_F(EnvPosixTest, DenyWriteIsHeldUntilTheHolderDies) {
  MakeFile("QUERNIX.USE");
  File held, other;
  ASSERT_TRUE(env_->Open("Q:\\QUERNIX.USE", OpenMode::kUpdate, Share::kDenyWrite, &held));
  EXPECT_FALSE(env_->Open("Q:\\QUERNIX.USE", OpenMode::kUpdate, Share::kDenyWrite, &other));
  held.Close();

  int release = -1;
  const pid_t pid = ForkHolder(
      [&] {
        // Held until the child dies (it ends with _exit).
        File* f = new File;
        return Env::Default()->Open("Q:\\QUERNIX.USE", OpenMode::kUpdate, Share::kDenyWrite, f);
      },
      &release);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(env_->Open("Q:\\QUERNIX.USE", OpenMode::kUpdate, Share::kDenyWrite, &other));
  kill(pid, SIGKILL);
  ReleaseHolder(pid, release);
  EXPECT_TRUE(env_->Open("Q:\\QUERNIX.USE", OpenMode::kUpdate, Share::kDenyWrite, &other));
}

TEST_F(EnvPosixTest, ReplaceSmallFileSwapsWholeFilesAndNeverWritesThroughALink) {
  EXPECT_EQ(SmallFileTempName("Q:\\MSGS\\HI_WATER.MRK"), "Q:\\MSGS\\HI_WATER.$$$");
  EXPECT_EQ(SmallFileTempName("QUERNIX.DAT"), "QUERNIX.$$$");
  EXPECT_EQ(SmallFileTempName("Q:\\A.B\\NOEXT"), "Q:\\A.B\\NOEXT.$$$");

  MakeDir("MSGS");
  ASSERT_TRUE(ReplaceSmallFile(env_, "Q:\\MSGS\\HI_WATER.MRK", "\x05\0\0\0", 4));
  EXPECT_EQ(Content("MSGS/HI_WATER.MRK"), std::string("\x05\0\0\0", 4));
  // A temporary file an earlier stop left behind is no obstacle.
  MakeFile("MSGS/HI_WATER.$$$", "half");
  ASSERT_TRUE(ReplaceSmallFile(env_, "Q:\\msgs\\hi_water.mrk", "\x07\0\0\0", 4));
  EXPECT_EQ(Content("MSGS/HI_WATER.MRK"), std::string("\x07\0\0\0", 4));

  // A link in the file's place is replaced; what it pointed to stays.
  MakeFile("outside", "secret");
  ASSERT_EQ(unlink(Native("MSGS/HI_WATER.MRK").c_str()), 0);
  ASSERT_EQ(symlink(Native("outside").c_str(), Native("MSGS/HI_WATER.MRK").c_str()), 0);
  ASSERT_TRUE(ReplaceSmallFile(env_, "Q:\\MSGS\\HI_WATER.MRK", "\x09\0\0\0", 4));
  EXPECT_EQ(Content("outside"), "secret");
  EXPECT_FALSE(env_->IsSymbolicLink("Q:\\MSGS\\HI_WATER.MRK"));
  EXPECT_EQ(Content("MSGS/HI_WATER.MRK"), std::string("\x09\0\0\0", 4));

  // A file that cannot be replaced stays as it was, and no temporary is left.
  ASSERT_TRUE(env_->SetReadOnly("Q:\\MSGS\\HI_WATER.MRK", true));
  EXPECT_FALSE(ReplaceSmallFile(env_, "Q:\\MSGS\\HI_WATER.MRK", "\x0B\0\0\0", 4));
  EXPECT_EQ(Content("MSGS/HI_WATER.MRK"), std::string("\x09\0\0\0", 4));
  std::vector<std::string> names = env_->ListFiles("Q:\\MSGS\\", "*");
  EXPECT_THAT(names, ElementsAre("HI_WATER.MRK"));
}

TEST_F(EnvPosixTest, DosTimeIsLocalWallClockAndRoundTrips) {
  ScopedVariable tz("TZ", "EST5EDT");
  MakeFile("MBASES.DAT");
  // 15 July 2024 13:45:30 local (daylight time, UTC-4).
  const uint16_t date = static_cast<uint16_t>(((2024 - 1980) << 9) | (7 << 5) | 15);
  const uint16_t time = static_cast<uint16_t>((13 << 11) | (45 << 5) | 15);
  ASSERT_TRUE(env_->SetFileDosTime("Q:\\mbases.dat", date, time));
  struct stat st;
  ASSERT_EQ(stat(Native("MBASES.DAT").c_str(), &st), 0);
  CivilTime utc{2024, 7, 15, 17, 45, 30, 0};
  EXPECT_EQ(static_cast<int64_t>(st.st_mtime), SecondsFromCivil(utc));
  uint16_t d = 0, t = 0;
  ASSERT_TRUE(env_->GetFileDosTime("Q:\\MBASES.DAT", &d, &t));
  EXPECT_EQ(d, date);
  EXPECT_EQ(t, time);
  EXPECT_FALSE(env_->GetFileDosTime("Q:\\NONE.DAT", &d, &t));
  // Garbage from a stored time is normalised, never a crash.
  EXPECT_TRUE(env_->SetFileDosTime("Q:\\MBASES.DAT", 0xFFFF, 0xFFFF));
}

TEST(EnvPosixTimeTest, StandardOffsetIgnoresDaylightTime) {
  Env* env = Env::Default();
  struct Case {
    const char* tz;
    int64_t offset;
  } cases[] = {{"EST5EDT", -18000}, {"UTC0", 0}, {"CET-1CEST,M3.5.0,M10.5.0/3", 3600},
               {"NZST-12NZDT", 43200}};
  for (const Case& c : cases) {
    ScopedVariable tz("TZ", c.tz);
    EXPECT_EQ(env->StandardOffsetSeconds(), c.offset) << c.tz;
  }
  ScopedVariable tz("TZ", "EST5EDT");
  // 1 July 2024 16:00 UTC is noon daylight time in New York.
  const CivilTime local = env->LocalCalendar(SecondsFromCivil(CivilTime{2024, 7, 1, 16, 0, 0, 0}));
  EXPECT_EQ(local.hour, 12);
  EXPECT_EQ(local.weekday, 1);
  EXPECT_NEAR(static_cast<double>(env->NowUtc()), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST_F(EnvPosixTest, SearchDirectoriesSplitsEachVariableItsOwnWay) {
  MakeDir("Rg");
  ScopedVariable path("QX_TEST_PATH_DUMMY", nullptr);
  {
    ScopedVariable p("PATH", (root_ + "/Rg:/usr/bin/::/bin").c_str());
    EXPECT_THAT(env_->SearchDirectories("PATH"),
                ElementsAre(root_ + "/Rg/", "/usr/bin/", "/bin/"));
  }
  ScopedVariable r("RENEGADE", "Q:\\RG;;q:\\none\\;Z:\\UNSET");
  ScopedVariable z("QUERNIX_DRIVE_Z", nullptr);
  EXPECT_THAT(env_->SearchDirectories("RENEGADE"), ElementsAre(root_ + "/Rg/", root_ + "/none/"));
  EXPECT_TRUE(env_->SearchDirectories("QX_TEST_PATH_DUMMY").empty());
}

TEST_F(EnvPosixTest, FindFileInDirectoryIgnoresCaseAndSkipsDirectories) {
  MakeDir("Rg");
  MakeFile("Rg/renegade.dat", "r");
  MakeDir("Rg/RENEGADE.EXE");
  const std::string found = env_->FindFileInDirectory("Q:\\RG\\", "RENEGADE.DAT");
  EXPECT_EQ(found, root_ + "/Rg/renegade.dat");
  EXPECT_TRUE(env_->FileExists(found));
  EXPECT_EQ(env_->FindFileInDirectory("Q:\\RG", "RENEGADE.EXE"), "");
  EXPECT_EQ(env_->FindFileInDirectory("Q:\\NONE\\", "RENEGADE.DAT"), "");
}

// The listing kept from one search serves the next ones, under another name
// of the same directory too, and never hides a change made after it.  (A
// listing is kept only for a directory unchanged for two seconds.)
TEST_F(EnvPosixTest, FindFileInDirectorySeesChangesAfterAListingItKept) {
  MakeDir("Bin");
  MakeFile("Bin/Other.EXE", "o");
  ASSERT_EQ(symlink(Native("Bin").c_str(), Native("Linked").c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(env_->FindFileInDirectory("Q:\\BIN\\", "RENEGADE.DAT"), "");
  EXPECT_EQ(env_->FindFileInDirectory("Q:\\LINKED\\", "other.exe"), root_ + "/Linked/Other.EXE");
  MakeFile("Bin/Renegade.Dat", "r");
  EXPECT_EQ(env_->FindFileInDirectory("Q:\\LINKED\\", "RENEGADE.DAT"),
            root_ + "/Linked/Renegade.Dat");
  ASSERT_EQ(unlink(Native("Bin/Renegade.Dat").c_str()), 0);
  EXPECT_EQ(env_->FindFileInDirectory("Q:\\BIN\\", "RENEGADE.DAT"), "");
  // Setting the directory's time back does not bring an old listing back.
  const struct timespec old[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Native("Bin").c_str(), old, 0), 0);
  MakeFile("Bin/RENEGADE.DAT", "r");
  ASSERT_EQ(utimensat(AT_FDCWD, Native("Bin").c_str(), old, 0), 0);
  EXPECT_EQ(env_->FindFileInDirectory("Q:\\BIN\\", "renegade.dat"), root_ + "/Bin/RENEGADE.DAT");
}

TEST_F(EnvPosixTest, FreeSpaceOfAnExistingDirectory) {
  uint64_t bytes = 0;
  EXPECT_TRUE(env_->FreeSpace("Q:\\", &bytes));
  EXPECT_GT(bytes, 0u);
  EXPECT_FALSE(env_->FreeSpace("Q:\\NONE\\", &bytes));
  std::string v;
  EXPECT_TRUE(env_->GetVariable("QUERNIX_DRIVE_Q", &v));
  EXPECT_EQ(v, root_);
}

// Break handling changes the process's signal handlers, so it runs in a
// child.  The child reports what it saw through its exit code.
TEST(EnvPosixBreakTest, SignalsAreRecordedAndSleepEndsEarly) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // Whatever the test runner was started with.
    signal(SIGQUIT, SIG_DFL);
    Env* env = Env::Default();
    env->InstallBreakHandler();
    if (env->BreakPending()) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(2);
    env->SleepSeconds(60);  // the parent's SIGQUIT ends it
    if (!env->BreakPending()) _exit(3);
    env->IgnoreBreaks();
    if (env->BreakPending()) _exit(4);
    raise(SIGTERM);  // recorded, and ignored: the process lives on
    raise(SIGHUP);
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(pid, SIGQUIT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A signal ignored from the start (nohup, a background job of a script)
// stays ignored; one inherited blocked is unblocked, or no break would ever
// arrive.
TEST(EnvPosixBreakTest, InheritedIgnoreIsKeptAndBlockedSignalsAreUnblocked) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_DFL);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    Env* env = Env::Default();
    env->InstallBreakHandler();
    raise(SIGHUP);
    if (env->BreakPending()) _exit(1);
    raise(SIGINT);
    if (!env->BreakPending()) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EnvPosixBreakTest, ExitRunsExitHandlers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    static int fd = fds[1];
    close(fds[0]);
    std::atexit([] {
      if (write(fd, "x", 1) != 1) _exit(9);
    });
    Env::Default()->Exit(7);
  }
  close(fds[1]);
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace qx
