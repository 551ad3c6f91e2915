/*
 * Sets up small installations with known mail, runs the program on them in a forked child that can
 * be stopped at a chosen operation, and counts what was lost, doubled or damaged. SweepWorld
 * writes the bases and message files and lists every message in mail; the tag serves as the
 * subject, by which CheckWorld recognises the message later. SweepPoint handles one stop: the
 * stopped run, posts and drops still outstanding, the settling runs, then the check. Parent and
 * child share no memory after the fork, so marker files on disk tell which posts and drops were
 * done.
 */
#include "support/sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "platform/env.h"
#include "run/run.h"
#include "store/crc32.h"
#include "store/jam_base.h"
#include "store/renegade_base.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace qxtest {

namespace {

// Byte layouts used directly here: bbsPost sets a bit in byte 200 of a 272-byte area record, and
// CheckWorld reads byte 456 of a 512-byte user record.
constexpr size_t kMbasesRecord = 272;
constexpr size_t kStateOffset = 200;
constexpr uint8_t kScanPending = 0x04;
constexpr size_t kUsersRecord = 512;
constexpr size_t kMailWaitingOffset = 456;
constexpr int kJoe = 1;  // user number of the netmail addressee

// Indexed by area number; 0 is the netmail area, which several functions treat apart.
const char* const kAreaNames[] = {"EMAIL", "GENERAL", "TECH"};

// The tag stands in the first and last lines, so a cut text shows by its missing end and a
// mixed-up one by another message's body line.
std::vector<std::string> Lines(const std::string& tag) {
  return {BodyLine(tag), "Second line", EndLine(tag)};
}

// Control lines come first and each line ends in a carriage return. An empty MSGID or reply MSGID
// produces no line at all.
std::string InboundText(const Mail& m, const std::string& replyMsgid) {
  std::string t;
  if (!m.msgid.empty()) t += "\x01MSGID: " + m.msgid + "\r";
  if (!replyMsgid.empty()) t += "\x01REPLY: " + replyMsgid + "\r";
  for (const std::string& line : Lines(m.tag)) t += line + "\r";
  return t;
}

// The Renegade text block of the lines: a length byte before each line.
std::string Block(const std::vector<std::string>& lines) {
  std::string b;
  for (const std::string& l : lines) {
    // One byte holds the length, and nothing is cut here, so lines must not exceed 255 characters.
    b.push_back(static_cast<char>(l.size()));
    b += l;
  }
  return b;
}

qx::RenegadeHeader PostHeader(int area, const std::string& tag, int64_t now) {
  qx::RenegadeHeader h =
      area == 0 ? MakeHeader("Joe Reader", "Remote Person", tag, qx::rg::kNetmail)
                : MakeHeader("Joe Reader", "All", tag);
  h.date = static_cast<uint32_t>(now);
  if (area == 0) {
    // Netmail posts go from 1:234/5 to 1:234/10, the reverse of what InboundMsg sets up.
    h.fromZone = 1, h.fromNet = 234, h.fromNode = 5;
    h.toZone = 1, h.toNet = 234, h.toNode = 10;
  }
  return h;
}

bool WriteAllAt(int fd, off_t offset, const std::string& bytes) {
  // A short write counts as a failure, just like an error.
  return ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

// An empty file in the installation's root that says the post or drop of this tag was carried out.
// It lives on disk because the action may run in the child, while SweepPoint looks for it from the
// parent.
std::string DoneMarker(const Installation& inst, const std::string& tag) {
  return inst.root() + "/.done-" + tag;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Another message's body line among the lines.
bool ForeignBody(const std::vector<std::string>& lines, const std::string& tag) {
  for (const std::string& l : lines) {
    // rfind with position 0 tests only for the prefix; the message's own body line is allowed.
    if (l.rfind("Body of ", 0) == 0 && l != BodyLine(tag)) return true;
  }
  return false;
}

}  // namespace

std::string BodyLine(const std::string& tag) { return "Body of " + tag; }
std::string EndLine(const std::string& tag) { return "End of " + tag; }

// ---- The world -------------------------------------------------------------

SweepWorld::SweepWorld(int extraInbound, BaseKind kind) : baseKind(kind) {
  if (kind == BaseKind::kJam) settleArgs = {"toss", "scan", "-J"};
  inst.addUser({.nameA = "Sysop", .nameB = "Sysop"});
  // Added second, after Sysop, in keeping with kJoe = 1, by which CheckWorld finds this user's
  // record.
  inst.addUser({.nameA = "Joe Reader", .nameB = "Joe Reader"});
  inst.addArea({.baseName = "GENERAL", .state = kScanPending, .type = 1, .maxMsgs = 200});
  inst.addArea({.baseName = "TECH", .state = kScanPending, .type = 1,
                .maxMsgs = static_cast<uint16_t>(200 + extraInbound)});
  inst.write();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  auto add = [&](const std::string& tag, MailKind kind, int area, const std::string& replyTo = "") {
    std::string msgid;
    if (kind == MailKind::kInbound || kind == MailKind::kOld) {
      // The list only grows, so its size makes each MSGID unique: the first message gets 10000
      // and, in a Renegade world, E1-1 as the ninth gets 10008. Posts and deleted mail get none,
      // which CheckWorld takes into account.
      msgid = "1:234/10 " + std::to_string(10000 + mail.size());
    }
    mail.push_back({tag, kind, area, msgid, replyTo});
  };
  // Bases: old mail, a deleted message, new BBS posts (no netmail in JAM
  // bases).
  const bool jam = kind == BaseKind::kJam;
  add("O1-1", MailKind::kOld, 1);
  add("O1-2", MailKind::kOld, 1);
  add("D1-1", MailKind::kDeleted, 1);
  add("P1-1", MailKind::kPost, 1);
  add("P1-2", MailKind::kPost, 1);
  add("O2-1", MailKind::kOld, 2);
  add("P2-1", MailKind::kPost, 2);
  if (!jam) add("Q0-1", MailKind::kNetPost, 0);
  // Inbound echomail, with replies to old mail and to mail of the same toss.
  add("E1-1", MailKind::kInbound, 1);
  add("E1-2", MailKind::kInbound, 1, "O1-1");
  add("E1-3", MailKind::kInbound, 1);
  add("E1-4", MailKind::kInbound, 1, "E1-3");
  add("E1-5", MailKind::kInbound, 1);
  add("E1-6", MailKind::kInbound, 1, "O1-2");
  add("E2-1", MailKind::kInbound, 2);
  add("E2-2", MailKind::kInbound, 2, "E2-1");
  add("E2-3", MailKind::kInbound, 2);
  for (int k = 1; k <= extraInbound; ++k) {
    // Each 40th extra message answers the one before it: X2-40 replies to X2-39, X2-80 to X2-79.
    add("X2-" + std::to_string(k), MailKind::kInbound, 2,
        k > 1 && k % 40 == 0 ? "X2-" + std::to_string(k - 1) : "");
  }
  add("N0-1", MailKind::kNetmailIn, 0);
  add("N0-2", MailKind::kNetmailIn, 0);

  std::map<int, std::vector<BaseMsg>> bases = {{0, {}}, {1, {}}, {2, {}}};
  // The next file number for each message directory; numbering starts at 2, the same lowest number
  // processorDrop uses.
  std::map<int, uint32_t> next = {{0, 2}, {1, 2}, {2, 2}};
  for (const Mail& m : mail) {
    switch (m.kind) {
      case MailKind::kOld:
      case MailKind::kDeleted:
      case MailKind::kPost:
      case MailKind::kNetPost: {
        // Built as a Renegade message for either kind of base; the JAM branch below converts it.
        BaseMsg b;
        b.header = PostHeader(m.area, m.tag, now - 3600);
        if (m.kind == MailKind::kOld) b.header.status = qx::rg::kSent;
        if (m.kind == MailKind::kDeleted) b.header.status = qx::rg::kSent | qx::rg::kDeleted;
        b.lines = Lines(m.tag);
        b.msgid = m.msgid;
        bases[m.area].push_back(b);
        break;
      }
      case MailKind::kInbound:
      case MailKind::kNetmailIn: {
        // The whole list was filled before this loop, so the answered message is found wherever it
        // stands in it. Without one, the text gets no REPLY line.
        const Mail* answered = m.replyTo.empty() ? nullptr : find(m.replyTo);
        StoredMsg s = m.kind == MailKind::kNetmailIn
                          ? InboundMsg("Remote Person", m.tag, "", "Joe Reader")
                          : InboundMsg("Remote Person", m.tag);
        s.text = InboundText(m, answered ? answered->msgid : "");
        // Files are numbered in list order within each area: E1-1 becomes message 2, E1-2 message
        // 3.
        WriteStoredMsg(dir(m.area), next[m.area]++, s);
        break;
      }
    }
  }
  if (jam) {
    // Starts at 1, as the JAM world has no netmail base.
    for (int area = 1; area <= 2; ++area) {
      std::vector<JamMsg> msgs;
      for (const BaseMsg& b : bases[area]) {
        JamMsg j;
        // Taken before the push_back, so the numbers run from 1 without gaps.
        j.number = static_cast<uint32_t>(msgs.size() + 1);
        j.dateWritten = b.header.date;
        j.attribute = qx::jam::MSG_LOCAL;
        if (b.header.status & qx::rg::kSent) j.attribute |= qx::jam::MSG_SENT;
        if (b.header.status & qx::rg::kDeleted) j.attribute |= qx::jam::MSG_DELETED;
        j.subfields = {{qx::jam::kSenderName, "Joe Reader"},
                       {qx::jam::kReceiverName, "All"},
                       {qx::jam::kSubject, Name(b.header.subject)},
                       {qx::jam::kMsgId, b.msgid}};
        j.msgIdCrc = JamUserCrc(b.msgid);
        for (const std::string& l : b.lines) j.text += l + "\r";
        msgs.push_back(j);
      }
      WriteJamBase(stem(area), BuildJamBase(msgs));
    }
  } else {
    // The netmail base gets no reply index, and CheckWorld reads area 0 without checking one.
    WriteBase(stem(0), bases[0], {.writeIndex = false});
    WriteBase(stem(1), bases[1]);
    WriteBase(stem(2), bases[2]);
  }
  // Put back by a day (86400 seconds), so a write during a run gives the file a clearly later
  // time.
  inst.setMtime(inst.mbasesPath(), now - 86400);
}

// The result points into mail, so anything that appends to the list, such as postAt or dropAt, may
// leave it dangling.
const Mail* SweepWorld::find(const std::string& tag) const {
  for (const Mail& m : mail) {
    if (m.tag == tag) return &m;
  }
  return nullptr;
}

std::string SweepWorld::stem(int area) const {
  // Joined without a separator, so the directory string has to end in '/'.
  if (baseKind == BaseKind::kJam) return dir(area) + kAreaNames[area];
  return inst.hostPath(std::string("C:\\RG\\MSGS\\") + kAreaNames[area]);
}

std::string SweepWorld::dir(int area) const {
  return area == 0 ? inst.netmailPath() : inst.msgDir(area);
}

// Plans one post for each area: the tag "A" gives A.0, A.1 and A.2. They enter mail and actions
// right away, before the fork, so the parent expects them even if the child never reaches
// operation `at`.
Stop SweepWorld::postAt(int at, const std::string& tag) {
  std::vector<Action> now;
  for (int area = 0; area <= 2; ++area) {
    const std::string t = tag + "." + std::to_string(area);
    mail.push_back({t, area == 0 ? MailKind::kNetPost : MailKind::kPost, area, "", ""});
    now.push_back({true, area, t});
  }
  actions.insert(actions.end(), now.begin(), now.end());
  // The action holds a pointer to this world, which must therefore stay alive and in place until
  // the run is over; the list of posts is copied.
  return {FaultEnv::kAct, at, true, [this, now] {
            for (const Action& a : now) bbsPost(a.area, a.tag);
          }};
}

// The counterpart of postAt for arriving mail, again one message for each area. The false in each
// Action makes SweepPoint call processorDrop for those not yet done.
Stop SweepWorld::dropAt(int at, const std::string& tag) {
  std::vector<Action> now;
  for (int area = 0; area <= 2; ++area) {
    const std::string t = tag + "." + std::to_string(area);
    mail.push_back({t, area == 0 ? MailKind::kNetmailIn : MailKind::kInbound, area, "", ""});
    now.push_back({false, area, t});
  }
  actions.insert(actions.end(), now.begin(), now.end());
  return {FaultEnv::kAct, at, true, [this, now] {
            for (const Action& a : now) processorDrop(a.area, a.tag);
          }};
}

bool SweepWorld::bbsPost(int area, const std::string& tag) {
  if (baseKind != BaseKind::kRenegade) return false;  // no JAM writer on the BBS side yet
  const int dat = ::open((stem(area) + ".DAT").c_str(), O_RDWR | O_CREAT, 0644);
  const int hdr = ::open((stem(area) + ".HDR").c_str(), O_RDWR | O_CREAT, 0644);
  bool done = false;
  // The locks must not wait: this may run inside the child during a run, and flock treats
  // separately opened descriptors as rivals even within one process, so waiting for a lock held by
  // that run would never end. If either lock fails nothing is written, and SweepPoint tries again
  // after the run.
  if (dat >= 0 && hdr >= 0 && ::flock(dat, LOCK_SH | LOCK_NB) == 0 &&
      ::flock(hdr, LOCK_SH | LOCK_NB) == 0) {
    const std::string block = Block(Lines(tag));
    const off_t datEnd = ::lseek(dat, 0, SEEK_END);
    qx::RenegadeHeader h = PostHeader(area, tag, static_cast<int64_t>(std::time(nullptr)));
    // Pointers count from 1, so the block at offset datEnd gets datEnd + 1.
    h.textPointer = static_cast<uint32_t>(datEnd + 1);
    h.textLength = static_cast<uint16_t>(block.size());
    uint8_t raw[qx::rg::kHeaderSize];
    h.encode(raw);
    const off_t hdrEnd = ::lseek(hdr, 0, SEEK_END);
    // Text first, header second: if the text cannot be written, no header is added that points at
    // it.
    done = WriteAllAt(dat, datEnd, block) &&
           WriteAllAt(hdr, hdrEnd, std::string(reinterpret_cast<char*>(raw), sizeof raw));
  }
  // Closing the descriptors also releases the locks.
  if (dat >= 0) ::close(dat);
  if (hdr >= 0) ::close(hdr);
  if (!done) return false;
  if (area > 0) {
    const int mb = ::open(inst.mbasesPath().c_str(), O_RDWR);
    // Areas count from 1 in this file: area 1 has its state byte at 200, area 2 at 472.
    const off_t at = static_cast<off_t>((area - 1) * kMbasesRecord + kStateOffset);
    uint8_t state = 0;
    if (mb >= 0 && ::pread(mb, &state, 1, at) == 1) {
      // Read, changed and written back, so the other bits of the byte survive.
      state |= kScanPending;
      (void)!::pwrite(mb, &state, 1, at);
    }
    if (mb >= 0) ::close(mb);
  }
  // Written last, so a marker is found only for a post that is in the base.
  WriteFileBytes(DoneMarker(inst, tag), "");
  return true;
}

void SweepWorld::processorDrop(int area, const std::string& tag) {
  const std::vector<uint32_t> numbers = MsgNumbers(dir(area));
  // One above the highest number present, and at least 2: files 2, 3 and 7 lead to 8. This relies
  // on MsgNumbers returning them in ascending order.
  const uint32_t number = numbers.empty() ? 2 : std::max<uint32_t>(2, numbers.back() + 1);
  Mail m{tag, area == 0 ? MailKind::kNetmailIn : MailKind::kInbound, area, "", ""};
  StoredMsg s = area == 0 ? InboundMsg("Remote Person", tag, "", "Joe Reader")
                          : InboundMsg("Remote Person", tag);
  s.text = InboundText(m, "");
  // Written under another name and renamed, as a processor that knows
  // others watch the directory does: the file appears whole.
  const std::string tmp = JoinPath(dir(area), "DROP.TMP");
  WriteFileBytes(tmp, EncodeStoredMsg(s));
  ::rename(tmp.c_str(), MsgPath(dir(area), number).c_str());
  WriteFileBytes(DoneMarker(inst, tag), "");
}

// ---- Runs ------------------------------------------------------------------

ChildRun RunInChild(const Installation& inst, const std::vector<std::string>& args,
                    const Stop& stop) {
  std::vector<std::string> argStrings = {"quernix"};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  const std::string work = inst.workDir();
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // Text still buffered at the fork would exist in both processes and could come out twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // _Exit ends the child without running the destructors and exit handlers it inherited from the
    // test process, which would act on the parent's files.
    if (::chdir(work.c_str()) != 0) std::_Exit(126);
    ::clearenv();
    for (const auto& [k, v] : inst.env) ::setenv(k.c_str(), v.c_str(), 1);
    ::tzset();
    // The pointers refer to argStrings, which must not change from here on. The closing null is
    // not counted in the argc passed below.
    std::vector<char*> argv;
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    FaultEnv env(qx::Env::Default());
    // With throwOnExit an exit requested by the program arrives as ExitRequest below, so the child
    // can still send its report.
    env.throwOnExit = true;
    env.setCountEvery(stop.countEvery);
    env.arm(stop.mode, stop.at, stop.action);
    int code = -1;
    std::string screen;
    try {
      code = qx::runQuernix(static_cast<int>(argv.size() - 1), argv.data(), &env);
    } catch (const ExitRequest& e) {
      code = e.code;
    }
    std::ostringstream out;
    // One line of form for the parent to parse: the reached flag, the operation count and then the
    // screen text, as in "1 42 ...".
    out << (env.reached() ? 1 : 0) << ' ' << env.ops() << ' ' << env.screen;
    const std::string report = out.str();
    (void)!::write(fds[1], report.data(), report.size());
    ::close(fds[1]);
    std::_Exit(code);
  }
  ::close(fds[1]);
  ChildRun r;
  if (pid < 0) {
    ::close(fds[0]);
    // Without a child the result keeps its default values.
    return r;
  }
  std::string report;
  char buf[4096];
  // The pipe is drained before waitpid: with a report larger than the pipe's buffer, the child
  // would block writing while the parent waited for it to exit. The end of the data arrives only
  // because the parent closed its own write end above.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      report.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and is given -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A hard stop is recognised by its exit status alone, so it counts as reached even when no
  // report came through the pipe.
  if (r.exitCode == kHardStopStatus && stop.mode == FaultEnv::kHardStop) r.reached = true;
  if (!report.empty()) {
    std::istringstream in(report);
    int reached = 0;
    in >> reached >> r.ops;
    r.reached = r.reached || reached != 0;
    // Skips the one space after the count. The getline then takes the screen text with its line
    // breaks, up to a NUL or the end.
    in.get();
    std::getline(in, r.screen, '\0');
  }
  return r;
}

// ---- The check -------------------------------------------------------------

SweepCounts& SweepCounts::operator+=(const SweepCounts& o) {
  lost += o.lost;
  overwritten += o.overwritten;
  malformed += o.malformed;
  halfExports += o.halfExports;
  duplicates += o.duplicates;
  replyCounts += o.replyCounts;
  mailWaiting += o.mailWaiting;
  staleLock += o.staleLock;
  notes.insert(notes.end(), o.notes.begin(), o.notes.end());
  return *this;
}

// Looks at the eight counters only. Notes have no say, so a later run that merely ended with a
// nonzero code, which SweepPoint records as a note, does not make this false.
bool SweepCounts::clean() const {
  return lost + overwritten + malformed + halfExports + duplicates + replyCounts + mailWaiting +
             staleLock ==
         0;
}

std::string SweepCounts::summary() const {
  std::ostringstream s;
  s << "lost " << lost << ", overwritten " << overwritten << ", malformed " << malformed
    << ", half exports " << halfExports << ", duplicates " << duplicates << ", reply counts "
    << replyCounts << ", mail waiting " << mailWaiting << ", stale lock " << staleLock;
  return s.str();
}

namespace {

// What the checker needs of one base, whatever its kind.
struct BaseView {
  struct Record {
    std::string tag;
    std::vector<std::string> lines;
    uint8_t status = 0;
    uint16_t replyCount = 0;
    bool hasIndex = false;
    uint32_t msgidCrc = 0;
    std::string msgidText;
  };
  std::vector<Record> records;
  std::vector<std::string> faults;  // ways the base is malformed
};

BaseView ReadRenegadeView(const std::string& stem, bool withIndex) {
  BaseView v;
  const BaseContents b = ReadBase(stem);
  if (b.hdr.size() % qx::rg::kHeaderSize != 0) v.faults.push_back("a partial header record");
  // Start and end of each text block, the end being one past its last byte: pointer 1 with length
  // 30 gives (1, 31).
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  for (size_t i = 0; i < b.messages.size(); ++i) {
    const BaseMsg& m = b.messages[i];
    BaseView::Record r;
    r.tag = Name(m.header.subject);
    r.lines = m.lines;
    r.status = m.header.status;
    r.replyCount = m.header.replyCount;
    if (!m.textOk) v.faults.push_back("record " + std::to_string(i) + " points past the text file");
    if (m.header.textLength > 0 && m.textOk) {
      blocks.emplace_back(m.header.textPointer, m.header.textPointer + m.header.textLength);
    }
    if (i < b.index.size()) {
      r.hasIndex = true;
      r.msgidCrc = b.index[i].msgidCrc;
      r.msgidText = b.index[i].msgidText;
    }
    v.records.push_back(r);
  }
  std::sort(blocks.begin(), blocks.end());
  for (size_t i = 1; i < blocks.size(); ++i) {
    // Once sorted by start, any overlap shows up between some pair of neighbours. After (1, 31) a
    // block at 31 is fine and one at 25 overlaps. One report per base is enough.
    if (blocks[i].first < blocks[i - 1].second) {
      v.faults.push_back("overlapping text blocks");
      break;
    }
  }
  if (withIndex && b.hasIndex) {
    if (b.idx.size() % qx::rg::kIndexRecordSize != 0) v.faults.push_back("a partial index record");
    // The BBS appends headers without index records, and the next open pads
    // the index; an index longer than the headers is left over from records
    // that are gone.
    if (b.index.size() > b.messages.size()) {
      v.faults.push_back("index of " + std::to_string(b.index.size()) + " records beside " +
                         std::to_string(b.messages.size()) + " headers");
    }
  }
  return v;
}

// Fills only tag and lines. Status, reply count and index data keep their defaults, so the reply
// count and index checks in CheckWorld do not fire for JAM bases.
BaseView ReadJamView(const std::string& stem) {
  BaseView v;
  const JamContents c = ReadJamContents(stem);
  if (!c.fault.empty()) v.faults.push_back(c.fault);
  for (const JamMsg& m : c.messages) {
    BaseView::Record r;
    r.tag = m.subfield(qx::jam::kSubject);
    std::string line;
    for (char ch : m.text) {
      if (ch == '\r') {
        r.lines.push_back(line);
        line.clear();
      } else {
        line += ch;
      }
    }
    // Keeps a last line that has no carriage return, as a cut text may end in one.
    if (!line.empty()) r.lines.push_back(line);
    v.records.push_back(r);
  }
  return v;
}

}  // namespace

// Works in two passes. The first goes through the areas, checks each record and export file on its
// own and tallies them by tag; the second goes through the expected mail and turns the tallies
// into losses and duplicates. It reads only what is on disk, so it belongs after the last run.
SweepCounts CheckWorld(const SweepWorld& world) {
  SweepCounts c;
  auto note = [&c](int* counter, const std::string& what) {
    ++*counter;
    c.notes.push_back(what);
  };
  std::map<int, std::map<std::string, int>> inBase;     // area -> tag -> records
  std::map<int, std::map<std::string, int>> exported;   // area -> tag -> export files
  std::map<int, std::set<std::string>> waiting;         // area -> inbound files present
  std::map<int, BaseView> views;
  for (int area = 0; area <= 2; ++area) {
    const std::string name = kAreaNames[area];
    views[area] = world.baseKind == BaseKind::kJam ? ReadJamView(world.stem(area))
                                                   : ReadRenegadeView(world.stem(area), area != 0);
    BaseView& v = views[area];
    for (const std::string& f : v.faults) note(&c.malformed, name + ": " + f);
    for (size_t i = 0; i < v.records.size(); ++i) {
      const BaseView::Record& r = v.records[i];
      const Mail* m = world.find(r.tag);
      const std::string where = name + " record " + std::to_string(i) + " (" + r.tag + ")";
      // The subject must name a known message, and one of this area: a GENERAL message found in
      // TECH is counted too.
      if (m == nullptr || m->area != area) {
        note(&c.overwritten, where + ": not a message of this base");
        continue;
      }
      ++inBase[area][r.tag];
      // Both tagged lines have to be there and no other message's body line, which catches cut as
      // well as mixed texts.
      if (!Contains(r.lines, BodyLine(r.tag)) || !Contains(r.lines, EndLine(r.tag)) ||
          ForeignBody(r.lines, r.tag)) {
        note(&c.overwritten, where + ": shows another text");
      }
      if (r.hasIndex && r.msgidCrc != 0) {
        // A message that was given a MSGID must still have exactly that one. One without, such as
        // a post, may carry an index text only if it begins with the system's own address,
        // 1:234/5.
        const bool ours = !m->msgid.empty() ? r.msgidText == m->msgid
                                            : std::string(r.msgidText).rfind("1:234/5 ", 0) == 0;
        if (!ours) note(&c.malformed, where + ": index record of another message (" + r.msgidText + ")");
      }
    }
    // Reply counts: never above the replies to the message in the base.
    for (const BaseView::Record& r : v.records) {
      int replies = 0;
      for (const Mail& m : world.mail) {
        // Needs the complete tally of this area, hence a loop after the one above. A reply that
        // stands in the base twice counts twice here; as duplicate it is reported separately.
        if (m.replyTo == r.tag && m.area == area) replies += inBase[area][m.tag];
      }
      if (r.replyCount > replies) {
        note(&c.replyCounts, name + " " + r.tag + ": reply count " + std::to_string(r.replyCount) +
                                 " with " + std::to_string(replies) + " replies");
      }
    }
    // The directory: exports, and inbound files still there.
    const std::string d = world.dir(area);
    for (uint32_t n : MsgNumbers(d)) {
      const std::string path = MsgPath(d, n);
      const std::string bytes = ReadFileBytes(path);
      StoredMsg s;
      const std::string where = name + " " + std::to_string(n) + ".MSG";
      if (!DecodeStoredMsg(bytes, &s)) {
        note(&c.halfExports, where + ": " + std::to_string(bytes.size()) + " bytes");
        continue;
      }
      const Mail* m = world.find(s.subject);
      if (m == nullptr) {
        note(&c.halfExports, where + ": unknown subject '" + s.subject + "'");
        continue;
      }
      // An inbound file still in the directory is no export. It is remembered, since for netmail
      // it makes the difference between waiting and lost.
      if (m->kind == MailKind::kInbound || m->kind == MailKind::kNetmailIn) {
        waiting[area].insert(m->tag);
        continue;
      }
      ++exported[area][m->tag];
      // The text is whole when it ends with the post's last line, or, for
      // netmail, with the tear line after it.
      const std::string end = EndLine(m->tag) + "\r";
      // An echomail post must end right after its end line. For netmail the search for "\r--- "
      // starts at the end line, whose own carriage return may begin the match, as in "End of
      // Q0-1\r--- \r".
      const size_t at = s.text.find(end);
      const bool whole =
          s.text.find(BodyLine(m->tag) + "\r") != std::string::npos && at != std::string::npos &&
          (m->kind == MailKind::kPost
               ? at + end.size() == s.text.size()
               : s.text.find("\r--- ", at) != std::string::npos && s.text.back() == '\r');
      if (!whole) {
        note(&c.halfExports, where + ": text of " + m->tag + " cut");
      }
    }
  }
  int delivered = 0;
  for (const Mail& m : world.mail) {
    // Looking up a tag that was never seen gives 0, which is the count wanted.
    const int records = inBase[m.area][m.tag];
    const int exports = exported[m.area][m.tag];
    const std::string& t = m.tag;
    if (records > 1) {
      // Only the surplus counts: three records of one message add 2.
      c.duplicates += records - 1;
      c.notes.push_back(t + ": " + std::to_string(records) + " times in its base");
    }
    if (exports > 1) {
      c.duplicates += exports - 1;
      c.notes.push_back(t + ": exported " + std::to_string(exports) + " times");
    }
    switch (m.kind) {
      case MailKind::kInbound:
        // After the settling runs inbound echomail has to be in its base; a file still in the
        // directory counts as lost, and the note says so.
        if (records == 0) note(&c.lost, t + ": never imported" + (waiting[m.area].count(t) ? " (file still there)" : ""));
        break;
      case MailKind::kNetmailIn:
        delivered += records;
        // Netmail, unlike echomail, may still be waiting as a file. It is lost only when it is in
        // neither place.
        if (records == 0 && !waiting[m.area].count(t)) note(&c.lost, t + ": netmail gone");
        break;
      case MailKind::kPost:
      case MailKind::kNetPost:
        // A post has to remain in its base and also be exported; missing both counts as two
        // losses.
        if (records == 0) note(&c.lost, t + ": post gone from its base");
        if (exports == 0) note(&c.lost, t + ": never exported");
        break;
      case MailKind::kOld:
        if (records == 0) note(&c.lost, t + ": gone from its base");
        // Old mail starts out as sent, so even its first export is one too many. With the surplus
        // added above, two exports count 2.
        if (exports > 0) note(&c.duplicates, t + ": exported again");
        break;
      case MailKind::kDeleted:
        // Whether the deleted record is still in its base does not matter; only an export is
        // counted.
        if (exports > 0) note(&c.duplicates, t + ": deleted message exported");
        break;
    }
  }
  const std::string users = ReadFileBytes(world.inst.usersPath());
  // For user 1 this is 512 + 456 = byte 968 of the file. A file too short to hold it gives -1,
  // which is reported below.
  const size_t at = kJoe * kUsersRecord + kMailWaitingOffset;
  const int waitingCount = at < users.size() ? static_cast<uint8_t>(users[at]) : -1;
  // Raised after the base holds the netmail, so a stop in between may leave
  // it short; above the netmail delivered it counts mail twice.
  if (waitingCount > delivered || waitingCount < 0) {
    note(&c.mailWaiting, "mail waiting " + std::to_string(waitingCount) + " for " +
                             std::to_string(delivered) + " netmails delivered");
  }
  return c;
}

PointResult SweepPoint(SweepWorld& world, const std::vector<std::string>& args,
                       const Stop& stop, bool keepStaleLock) {
  PointResult p;
  Installation& inst = world.inst;
  p.first = RunInChild(inst, args, stop);
  // What another program was to do and did not get to (the run ended before
  // the operation, or the files were held): done now, after the run.
  for (const SweepWorld::Action& a : world.actions) {
    // A marker means the post or drop was done during the run; doing it again would put the
    // message there twice and be counted as a duplicate.
    if (inst.exists(DoneMarker(inst, a.tag))) continue;
    if (a.post) {
      world.bbsPost(a.area, a.tag);
    } else {
      world.processorDrop(a.area, a.tag);
    }
  }
  // The runs after it: the command again when the settling run does not
  // hold it, then the settling run.  Either may find the lock file of a run
  // that died, or that could not remove it.
  std::vector<std::vector<std::string>> after;
  const std::vector<std::string>& settle = world.settleArgs;
  for (const std::string& a : args) {
    // One argument missing from the settling command is enough to repeat the whole command, once.
    // If settling is toss, scan and -J, a run of just toss and -J needs no repeat.
    if (std::find(settle.begin(), settle.end(), a) == settle.end()) {
      after.push_back(args);
      break;
    }
  }
  // Settled by two nightly runs: mail that one run had to leave for the
  // next (a scan that waits for the toss of inbound mail it found) is done
  // by then; what is still missing is lost.
  after.push_back(settle);
  after.push_back(settle);
  for (const std::vector<std::string>& run : after) {
    ChildRun again = RunInChild(inst, run);
    // A leftover lock is recognised by the word "busy" on the screen, not by the lock file itself.
    if (again.screen.find("busy") != std::string::npos) {
      ++p.counts.staleLock;
      p.counts.notes.push_back("a run after the stop ended busy");
      // Removing the lock and running again lets the remaining checks judge the mail rather than
      // the lock. With keepStaleLock the busy run stands as it is.
      if (!keepStaleLock) {
        inst.removeFile(inst.lockPath());
        again = RunInChild(inst, run);
      }
    }
    // Judges the repeated run if there was one. A nonzero code leaves a note but raises no
    // counter.
    if (again.exitCode != 0) {
      std::string line = "the run";
      for (const std::string& a : run) line += " " + a;
      p.counts.notes.push_back(line + " ended with " + std::to_string(again.exitCode));
    }
  }
  p.counts += CheckWorld(world);
  return p;
}

// ---- The sweep driver ------------------------------------------------------

int CountOperations(const std::vector<std::string>& args, bool countEvery,
                    int extraInbound, BaseKind kind) {
  SweepWorld world(extraInbound, kind);
  // INT_MAX lies beyond any operation a run gets to, so nothing is triggered and ops holds the
  // total of an undisturbed run.
  Stop probe{FaultEnv::kBreak, INT_MAX, countEvery};
  return RunInChild(world.inst, args, probe).ops;
}

std::vector<int> SweepPoints(int total, int shortPoints) {
  // Names a single operation and overrides everything below, including the total; text that is not
  // a number gives 0.
  if (const char* at = std::getenv("QX_SWEEP_AT")) return {std::atoi(at)};
  // Rounded up, so the stride gives at most about shortPoints points: 100 operations with 30
  // points give (100 + 29) / 30 = 4, that is 0, 4, ... 96, and then 99 from the line at the end.
  int stride = std::max(1, (total + shortPoints - 1) / std::max(1, shortPoints));
  if (const char* s = std::getenv("QX_SWEEP_STRIDE")) stride = std::max(1, std::atoi(s));
  // Read after QX_SWEEP_STRIDE, so a full sweep wins when both are set.
  if (const char* f = std::getenv("QX_SWEEP_FULL"); f != nullptr && *f == '1') stride = 1;
  std::vector<int> points;
  for (int k = 0; k < total; k += stride) points.push_back(k);
  // The last operation is included whatever the stride. With a total of 0 the list is empty, and
  // back() must not be called on it.
  if (total > 0 && points.back() != total - 1) points.push_back(total - 1);
  return points;
}

bool SweepVerbose() { return std::getenv("QX_SWEEP_VERBOSE") != nullptr; }

}  // namespace qxtest
