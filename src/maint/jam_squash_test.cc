// The squash of JAM bases, run in-process on bases in a temporary directory
// (also the current directory, where the list of locked messages lies): the
// decision, which messages survive under which numbers and in what order,
// the new base header, bad bases, and a fault-injection run that stops or
// fails the squash at every file operation.

#include "maint/jam_squash.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "maint/base_replace.h"
#include "maint/squash.h"
#include "store/jam_base.h"
#include "support/fault_env.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace {

using qxtest::FaultEnv;
using qxtest::JamContents;
using qxtest::JamMsg;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Fixed at 80000 seconds (22:13:20 UTC) into day number 19675, so ages counted in day numbers
// differ from ages counted in seconds; Processed relies on that.
constexpr int64_t kNow = 1700000000;
constexpr int64_t kDay = 86400;
constexpr uint32_t kLocked = 0x40000000u, kDeleted = 0x80000000u;

// Thrown where the reporter must not return to its caller. It unwinds through the squash into the
// test, so code after a fatal report does not run on.
struct Fatal {
  std::string text;
};

class RecordingReporter : public qx::Reporter {
 public:
  std::vector<std::string> warnings;
  std::vector<std::string> status;
  std::string log;
  // Warnings are recorded in order and the squash goes on. Any other kind throws, and the text
  // travels in the exception instead of the lists.
  void report(const char* text, int kind, int) override {
    if (kind == qx::kReportWarning) {
      warnings.push_back(text);
      return;
    }
    throw Fatal{text};
  }
  void showStatus(const char* text, int, uint8_t) override { status.push_back(text); }
  void logText(const char* text) override { log += text; }
  void clearScanPending(uint16_t) override {}
  void openOrDieFailed(const std::string& path) override { throw Fatal{path}; }
};

// Expected from a run that finds the base's files even when nobody holds them, so the tests list
// it as the first warning and look for further ones after it.
const char* const kLockWarning = "Waiting for access to message base (GENERAL)...";

// One area's context in a temporary directory that is also the current one.
struct Squasher {
  // Declared first and so destroyed last: the destructor body leaves the directory before it is
  // removed.
  qxtest::TempDir dir;
  std::string oldCwd;
  RecordingReporter reporter;
  // Holds a pointer to the reporter beside it, so a Squasher must stay where it was built.
  qx::RunContext ctx;

