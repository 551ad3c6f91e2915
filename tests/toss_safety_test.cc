// The toss of a Renegade base against a stop at any file operation and a BBS
// that posts while the toss runs, run in this process through the
// fault-injecting Env: the base must stay whole (every record showing its
// own text, the index in step, no reply counted that is not in the base) and
// no byte the BBS wrote may be lost.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/run_context.h"
#include "support/fault_env.h"
#include "support/quiet_reporter.h"
#include "support/store_fixture.h"
#include "toss/toss.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using qxtest::BaseContents;
using qxtest::BaseMsg;

using Fatal = qxtest::ReportedFatal;
using qxtest::QuietReporter;

// The FaultEnv, with an action run once just before a file whose path ends
// in `trigger` is opened: the BBS at work between two messages of the toss.
class BbsEnv : public qxtest::FaultEnv {
 public:
  using FaultEnv::FaultEnv;
  std::string trigger;
  std::function<void()> action;
  // With a step, the clock moves on by it at every reading.
  int64_t clockStep = 0;
  int64_t NowUtc() override {
    if (clockStep == 0) return FaultEnv::NowUtc();
    clock += clockStep;
    return clock;
  }
  int64_t clock = 1'800'000'000;
  bool Open(const std::string& path, qx::OpenMode mode, qx::Share share,
            qx::File* file) override {
    if (!trigger.empty() && path.size() >= trigger.size() &&
        path.compare(path.size() - trigger.size(), trigger.size(), trigger) == 0) {
      trigger.clear();
      action();
    }
    return FaultEnv::Open(path, mode, share, file);
  }
};

// Inbound message n: subject "s<n>", MSGID "1:2/3 <n>"; every third one
// answers the message four before it (in an earlier batch), and 6 answers
// the old message o1 already in the base.
std::string Replied(uint32_t n) {
  if (n == 6) return "o1";
  if (n % 3 == 0 && n >= 6) return "s" + std::to_string(n - 4);
  return "";
}

std::string MsgidOf(const std::string& subject) {
  return "1:2/3 " + subject.substr(subject[0] == 's' ? 1 : 0);
}

// The two messages ("o1", "o2", each with its MSGID) a base holds before
// the toss.
void WriteOldMessages(const std::string& stem) {
  std::vector<BaseMsg> old;
  for (const char* s : {"o1", "o2"}) {
    BaseMsg m;
    m.header = qxtest::MakeHeader("Writer", "All", s, qx::rg::kSent);
    m.lines = {std::string("Text of ") + s};
    m.msgid = MsgidOf(s);
    old.push_back(m);
  }
  qxtest::WriteBase(stem, old);
}

// The lines of message `subject`'s text: "Text of <subject>", then
// `padLines` lines of 70 letters.
std::vector<std::string> TextLines(const std::string& subject, int padLines) {
  std::vector<std::string> lines{"Text of " + subject};
  for (int i = 0; i < padLines; ++i) lines.push_back(std::string(70, static_cast<char>('a' + i % 26)));
  return lines;
}

// Stored messages 2 to `last` ("s2" ...), each with its MSGID and, when
// answered(n) names a message, a REPLY to it; their text as TextLines gives.
void WriteStoredMessages(const std::string& dir, uint32_t last,
                         const std::function<std::string(uint32_t)>& answered, int padLines = 0) {
  for (uint32_t n = 2; n <= last; ++n) {
    const std::string s = "s" + std::to_string(n);
    std::string text = "\x01MSGID: " + MsgidOf(s) + "\r";
    const std::string target = answered(n);
    if (!target.empty()) text += "\x01REPLY: " + MsgidOf(target) + "\r";
    for (const std::string& line : TextLines(s, padLines)) text += line + "\r";
    qxtest::WriteStoredMsg(dir, n, qxtest::InboundMsg("Joe", s, text));
  }
}

