// make_sample: writes a small Renegade installation with FidoNet mail into a
// directory, to try Quernix on.
//
//   make_sample DIR
//
// DIR stands for drive C: of the installation (run Quernix with
// QUERNIX_DRIVE_C=DIR).  It receives:
//
//   RG\RENEGADE.DAT, RG\RENEGADE.EXE   the system record, main address 1:234/5
//   RG\DATA\MBASES.DAT                 four areas: GENERAL, SUPPORT and
//                                      NETDEV (echomail), LOCAL (local only)
//   RG\DATA\USERS.DAT                  the SysOp and two users
//   RG\MSGS\NETDEV.*                   a message written on the BBS, waiting
//                                      for export (the area's scan flag set)
//   RG\NETMAIL\2.MSG, 3.MSG            inbound netmail for the two users
//   FIDO\GENERAL\2.MSG, 3.MSG          inbound echomail (the second replies
//                                      to the first)
//   FIDO\SUPPORT\2.MSG                 inbound echomail with colour codes
//   RG\LOGS\                           where QUERNIX.LOG goes
//
// Quernix is then run in DIR/RG, where it finds RENEGADE.DAT:
//
//   cd DIR/RG && QUERNIX_DRIVE_C=DIR quernix toss scan -X
//
// A directory that make_sample wrote before is emptied and written anew; any
// other directory must be empty or missing.
//
//   make_sample --show FILE
//
// prints a text file written in code page 437 (QUERNIX.LOG) the way the
// BBS's console shows it: as UTF-8 when the locale's character set is UTF-8,
// byte for byte otherwise.  The file itself is not changed.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/posix/cp437.h"
#include "store/coding.h"
#include "store/renegade_base.h"
#include "store/stored_message.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSampleMarker = ".quernix-sample";

struct Address {
  uint16_t zone, net, node, point;
};
constexpr Address kMain = {1, 234, 5, 0};
constexpr Address kSecond = {2, 250, 10, 0};
constexpr Address kHub = {1, 234, 1, 0};
constexpr Address kFriend = {1, 234, 77, 0};

bool g_failed = false;

void writeFile(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_sample: cannot write %s\n", path.string().c_str());
    g_failed = true;
  }
}

void putPrefixed(std::string& record, size_t offset, size_t fieldSize, const std::string& text) {
  qx::EncodePrefixed(reinterpret_cast<uint8_t*>(&record[offset]), fieldSize, text);
}
void put16(std::string& record, size_t offset, uint16_t value) {
  qx::EncodeFixed16(reinterpret_cast<uint8_t*>(&record[offset]), value);
}

// ---- The BBS's own files ---------------------------------------------------

std::string renegadeDat() {
  std::string r(6608 + 256, '\0');
  putPrefixed(r, 0, 41, "C:\\RG\\DATA\\");
  putPrefixed(r, 123, 41, "C:\\RG\\LOGS\\");
  putPrefixed(r, 164, 41, "C:\\RG\\MSGS\\");
  putPrefixed(r, 5956, 41, "C:\\RG\\NETMAIL\\");
  const Address akas[2] = {kMain, kSecond};
  for (int i = 0; i < 2; ++i) {
    put16(r, 6448 + 8 * i, akas[i].zone);
    put16(r, 6448 + 8 * i + 2, akas[i].net);
    put16(r, 6448 + 8 * i + 4, akas[i].node);
    put16(r, 6448 + 8 * i + 6, akas[i].point);
  }
  return r;
}

struct Area {
  const char* title;
  const char* baseName;
  uint8_t options;  // 0x40 drop SEEN-BY lines on import
  uint8_t state;    // 0x04 new messages waiting for export, 0x01 private allowed
  uint8_t type;     // 1 echomail
  uint8_t aka;
};
constexpr Area kAreas[] = {
    {"General chat", "GENERAL", 0x40, 0x00, 1, 0},
    {"Renegade support", "SUPPORT", 0x00, 0x00, 1, 0},
    {"Local sysop notes", "LOCAL", 0x00, 0x00, 0, 0},
    {"Net development", "NETDEV", 0x00, 0x04, 1, 1},
};

std::string mbasesDat() {
  std::string all;
  for (const Area& a : kAreas) {
    std::string r(272, '\0');
    putPrefixed(r, 0, 41, a.title);
    putPrefixed(r, 41, 9, a.baseName);
    putPrefixed(r, 50, 41, std::string("C:\\FIDO\\") + a.baseName + "\\");
    put16(r, 175, 500);
    r[199] = static_cast<char>(a.options);
    r[200] = static_cast<char>(a.state);
    r[201] = static_cast<char>(a.type);
    r[258] = static_cast<char>(a.aka);
    all += r;
  }
  return all;
}

