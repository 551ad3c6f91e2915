/*
 * Converts test messages to type-2+ packet bytes and back, decodes JAM bases from raw files, and
 * runs crashmail as a separate process. On the way in, a record becomes a packed message, joins a
 * packet, is written to the peer's packet directory and is tossed by one crashmail run. On the way
 * out, files in the outbound directory are decoded into records again, so a test can compare
 * fields. The peer's constructor writes the settings file that later crashmail runs read, and all
 * runs append to one output file. Bounds are checked by the decoding loops, not by the small
 * integer readers.
 */
#include "support/crashmail_peer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qxtest {

namespace {

// Stores the low byte first: 1997 is 0x07CD and becomes CD 07. The string must already reach at +
// 2 bytes, since operator[] does not grow it.
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

uint16_t Get16(const std::string& b, size_t at) {
  // The uint8_t casts matter where char is signed: without them a byte such as 0xFE would widen to
  // a negative int and set every higher bit of the result.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

void Append16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}

// A NUL-terminated string of at most `max` characters (the NUL included).
void AppendString(std::string& b, const std::string& s, size_t max) {
  // Keeps max - 1 characters so that the NUL fits within the limit: max 36 leaves 35. max must be
  // at least 1, because 0 would wrap and cut nothing.
  b += s.substr(0, max - 1);
  b.push_back('\0');
}

// Reads a NUL-terminated string at *at; false when no NUL follows within
// `max` bytes (max 0: anywhere before the end).
bool ReadString(const std::string& b, size_t* at, size_t max, std::string* out) {
  // The NUL itself counts towards max: with max 36, a string of 35 characters is accepted and one
  // of 36 is not. On failure neither *at nor *out has changed.
  const size_t end = max == 0 ? b.size() : std::min(b.size(), *at + max);
  for (size_t i = *at; i < end; ++i) {
    if (b[i] == '\0') {
      *out = b.substr(*at, i - *at);
      *at = i + 1;
      return true;
    }
  }
  return false;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string FormatAddress(const Address& a) {
  std::string s = std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" +
                  std::to_string(a.node);
  if (a.point != 0) s += "." + std::to_string(a.point);
  return s;
}

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

// ---- Packets ---------------------------------------------------------------

std::string EncodePacket(const Packet& p) {
  // Header bytes that are not set below stay zero, and the messages are appended after these 58
  // bytes.
  std::string b(58, '\0');
  Put16(b, 0, p.orig.node);
  Put16(b, 2, p.dest.node);
  // The date is fixed, so equal packets encode to equal bytes. It is the same moment as the
  // default dateTime of a message, 1 March 1997 at 09:05:07; month 2 is March.
  Put16(b, 4, 1997);  // year, month (0-based), day, hour, minute, second
  Put16(b, 6, 2);
  Put16(b, 8, 1);
  Put16(b, 10, 9);
  Put16(b, 12, 5);
  Put16(b, 14, 7);
  Put16(b, 18, 2);  // packet type
  Put16(b, 20, p.orig.net);
  Put16(b, 22, p.dest.net);
  b[24] = static_cast<char>(0xFE);  // product code: none registered
  // The field takes bytes 26 to 33, just before the zones. A shorter password keeps NUL padding,
  // while one of eight characters has no NUL at all, which DecodePacket allows for.
  for (size_t i = 0; i < p.password.size() && i < 8; ++i) b[26 + i] = p.password[i];
  Put16(b, 34, p.orig.zone);
  Put16(b, 36, p.dest.zone);
  // DecodePacket takes a packet as type 2+ only if this word and the one at 44 both match;
  // otherwise it ignores the points and the second pair of zones.
  Put16(b, 40, 0x0100);  // capability word, byte-swapped copy
  Put16(b, 44, 0x0001);  // capability word: type 2+
  Put16(b, 46, p.orig.zone);
  Put16(b, 48, p.dest.zone);
  Put16(b, 50, p.orig.point);
  Put16(b, 52, p.dest.point);
  for (const PacketMsg& m : p.messages) {
    Append16(b, 2);
    Append16(b, m.origNode);
    Append16(b, m.destNode);
    Append16(b, m.origNet);
    Append16(b, m.destNet);
    Append16(b, m.attribute);
    Append16(b, m.cost);
    // The date is a fixed field of 20 bytes. Cutting to 19 before padding guarantees at least one
    // NUL, and the fixed width keeps the strings after it at a known offset.
    std::string date = m.dateTime.substr(0, 19);
    date.resize(20, '\0');
    b += date;
    AppendString(b, m.to, 36);
    AppendString(b, m.from, 36);
    AppendString(b, m.subject, 72);
    b += m.text;
    b.push_back('\0');
  }
  // A zero where the next message type would stand ends the packet. A packet without messages is
  // therefore 60 bytes long.
  Append16(b, 0);
  return b;
}

bool DecodePacket(const std::string& b, Packet* p) {
  *p = Packet{};
  // The size check comes first because every fixed offset read below lies under 58. A failure
  // further on leaves *p partly filled, so callers must not use it after false.
  if (b.size() < 58 || Get16(b, 18) != 2) return false;
  p->orig.node = Get16(b, 0);
  p->dest.node = Get16(b, 2);
  p->orig.net = Get16(b, 20);
  p->dest.net = Get16(b, 22);
  std::string password = b.substr(26, 8);
  p->password = password.substr(0, password.find('\0'));
  const bool twoPlus = (Get16(b, 44) & 1) != 0 && Get16(b, 40) == 0x0100;
  // The zone at 46 wins only in a type-2+ packet and only when it is not zero. With 0 at 46 and 1
  // at 34, the zone is 1.
  p->orig.zone = twoPlus && Get16(b, 46) != 0 ? Get16(b, 46) : Get16(b, 34);
  p->dest.zone = twoPlus && Get16(b, 48) != 0 ? Get16(b, 48) : Get16(b, 36);
  if (twoPlus) {
    p->orig.point = Get16(b, 50);
    p->dest.point = Get16(b, 52);
  }
  size_t at = 58;
  for (;;) {
    // Running out of bytes before a zero type word is an error, even if every message so far was
    // whole. Bytes after the end mark are not looked at.
    if (at + 2 > b.size()) return false;
    const uint16_t type = Get16(b, at);
    if (type == 0) return true;
    // 14 bytes of header words, type included, and 20 of date make the 34 fixed bytes that are
    // skipped before the strings.
    if (type != 2 || at + 14 + 20 > b.size()) return false;
    PacketMsg m;
    m.origNode = Get16(b, at + 2);
    m.destNode = Get16(b, at + 4);
    m.origNet = Get16(b, at + 6);
    m.destNet = Get16(b, at + 8);
    m.attribute = Get16(b, at + 10);
    m.cost = Get16(b, at + 12);
    std::string date = b.substr(at + 14, 20);
    m.dateTime = date.substr(0, date.find('\0'));
    at += 34;
    // Each call moves `at` past the NUL it found, so the order must match EncodePacket: to, from,
    // subject, text. The text has no length limit, hence 0.
    if (!ReadString(b, &at, 36, &m.to) || !ReadString(b, &at, 36, &m.from) ||
        !ReadString(b, &at, 72, &m.subject) || !ReadString(b, &at, 0, &m.text)) {
      return false;
    }
    p->messages.push_back(std::move(m));
  }
}

// ---- Messages, field by field ----------------------------------------------

MessageRecord EchoRecord(const std::string& area, const std::string& from,
                         const std::string& to, const std::string& subject) {
  MessageRecord m;
  m.area = area;
  m.from = from;
  m.to = to;
  m.subject = subject;
  m.orig = {1, 234, 5, 0};
  m.dest = {1, 234, 10, 0};
  return m;
}

MessageRecord NetRecord(const std::string& from, const std::string& to,
                        const std::string& subject) {
  // The area stays empty, which is what makes ToPacketMsg write an INTL line instead of an AREA
  // line.
  MessageRecord m;
  m.from = from;
  m.to = to;
  m.subject = subject;
  m.orig = {1, 234, 5, 0};
  m.dest = {1, 234, 10, 0};
  return m;
}

PacketMsg ToPacketMsg(const MessageRecord& m) {
  PacketMsg pm;
  pm.origNode = m.orig.node;
  pm.origNet = m.orig.net;
  pm.destNode = m.dest.node;
  pm.destNet = m.dest.net;
  pm.attribute = m.attribute;
  pm.dateTime = m.dateTime;
  pm.to = m.to;
  pm.from = m.from;
  pm.subject = m.subject;
  std::string& t = pm.text;
  // AREA has to be the first line: ToRecord recognises it only at index 0 and would otherwise put
  // it in the body.
  if (!m.area.empty()) t += "AREA:" + m.area + "\r";
  if (m.area.empty()) {
    // The destination comes before the origin, and neither carries its point: mail from 1:234/5.2
    // to 1:234/10 gives "INTL 1:234/10 1:234/5" and then "FMPT 2".
    t += "\x01INTL " + std::to_string(m.dest.zone) + ":" + std::to_string(m.dest.net) + "/" +
         std::to_string(m.dest.node) + " " + std::to_string(m.orig.zone) + ":" +
         std::to_string(m.orig.net) + "/" + std::to_string(m.orig.node) + "\r";
  }
  if (m.orig.point != 0) t += "\x01" "FMPT " + std::to_string(m.orig.point) + "\r";
  if (m.dest.point != 0) t += "\x01TOPT " + std::to_string(m.dest.point) + "\r";
  if (!m.msgid.empty()) t += "\x01MSGID: " + m.msgid + "\r";
  if (!m.reply.empty()) t += "\x01REPLY: " + m.reply + "\r";
  if (!m.pid.empty()) t += "\x01PID: " + m.pid + "\r";
  for (const std::string& k : m.kludges) t += "\x01" + k + "\r";
  for (const std::string& line : m.body) t += line + "\r";
  for (const std::string& s : m.seenBy) t += "SEEN-BY: " + s + "\r";
  for (const std::string& s : m.path) t += "\x01PATH: " + s + "\r";
  return pm;
}

MessageRecord ToRecord(const PacketMsg& pm, const Packet& in) {
  MessageRecord m;
  m.from = pm.from;
  m.to = pm.to;
  m.subject = pm.subject;
  m.dateTime = pm.dateTime;
  m.attribute = pm.attribute;
  // These are starting values, which INTL, FMPT and TOPT lines may replace. Points in the packet
  // header are not carried over, so a point comes only from the message text.
  m.orig = {in.orig.zone, pm.origNet, pm.origNode, 0};
  m.dest = {in.dest.zone, pm.destNet, pm.destNode, 0};
  std::vector<std::string> lines = Lines(pm.text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The named control lines must be tested before the bare 0x01 prefix further down, which would
    // otherwise take them all as kludges. Each substr offset is the length of its prefix, the 0x01
    // included.
    if (i == 0 && StartsWith(line, "AREA:")) {
      m.area = line.substr(5);
    } else if (StartsWith(line, "\x01MSGID: ")) {
      m.msgid = line.substr(8);
    } else if (StartsWith(line, "\x01REPLY: ")) {
      m.reply = line.substr(8);
    } else if (StartsWith(line, "\x01PID: ")) {
      m.pid = line.substr(6);
    } else if (StartsWith(line, "\x01PATH: ")) {
      m.path.push_back(line.substr(7));
    } else if (StartsWith(line, "\x01INTL ")) {
      const std::string rest = line.substr(6);
      const size_t blank = rest.find(' ');
      const Address d = ParseAddress(rest.substr(0, blank));
      // When there is no blank, blank + 1 would wrap to 0 and the destination would be parsed a
      // second time as the origin.
      const Address o =
          blank == std::string::npos ? Address{} : ParseAddress(rest.substr(blank + 1));
      // Fields are assigned one by one to keep the points, because an FMPT or TOPT line may have
      // come before INTL.
      m.dest.zone = d.zone, m.dest.net = d.net, m.dest.node = d.node;
      m.orig.zone = o.zone, m.orig.net = o.net, m.orig.node = o.node;
    } else if (StartsWith(line, "\x01" "FMPT ")) {
      m.orig.point = static_cast<uint16_t>(std::atoi(line.c_str() + 6));
    } else if (StartsWith(line, "\x01TOPT ")) {
      m.dest.point = static_cast<uint16_t>(std::atoi(line.c_str() + 6));
    } else if (StartsWith(line, "\x01")) {
      m.kludges.push_back(line.substr(1));
    } else if (StartsWith(line, "SEEN-BY: ")) {
      m.seenBy.push_back(line.substr(9));
    } else {
      m.body.push_back(line);
    }
  }
  return m;
}

std::vector<MessageRecord> ReadPacketRecords(const std::string& path) {
  Packet p;
  if (!DecodePacket(ReadFileBytes(path), &p)) {
    // The failure is not fatal: the test goes on with an empty list, so callers should not index
    // into the result unchecked.
    ADD_FAILURE() << path << " is not a whole type-2 packet";
    return {};
  }
  std::vector<MessageRecord> out;
  for (const PacketMsg& pm : p.messages) out.push_back(ToRecord(pm, p));
  return out;
}

// ---- JAM bases, read at their offsets ------------------------------------------

namespace {

uint32_t Get32(const std::string& b, size_t at) {
  // The upper half is widened to uint32_t before the shift, so a value with its top bit set never
  // passes through a signed int.
  return static_cast<uint32_t>(Get16(b, at)) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}

}  // namespace

std::string JamMessage::sub(uint16_t loId) const {
  for (const JamSubfield& s : subfields) {
    if (s.loId == loId) return s.data;
  }
  return "";
}

std::vector<std::string> JamMessage::subs(uint16_t loId) const {
  std::vector<std::string> out;
  for (const JamSubfield& s : subfields) {
    if (s.loId == loId) out.push_back(s.data);
  }
  return out;
}

JamBase ReadJamBase(const std::string& stem, const std::string& hdrExt,
                    const std::string& txtExt, const std::string& idxExt) {
  JamBase base;
  const std::string jhr = ReadFileBytes(stem + hdrExt);
  const std::string jdt = ReadFileBytes(stem + txtExt);
  const std::string jdx = ReadFileBytes(stem + idxExt);
  if (jhr.size() >= 24) {
    base.signature = jhr.substr(0, 4);
    base.dateCreated = Get32(jhr, 4);
    base.modCounter = Get32(jhr, 8);
    base.activeMsgs = Get32(jhr, 12);
    base.passwordCrc = Get32(jhr, 16);
    base.baseMsgNum = Get32(jhr, 20);
  }
  // Records start after a base header of 1024 bytes and follow one another directly: 76 fixed
  // bytes, then subfieldLen bytes of subfields.
  size_t at = 1024;
  while (at + 76 <= jhr.size()) {
    JamMessage m;
    m.offset = static_cast<uint32_t>(at);
    m.signature = jhr.substr(at, 4);
    m.revision = Get16(jhr, at + 4);
    m.subfieldLen = Get32(jhr, at + 8);
    m.timesRead = Get32(jhr, at + 12);
    m.msgIdCrc = Get32(jhr, at + 16);
    m.replyCrc = Get32(jhr, at + 20);
    m.replyTo = Get32(jhr, at + 24);
    m.reply1st = Get32(jhr, at + 28);
    m.replyNext = Get32(jhr, at + 32);
    m.dateWritten = Get32(jhr, at + 36);
    m.dateReceived = Get32(jhr, at + 40);
    m.dateProcessed = Get32(jhr, at + 44);
    m.messageNumber = Get32(jhr, at + 48);
    m.attribute = Get32(jhr, at + 52);
    m.attribute2 = Get32(jhr, at + 56);
    m.txtOffset = Get32(jhr, at + 60);
    m.txtLen = Get32(jhr, at + 64);
    m.passwordCrc = Get32(jhr, at + 68);
    m.cost = Get32(jhr, at + 72);
    const size_t end = at + 76 + static_cast<size_t>(m.subfieldLen);
    // Leaves `at` on the record that does not fit, which also makes walkedToEnd false.
    if (end > jhr.size()) break;
    size_t s = at + 76;
    while (s + 8 <= end) {
      JamSubfield f;
      f.loId = Get16(jhr, s);
      f.hiId = Get16(jhr, s + 2);
      const size_t len = Get32(jhr, s + 4);
      // Compares len with the room left instead of adding it to s; the loop condition keeps that
      // subtraction from wrapping. A bad length ends only this record's subfields: the message is
      // still kept and the walk resumes at `end`.
      if (len > end - s - 8) break;
      f.data = jhr.substr(s + 8, len);
      m.subfields.push_back(std::move(f));
      s += 8 + len;
    }
    // Text that reaches past the .jdt is left empty, and the message is kept; the widening keeps
    // the sum from wrapping at 32 bits where size_t is wider.
    if (static_cast<size_t>(m.txtOffset) + m.txtLen <= jdt.size()) {
      m.text = jdt.substr(m.txtOffset, m.txtLen);
    }
    base.messages.push_back(std::move(m));
    at = end;
  }
  // A header file of exactly 1024 bytes, an empty base, counts as walked to the end. Leftover
  // bytes too few for a record do not.
  base.walkedToEnd = at == jhr.size() && jhr.size() >= 1024;
  for (size_t i = 0; i + 8 <= jdx.size(); i += 8) {
    base.index.push_back({Get32(jdx, i), Get32(jdx, i + 4)});
  }
  return base;
}

const JamMessage* FindJamMessage(const JamBase& base, uint32_t number) {
  // This test must precede the unsigned subtraction, which would wrap. With baseMsgNum 1, number 3
  // is index entry 2. Records are then matched by file offset, not by their stored number, and the
  // pointer returned is valid only while `base` and its messages stay in place.
  if (number < base.baseMsgNum) return nullptr;
  const size_t i = number - base.baseMsgNum;
  if (i >= base.index.size() || base.index[i].hdrOffset == 0xFFFFFFFFu) return nullptr;
  for (const JamMessage& m : base.messages) {
    if (m.offset == base.index[i].hdrOffset) return &m;
  }
  return nullptr;
}

uint32_t JamCrc(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    // Handles one bit per turn, lowest first, and applies the polynomial when the bit shifted out
    // was 1. Empty input returns the start value 0xFFFFFFFF.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0u);
  }
  return crc;
}

// ---- The peer ----------------------------------------------------------------

std::string CrashmailBuild::command(const std::string& tool) const {
  if (qemuRoot.empty()) return Quote(bin + tool);
  // QEMU_LD_PREFIX tells qemu where to look for the arm64 loader and libraries. As a leading
  // assignment it can follow the TZ=UTC that crashmail() puts in front.
  return "QEMU_LD_PREFIX=" + Quote(qemuRoot) + " qemu-aarch64-static " + Quote(bin + tool);
}

std::optional<CrashmailBuild> NativeCrashmail() {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
    const std::string d = dir;
    // Both tools must be in the same directory, since a build holds just one. Only these two
    // directories are searched, not PATH.
    if (IsExecutable(d + "crashmail") && IsExecutable(d + "crashwrite")) {
      return CrashmailBuild{"crashmail (native)", d, ""};
    }
  }
  return std::nullopt;
}

