// A Renegade installation in a temporary directory, and the real quernix
// binary run inside it.
//
// The temporary directory (root()) is drive C: of the installation; runs get
// QUERNIX_DRIVE_C=root() and work in root()/WORK.  The default layout:
//
//   C:\RG\              RENEGADE.DAT, RENEGADE.EXE
//   C:\RG\DATA\         MBASES.DAT, USERS.DAT
//   C:\RG\MSGS\         Renegade message bases (stem.HDR/.DAT/.IDX)
//   C:\RG\NETMAIL\      netmail stored-message directory
//   C:\RG\LOGS\         log directory (QUERNIX.LOG)
//   C:\FIDO\<BASE>\     stored-message directory of each added area
//   WORK/               current directory of the runs (QUERNIX.USE, QUERNIX.DAT)
//
// Typical use:
//
//   qxtest::Installation inst;
//   int n = inst.addArea({.baseName = "GENERAL"});
//   inst.write();
//   auto r = inst.run({"toss", "-L"});
//   EXPECT_EQ(r.exitCode, 0);
//   EXPECT_THAT(inst.log(), HasSubstr("Imported"));
//
// Every path argument of the helpers is either a DOS path on drive C
// ("C:\RG\MSGS\GENERAL.HDR") or a native path; hostPath() turns the first
// into the second (components as written, '\' becoming '/').

#ifndef QUERNIX_TESTS_SUPPORT_INSTALLATION_H_
#define QUERNIX_TESTS_SUPPORT_INSTALLATION_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qxtest {

struct Address {
  uint16_t zone = 0;
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;
};

// One MBASES.DAT record (272 bytes); the fields Quernix reads.
struct AreaSpec {
  std::string baseName;   // offset 41, length-prefixed (max 8)
  std::string msgDir;     // offset 50 (max 40); empty: "C:\FIDO\<baseName>\"
  uint8_t options = 0;    // offset 199
  uint8_t state = 0;      // offset 200: 0x04 scan pending, 0x01 private allowed
  uint8_t type = 1;       // offset 201: 1 = echomail
  uint8_t akaIndex = 0;   // offset 258
  uint16_t maxMsgs = 0;   // offset 175
  std::string name;       // offset 0 (max 40): the area's long name, for show
};

// One USERS.DAT record.
struct UserSpec {
  std::string nameA;         // offset 0 (max 36)
  std::string nameB;         // offset 37 (max 36)
  uint8_t mailWaiting = 0;   // offset 456 (current) or 443 (older layout)
};

enum class UsersLayout { kCurrent, kOlder };

// What a finished run left.
struct RunResult {
  int exitCode = -1;     // the exit status, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it, or 0
  std::string screen;    // standard output: the final screen as plain text
  std::string err;       // standard error
};

// A run that has been started and not yet waited for.
class RunningProcess {
 public:
  RunningProcess(pid_t pid, std::string outPath, std::string errPath)
      : pid_(pid), outPath_(std::move(outPath)), errPath_(std::move(errPath)) {}
  RunningProcess(RunningProcess&& other) noexcept;
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  ~RunningProcess();  // kills and reaps a process that was not waited for

  pid_t pid() const { return pid_; }
  // Sends a signal (SIGINT, SIGTERM...) to the process.
  void sendSignal(int sig);
  // Waits for the end and collects the result.
  RunResult wait();

 private:
  pid_t pid_;
  std::string outPath_;
  std::string errPath_;
};

class Installation {
 public:
  // Creates a fresh temporary directory with the default layout; nothing is
  // written until write().  Main address 1:234/5, no users, no areas,
  // RENEGADE.EXE of 92032 bytes (current USERS.DAT layout).
  Installation();
  // Removes the directory (kept when QX_KEEP_TMP is set in the environment).
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // ---- What write() puts into RENEGADE.DAT -------------------------------
  std::string dataDir = "C:\\RG\\DATA\\";        // offset 0
  std::string logDir = "C:\\RG\\LOGS\\";         // offset 123
  std::string msgBaseDir = "C:\\RG\\MSGS\\";     // offset 164
  std::string netmailDir = "C:\\RG\\NETMAIL\\";  // offset 5956
  Address akas[20];                              // offset 6448
  // The directory that receives RENEGADE.DAT and RENEGADE.EXE.
  std::string systemDir = "C:\\RG\\";
  // Size of the RENEGADE.EXE written (85216/85744 older layout; 86304,
  // 86784, 87376, 90528, 92032 current; anything else is unrecognised).
  // Negative: no RENEGADE.EXE is written.
  long exeSize = 92032;
  // Layout of the USERS.DAT written.
  UsersLayout usersLayout = UsersLayout::kCurrent;
  // False: no RENEGADE.DAT is written.
  bool writeRenegadeDat = true;

