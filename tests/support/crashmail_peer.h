// Debian's crashmail as a real FidoNet peer of the tests, and type-2+
// packets written and read back field by field.
//
// Two builds of crashmail serve:
//   - the native one (package crashmail, on PATH), for stored-message (*.msg)
//     directories;
//   - the arm64 one run under qemu-aarch64-static, for JAM bases: the native
//     amd64 build decodes JAM integers with signed chars and misreads most
//     bases.  tests/peers/setup-crashmail-arm64.sh installs it into
//     $QUERNIX_CRASHMAIL_ARM64 (default /opt/quernix-peers/arm64).
//
// A test that needs a peer starts with QXTEST_REQUIRE_PEER: it skips with a
// message saying how to install the peer, or fails under CI=true.
//
//   std::optional<qxtest::CrashmailBuild> cm = qxtest::Arm64Crashmail();
//   QXTEST_REQUIRE_PEER(cm);
//   qxtest::TempDir jam;
//   qxtest::CrashmailPeer peer(*cm, {.aka = "1:234/10", .link = "1:234/5",
//       .areas = {{"GENERAL", qxtest::PeerArea::kJam, jam.path() + "general"}}});
//   qxtest::MessageRecord m = qxtest::EchoRecord("GENERAL", "Bob", "All", "Hi");
//   ASSERT_EQ(peer.toss({peer.packetFromLink({m})}), 0) << peer.transcript();
//   ASSERT_EQ(peer.rescan("GENERAL"), 0) << peer.transcript();
//   std::vector<qxtest::MessageRecord> out = peer.outboundRecords();
//
// What crashmail does that matters (found with the builds of Debian 12):
//   - it writes and, on Linux, reads only lower-case names: "2.msg", and the
//     JAM files stem + ".jhr", ".jdt", ".jdx" (and a ".jlr" lastread file);
//   - it locks a JAM base with a non-blocking fcntl write lock on byte 0 of
//     the .jhr, taken and released around each message it adds, retried for
//     10 seconds; then it gives up the run ("Timeout when trying to lock JAM
//     messagebase"), exit status 0, leaving the packet in place;
//   - its RESCAN of an area sends every message of it to the node given, as
//     an unpacked *.pkt in the outbound (netmail goes out as the node's
//     *.out).

#ifndef QUERNIX_TESTS_SUPPORT_CRASHMAIL_PEER_H_
#define QUERNIX_TESTS_SUPPORT_CRASHMAIL_PEER_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/installation.h"
#include "support/store_fixture.h"