std::optional<CrashmailBuild> Arm64Crashmail() {
  const char* env = std::getenv("QUERNIX_CRASHMAIL_ARM64");
  // An empty variable counts as unset. Slashes at the end are then dropped, but a lone "/" is
  // kept.
  std::string root = env != nullptr && *env != '\0' ? env : "/opt/quernix-peers/arm64";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string bin = root + "/usr/bin/";
  // The loader is checked too, because the tools cannot start under qemu without it. The shell
  // lookup comes last, so no process is started when a file is missing.
  if (!IsExecutable(bin + "crashmail") || !IsExecutable(bin + "crashwrite") ||
      !FileExists(root + "/lib/ld-linux-aarch64.so.1") ||
      std::system("command -v qemu-aarch64-static >/dev/null 2>&1") != 0) {
    return std::nullopt;
  }
  return CrashmailBuild{"crashmail (arm64, under qemu)", bin, root};
}

bool InCi() {
  const char* ci = std::getenv("CI");
  // Only the exact word "true" counts; CI=1 still lets tests skip.
  return ci != nullptr && std::string(ci) == "true";
}

std::string PeerMissing(const std::string& what) {
  std::string how = what.find("Arm64") != std::string::npos
                        ? "the arm64 crashmail under qemu; install it with "
                          "tests/peers/setup-crashmail-arm64.sh (as root)"
                        : "crashmail; install it with apt-get install crashmail";
  return "peer missing (" + what + "): " + how;
}