// One echomail area in a temporary directory with batches of three
// messages, so that a toss of a dozen writes several.  With kLongTexts the
// texts are so long that two fill the text batch: it goes out on its own
// between the batches of headers.
struct Area {
  qxtest::TempDir tmp;
  static constexpr uint32_t kLast = 13;
  static constexpr int kLongTexts = 340;
  const int padLines;

  explicit Area(int pad = 0) : padLines(pad) {
    WriteOldMessages(stem());
    WriteStoredMessages(dir(), kLast, Replied, padLines);
  }
  std::string stem() const { return tmp.path() + "GENERAL"; }
  std::string dir() const { return tmp.path() + "MSGS/"; }

  // Tosses the area once through env; false when the run ended (a fatal
  // error, or the stop of the Env).
  bool toss(qx::Env* env, QuietReporter* reporter) {
    qx::RunContext ctx;
    ctx.env = env;
    ctx.reporter = reporter;
    ctx.system.msgBaseDir = tmp.path();
    ctx.area.baseName = "GENERAL";
    ctx.area.msgDir = dir();
    ctx.area.areaType = 1;
    ctx.area.options = qx::kOptStripKludges;
    ctx.options.doToss = true;
    ctx.options.headerBufferRecords = 3;
    ctx.options.indexBufferRecords = 3;
    ctx.options.textBufferBlocks = 1;
    try {
      qx::tossArea(ctx);
    } catch (const Fatal&) {
      return false;
    }
    return true;
  }
};

// The base is whole: every record shows its own text inside the .DAT, the
// index has a record per header, none with another record's MSGID, every reply
// link names the message answered, no count is above the replies in the
// base, and every message is there (`once`: exactly once).
void ExpectWhole(const BaseContents& b, bool once, const std::string& where, int padLines = 0) {
  SCOPED_TRACE(where);
  ASSERT_EQ(b.hdr.size() % qx::rg::kHeaderSize, 0u);
  ASSERT_EQ(b.index.size(), b.messages.size());
  std::map<std::string, int> seen;
  std::vector<int> replies(b.messages.size(), 0);
  for (size_t i = 0; i < b.messages.size(); ++i) {
    const BaseMsg& m = b.messages[i];
    const std::string s = qxtest::Name(m.header.subject);
    ++seen[s];
    if (s == "bbs") continue;
    EXPECT_TRUE(m.textOk) << s;
    // The old messages have short texts.
    EXPECT_TRUE(m.lines == TextLines(s, s[0] == 'o' ? 0 : padLines))
        << "record " << i << " shows another text";
    // A stop between the headers and the index records leaves an index that
    // the next open rebuilds empty; an index record never holds another
    // message's MSGID.
    if (b.index[i].msgidCrc != 0) {
      EXPECT_STREQ(b.index[i].msgidText, MsgidOf(s).c_str()) << "record " << i;
    }
    if (m.header.replyBack != 0) {
      ASSERT_LE(m.header.replyBack, i) << s;
      const size_t target = i - m.header.replyBack;
      EXPECT_EQ(qxtest::Name(b.messages[target].header.subject),
                Replied(static_cast<uint32_t>(std::stoul(s.substr(1)))))
          << s;
      ++replies[target];
    }
  }
  for (size_t i = 0; i < b.messages.size(); ++i) {
    EXPECT_LE(b.messages[i].header.replyCount, replies[i])
        << "record " << i << " counts replies that are not in the base";
  }
  EXPECT_EQ(seen["o1"], 1);
  EXPECT_EQ(seen["o2"], 1);
  for (uint32_t n = 2; n <= Area::kLast; ++n) {
    const int times = seen["s" + std::to_string(n)];
    if (once) {
      EXPECT_EQ(times, 1) << "s" << n;
    } else {
      EXPECT_GE(times, 1) << "s" << n;
    }
  }
}