// USERS.DAT in the current layout (512-byte records; the mail-waiting count
// at 456).  Record 0 is left blank.
std::string usersDat() {
  const char* names[][2] = {{"", ""},
                            {"SAM SYSOP", "Sam Sysop"},
                            {"ALICE ANDERS", "Alice"},
                            {"BOB BAKER", "Bob"}};
  std::string all;
  for (const auto& n : names) {
    std::string r(512, '\0');
    putPrefixed(r, 0, 37, n[0]);
    putPrefixed(r, 37, 37, n[1]);
    all += r;
  }
  return all;
}

// ---- Stored messages -----------------------------------------------------------

std::string addressText(const Address& a) {
  char text[40];
  std::snprintf(text, sizeof text, "%u:%u/%u", a.zone, a.net, a.node);
  return text;
}

std::string storedMessage(const char* from, const char* to, const char* subject,
                          const char* date, const Address& orig, const Address& dest,
                          uint16_t attribute, const std::string& text) {
  qx::StoredMessageHeader h;
  std::snprintf(h.fromUserName, sizeof h.fromUserName, "%s", from);
  std::snprintf(h.toUserName, sizeof h.toUserName, "%s", to);
  std::snprintf(h.subject, sizeof h.subject, "%s", subject);
  std::snprintf(h.dateTime, sizeof h.dateTime, "%s", date);
  h.origZone = orig.zone, h.origNet = orig.net, h.origNode = orig.node, h.origPoint = orig.point;
  h.destZone = dest.zone, h.destNet = dest.net, h.destNode = dest.node, h.destPoint = dest.point;
  h.attribute = attribute;
  uint8_t raw[qx::msg::kHeaderSize];
  h.encode(raw);
  return std::string(reinterpret_cast<const char*>(raw), sizeof raw) + text + std::string(1, '\0');
}

// An echomail text as an echomail processor leaves it: the control lines,
// the body, the tear and origin lines, SEEN-BY and PATH.
std::string echoText(const Address& orig, const char* msgid, const char* reply,
                     const std::string& body) {
  std::string t = std::string("\x01MSGID: ") + addressText(orig) + " " + msgid + "\r";
  if (reply != nullptr) t += std::string("\x01REPLY: ") + reply + "\r";
  t += body;
  t += "--- SampleMail 1.0\r";
  t += " * Origin: A sample system (" + addressText(orig) + ")\r";
  t += "SEEN-BY: 234/1 5 77\r";
  t += "\x01PATH: 234/77 1\r";
  return t;
}

void writeInbound(const fs::path& root) {
  const fs::path general = root / "FIDO" / "GENERAL";
  writeFile(general / "2.MSG",
            storedMessage("Frank Friend", "All", "Welcome to the sample", "21 Dec 26  18:30:00",
                          kFriend, kHub, 0,
                          echoText(kFriend, "5f3a0001", nullptr,
                                   "Hello everybody,\r\rthis is the first message of the sample "
                                   "echo.\r\rFrank\r\r")));
  writeFile(general / "3.MSG",
            storedMessage("Harry Hub", "Frank Friend", "Re: Welcome to the sample",
                          "21 Dec 26  19:02:41", kHub, kHub, 0,
                          echoText(kHub, "61c2aa07", "1:234/77 5f3a0001",
                                   " FF> this is the first message of the sample echo.\r\r"
                                   "And here is the first reply to it.\r\r")));
  writeFile(root / "FIDO" / "SUPPORT" / "2.MSG",
            storedMessage("Harry Hub", "All", "Colour test", "22 Dec 26  07:15:09", kHub, kHub, 0,
                          echoText(kHub, "61c2aa08", nullptr,
                                   "Pipe colours: |14yellow|07 and back to grey.\r"
                                   "Tab\tstops\tare\texpanded.\r\r")));
  for (const Area& a : kAreas) fs::create_directories(root / "FIDO" / a.baseName);

  const fs::path netmail = root / "RG" / "NETMAIL";
  const uint16_t kPrivate = qx::msg::kPrivate;
  writeFile(netmail / "2.MSG",
            storedMessage("Frank Friend", "Alice Anders", "Your question", "22 Dec 26  06:40:12",
                          kFriend, kMain, kPrivate,
                          "\x01INTL 1:234/5 1:234/77\r\x01MSGID: 1:234/77 5f3a0100\r"
                          "Hi Alice, the answer is 42.\r"));
  writeFile(netmail / "3.MSG",
            storedMessage("Harry Hub", "Bob Baker", "Node list", "22 Dec 26  06:55:30", kHub, kMain,
                          kPrivate,
                          "\x01INTL 1:234/5 1:234/1\r\x01MSGID: 1:234/1 61c2ab00\r"
                          "Bob, your node entry is in this week's list.\r"));
  // A netmail for another system is not ours to import.
  writeFile(netmail / "4.MSG",
            storedMessage("Harry Hub", "Somebody Else", "In transit", "22 Dec 26  06:58:00", kHub,
                          kFriend, kPrivate, "Just passing through.\r"));
}