// dir_ is declared before base_, so the temporary directory exists when its path is copied. Keep
// that order, as members are initialised in order of declaration.
CrashmailPeer::CrashmailPeer(CrashmailBuild build, const PeerConfig& config)
    : base_(dir_.path()), build_(std::move(build)),
      aka_(ParseAddress(config.aka)), link_(ParseAddress(config.link)) {
  for (const char* sub : {"in", "out", "tmp", "pkt", "bad", "net"}) {
    WriteFileBytes(base_ + sub + "/.keep", "");
  }
  netmail_ = config.netmail.path.empty() ? base_ + "net/" : config.netmail.path;
  // Gives a line such as AREA "GENERAL" 1:234/10 JAM "/path/general". Tag and path go between
  // double quotes unescaped, so neither may contain one.
  auto areaLine = [&](const char* keyword, const PeerArea& a, const std::string& path) {
    return std::string(keyword) + " \"" + a.tag + "\" " + config.aka + " " +
           (a.format == PeerArea::kJam ? "JAM" : "MSG") + " \"" + path + "\"\n";
  };
  // LOGFILE must match the file transcript() reads, and OUTBOUND and PACKETDIR the directory
  // outbound() returns, so change them together.
  std::string prefs =
      "SYSOP \"Peer SysOp\"\n"
      "LOGFILE \"" + base_ + "crashmail.log\"\n"
      "LOGLEVEL 6\n"
      "DUPEFILE \"" + base_ + "dupes\" 200\n"
      "DUPEMODE IGNORE\n"
      "DEFAULTZONE 1\n"
      "INBOUND \"" + base_ + "in\"\n"
      "OUTBOUND \"" + base_ + "out\"\n"
      "TEMPDIR \"" + base_ + "tmp\"\n"
      "CREATEPKTDIR \"" + base_ + "tmp\"\n"
      "PACKETDIR \"" + base_ + "out\"\n"
      "STATSFILE \"" + base_ + "stats\"\n" +
      (config.highWater ? "MSG_HIGHWATER\n" : "") +
      "FORCEINTL\n"
      "IMPORTSEENBY\n"
      "AKA " + config.aka + "\n"
      "DOMAIN \"FidoNet\"\n"
      "NODE " + config.link + " \"\" \"\"\n"
      "ROUTE \"*:*/*.*\" \"" + config.link + "\" " + config.aka + "\n" +
      areaLine("NETMAIL", config.netmail, netmail_) +
      "AREA \"BAD\" " + config.aka + " MSG \"" + base_ + "bad\"\n";
  for (const PeerArea& a : config.areas) {
    // EXPORT applies to the area line just above it, so the two must stay together.
    prefs += areaLine("AREA", a, a.path) + "EXPORT " + config.link + "\n";
  }
  prefs_ = base_ + "crashmail.prefs";
  WriteFileBytes(prefs_, prefs);
}