// A toss stopped at any operation that changes a file (as by a kill or a
// power cut: a write in flight puts down half its bytes), then run again to
// the end: the base is whole.  Only messages of a batch written whole
// before the stop may come twice, as the mark was not yet moved over them.
TEST(TossStops, EveryStopLeavesAWholeBase) {
  qxtest::FaultEnv env(qx::Env::Default());
  for (int pad : {0, Area::kLongTexts}) {
    for (int k = 0;; ++k) {
      const std::string where = "stop at operation " + std::to_string(k) +
                                (pad ? ", long texts" : "");
      Area area(pad);
      QuietReporter reporter;
      env.arm(qxtest::FaultEnv::kCrash, k);
      area.toss(&env, &reporter);
      const bool reached = env.reached();
      env.arm(qxtest::FaultEnv::kOff, -1);
      if (!reached) break;
      ASSERT_TRUE(area.toss(qx::Env::Default(), &reporter)) << where;
      ExpectWhole(qxtest::ReadBase(area.stem()), false, where, pad);
      ASSERT_LT(k, 500);
    }
  }
}

// A batch that an earlier version wrote headers first and stopped in, so
// that the last two records point past the end of the .DAT: they are cut
// off with their index records before anything is appended, and their
// messages (not marked) come in again whole.
TEST(TossStops, AnUnfinishedBatchIsCutOffBeforeTheNextAppend) {
  Area area;
  BaseContents before = qxtest::ReadBase(area.stem());
  std::string hdr = before.hdr, idx = before.idx;
  for (int i = 0; i < 2; ++i) {
    qx::RenegadeHeader h = qxtest::MakeHeader("Joe", "All", "lost", qx::rg::kSent);
    h.textPointer = static_cast<uint32_t>(before.dat.size() + 1 + 20 * i);
    h.textLength = 20;
    uint8_t raw[qx::rg::kHeaderSize];
    h.encode(raw);
    hdr.append(reinterpret_cast<const char*>(raw), sizeof raw);
    idx.append(qx::rg::kIndexRecordSize, '\0');
  }
  qxtest::WriteFileBytes(area.stem() + ".HDR", hdr);
  qxtest::WriteFileBytes(area.stem() + ".IDX", idx);

  QuietReporter reporter;
  ASSERT_TRUE(area.toss(qx::Env::Default(), &reporter));
  ExpectWhole(qxtest::ReadBase(area.stem()), true, "after the cut");
  EXPECT_THAT(reporter.warnings,
              ElementsAre(HasSubstr("Removed 2 records of an unfinished toss from")));
}