// ---- A message written on the BBS, waiting for export ------------------------------

void writePendingBase(const fs::path& root) {
  const std::string lines[] = {"Hello NETDEV,", "", "this message was written on the BBS and waits",
                               "for the scan to export it.", "", "Sam"};
  uint8_t block[512];
  const size_t blockLength = qx::EncodeTextLines(lines, 6, block, sizeof block);

  qx::RenegadeHeader h;
  h.fromUserNumber = 1;
  qx::EncodePrefixed(h.fromName1, sizeof h.fromName1, "Sam Sysop");
  qx::EncodePrefixed(h.fromName2, sizeof h.fromName2, "SAM SYSOP");
  qx::EncodePrefixed(h.fromName3, sizeof h.fromName3, "Sam Sysop");
  qx::EncodePrefixed(h.toName1, sizeof h.toName1, "All");
  qx::EncodePrefixed(h.toName2, sizeof h.toName2, "All");
  qx::EncodePrefixed(h.toName3, sizeof h.toName3, "All");
  qx::EncodePrefixed(h.subject, sizeof h.subject, "Written on the BBS");
  h.toZone = kSecond.zone, h.toNet = kSecond.net, h.toNode = kSecond.node;
  h.textPointer = 1;  // offset in .DAT plus one
  h.textLength = static_cast<uint16_t>(blockLength);
  h.date = 1797933600u;  // 22 Dec 2026 10:00 UTC
  h.dayOfWeek = 2;
  uint8_t raw[qx::rg::kHeaderSize];
  h.encode(raw);

  qx::ReplyIndexRecord index;
  uint8_t rawIndex[qx::rg::kIndexRecordSize];
  index.encode(rawIndex);

  const fs::path msgs = root / "RG" / "MSGS";
  writeFile(msgs / "NETDEV.HDR", std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  writeFile(msgs / "NETDEV.DAT", std::string(reinterpret_cast<const char*>(block), blockLength));
  writeFile(msgs / "NETDEV.IDX", std::string(reinterpret_cast<const char*>(rawIndex), sizeof rawIndex));
}

// Empties a directory this tool wrote before; refuses any other non-empty one.
bool prepareDirectory(const fs::path& root) {
  std::error_code ec;
  if (fs::exists(root, ec) && !fs::is_empty(root, ec)) {
    if (!fs::exists(root / kSampleMarker, ec)) {
      std::fprintf(stderr, "make_sample: %s is not empty and is not a sample; nothing written\n",
                   root.string().c_str());
      return false;
    }
    for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
  }
  fs::create_directories(root, ec);
  writeFile(root / kSampleMarker, "A Renegade installation written by make_sample.\n");
  return !g_failed;
}

// Prints a code page 437 text file for the terminal (see the top).
int showCp437File(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "make_sample: cannot read %s\n", path);
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  if (qx::EnvironmentLocaleIsUtf8()) {
    qx::AppendCp437AsUtf8(&out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true);
  } else {
    out = bytes;
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--show") == 0) return showCp437File(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample DIR\n       make_sample --show FILE\n");
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  if (!prepareDirectory(root)) return 1;

  writeFile(root / "RG" / "RENEGADE.DAT", renegadeDat());
  writeFile(root / "RG" / "RENEGADE.EXE", std::string(92032, '\0'));  // the size names the version
  writeFile(root / "RG" / "DATA" / "MBASES.DAT", mbasesDat());
  writeFile(root / "RG" / "DATA" / "USERS.DAT", usersDat());
  std::error_code ec;
  fs::create_directories(root / "RG" / "LOGS", ec);
  writeInbound(root);
  writePendingBase(root);
  if (g_failed) return 1;

  std::printf("Sample Renegade installation written to %s\n", root.string().c_str());
  std::printf("Run:  cd %s/RG && QUERNIX_DRIVE_C=%s quernix toss scan -X\n", root.string().c_str(),
              root.string().c_str());
  return 0;
}