std::string CrashmailPeer::transcript() const {
  // The two files are joined one after the other, so the result is not in order of time across
  // them.
  return ReadFileBytes(base_ + "output.txt") + ReadFileBytes(base_ + "crashmail.log");
}

int CrashmailPeer::crashmail(const std::string& commands) const {
  // TZ=UTC: a packet's date means one JAM time whatever the machine's zone.
  return Shell("TZ=UTC " + build_.command("crashmail") + " SETTINGS " + Quote(prefs_) + " " +
                   commands,
               base_ + "output.txt");
}

int CrashmailPeer::crashwrite(const std::string& commands) const {
  // Unlike crashmail(), this passes neither the settings file nor TZ, so the caller's words must
  // hold all that the tool needs.
  return Shell(build_.command("crashwrite") + " " + commands, base_ + "output.txt");
}

Packet CrashmailPeer::packetFromLink(const std::vector<MessageRecord>& messages) const {
  Packet p;
  // The packet always runs from the link to the peer, whatever addresses the records hold; those
  // go only into the messages.
  p.orig = link_;
  p.dest = aka_;
  for (const MessageRecord& m : messages) p.messages.push_back(ToPacketMsg(m));
  return p;
}

int CrashmailPeer::toss(const std::vector<Packet>& packets) const {
  for (const Packet& p : packets) {
    char name[16];
    // The counter carries on across calls, so a packet left behind by an earlier run is not
    // overwritten. The first name is 00000001.pkt, 13 bytes with its NUL.
    std::snprintf(name, sizeof name, "%08x.pkt", static_cast<unsigned>(++packetCount_));
    WriteFileBytes(packetDir() + name, EncodePacket(p));
  }
  return tossDir(packetDir());
}