namespace qxtest {

// ---- Packets ---------------------------------------------------------------

// One packed message: its 14-byte header, the four strings and the text (as
// is, without the NUL that ends it in the packet).
struct PacketMsg {
  uint16_t origNode = 0;
  uint16_t destNode = 0;
  uint16_t origNet = 0;
  uint16_t destNet = 0;
  uint16_t attribute = 0;
  uint16_t cost = 0;
  std::string dateTime = "01 Mar 97  09:05:07";  // at most 19 characters
  std::string to;       // at most 35 characters
  std::string from;     // at most 35
  std::string subject;  // at most 71
  std::string text;
};

// A type-2+ packet: the addresses and password of its 58-byte header and
// its messages.
struct Packet {
  Address orig;
  Address dest;
  std::string password;  // at most 8 characters
  std::vector<PacketMsg> messages;
};

std::string EncodePacket(const Packet& p);
// False when the bytes are not a whole type-2 packet (short header, a
// message type other than 2, a string or text without its NUL, no end mark).
bool DecodePacket(const std::string& bytes, Packet* p);

// ---- Messages, field by field ----------------------------------------------

// A message as a FidoNet program sees it: the header fields and the text cut
// into its parts.  The control lines INTL, FMPT and TOPT are folded into the
// addresses; the rest keep their order.
struct MessageRecord {
  std::string area;  // the AREA: line's tag; empty for netmail
  std::string from;
  std::string to;
  std::string subject;
  std::string dateTime = "01 Mar 97  09:05:07";
  Address orig;
  Address dest;
  uint16_t attribute = 0;
  std::string msgid;  // text after "\x01MSGID: ", "" when absent
  std::string reply;  // after "\x01REPLY: "
  std::string pid;    // after "\x01PID: "
  std::vector<std::string> kludges;  // other control lines, without the 0x01
  std::vector<std::string> body;     // the other lines, tear and origin lines included
  std::vector<std::string> seenBy;   // data of each SEEN-BY line
  std::vector<std::string> path;     // data of each PATH line
};

// An echomail message from 1:234/5 to its uplink 1:234/10, or the reverse
// for netmail; change the fields as needed.
MessageRecord EchoRecord(const std::string& area, const std::string& from,
                         const std::string& to, const std::string& subject);
MessageRecord NetRecord(const std::string& from, const std::string& to,
                        const std::string& subject);

// The packed message of a record: AREA, INTL (netmail), FMPT, TOPT (points),
// MSGID, REPLY, PID, the other control lines, the body, SEEN-BY and PATH,
// each line ended by a carriage return.
PacketMsg ToPacketMsg(const MessageRecord& m);
// The record of a packed message; zones not given by INTL are the packet's.
MessageRecord ToRecord(const PacketMsg& pm, const Packet& in);
// Every record of a packet file ("" path or bad bytes: a test failure).
std::vector<MessageRecord> ReadPacketRecords(const std::string& path);

// ---- JAM bases, read at their offsets ------------------------------------------

// Written independently of the program's JAM store, straight from the field
// offsets of the format, so a test built on it catches a fault in either.

struct JamSubfield {
  uint16_t loId = 0;
  uint16_t hiId = 0;
  std::string data;
};

// One message record of the .jhr: its offset, the 76 header bytes' fields,
// its subfields and its text from the .jdt.
struct JamMessage {
  uint32_t offset = 0;
  std::string signature;  // the 4 bytes at 0
  uint16_t revision = 0;
  uint32_t subfieldLen = 0;
  uint32_t timesRead = 0;
  uint32_t msgIdCrc = 0;
  uint32_t replyCrc = 0;
  uint32_t replyTo = 0;
  uint32_t reply1st = 0;
  uint32_t replyNext = 0;
  uint32_t dateWritten = 0;
  uint32_t dateReceived = 0;
  uint32_t dateProcessed = 0;
  uint32_t messageNumber = 0;
  uint32_t attribute = 0;
  uint32_t attribute2 = 0;
  uint32_t txtOffset = 0;
  uint32_t txtLen = 0;
  uint32_t passwordCrc = 0;
  uint32_t cost = 0;
  std::vector<JamSubfield> subfields;  // in file order
  std::string text;                    // TxtLen bytes at TxtOffset