  // The environment of the runs, merged with run()'s extra variables.
  // Defaults: QUERNIX_DRIVE_C=root(), TZ=UTC, PATH=/usr/bin:/bin,
  // RENEGADE=C:\RG\ (erase an entry to leave the variable unset).
  std::map<std::string, std::string> env;

  // Adds an area (an MBASES.DAT record) and returns its area number (1..).
  int addArea(const AreaSpec& added);
  AreaSpec& area(int number) { return areas_.at(static_cast<size_t>(number - 1)); }
  int areaCount() const { return static_cast<int>(areas_.size()); }
  // Adds a user record; returns its user number (record index, from 0).
  int addUser(const UserSpec& added);
  int userCount() const { return static_cast<int>(users_.size()); }

  // Writes RENEGADE.DAT, RENEGADE.EXE, MBASES.DAT, USERS.DAT and creates
  // every directory of the layout (message dirs of the areas included).
  // May be called again after changes; it rewrites those files.
  void write();
  // Writes only MBASES.DAT again from the areas (its date changes).
  void writeMbases();

  // The bytes write() produces, for tests that want to alter them.
  std::string renegadeDatBytes() const;
  std::string mbasesBytes() const;
  std::string usersBytes() const;

  // ---- Running the binary ------------------------------------------------
  // Runs QUERNIX_BINARY with the arguments in the working directory and
  // waits for it.  `extraEnv` overrides or adds variables for this run.
  RunResult run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extraEnv = {});
  // Starts the run and returns at once.
  RunningProcess start(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extraEnv = {});

  // ---- Paths and files ---------------------------------------------------
  const std::string& root() const { return root_; }
  std::string workDir() const { return root_ + "/WORK"; }
  // Native path of a DOS path on drive C (or of a native path, unchanged).
  std::string hostPath(const std::string& path) const;
  // Native paths of the usual files.
  std::string mbasesPath() const { return hostPath(dataDir + "MBASES.DAT"); }
  std::string usersPath() const { return hostPath(dataDir + "USERS.DAT"); }
  std::string renegadeDatPath() const { return hostPath(systemDir + "RENEGADE.DAT"); }
  std::string renegadeExePath() const { return hostPath(systemDir + "RENEGADE.EXE"); }
  std::string cachePath() const { return workDir() + "/QUERNIX.DAT"; }
  std::string lockPath() const { return workDir() + "/QUERNIX.USE"; }
  std::string logPath() const { return hostPath(logDir + "QUERNIX.LOG"); }
  std::string netmailPath() const { return hostPath(netmailDir); }
  // Native stored-message directory of area n (ends in '/').
  std::string msgDir(int number) const;
  // Native path of a base file: msgBaseDir + stem + ext (ext like ".HDR").
  std::string basePath(const std::string& stem, const std::string& ext) const {
    return hostPath(msgBaseDir + stem + ext);
  }
  // The log file's contents ("" when missing).
  std::string log() const { return readFile(logPath()); }

  // File helpers on native or drive-C DOS paths.  writeFile creates the
  // parent directories.
  std::string readFile(const std::string& path) const;
  void writeFile(const std::string& path, const std::string& bytes) const;
  bool exists(const std::string& path) const;
  void removeFile(const std::string& path) const;
  void makeDirs(const std::string& path) const;
  // Modification time in seconds, and setting it (to make a file "touched").
  int64_t mtime(const std::string& path) const;
  void setMtime(const std::string& path, int64_t seconds) const;

 private:
  std::string root_;
  std::vector<AreaSpec> areas_;
  std::vector<UserSpec> users_;
};

// Row `row` (from 1) of a final screen as the binary prints it ("" past the
// last row printed).
std::string ScreenRow(const std::string& screen, int row);

// A screen or log line holding one count, as printf writes it from the
// format ("Linked:     %5li"); at most 63 characters.
std::string SummaryLine(const char* format, long value);

// Little-endian helpers for building and checking fixed records.
void putString(std::string& rec, size_t offset, size_t fieldSize, const std::string& s);
void put16(std::string& rec, size_t offset, uint16_t v);
void put32(std::string& rec, size_t offset, uint32_t v);
uint16_t get16(const std::string& rec, size_t offset);
uint32_t get32(const std::string& rec, size_t offset);
// The text of a length-prefixed field (length cut to the field).
std::string getString(const std::string& rec, size_t offset, size_t fieldSize);

}  // namespace qxtest

#endif  // QUERNIX_TESTS_SUPPORT_INSTALLATION_H_