int CrashmailPeer::tossDir(const std::string& dir) const {
  return crashmail("TOSSDIR " + Quote(dir) + " NOSECURITY");
}

int CrashmailPeer::scan() const { return crashmail("SCAN"); }

int CrashmailPeer::rescan(const std::string& tag, int max) const {
  // With the default link and max 5 the words are RESCAN 'GENERAL' RESCANNODE '1:234/5' RESCANMAX
  // 5.
  std::string words = "RESCAN " + Quote(tag) + " RESCANNODE " + Quote(FormatAddress(link_));
  if (max > 0) words += " RESCANMAX " + std::to_string(max);
  return crashmail(words);
}

std::vector<std::string> CrashmailPeer::outboundPackets() const {
  std::vector<std::string> out;
  for (const std::string& name : FileNames(outbound())) {
    // Only the last four characters count, in either case: "0001.OUT" is taken, while ".keep"
    // gives "keep" and is passed over.
    const std::string ext = name.size() > 4 ? Lower(name.substr(name.size() - 4)) : "";
    if (ext == ".pkt" || ext == ".out" || ext == ".cut" || ext == ".dut" || ext == ".hut") {
      out.push_back(outbound() + name);
    }
  }
  return out;
}

std::vector<MessageRecord> CrashmailPeer::outboundRecords(bool take) const {
  std::vector<MessageRecord> out;
  for (const std::string& path : outboundPackets()) {
    for (MessageRecord& m : ReadPacketRecords(path)) out.push_back(std::move(m));
    // With `take`, a packet that failed to decode is removed as well, after its failure has been
    // reported.
    if (take) std::remove(path.c_str());
  }
  return out;
}