  explicit Squasher(uint16_t maxMsgs, qx::Env* env = qx::Env::Default()) {
    char buf[4096];
    // Must be read before the chdir. Two Squashers in one scope nest: the second remembers the
    // first one's directory and, destroyed first, returns there.
    oldCwd = getcwd(buf, sizeof buf) ? buf : ".";
    if (chdir(dir.path().c_str()) != 0) ADD_FAILURE() << "chdir";
    ctx.env = env;
    ctx.reporter = &reporter;
    // A fixed clock instead of the real time, so the message ages are the same on whatever day the
    // test runs.
    ctx.messageClock = kNow;
    ctx.area.baseName = "GENERAL";
    ctx.area.msgDir = dir.path();
    ctx.area.maxMsgs = maxMsgs;
    ctx.area.areaType = 1;
    ctx.options.jamBases = true;
    ctx.options.doSquash = true;
  }
  ~Squasher() {
    if (chdir(oldCwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }
  // The path already ends in a separator, so names are appended to it directly.
  std::string stem() const { return dir.path() + "GENERAL"; }
  int32_t run() { return qx::squashArea(ctx); }
};

// Message n: subject "M<n>", a sender, a text of its own length, processed a
// day before now.
JamMsg Msg(uint32_t n, uint32_t attribute = 0) {
  JamMsg m;
  m.number = n;
  m.attribute = attribute;
  m.dateWritten = static_cast<uint32_t>(kNow - 2 * kDay);
  m.dateProcessed = static_cast<uint32_t>(kNow - kDay);
  // Values derived from the number, so a header that got another message's fields shows up:
  // message 3 has CRC 0x1003, 3 reads and cost 9.
  m.msgIdCrc = 0x1000 + n;
  m.timesRead = n;
  m.cost = n * 3;
  // The last subfield grows by 5 bytes per message, which gives the headers different sizes; a
  // header placed by a wrong length then misses its expected offset.
  m.subfields = {{qx::jam::kSenderName, "Writer " + std::to_string(n)},
                 {qx::jam::kReceiverName, "All"},
                 {qx::jam::kSubject, "M" + std::to_string(n)},
                 {qx::jam::kSeenBy2D, std::string(n * 5, 's')}};
  // For one-digit n the text is 19 + 7n bytes: 26 for message 1, 33 for message 2, 40 for message
  // 3.
  m.text = "Text of message " + std::to_string(n) + "\r" + std::string(n * 7, 'x') + "\r";
  return m;
}

// Message n sits at position n - 1. Attr, Processed and ExpectFiles index by that rule, so a
// vector with left-out messages must not be handed to them.
std::vector<JamMsg> Messages(uint32_t count) {
  std::vector<JamMsg> v;
  for (uint32_t n = 1; n <= count; ++n) v.push_back(Msg(n));
  return v;
}

qxtest::JamBaseFields Fields() {
  qxtest::JamBaseFields f;
  f.dateCreated = 123456;
  // ExpectFiles wants 42 afterwards: one squash raises the counter by exactly one. The other odd
  // values here must come through unchanged.
  f.modCounter = 41;
  f.activeMsgs = qxtest::kCountMessages;
  f.passwordCrc = 0xABCD;
  f.baseMsgNum = 1;
  return f;
}

std::vector<std::string> Subjects(const std::vector<JamMsg>& v) {
  std::vector<std::string> s;
  for (const JamMsg& m : v) s.push_back(m.subfield(qx::jam::kSubject));
  return s;
}

// The new base holds exactly the numbers in `fileOrder` (the order of the
// header file), each found at index position number - BaseMsgNum with its
// own header fields, subfields and text; the index runs from the first
// survivor to `indexEnd` (the old index's last number), empty records in
// the gaps; texts lie packed in header order.
void ExpectFiles(const qxtest::JamFiles& files, const std::vector<JamMsg>& old,
                 const std::vector<uint32_t>& fileOrder, uint32_t indexEnd) {
  // The ASSERTs in this function end only the function itself; the calling test goes on after
  // them.
  const JamContents c = qxtest::DecodeJamContents(files);
  ASSERT_EQ(c.fault, "");
  std::vector<JamMsg> byOffset = c.messages;
  // Decoded messages are put in header file order, because the index cannot show it: with
  // survivors {2, 1, 4} the index still runs 1, 2, 4.
  std::sort(byOffset.begin(), byOffset.end(),
            [](const JamMsg& a, const JamMsg& b) { return a.hdrOffset < b.hdrOffset; });
  std::vector<std::string> want;
  for (uint32_t n : fileOrder) want.push_back("M" + std::to_string(n));
  ASSERT_THAT(Subjects(byOffset), ElementsAreArray(want));

  // The smallest number, not the first in file order: {2, 1, 4} gives 1. The list must not be
  // empty, since the iterator is dereferenced.
  const uint32_t lowest = *std::min_element(fileOrder.begin(), fileOrder.end());
  EXPECT_EQ(c.base.baseMsgNum, lowest);
  EXPECT_EQ(c.base.activeMsgs, fileOrder.size());
  EXPECT_EQ(c.base.modCounter, 42u);
  EXPECT_EQ(c.base.dateCreated, 123456u);
  EXPECT_EQ(c.base.passwordCrc, 0xABCDu);
  // An index record is 8 bytes. Survivors {6, 9, 10} with indexEnd 10 give 5 records, 40 bytes:
  // three messages and empty records for 7 and 8.
  EXPECT_EQ(c.files.jdx.size(), (indexEnd - lowest + 1) * 8u);
  EXPECT_EQ(c.messages.size() + c.emptyRecords.size(), indexEnd - lowest + 1);

  // Running sums of where the next text and the next header must begin. Headers start after the
  // 1024-byte base header.
  uint32_t text = 0, record = 1024;
  for (const JamMsg& now : byOffset) {
    const JamMsg& was = old[now.number - 1];
    SCOPED_TRACE(now.number);
    EXPECT_EQ(now.indexPosition, static_cast<int64_t>(now.number - c.base.baseMsgNum));
    EXPECT_EQ(now.subfields, was.subfields);
    EXPECT_EQ(now.text, was.text);
    EXPECT_EQ(now.attribute, was.attribute);
    EXPECT_EQ(now.dateProcessed, was.dateProcessed);
    EXPECT_EQ(now.msgIdCrc, was.msgIdCrc);
    EXPECT_EQ(now.timesRead, was.timesRead);
    EXPECT_EQ(now.cost, was.cost);
    // Offset 60 of a message header holds its text's offset. When message 2 is gone, the text of
    // message 3 moves from 59 to 26, right behind that of message 1.
    EXPECT_EQ(qxtest::Le32(c.files.jhr, now.hdrOffset + 60), text);
    EXPECT_EQ(now.hdrOffset, record);
    // The first half of an index record is the CRC of the receiver's name in lower case; Msg
    // addresses everything to "All".
    EXPECT_EQ(qxtest::Le32(c.files.jdx, static_cast<size_t>(now.indexPosition) * 8),
              qxtest::JamUserCrc("all"));
    text += static_cast<uint32_t>(now.text.size());
    // A header takes 76 fixed bytes plus the subfield length stored at offset 8. Added after the
    // checks, so the sum points at the next header.
    record += 76 + qxtest::Le32(c.files.jhr, now.hdrOffset + 8);
  }
  // Both files must end where the sums end, so neither unused bytes between entries nor a leftover
  // tail can pass.
  EXPECT_EQ(c.files.jdt.size(), text);
  EXPECT_EQ(c.files.jhr.size(), record);
}

void ExpectBase(const std::string& stem, const std::vector<JamMsg>& old,
                const std::vector<uint32_t>& fileOrder, uint32_t indexEnd) {
  ExpectFiles(qxtest::ReadJamFiles(stem), old, fileOrder, indexEnd);
}

// Looks under the upper-case GENERAL stem and for the list of locked messages, which lies in the
// directory itself.
void ExpectNoWorkFiles(const Squasher& s) {
  for (const char* ext : {".JH1", ".JT1", ".JX1", ".SQ!"})
    EXPECT_FALSE(qxtest::FileExists(s.stem() + ext)) << ext;
  EXPECT_FALSE(qxtest::FileExists(s.dir.path() + qx::kLockedListName));
}

// ---- The decision and the survivors ----------------------------------------

using Change = std::function<void(std::vector<JamMsg>&)>;

struct Case {
  const char* name;
  uint32_t count;
  uint16_t maxMsgs;
  bool byDate;
  Change change;
  std::vector<uint32_t> fileOrder;  // empty: the base is left as it was
};

// The numbers are captured by value, since the change runs long after the call. Bits are ORed in,
// so that Both can put several on one message.
Change Attr(std::vector<uint32_t> numbers, uint32_t bits) {
  return [numbers, bits](std::vector<JamMsg>& v) {
    for (uint32_t n : numbers) v[n - 1].attribute |= bits;
  };
}
// Ten days ago gives an age of 10 days and 36800 seconds. That is over ten days by the clock but
// exactly ten by day number, so the message must stay; eleven must go.
Change Processed(uint32_t n, int64_t daysAgo) {
  return [n, daysAgo](std::vector<JamMsg>& v) {
    // Noon of the day number, so that whole day numbers count, not hours.
    v[n - 1].dateProcessed = static_cast<uint32_t>((kNow / kDay - daysAgo) * kDay + kDay / 2);
  };
}
Change Both(Change a, Change b) {
  return [a, b](std::vector<JamMsg>& v) { a(v), b(v); };
}
const Change kNone = [](std::vector<JamMsg>&) {};

TEST(JamSquash, DecisionAndSurvivors) {
  // Locked messages are written first and take up places under the maximum: with 10 messages, a
  // maximum of 3 and number 6 locked, 6, 9 and 10 stay and 8 goes. Locking beats deletion and the
  // maximum, so three locked messages under a maximum of 1 leave nothing to remove and the base is
  // not rewritten.
  const std::vector<Case> cases = {
      {"NothingToDo", 5, 10, false, kNone, {}},
      {"MoreThanTheMaximum", 10, 3, false, kNone, {8, 9, 10}},
      {"DeletedInTheMiddle", 6, 100, false, Attr({2, 4}, kDeleted), {1, 3, 5, 6}},
      {"LockedAboveTheLowestKept", 10, 3, false,
       Both(Attr({3, 5}, kDeleted), Attr({6}, kLocked)), {6, 9, 10}},
      {"LockedLowAndHigh", 8, 3, false, Attr({2, 7}, kLocked), {2, 7, 8}},
      {"LockedAndDeletedStays", 4, 100, false,
       Both(Attr({2}, kLocked | kDeleted), Attr({3}, kDeleted)), {2, 1, 4}},
      {"MaximumZeroKeepsOnlyLocked", 5, 0, false, Attr({4}, kLocked), {4}},
      {"ElevenDayNumbersAgoGoes", 4, 100, true, Processed(2, 11), {1, 3, 4}},
      {"TenDayNumbersAgoStays", 4, 100, true, Processed(2, 10), {}},
      {"ProcessedAfterNowStays", 3, 100, true,
       [](std::vector<JamMsg>& v) { v[0].dateProcessed = kNow + 5 * kDay; }, {}},
      {"AgeNotTestedWithoutTheOption", 4, 100, false, Processed(2, 40), {}},
      {"AllLockedAboveTheMaximumIsNotRewritten", 3, 1, false, Attr({1, 2, 3}, kLocked), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Squasher s(c.maxMsgs);
    s.ctx.options.squashByDate = c.byDate;
    std::vector<JamMsg> old = Messages(c.count);
    // Applied before the base is built, so that `old` describes both what is stored and what the
    // survivors must look like.
    c.change(old);
    qxtest::WriteJamBase(s.stem(), qxtest::BuildJamBase(old, Fields()));
    const qxtest::JamFiles before = qxtest::ReadJamFiles(s.stem());

    const int32_t removed = s.run();

    EXPECT_THAT(s.reporter.warnings, ElementsAre(kLockWarning));
    ExpectNoWorkFiles(s);
    // An untouched base means identical bytes, a count of 0 and no status line, though the lock
    // warning has still appeared.
    if (c.fileOrder.empty()) {
      EXPECT_EQ(removed, 0);
      const qxtest::JamFiles after = qxtest::ReadJamFiles(s.stem());
      EXPECT_TRUE(after.jhr == before.jhr && after.jdt == before.jdt && after.jdx == before.jdx);
      EXPECT_THAT(s.reporter.status, IsEmpty());
      continue;
    }
    EXPECT_EQ(removed, static_cast<int32_t>(c.count - c.fileOrder.size()));
    ExpectBase(s.stem(), old, c.fileOrder, c.count);
    EXPECT_THAT(s.reporter.status,
                ElementsAre("Area: 'GENERAL' - Squashed " + std::to_string(removed)));
  }
}

TEST(JamSquash, CopyOnASecondThreadWritesWhatTheSingleThreadWrites) {
  // Where the Env allows a second thread the texts are copied on it; an Env
  // kept to one thread copies them inline.  Both give the same files, over
  // thousands of separate runs of texts (every second message deleted, a
  // few locked ones copied first), one text longer than the read window.
  std::vector<JamMsg> old;
  for (uint32_t n = 1; n <= 9000; ++n) {
    JamMsg m;
    m.number = n;
    // The deletion test comes first. Of the numbers 1, 2000, 3999, 5998 and 7997 the even ones are
    // therefore deleted, and 1, 3999 and 7997 are locked.
    m.attribute = n % 2 == 0 ? kDeleted : (n % 1999 == 1 ? kLocked : 0);
    m.dateWritten = m.dateProcessed = static_cast<uint32_t>(kNow - kDay);
    m.subfields = {{qx::jam::kSubject, "M" + std::to_string(n)}};
    m.text = "Text of message " + std::to_string(n) + "\r" + std::string(n % 300, 'x');
    if (n == 4001) m.text = std::string(300000, 'z');
    old.push_back(m);
  }
  const qxtest::JamFiles base = qxtest::BuildJamBase(old, Fields());
  // Without a second thread both runs would copy inline and their agreement would prove nothing.
  ASSERT_TRUE(qx::Env::Default()->AllowsWorkerThread());
  qxtest::JamFiles threaded, single;
  {
    // The largest maximum the field can hold, so that 9000 messages are not trimmed by count and
    // just the 4500 deleted ones go.
    Squasher s(65535);
    qxtest::WriteJamBase(s.stem(), base);
    EXPECT_EQ(s.run(), 4500);
    EXPECT_EQ(s.ctx.background, nullptr);  // the thread has left the run
    EXPECT_THAT(s.reporter.warnings, ElementsAre(kLockWarning));
    ExpectNoWorkFiles(s);
    threaded = qxtest::ReadJamFiles(s.stem());
  }
  {
    // Never armed here, so it makes no operation fail; it serves as the Env that keeps to one
    // thread. Declared before the Squasher, whose context points to it.
    FaultEnv env(qx::Env::Default());
    Squasher s(65535, &env);
    qxtest::WriteJamBase(s.stem(), base);
    EXPECT_EQ(s.run(), 4500);
    single = qxtest::ReadJamFiles(s.stem());
  }
  EXPECT_TRUE(threaded.jhr == single.jhr && threaded.jdt == single.jdt &&
              threaded.jdx == single.jdx);
  // Two equal results could be wrong in the same way, so the contents are checked against the
  // input as well.
  const JamContents c = qxtest::DecodeJamContents(threaded);
  ASSERT_EQ(c.fault, "");
  ASSERT_EQ(c.messages.size(), 4500u);
  std::vector<JamMsg> byOffset = c.messages;
  std::sort(byOffset.begin(), byOffset.end(),
            [](const JamMsg& a, const JamMsg& b) { return a.hdrOffset < b.hdrOffset; });
  std::vector<uint32_t> order;
  // The expected order: locked survivors 1, 3999, 7997, then the remaining odd numbers ascending.
  for (uint32_t n = 1; n <= 9000; n += 2)
    if (n % 1999 == 1) order.push_back(n);
  for (uint32_t n = 1; n <= 9000; n += 2)
    if (n % 1999 != 1) order.push_back(n);
  for (size_t i = 0; i < order.size(); ++i) {
    // ASSERT, so that one shifted message does not produce thousands of failures.
    ASSERT_EQ(byOffset[i].number, order[i]);
    ASSERT_EQ(byOffset[i].text, old[order[i] - 1].text) << order[i];
  }
}

TEST(JamSquash, EmptyRecordsAreCarriedAndNoSurvivorKeepsTheNumbering) {
  // A base squashed before (BaseMsgNum 3, an empty record for number 4)
  // squashed again; then one with nothing left: BaseMsgNum goes on after
  // the last number, so the next message is numbered after all of them.
  Squasher s(2);
  std::vector<JamMsg> old = Messages(7);
  // Numbers 3, 5, 6 and 7. `old` stays complete because ExpectBase looks messages up by number -
  // 1.
  std::vector<JamMsg> stored = {old[2], old[4], old[5], old[6]};
  qxtest::JamBaseFields f = Fields();
  f.baseMsgNum = 3;
  // Built with four adjacent index records, which would put message 5 in the place of number 4;
  // the all-ones record inserted at byte 8 moves 5, 6 and 7 to their own places.
  qxtest::JamFiles files = qxtest::BuildJamBase(stored, f);
  // Index: 3, empty (4), 5, 6, 7.
  files.jdx.insert(8, std::string(8, '\xFF'));
  qxtest::WriteJamBase(s.stem(), files);
  // Two of four messages go: the empty record does not count as a message, neither towards the
  // maximum nor as removed.
  EXPECT_EQ(s.run(), 2);
  ExpectBase(s.stem(), old, {6, 7}, 7);

  Squasher t(0);
  qxtest::WriteJamBase(t.stem(), files);
  EXPECT_EQ(t.run(), 4);
  const JamContents c = qxtest::ReadJamContents(t.stem());
  EXPECT_EQ(c.fault, "");
  // The old numbering began at 3 and had five index records, so the next number is 3 + 5 = 8.
  EXPECT_EQ(c.base.baseMsgNum, 8u);
  EXPECT_EQ(c.base.activeMsgs, 0u);
  EXPECT_EQ(c.files.jhr.size(), 1024u);
  EXPECT_EQ(c.files.jdt, "");
  EXPECT_EQ(c.files.jdx, "");
}

TEST(JamSquash, NetmailBaseIsNotTrimmedByCountOrAge) {
  Squasher s(1);
  s.ctx.area.baseName = "EMAIL";
  s.ctx.system.netmailDir = s.dir.path();
  // A directory that does not exist: the run can succeed only if the base is looked for in the
  // netmail directory.
  s.ctx.area.msgDir = "/nonexistent/";
  s.ctx.options.netmailMode = qx::kNetmailPass;
  s.ctx.options.squashByDate = true;
  std::vector<JamMsg> old = Messages(4);
  // Far past the age limit, and four messages exceed the maximum of 1, so either rule would remove
  // more than the single deleted message.
  for (JamMsg& m : old) m.dateProcessed = static_cast<uint32_t>(kNow - 300 * kDay);
  old[1].attribute |= kDeleted;
  qxtest::WriteJamBase(s.dir.path() + "EMAIL", qxtest::BuildJamBase(old, Fields()));
  EXPECT_EQ(s.run(), 1);
  EXPECT_TRUE(s.ctx.netmailPassDone);
  ExpectBase(s.dir.path() + "EMAIL", old, {1, 3, 4}, 4);
}

TEST(JamSquash, LogLineAndLowerCaseNamesKept) {
  Squasher s(3);
  s.ctx.options.logLevel = 2;
  std::vector<JamMsg> old = Messages(5);
  qxtest::JamFiles f = qxtest::BuildJamBase(old, Fields());
  // Written one by one in lower case, because the stem of the fixture would give upper-case names.
  qxtest::WriteFileBytes(s.dir.path() + "general.jhr", f.jhr);
  qxtest::WriteFileBytes(s.dir.path() + "general.jdt", f.jdt);
  qxtest::WriteFileBytes(s.dir.path() + "general.jdx", f.jdx);
  EXPECT_EQ(s.run(), 2);
  EXPECT_EQ(s.reporter.log, "Area: GENERAL  -=- Squashed    2\n");
  // The exact listing shows that the new files took over the old names and that no upper-case
  // twins or work files were left beside them.
  EXPECT_THAT(qxtest::FileNames(s.dir.path()),
              ::testing::UnorderedElementsAre("general.jdt", "general.jdx", "general.jhr"));
  const std::string lower = s.dir.path() + "general";
  ExpectFiles({qxtest::ReadFileBytes(lower + ".jhr"), qxtest::ReadFileBytes(lower + ".jdt"),
               qxtest::ReadFileBytes(lower + ".jdx")},
              old, {3, 4, 5}, 5);
}

// ---- Bad bases ---------------------------------------------------------------

TEST(JamSquashBadInput, DamagedBasesAreLeftWithAWarning) {
  struct Bad {
    const char* name;
    std::function<void(qxtest::JamFiles&)> damage;
    const char* warning;
  };
  // The header offset is the second half of an 8-byte index record, so bytes 4, 12 and 20 of the
  // index belong to messages 1, 2 and 3.
  const std::vector<Bad> bad = {
      {"NoBaseSignature", [](qxtest::JamFiles& f) { f.jhr[0] = 'X'; },
       "Not squashing GENERAL (base header without signature)."},
      {"IndexOutside", [](qxtest::JamFiles& f) { qxtest::PutLe32(&f.jdx, 12, 0x7FFFFFF0u); },
       "Not squashing GENERAL (index record points outside the headers)."},
      {"HeaderWithoutSignature",
       [](qxtest::JamFiles& f) { f.jhr[qxtest::Le32(f.jdx, 4)] = 'X'; },
       "Not squashing GENERAL (message header without signature)."},
      {"SubfieldsPastTheEnd",
       [](qxtest::JamFiles& f) { qxtest::PutLe32(&f.jhr, qxtest::Le32(f.jdx, 20) + 8, 1u << 30); },
       "Not squashing GENERAL (subfields run past the end of the headers)."},
      {"ShortBaseHeader", [](qxtest::JamFiles& f) { f.jhr.resize(100); },
       "Not squashing GENERAL (base header cut short)."},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // A maximum of 1 for three messages makes a squash due, so the damage alone is what keeps the
    // base from being rewritten.
    Squasher s(1);
    qxtest::JamFiles f = qxtest::BuildJamBase(Messages(3), Fields());
    b.damage(f);
    qxtest::WriteJamBase(s.stem(), f);
    EXPECT_EQ(s.run(), 0);
    EXPECT_THAT(s.reporter.warnings, ElementsAre(kLockWarning, b.warning));
    const qxtest::JamFiles after = qxtest::ReadJamFiles(s.stem());
    // Compared with the damaged bytes: the squash must not repair anything either.
    EXPECT_TRUE(after.jhr == f.jhr && after.jdt == f.jdt && after.jdx == f.jdx);
    ExpectNoWorkFiles(s);
  }
}

TEST(JamSquashBadInput, TextOutsideTheTextFileIsDroppedAndAPieceOfARecordCut) {
  Squasher s(100);
  std::vector<JamMsg> old = Messages(4);
  qxtest::JamFiles f = qxtest::BuildJamBase(old, Fields());
  // 65536 bytes are claimed while the whole text file holds 26 + 33 + 40 + 47 = 146.
  qxtest::PutLe32(&f.jhr, qxtest::Le32(f.jdx, 12) + 64, 0x10000);  // message 2's TxtLen
  // The index becomes 35 bytes long. ExpectBase wants 32 afterwards, four whole records, with the
  // one for message 2 empty.
  f.jdx += "abc";  // an append stopped half-way
  qxtest::WriteJamBase(s.stem(), f);
  EXPECT_EQ(s.run(), 1);
  ExpectBase(s.stem(), old, {1, 3, 4}, 4);
}

TEST(JamSquash, MissingFilesAndAHeldBase) {
  {
    Squasher s(1);
    EXPECT_EQ(s.run(), 0);  // no files: silent
    EXPECT_THAT(s.reporter.warnings, IsEmpty());
  }
  // Holding any one of the three files must be enough to keep the squash away.
  for (const char* held : {".JDX", ".JHR", ".JDT"}) {
    SCOPED_TRACE(held);
    Squasher s(1);
    qxtest::WriteJamBase(s.stem(), qxtest::BuildJamBase(Messages(3), Fields()));
    // A lock taken with flock belongs to this opening of the file, so it conflicts with the
    // squash's own opening although both are in one process.
    const int fd = ::open((s.stem() + held).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(s.run(), 0);
    ::close(fd);
    EXPECT_EQ(s.reporter.warnings.back(), "Not squashing GENERAL (unable to lock base).");
    EXPECT_EQ(qxtest::ReadJamContents(s.stem()).messages.size(), 3u);
  }
}

// ---- Stops and failures at every file operation ------------------------------

TEST(JamSquashFaults, EveryStopAndEveryFailureLeavesOldOrNewBase) {
  std::vector<JamMsg> old = Messages(8);
  old[2].attribute |= kDeleted;
  old[5].attribute |= kLocked;
  const qxtest::JamFiles before = qxtest::BuildJamBase(old, Fields());
  qxtest::JamFiles after;
  {
    // An undisturbed run supplies the only new base that the runs below may end with.
    Squasher clean(3);
    qxtest::WriteJamBase(clean.stem(), before);
    ASSERT_EQ(clean.run(), 5);  // kept: 6 (locked), 7 and 8
    after = qxtest::ReadJamFiles(clean.stem());
  }
  auto same = [](const qxtest::JamFiles& a, const qxtest::JamFiles& b) {
    return a.jhr == b.jhr && a.jdt == b.jdt && a.jdx == b.jdx;
  };

  FaultEnv env(qx::Env::Default());
  for (FaultEnv::Mode mode : {FaultEnv::kCrash, FaultEnv::kFailOnce, FaultEnv::kFailRead}) {
    // There is no fixed end: k rises until a run finishes without reaching operation k, which
    // means that every operation has been hit once in this mode.
    for (int k = 0;; ++k) {
      SCOPED_TRACE(std::to_string(mode) + " at operation " + std::to_string(k));
      Squasher s(3, &env);
      qxtest::WriteJamBase(s.stem(), before);
      // Armed after the base is written, so that k counts the operations of the squash.
      env.arm(mode, k);
      // Stays -1 when Fatal ends the run, so the check of a positive count below is skipped.
      int32_t removed = -1;
      try {
        removed = s.run();
      } catch (const Fatal&) {
        // a new file could not be created: the run ends there
      }
      // Taken before the Env is disarmed, while its counters still describe this run.
      const bool reached = env.ops() > k || env.crashed();
      env.arm(FaultEnv::kOff, -1);
      if (!reached) break;
      // After a plain failure the base must be whole at once. A stop may leave the replacement
      // half done, which is for the recovery below to settle.
      if (mode != FaultEnv::kCrash) {
        const qxtest::JamFiles now = qxtest::ReadJamFiles(s.stem());
        EXPECT_TRUE(same(now, before) || same(now, after)) << "a half-replaced base";
        // A count above 0 reports success, so it may be returned only with the new base in place.
        if (removed > 0) EXPECT_TRUE(same(now, after));
      }
      // The next run: recovery, then the old base or the new one, whole.
      const qx::RecoveryResult r = qx::recoverBaseReplacement(qx::Env::Default(), s.stem());
      ASSERT_NE(r.kind, qx::RecoveryResult::kFailed) << r.failedPath;
      const qxtest::JamFiles now = qxtest::ReadJamFiles(s.stem());
      EXPECT_TRUE(same(now, before) || same(now, after)) << "a half-replaced base";
      for (const char* ext : {".JH1", ".JT1", ".JX1", ".SQ!"})
        EXPECT_FALSE(qxtest::FileExists(s.stem() + ext)) << ext;
      // Keeps the loop from running for ever if a run never gets past its operation k.
      ASSERT_LT(k, 2000);
    }
  }
}

}  // namespace