  // Data of the first subfield with that LoID ("" when none), and all of them.
  std::string sub(uint16_t loId) const;
  std::vector<std::string> subs(uint16_t loId) const;
};

struct JamIndexRecord {
  uint32_t userCrc = 0;
  uint32_t hdrOffset = 0;
};

struct JamBase {
  std::string signature;  // base header, offset 0
  uint32_t dateCreated = 0;
  uint32_t modCounter = 0;
  uint32_t activeMsgs = 0;
  uint32_t passwordCrc = 0;
  uint32_t baseMsgNum = 0;
  std::vector<JamMessage> messages;      // the records from 1024, in file order
  std::vector<JamIndexRecord> index;     // the .jdx records
  bool walkedToEnd = false;  // the records end exactly at the end of the .jhr
};

// The base at `stem` (the path without extension; `ext` gives the case of the
// extensions, ".jhr" or ".JHR").  A record that does not fit stops the walk.
JamBase ReadJamBase(const std::string& stem, const std::string& hdrExt = ".jhr",
                    const std::string& txtExt = ".jdt", const std::string& idxExt = ".jdx");
// The JAM message at .jdx position (number - BaseMsgNum), as JAM readers
// find it; nullptr when the record is empty or points at no record read.
const JamMessage* FindJamMessage(const JamBase& base, uint32_t number);
// CRC-32 as JAM uses it: reflected, polynomial 0xEDB88320, started at
// 0xFFFFFFFF, the result not inverted.
uint32_t JamCrc(const std::string& bytes);

// ---- The peer ----------------------------------------------------------------

// How to start one build of crashmail and its tools.
struct CrashmailBuild {
  std::string description;  // for messages: "crashmail (arm64, under qemu)"
  std::string bin;          // directory of crashmail and crashwrite, '/' at the end
  std::string qemuRoot;     // QEMU_LD_PREFIX; empty for the native build
  // Shell command words that start `tool` (crashmail, crashwrite...).
  std::string command(const std::string& tool) const;
};

std::optional<CrashmailBuild> NativeCrashmail();
std::optional<CrashmailBuild> Arm64Crashmail();

// True when the CI variable is "true".
bool InCi();
// What a missing peer's test says.
std::string PeerMissing(const std::string& what);

// In a test body or SetUp: skips (under CI=true: fails) unless `build` (an
// optional CrashmailBuild) holds a build.
#define QXTEST_REQUIRE_PEER(build)                                        \
  do {                                                                    \
    if (!(build)) {                                                       \
      if (::qxtest::InCi()) {                                             \
        FAIL() << ::qxtest::PeerMissing(#build);                          \
      } else {                                                            \
        GTEST_SKIP() << ::qxtest::PeerMissing(#build);                    \
      }                                                                   \
    }                                                                     \
  } while (0)

// An area of the peer: its tag, kind and place (the *.msg directory, or the
// JAM base's path without extension).
struct PeerArea {
  enum Format { kMsg, kJam };
  std::string tag;
  Format format = kMsg;
  std::string path;
};

struct PeerConfig {
  std::string aka = "1:234/10";  // the peer's own address
  std::string link = "1:234/5";  // the one node it exchanges mail with
  // The netmail area; empty path: a *.msg directory inside the peer's own.
  PeerArea netmail{"NETMAIL", PeerArea::kMsg, ""};
  std::vector<PeerArea> areas;  // echomail areas, each exported to the link
  // crashmail keeps a high-water mark as 1.msg in each *.msg directory.
  bool highWater = false;
};

// One crashmail system in a temporary directory of its own: its
// configuration, inbound, outbound, packet and bad directories, and log.
class CrashmailPeer {
 public:
  CrashmailPeer(CrashmailBuild build, const PeerConfig& config);

  const std::string& dir() const { return base_; }
  std::string packetDir() const { return base_ + "pkt/"; }
  std::string outbound() const { return base_ + "out/"; }
  const std::string& netmailPath() const { return netmail_; }
  // The screen output and the log of every command run so far.
  std::string transcript() const;

  // crashmail with the configuration and the given command words (quoted
  // for the shell by the caller); its exit status.
  int crashmail(const std::string& commands) const;
  // crashwrite with the given command words.
  int crashwrite(const std::string& commands) const;

  // A packet from the link to the peer holding the records.
  Packet packetFromLink(const std::vector<MessageRecord>& messages) const;
  // Writes the packets into packetDir() and tosses them without security
  // checks.
  int toss(const std::vector<Packet>& packets) const;
  // Tosses every file in dir without security checks.
  int tossDir(const std::string& dir) const;
  int scan() const;
  // Sends every message of the area to the link again (RESCAN); max 0: no
  // limit.
  int rescan(const std::string& tag, int max = 0) const;

  // The packet files in the outbound (*.pkt, *.out and the other flavours),
  // sorted, as native paths.
  std::vector<std::string> outboundPackets() const;
  // Every message of those packets, in file order; removes the files when
  // `take` is set, so the next call sees only new ones.
  std::vector<MessageRecord> outboundRecords(bool take = true) const;

 private:
  TempDir dir_;
  std::string base_;
  std::string prefs_;
  std::string netmail_;
  CrashmailBuild build_;
  Address aka_;
  Address link_;
  mutable int packetCount_ = 0;
};

// Runs a shell command, its output appended to the file `log`; its exit
// status, or -1 when it did not exit normally.
int Shell(const std::string& command, const std::string& log);
// s in single quotes for the shell (s holds no single quote).
std::string Quote(const std::string& s);
// Text cut at carriage returns (a last piece without one kept).
std::vector<std::string> Lines(const std::string& text);
// "z:n/f" or "z:n/f.p".
Address ParseAddress(const std::string& text);

}  // namespace qxtest

#endif  // QUERNIX_TESTS_SUPPORT_CRASHMAIL_PEER_H_