// ---- Helpers -----------------------------------------------------------------

int Shell(const std::string& command, const std::string& log) {
  // The order of the redirections matters: 2>&1 after the log sends errors there too. Reading from
  // /dev/null keeps a tool from waiting for input. In a compound command they apply only to the
  // last part.
  const std::string line = command + " >>" + Quote(log) + " 2>&1 </dev/null";
  const int rc = std::system(line.c_str());
  // system() returns a wait status, not the exit code. A program the shell cannot find gives 127,
  // not -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  // A single quote closes the string, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // No empty piece is added after a final carriage return: "a\r" gives one line, "a\r\rb" gives
  // "a", "" and "b". Line feeds stay in the text.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

Address ParseAddress(const std::string& text) {
  Address a;
  unsigned zone = 0, net = 0, node = 0, point = 0;
  const int n = std::sscanf(text.c_str(), "%u:%u/%u.%u", &zone, &net, &node, &point);
  // sscanf counts the fields it read: 3 for "1:234/10", 4 for "1:234/10.3". With fewer than three,
  // a default Address is returned and no error is raised.
  if (n >= 3) {
    a.zone = static_cast<uint16_t>(zone);
    a.net = static_cast<uint16_t>(net);
    a.node = static_cast<uint16_t>(node);
    a.point = static_cast<uint16_t>(n == 4 ? point : 0);
  }
  return a;
}

}  // namespace qxtest