// The BBS posts while the toss runs (between two messages, after one batch
// is written and with another held): its message keeps its place, header
// and text, and the batch goes after it with its text pointers, record
// numbers, reply links and index records moved to match.
TEST(TossStops, APostOfTheBbsDuringTheTossIsKept) {
  struct Case {
    const char* name;
    int padLines;
    const char* trigger;  // the BBS posts just before this file is opened
    const char* before;   // the records around the BBS's record
    const char* after;
    // The message whose text was still held when the BBS posted (the BBS's
    // text lies right before it), or nullptr: the texts held were written
    // with their headers after the post.
    const char* textAfter;
  };
  const Case cases[] = {
      // Posted after s2 to s4 were written and s5 was held.
      {"short texts", 0, "6.MSG", "s4", "s5", nullptr},
      // Posted after the texts of s5 and s6 went out on their own, with
      // their headers and s7 still held: s7's text goes after the BBS's,
      // s5's and s6's stay where they were written.
      {"texts written ahead of their headers", Area::kLongTexts, "8.MSG", "s4", "s5", "s7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Area area(c.padLines);
    BbsEnv env(qx::Env::Default());
    env.trigger = c.trigger;
    env.action = [&] { qxtest::PostOnTheBbs(area.stem()); };
    QuietReporter reporter;
    ASSERT_TRUE(area.toss(&env, &reporter));
    ASSERT_TRUE(env.trigger.empty()) << "the BBS never posted";

    const BaseContents b = qxtest::ReadBase(area.stem());
    ExpectWhole(b, true, "after the post", c.padLines);
    size_t bbs = 0;
    while (bbs < b.messages.size() && qxtest::Name(b.messages[bbs].header.subject) != "bbs") ++bbs;
    ASSERT_LT(bbs, b.messages.size());
    EXPECT_EQ(b.messages[bbs].lines, std::vector<std::string>{"Posted on the BBS"});
    EXPECT_EQ(b.index[bbs].msgidCrc, 0u);
    EXPECT_EQ(qxtest::Name(b.messages[bbs - 1].header.subject), c.before);
    EXPECT_EQ(qxtest::Name(b.messages[bbs + 1].header.subject), c.after);
    if (c.textAfter) {
      const qx::RenegadeHeader& posted = b.messages[bbs].header;
      for (const BaseMsg& m : b.messages) {
        if (qxtest::Name(m.header.subject) != c.textAfter) continue;
        EXPECT_EQ(m.header.textPointer, posted.textPointer + posted.textLength);
      }
    }
  }
}

// What the mark and the base held when the toss opened a file.
struct MarkSeen {
  std::optional<uint32_t> mark;
  size_t records = 0;
};

// Tosses the area with the clock moving on by `clockStep` at every reading
// and notes the mark and the records in the base just before `trigger` is
// opened.
MarkSeen TossWatchingTheMark(Area& area, const char* trigger, int64_t clockStep) {
  BbsEnv env(qx::Env::Default());
  env.clockStep = clockStep;
  env.trigger = trigger;
  MarkSeen seen;
  env.action = [&] {
    seen.mark = qxtest::ReadHighWater(area.dir());
    seen.records = qxtest::ReadBase(area.stem()).messages.size();
  };
  QuietReporter reporter;
  EXPECT_TRUE(area.toss(&env, &reporter));
  EXPECT_TRUE(env.trigger.empty()) << trigger << " was never opened";
  return seen;
}

// The mark follows the batches written whole (at most once in a few
// seconds; here the clock moves on quickly): when 9.MSG is opened, the
// batches of 2 to 4 and of 5 to 7 are in the base and the mark names 7, so
// that a run stopped there would not import them again.
TEST(TossStops, TheMarkFollowsEachBatchWritten) {
  Area area;
  const MarkSeen seen = TossWatchingTheMark(area, "9.MSG", 10);
  EXPECT_EQ(seen.mark, 7u);
  EXPECT_EQ(seen.records, 2u + 6u);  // the two old messages and 2 to 7
  EXPECT_EQ(qxtest::ReadHighWater(area.dir()), Area::kLast);
}

// The mark moves only over batches written whole.  Here the clock reaches
// the mark's interval at a message after the one whose append wrote the
// batch: the messages since that batch are only held then, and the mark
// must not pass them, or a run stopped there would never import them.
TEST(TossStops, TheMarkNeverPassesMessagesOnlyHeld) {
  for (const char* trigger : {"6.MSG", "7.MSG", "8.MSG", "9.MSG", "10.MSG", "11.MSG"}) {
    SCOPED_TRACE(trigger);
    Area area;
    const MarkSeen seen = TossWatchingTheMark(area, trigger, 1);
    // Messages 2 up to the mark are all in the base, beside the two old ones.
    if (seen.mark) EXPECT_LE(*seen.mark, 1 + (seen.records - 2));
    EXPECT_EQ(qxtest::ReadHighWater(area.dir()), Area::kLast);
  }
}

// The first listing of the directory misses 2.MSG, as a listing may miss a
// file created while it is made, and shows a gap below 3.MSG.  The toss
// lists again before it starts above a gap, finds 2.MSG, and so imports
// every message once; going on from 3.MSG would move the mark over 2.MSG,
// which would never be imported.
TEST(TossStart, AFileTheListingMissedBelowAGapIsImported) {
  class MissingEnv : public qxtest::FaultEnv {
   public:
    using FaultEnv::FaultEnv;
    int listings = 0;
    std::vector<std::string> ListFiles(const std::string& d, const std::string& p) override {
      std::vector<std::string> names = FaultEnv::ListFiles(d, p);
      if (p == "*.MSG" && listings++ == 0) std::erase(names, std::string("2.MSG"));
      return names;
    }
  };
  Area area;
  MissingEnv env(qx::Env::Default());
  QuietReporter reporter;
  ASSERT_TRUE(area.toss(&env, &reporter));
  EXPECT_GE(env.listings, 2);
  ExpectWhole(qxtest::ReadBase(area.stem()), true, "after the toss");
  EXPECT_EQ(qxtest::ReadHighWater(area.dir()), Area::kLast);
}

// The BBS fills the base while the toss runs: a base of 32,760 records, 20
// messages to toss in batches of six, and the BBS posting five messages
// before the first batch goes out.  Of that batch only the two messages
// that still fit are written (the base ends at exactly 32,767 records); the
// other four, and all after them, stay files above the mark, with no
// index record, reply link or reply count in the base, and the warning is
// given once.  Once the base has room again, the next toss imports each of
// them once.
class FullDuringToss : public ::testing::Test {
 protected:
  static constexpr size_t kFull = 32767;
  static constexpr size_t kBlank = kFull - 7 - 2;  // blank records before o1 and o2
  static constexpr uint32_t kLast = 21;

  // The message n answers: 3 answers o2 (in the file), 4 answers 2 (held in
  // the same batch), 5 answers o1, 6 answers 4 (both given up).
  static std::string answered(uint32_t n) {
    switch (n) {
      case 3: return "o2";
      case 4: return "s2";
      case 5: return "o1";
      case 6: return "s4";
      default: return "";
    }
  }

  void SetUp() override {
    WriteOldMessages(stem());
    // Blank records (empty texts, no MSGID) before them fill the base up.
    for (const auto& [ext, size] : {std::pair{".HDR", qx::rg::kHeaderSize},
                                    std::pair{".IDX", qx::rg::kIndexRecordSize}}) {
      const std::string path = stem() + ext;
      qxtest::WriteFileBytes(path, std::string(kBlank * size, '\0') +
                                       qxtest::ReadFileBytes(path));
    }
    WriteStoredMessages(dir(), kLast, [this](uint32_t n) { return answered(n); });
    for (uint32_t n = 2; n <= kLast; ++n) numbers.push_back(n);
  }

  std::string stem() const { return tmp.path() + base; }
  std::string dir() const { return tmp.path() + "MSGS/"; }

  // The BBS appends `count` messages "bbs" to the base, as it posts them.
  void post(int count) {
    for (int i = 0; i < count; ++i) {
      qxtest::PostOnTheBbs(stem());
      qxtest::WriteFileBytes(stem() + ".IDX", qxtest::ReadFileBytes(stem() + ".IDX") +
                                                  std::string(qx::rg::kIndexRecordSize, '\0'));
    }
  }

  void toss(qx::Env* env) {
    ctx.env = env;
    ctx.reporter = &reporter;
    ctx.system.msgBaseDir = tmp.path();
    ctx.area.baseName = "GENERAL";
    ctx.area.msgDir = dir();
    ctx.area.areaType = 1;
    ctx.area.options = qx::kOptStripKludges;
    ctx.options.doToss = true;
    ctx.options.replyLinking = true;
    ctx.options.headerBufferRecords = 6;
    ctx.options.indexBufferRecords = 6;
    ctx.options.textBufferBlocks = 1;
    qx::tossArea(ctx);
  }

  qxtest::TempDir tmp;
  std::string base = "GENERAL";
  std::vector<uint32_t> numbers;  // of the message files
  qx::RunContext ctx;
  QuietReporter reporter;
};

TEST_F(FullDuringToss, OnlyWhatFitsIsWrittenAndTheRestStaysAboveTheMark) {
  BbsEnv env(qx::Env::Default());
  env.trigger = "3.MSG";
  env.action = [&] { post(5); };
  toss(&env);
  ASSERT_TRUE(env.trigger.empty()) << "the BBS never posted";

  const BaseContents b = qxtest::ReadBase(stem());
  ASSERT_EQ(b.hdr.size(), kFull * qx::rg::kHeaderSize);
  ASSERT_EQ(b.idx.size(), kFull * qx::rg::kIndexRecordSize);
  const size_t o1 = kBlank, o2 = kBlank + 1, s2 = kFull - 2, s3 = kFull - 1;
  for (size_t i = o2 + 1; i < s2; ++i) {
    EXPECT_EQ(qxtest::Name(b.messages[i].header.subject), "bbs") << i;
    EXPECT_EQ(b.messages[i].lines, std::vector<std::string>{"Posted on the BBS"}) << i;
  }
  for (const size_t i : {s2, s3}) {
    const std::string s = qxtest::Name(b.messages[i].header.subject);
    EXPECT_EQ(s, i == s2 ? "s2" : "s3");
    EXPECT_EQ(b.messages[i].lines, std::vector<std::string>{"Text of " + s});
    EXPECT_STREQ(b.index[i].msgidText, MsgidOf(s).c_str());
  }
  // s3's link passes the BBS's posts; the reply from s4 to s2 was given up
  // with s4, and s5's to o1 too.
  EXPECT_EQ(b.messages[s3].header.replyBack, s3 - o2);
  EXPECT_EQ(b.messages[s2].header.replyBack, 0);
  EXPECT_EQ(b.messages[o2].header.replyCount, 1);
  EXPECT_EQ(b.messages[o1].header.replyCount, 0);
  EXPECT_EQ(b.messages[s2].header.replyCount, 0);
  EXPECT_EQ(ctx.counters.linked, 1);

  // Every file is still there; the mark and the purge's limit stop at 3.
  EXPECT_EQ(qxtest::MsgNumbers(dir()), numbers);
  EXPECT_EQ(qxtest::ReadHighWater(dir()), 3u);
  EXPECT_TRUE(ctx.tossed.known);
  EXPECT_EQ(ctx.tossed.through, 3u);
  EXPECT_TRUE(ctx.tossLeftMessages);
  EXPECT_THAT(reporter.warnings,
              ElementsAre("Base GENERAL is full (32767 messages); the rest is left for the "
                          "next run."));

  // Room again (the blank records squashed away): the rest comes in, each
  // message once, with its links.
  for (const auto& [ext, size] : {std::pair{".HDR", qx::rg::kHeaderSize},
                                  std::pair{".IDX", qx::rg::kIndexRecordSize}}) {
    const std::string path = stem() + ext;
    qxtest::WriteFileBytes(path, qxtest::ReadFileBytes(path).substr(kBlank * size));
  }
  ctx = qx::RunContext();
  reporter.warnings.clear();
  toss(qx::Env::Default());
  EXPECT_TRUE(reporter.warnings.empty());
  const BaseContents after = qxtest::ReadBase(stem());
  std::vector<std::string> subjects = qxtest::Subjects(after);
  std::vector<std::string> want = {"o1", "o2", "bbs", "bbs", "bbs", "bbs", "bbs"};
  for (uint32_t n = 2; n <= kLast; ++n) want.push_back("s" + std::to_string(n));
  EXPECT_EQ(subjects, want);
  ASSERT_EQ(after.index.size(), after.messages.size());
  std::vector<int> replies(after.messages.size(), 0);
  for (size_t i = 0; i < after.messages.size(); ++i) {
    const qx::RenegadeHeader& h = after.messages[i].header;
    if (h.replyBack == 0) continue;
    ASSERT_LE(h.replyBack, i);
    EXPECT_EQ(subjects[i - h.replyBack], answered(std::stoul(subjects[i].substr(1))))
        << subjects[i];
    ++replies[i - h.replyBack];
  }
  for (size_t i = 0; i < after.messages.size(); ++i) {
    EXPECT_EQ(after.messages[i].header.replyCount, replies[i]) << subjects[i];
  }
  EXPECT_EQ(replies[0] + replies[1], 2);  // o1 and o2 are answered once each
  EXPECT_EQ(qxtest::ReadHighWater(dir()), kLast);
}

// The same in the netmail pass: the netmail given up is neither deleted nor
// marked Received, and its addressee is not told of it.
TEST_F(FullDuringToss, NetmailNotWrittenStaysAsItWasAndIsNotDelivered) {
  base = "EMAIL";
  qxtest::WriteFileBytes(stem() + ".HDR", std::string((kFull - 7) * qx::rg::kHeaderSize, '\0'));
  qxtest::WriteFileBytes(stem() + ".DAT", "");
  // USERS.DAT: SysOp and Jane Q, the mail-waiting byte at 456 of 512.
  std::string users(2 * 512, '\0');
  for (const auto& [at, name] : {std::pair{0u, "SysOp"}, std::pair{512u, "Jane Q"}}) {
    users[at] = static_cast<char>(std::strlen(name));
    users.replace(at + 1, std::strlen(name), name);
  }
  qxtest::WriteFileBytes(tmp.path() + "USERS.DAT", users);
  const std::string netmail = tmp.path() + "NETMAIL/";
  std::vector<std::string> bytes(kLast + 1);
  for (uint32_t n = 2; n <= kLast; ++n) {
    qxtest::StoredMsg m;
    m.from = "Bob Remote";
    m.to = "Jane Q";
    m.subject = "n" + std::to_string(n);
    m.orig = {1, 234, 10, 0};
    m.dest = {1, 234, 5, 0};
    m.text = "Text of n" + std::to_string(n) + "\r";
    qxtest::WriteStoredMsg(netmail, n, m);
    bytes[n] = qxtest::ReadFileBytes(qxtest::MsgPath(netmail, n));
    ctx.netmailNumbers.push_back(static_cast<uint16_t>(n));
  }

  BbsEnv env(qx::Env::Default());
  env.trigger = "3.MSG";
  env.action = [&] { post(5); };
  ctx.env = &env;
  ctx.reporter = &reporter;
  ctx.system.msgBaseDir = tmp.path();
  ctx.system.usersPath = tmp.path() + "USERS.DAT";
  ctx.system.akaTable[0] = {1, 234, 5, 0};
  ctx.area.baseName = "EMAIL";
  ctx.area.msgDir = netmail;
  ctx.options.doToss = true;
  ctx.options.netmailMode = qx::kNetmailPass;
  ctx.options.headerBufferRecords = 6;
  ctx.options.textBufferBlocks = 1;
  qx::tossArea(ctx);
  ASSERT_TRUE(env.trigger.empty()) << "the BBS never posted";

  const BaseContents b = qxtest::ReadBase(stem());
  ASSERT_EQ(b.hdr.size(), kFull * qx::rg::kHeaderSize);
  EXPECT_EQ(qxtest::Name(b.messages[kFull - 3].header.subject), "bbs");
  for (const uint32_t n : {2u, 3u}) {
    const qx::RenegadeHeader& h = b.messages[kFull - 4 + n].header;
    EXPECT_EQ(qxtest::Name(h.subject), "n" + std::to_string(n));
    EXPECT_EQ(h.toUserNumber, 1);
  }
  std::vector<uint32_t> left;
  for (uint32_t n = 4; n <= kLast; ++n) {
    left.push_back(n);
    EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(netmail, n)), bytes[n]) << n;
  }
  EXPECT_EQ(qxtest::MsgNumbers(netmail), left);
  EXPECT_EQ(qxtest::ReadFileBytes(tmp.path() + "USERS.DAT")[512 + 456], 2);
  EXPECT_EQ(ctx.counters.netmailIn, 2);
  EXPECT_THAT(reporter.warnings,
              ElementsAre("Base EMAIL is full (32767 messages); the rest is left for the "
                          "next run."));
}

}  // namespace
