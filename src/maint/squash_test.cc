// The squash of Renegade bases, run in-process on bases in a temporary
// directory: which messages survive and in what order, the packed text file,
// the reply index, bad bases, and a fault-injection run that stops or fails
// the squash at every file operation and proves that the next run sees the
// old base or the new one, whole.

#include "maint/squash.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "maint/base_replace.h"
#include "maint/jam_squash.h"
#include "store/jam_base.h"
#include "support/fault_env.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using qxtest::BaseContents;
using qxtest::BaseMsg;
using qxtest::FaultEnv;
using qxtest::Subjects;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int64_t kNow = 1700000000;
constexpr int64_t kDay = 86400;

struct Fatal {
  std::string text;
  int code;
};

class RecordingReporter : public qx::Reporter {
 public:
  std::vector<std::string> warnings;
  std::vector<std::string> status;
  std::string log;
  void report(const char* text, int kind, int exitCode) override {
    if (kind == qx::kReportWarning) {
      warnings.push_back(text);
      return;
    }
    throw Fatal{text, exitCode};
  }
  void showStatus(const char* text, int row, uint8_t colour) override {
    status.push_back(std::to_string(row) + "/" + std::to_string(colour) + ":" + text);
  }
  void logText(const char* text) override { log += text; }
  void clearScanPending(uint16_t) override {}
  void openOrDieFailed(const std::string& path) override { throw Fatal{path, 5}; }
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qx-squash-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every regular file of a directory with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : qxtest::FileNames(dir))
    files[name] = qxtest::ReadFileBytes(dir + "/" + name);
  return files;
}

void Restore(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const std::string& name : qxtest::FileNames(dir)) fs::remove(dir + "/" + name);
  for (const auto& [name, bytes] : files) qxtest::WriteFileBytes(dir + "/" + name, bytes);
}

struct Options {
  bool byDate = false;
  bool byMax = false;
  uint8_t days = 10;
  bool deletedOnly = false;
  bool netmail = false;
  uint16_t type = 1;
  bool linking = true;
  bool tinyBatches = false;
};

// A run context for one area, with buffers as run control allocates them
// (or very small batches, so that every batch boundary is crossed).
struct Squasher {
  TempDir dir;
  RecordingReporter reporter;
  qx::RunContext ctx;

  explicit Squasher(const Options& o = {}, uint16_t maxMsgs = 0,
                    qx::Env* env = qx::Env::Default()) {
    ctx.env = env;
    ctx.reporter = &reporter;
    ctx.system.msgBaseDir = dir.path() + "/";
    ctx.messageClock = kNow;
    ctx.area.baseName = o.netmail ? "EMAIL" : "GENERAL";
    ctx.area.areaType = o.type;
    ctx.area.maxMsgs = maxMsgs;
    ctx.options.doSquash = true;
    ctx.options.squashByDate = o.byDate;
    ctx.options.squashByMaxMsgs = o.byMax;
    ctx.options.squashDays = o.days;
    ctx.options.squashDeletedOnly = o.deletedOnly;
    ctx.options.replyLinking = o.linking;
    ctx.options.netmailMode = o.netmail ? qx::kNetmailPass : qx::kNetmailFirst;
    if (o.tinyBatches) {
      ctx.options.headerBufferRecords = 2;
      ctx.options.indexBufferRecords = 3;
      ctx.options.textBufferBlocks = 1;
    }
    qx::WorkBuffers& b = ctx.buffers;
    const size_t headers = ctx.options.headerBufferRecords;
    b.textBuffer.tryAllocate(2 * qx::kBlock);
    b.outputBuffer.tryAllocate(2 * qx::kBlock);
    b.headerCache.tryAllocate(headers * qx::rg::kHeaderSize);
    b.squashHeaders.tryAllocate(headers * qx::rg::kHeaderSize);
    b.indexCache.tryAllocate(ctx.options.indexBufferRecords * qx::rg::kIndexRecordSize);
    // A tiny text batch: most texts do not fit beside the ones held.
    b.textCache.tryAllocate(o.tinyBatches ? 40 : ctx.options.textBufferBlocks * qx::kBlock);
    b.squashMarks.tryAllocate(qx::kBlock);
  }
  std::string stem() const { return dir.path() + "/" + ctx.area.baseName; }
  int32_t run() { return qx::squashArea(ctx); }
};

// Message k (1-based) of a test base: subject "M<k>", a text naming it, a
// MSGID, dated `ageDays` before now.
BaseMsg Msg(int k, uint8_t status = 0, int64_t ageSeconds = kDay) {
  BaseMsg m;
  m.header = qxtest::MakeHeader("Writer " + std::to_string(k), "All", "M" + std::to_string(k),
                                status);
  m.header.date = static_cast<uint32_t>(kNow - ageSeconds);
  m.header.replyBack = static_cast<uint16_t>(k % 3);
  m.header.replyCount = static_cast<uint16_t>(k % 2);
  m.header.reserved2 = static_cast<uint8_t>(0xA0 + k);
  m.lines = {"Text of message " + std::to_string(k), std::string(static_cast<size_t>(k * 7), 'x'),
             ""};
  m.msgid = std::to_string(k) + "@1:234/5 0000abcd";
  return m;
}

std::vector<BaseMsg> Messages(int count) {
  std::vector<BaseMsg> v;
  for (int k = 1; k <= count; ++k) v.push_back(Msg(k));
  return v;
}


// The new base holds exactly `expected` (message numbers of the old base),
// in that order, each with its own text, header fields and (when carried)
// reply index record; texts lie in order without gaps.
void ExpectBase(const std::string& stem, const std::vector<BaseMsg>& old,
                const std::vector<int>& expected, bool indexCarried) {
  const BaseContents b = qxtest::ReadBase(stem);
  std::vector<std::string> want;
  for (int k : expected) want.push_back("M" + std::to_string(k));
  ASSERT_THAT(Subjects(b), ElementsAreArray(want));
  EXPECT_EQ(b.hdr.size(), expected.size() * qx::rg::kHeaderSize);
  uint32_t next = 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const BaseMsg& was = old[static_cast<size_t>(expected[i] - 1)];
    const BaseMsg& now = b.messages[i];
    EXPECT_EQ(now.header.textPointer, next) << want[i];
    next += now.header.textLength;
    EXPECT_EQ(now.lines, was.lines) << want[i];
    // Every other byte of the record is carried over unchanged.
    uint8_t a[qx::rg::kHeaderSize], c[qx::rg::kHeaderSize];
    qx::RenegadeHeader h = was.header;
    h.textPointer = now.header.textPointer;
    h.textLength = now.header.textLength;
    h.encode(a);
    now.header.encode(c);
    EXPECT_EQ(0, std::memcmp(a, c, sizeof a)) << want[i];
    if (indexCarried) EXPECT_EQ(now.msgid, was.msgid) << want[i];
  }
  EXPECT_EQ(b.dat.size() + 1, next);
  EXPECT_EQ(b.hasIndex, indexCarried);
  if (indexCarried) EXPECT_EQ(b.index.size(), expected.size());
}

void ExpectNoWorkFiles(const std::string& stem) {
  for (const char* ext : {".HD1", ".DA1", ".ID1", ".SQ!"})
    EXPECT_FALSE(qxtest::FileExists(stem + ext)) << ext;
}

// ---- Which messages survive ------------------------------------------------

struct Case {
  const char* name;
  int count;
  uint16_t maxMsgs;
  Options options;
  std::function<void(std::vector<BaseMsg>&)> change;
  std::vector<int> survivors;  // empty with rewritten false: base untouched
  bool rewritten = true;
};

std::vector<Case> Cases() {
  // The numbers are copied into a vector: an initializer_list's array does
  // not outlive the call that built it.
  const auto permanent = [](std::initializer_list<int> list) {
    return [ks = std::vector<int>(list)](std::vector<BaseMsg>& v) {
      for (int k : ks) v[static_cast<size_t>(k - 1)].header.status |= qx::rg::kPermanent;
    };
  };
  const auto none = [](std::vector<BaseMsg>&) {};
  Options byDate;
  byDate.byDate = true;
  Options byDateAndMax = byDate;
  byDateAndMax.byMax = true;
  Options deletedOnly;
  deletedOnly.deletedOnly = true;
  Options local;
  local.type = 0;
  Options netmail;
  netmail.netmail = true;
  netmail.byDate = true;
  netmail.byMax = true;
  return {
      {"TenWithMaximumThree", 10, 3, {}, none, {8, 9, 10}},
      {"FirstPermanent", 10, 3, {}, permanent({1}), {1, 9, 10}},
      {"FourPermanentMaximumFive", 10, 5, {}, permanent({2, 4, 6, 8}), {2, 4, 6, 8, 10}},
      {"MaximumOne", 10, 1, {}, none, {10}},
      {"MaximumZeroKeepsPermanentOnly", 10, 0, {}, permanent({3, 7}), {3, 7}},
      {"MaximumZeroNoPermanent", 4, 0, {}, none, {}},
      {"PermanentBeyondMaximumAllKept", 5, 1, {}, permanent({1, 2, 3}), {1, 2, 3}},
      {"MaximumAboveCountChangesNothing", 10, 65535, {}, none, {}, false},
      {"ByDateAloneDoesNotTrim", 10, 3, byDate, none, {}, false},
      {"ByDateWithMaximumTrims", 10, 3, byDateAndMax, none, {8, 9, 10}},
      {"ByDateDropsOlderThanDays", 6, 65535, byDate,
       [](std::vector<BaseMsg>& v) {
         v[0].header.date = kNow - 11 * kDay;       // 11 whole days: dropped
         v[1].header.date = kNow - 11 * kDay + 1;   // 10 whole days: kept
         v[2].header.date = kNow + 2 * 3600;        // in the future: age 0
         v[3].header.date = kNow - 40 * kDay;
         v[3].header.status |= qx::rg::kPermanent;  // permanent: no age limit
       },
       {4, 2, 3, 5, 6}},
      {"DeletedOnlyRemovesOnlyTheDeleted", 10, 3, deletedOnly,
       [](std::vector<BaseMsg>& v) { v[4].header.status |= qx::rg::kDeleted; },
       {1, 2, 3, 4, 6, 7, 8, 9, 10}},
      {"DeletedOnlyWithNothingDeleted", 10, 3, deletedOnly, none, {}, false},
      {"DeletedRemovedEvenWhenPermanent", 4, 65535, {},
       [](std::vector<BaseMsg>& v) { v[1].header.status |= qx::rg::kDeleted | qx::rg::kPermanent; },
       {1, 3, 4}},
      {"ThreeEmptyToNames", 5, 65535, {},
       [](std::vector<BaseMsg>& v) {
         qxtest::SetField(v[3].header.toName1, "");
         qxtest::SetField(v[3].header.toName2, "");
         qxtest::SetField(v[3].header.toName3, "");
         // One name out of three is enough on the from side.
         qxtest::SetField(v[1].header.fromName1, "");
         qxtest::SetField(v[1].header.fromName2, "");
       },
       {1, 2, 3, 5}},
      {"DateLimits", 5, 65535, {},
       [](std::vector<BaseMsg>& v) {
         v[0].header.date = kNow - 94608000;             // exactly 1095 days: kept
         v[1].header.date = kNow - 94608000 - 1;         // one second older: invalid
         v[2].header.date = kNow + 946080000;            // exactly 10950 days ahead: kept
         v[3].header.date = kNow + 946080000 + 1;        // one second more: invalid
         v[4].header.status |= qx::rg::kPermanent;
         v[4].header.date = kNow - 94608000 - 1;         // permanent does not save it
       },
       {1, 3}},
      {"NetmailOnlyDeletedAndInvalid", 6, 2, netmail,
       [](std::vector<BaseMsg>& v) {
         for (BaseMsg& m : v) m.header.date = static_cast<uint32_t>(kNow - 300 * kDay);
         v[1].header.status |= qx::rg::kDeleted;
         v[4].header.status |= qx::rg::kPermanent;
       },
       {5, 1, 3, 4, 6}},
      {"LocalAreaLosesIndex", 5, 2, local, none, {4, 5}},
  };
}

class SquashCases : public ::testing::TestWithParam<bool> {};

TEST_P(SquashCases, SurvivorsOrderTextsAndIndex) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Options o = c.options;
    o.tinyBatches = GetParam();
    Squasher s(o, c.maxMsgs);
    std::vector<BaseMsg> old = Messages(c.count);
    c.change(old);
    qxtest::WriteBase(s.stem(), old);
    const auto before = Snapshot(s.dir.path());

    const int32_t removed = s.run();

    EXPECT_THAT(s.reporter.warnings, IsEmpty());
    if (!c.rewritten) {
      EXPECT_EQ(removed, 0);
      EXPECT_EQ(Snapshot(s.dir.path()), before);
      EXPECT_THAT(s.reporter.status, IsEmpty());
      continue;
    }
    const bool carried = o.linking && !o.netmail && o.type == 1;
    ExpectBase(s.stem(), old, c.survivors, carried);
    ExpectNoWorkFiles(s.stem());
    EXPECT_EQ(removed, c.count - static_cast<int>(c.survivors.size()));
    const std::string base = o.netmail ? "EMAIL" : "GENERAL";
    EXPECT_THAT(s.reporter.status,
                ElementsAreArray({"6/15:Area: '" + base + "' - Squashed " + std::to_string(removed)}));
    if (o.netmail) EXPECT_TRUE(s.ctx.netmailPassDone);
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, SquashCases, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tiny" : "Default"; });

TEST(Squash, LogLineOnlyWithExtendedLogging) {
  for (uint8_t level : {uint8_t{1}, uint8_t{2}}) {
    Squasher s({}, 3);
    s.ctx.options.logLevel = level;
    qxtest::WriteBase(s.stem(), Messages(10));
    EXPECT_EQ(s.run(), 7);
    EXPECT_EQ(s.reporter.log, level == 2 ? "Area: GENERAL  -=- Squashed    7\n" : "");
  }
}

TEST(Squash, MissingOrEmptyBaseDoesNothing) {
  Squasher s({}, 3);
  EXPECT_EQ(s.run(), 0);  // no files at all
  qxtest::WriteFileBytes(s.stem() + ".HDR", "");
  qxtest::WriteFileBytes(s.stem() + ".DAT", "");
  EXPECT_EQ(s.run(), 0);
  EXPECT_THAT(s.reporter.warnings, IsEmpty());
  EXPECT_THAT(s.reporter.status, IsEmpty());
  EXPECT_THAT(qxtest::FileNames(s.dir.path()), ElementsAreArray({"GENERAL.DAT", "GENERAL.HDR"}));
}

TEST(Squash, NetmailPassEndsEvenWithoutABase) {
  Options o;
  o.netmail = true;
  Squasher s(o);
  EXPECT_EQ(s.run(), 0);
  EXPECT_TRUE(s.ctx.netmailPassDone);
}

TEST(Squash, BaseHeldByAnotherProcessIsSkipped) {
  for (const char* held : {".HDR", ".DAT"}) {
    SCOPED_TRACE(held);
    Squasher s({}, 3);
    qxtest::WriteBase(s.stem(), Messages(10));
    const auto before = Snapshot(s.dir.path());
    const int fd = ::open((s.stem() + held).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(s.run(), 0);
    ::close(fd);
    EXPECT_THAT(s.reporter.warnings,
                ElementsAreArray({"Not squashing GENERAL (unable to lock base)."}));
    EXPECT_EQ(Snapshot(s.dir.path()), before);
  }
}

TEST(Squash, AnOldIndexThatCannotBeDeletedStopsTheReplacementFirst) {
  // A local area drops its index; a read-only one stays, and so does the
  // rest of the old base.
  Options o;
  o.type = 0;
  Squasher s(o, 3);
  qxtest::WriteBase(s.stem(), Messages(10));
  const auto before = Snapshot(s.dir.path());
  ASSERT_TRUE(qx::Env::Default()->SetReadOnly(s.stem() + ".IDX", true));
  EXPECT_EQ(s.run(), 0);
  qx::Env::Default()->SetReadOnly(s.stem() + ".IDX", false);
  EXPECT_THAT(s.reporter.warnings,
              ElementsAreArray({"Not squashing GENERAL (unable to replace " + s.stem() + ".IDX)."}));
  EXPECT_THAT(s.reporter.status, IsEmpty());
  EXPECT_EQ(Snapshot(s.dir.path()), before);
}

TEST(Squash, IndexRebuiltWhenItDoesNotMatch) {
  // The last message carries the sent bit and the index is short: the index
  // is rebuilt empty (and reported), then carried over record by record.
  Squasher s({}, 2);
  std::vector<BaseMsg> old = Messages(4);
  old[3].header.status |= qx::rg::kSent;
  qxtest::WriteBase(s.stem(), old);
  const std::string idx = qxtest::ReadFileBytes(s.stem() + ".IDX");
  qxtest::WriteFileBytes(s.stem() + ".IDX", idx.substr(0, 104));
  EXPECT_EQ(s.run(), 2);
  EXPECT_THAT(s.reporter.warnings,
              ElementsAreArray(std::vector<std::string>{
                  "Regenerating " + s.stem() + ".IDX...",
                  ".HDR size: 1304     .IDX size: 104"}));
  const BaseContents b = qxtest::ReadBase(s.stem());
  ASSERT_EQ(b.index.size(), 2u);
  EXPECT_EQ(b.index[0].msgidCrc, 0u);
  EXPECT_EQ(b.index[1].msgidCrc, 0u);
}

// ---- Bad bases -------------------------------------------------------------

TEST(SquashBadInput, UnreadableTextsAreDroppedNeverCopied) {
  Squasher s({}, 65535);
  std::vector<BaseMsg> old = Messages(6);
  qxtest::BaseWriteOptions w;
  w.setTextPointers = false;
  uint32_t at = 1;
  for (BaseMsg& m : old) {  // lay the blocks out by hand
    std::string block;
    for (const std::string& line : m.lines) block += static_cast<char>(line.size()) + line;
    m.rawBlock = block;
    m.header.textPointer = at;
    m.header.textLength = static_cast<uint16_t>(block.size());
    at += static_cast<uint32_t>(block.size());
  }
  old[1].header.textPointer = at;        // starts at the end of the file
  old[2].header.textPointer = 0;         // pointer 0 with a length
  old[3].header.textLength = 65535;      // runs past the end
  old[4].header.textPointer = old[0].header.textPointer;  // overlaps message 1
  old[4].header.textLength = old[0].header.textLength;
  qxtest::WriteBase(s.stem(), old, w);
  EXPECT_EQ(s.run(), 3);
  old[4].lines = old[0].lines;  // it keeps the text it pointed at, as its own copy
  ExpectBase(s.stem(), old, {1, 5, 6}, true);
}

TEST(Squash, TextsFarApartAndBehindAreCopiedWhole) {
  // Texts of about 2.5 KB: the text file is many times what one read of it
  // takes.  Permanent messages late in the base are copied first, and one
  // message points back at the block of the first: the reads go forward,
  // back to the start and back again.
  Squasher s({}, 65535);
  std::vector<BaseMsg> old = Messages(200);
  for (size_t i = 0; i < old.size(); ++i) {
    old[i].lines.clear();
    for (int l = 0; l < 10; ++l)
      old[i].lines.push_back(std::string(240, static_cast<char>('a' + (i + l) % 26)) +
                             std::to_string(i));
    if (i % 7 == 3) old[i].header.status |= qx::rg::kDeleted;
  }
  old[151].header.status |= qx::rg::kPermanent;
  old[190].header.status |= qx::rg::kPermanent;
  qxtest::BaseWriteOptions w;
  w.setTextPointers = false;
  uint32_t at = 1;
  for (BaseMsg& m : old) {
    std::string block;
    for (const std::string& line : m.lines) block += static_cast<char>(line.size()) + line;
    m.rawBlock = block;
    m.header.textPointer = at;
    m.header.textLength = static_cast<uint16_t>(block.size());
    at += static_cast<uint32_t>(block.size());
  }
  old[120].header.textPointer = old[0].header.textPointer;
  old[120].header.textLength = old[0].header.textLength;
  qxtest::WriteBase(s.stem(), old, w);
  old[120].lines = old[0].lines;

  std::vector<int> expected = {152, 191};
  for (int k = 1; k <= 200; ++k)
    if ((k - 1) % 7 != 3 && k != 152 && k != 191) expected.push_back(k);
  EXPECT_EQ(s.run(), 200 - static_cast<int>(expected.size()));
  ExpectBase(s.stem(), old, expected, true);
}

TEST(SquashBadInput, EmptyTextFileDropsEveryMessageWithText) {
  Squasher s({}, 65535);
  std::vector<BaseMsg> old = Messages(3);
  old[1].lines.clear();  // no text: nothing to read, so it is kept
  qxtest::WriteBase(s.stem(), old);
  qxtest::WriteFileBytes(s.stem() + ".DAT", "");
  EXPECT_EQ(s.run(), 2);
  const BaseContents b = qxtest::ReadBase(s.stem());
  EXPECT_THAT(Subjects(b), ElementsAreArray({"M2"}));
  EXPECT_EQ(b.dat, "");
}

TEST(SquashBadInput, PartialRecordAtTheEnd) {
  // Left alone when nothing needs packing; cut off when the base is packed.
  for (uint16_t maximum : {uint16_t{65535}, uint16_t{2}}) {
    Squasher s({}, maximum);
    qxtest::WriteBase(s.stem(), Messages(3));
    const std::string hdr = qxtest::ReadFileBytes(s.stem() + ".HDR") + std::string(100, 'Z');
    qxtest::WriteFileBytes(s.stem() + ".HDR", hdr);
    s.run();
    const std::string after = qxtest::ReadFileBytes(s.stem() + ".HDR");
    EXPECT_EQ(after.size(), maximum == 2 ? 2 * 326u : hdr.size());
  }
}

TEST(SquashBadInput, LengthBytesAboveTheFieldDoNotCount) {
  // A name field whose length byte is above 36 is a name, not an empty one.
  Squasher s({}, 65535);
  std::vector<BaseMsg> old = Messages(2);
  for (uint8_t* f : {old[0].header.toName1, old[0].header.toName2, old[0].header.toName3})
    f[0] = 0;
  old[0].header.toName1[0] = 200;
  old[1].header.status = qx::rg::kDeleted;
  qxtest::WriteBase(s.stem(), old);
  EXPECT_EQ(s.run(), 1);
  EXPECT_THAT(Subjects(qxtest::ReadBase(s.stem())), ElementsAreArray({"M1"}));
}

TEST(SquashBadInput, LargestBaseAndOneBeyond) {
  // 32767 records are packed; one more than the BBS can count is left alone
  // with a warning.
  for (int64_t records : {int64_t{32767}, int64_t{32768}}) {
    SCOPED_TRACE(records);
    Squasher s({}, 100);
    std::string hdr, dat;
    uint8_t raw[qx::rg::kHeaderSize];
    for (int64_t i = 0; i < records; ++i) {
      qx::RenegadeHeader h = qxtest::MakeHeader("A", "B", "S" + std::to_string(i));
      h.date = static_cast<uint32_t>(kNow);
      h.textPointer = static_cast<uint32_t>(dat.size() + 1);
      h.textLength = 3;
      dat += "\x02hi";
      h.encode(raw);
      hdr.append(reinterpret_cast<const char*>(raw), sizeof raw);
    }
    qxtest::WriteFileBytes(s.stem() + ".HDR", hdr);
    qxtest::WriteFileBytes(s.stem() + ".DAT", dat);
    s.ctx.area.areaType = 0;
    const int32_t removed = s.run();
    if (records == 32767) {
      EXPECT_EQ(removed, 32667);
      const BaseContents b = qxtest::ReadBase(s.stem());
      ASSERT_EQ(b.messages.size(), 100u);
      EXPECT_EQ(qxtest::Name(b.messages[99].header.subject), "S32766");
      EXPECT_EQ(b.dat.size(), 300u);
    } else {
      EXPECT_EQ(removed, 0);
      EXPECT_THAT(s.reporter.warnings,
                  ElementsAreArray({"Not squashing GENERAL (more than 32767 messages)."}));
      EXPECT_EQ(qxtest::ReadFileBytes(s.stem() + ".HDR").size(), hdr.size());
    }
  }
}

// ---- Stops and failures at every file operation ----------------------------

// The three base files, or "-" for a missing one.
struct Triple {
  std::string hdr, dat, idx;
  bool operator==(const Triple&) const = default;
};
Triple Read(const std::string& stem) {
  auto get = [](const std::string& p) {
    return qxtest::FileExists(p) ? qxtest::ReadFileBytes(p) : std::string("-");
  };
  return {get(stem + ".HDR"), get(stem + ".DAT"), get(stem + ".IDX")};
}

// The next run: recovery with an Env that works, then the base must be the
// old one or the new one, whole, with no work file left.
// When the new base has no index, the old base without its index is whole
// too (the index is dropped anyway, and the toss rebuilds it).
bool Whole(const Triple& now, const Triple& old, const Triple& fresh) {
  if (now == old || now == fresh) return true;
  return fresh.idx == "-" && now == Triple{old.hdr, old.dat, "-"};
}

void ExpectOldOrNew(const std::string& stem, const Triple& old, const Triple& fresh,
                    const std::string& trace) {
  SCOPED_TRACE(trace);
  const qx::RecoveryResult r = qx::recoverBaseReplacement(qx::Env::Default(), stem);
  ASSERT_NE(r.kind, qx::RecoveryResult::kFailed) << r.failedPath;
  EXPECT_TRUE(Whole(Read(stem), old, fresh)) << "a half-replaced base";
  ExpectNoWorkFiles(stem);
}

TEST(Squash, CopyOnASecondThreadWritesWhatTheSingleThreadWrites) {
  // Where the Env allows a second thread the texts are copied on it; an Env
  // kept to one thread copies them inline.  Both give the same files, over
  // a base whose survivors' texts are thousands of separate runs (every
  // second message deleted, some permanent ones far apart), with the batches
  // of run control and with tiny ones.
  std::vector<BaseMsg> old;
  for (int k = 1; k <= 9000; ++k) {
    BaseMsg m = Msg(k % 50 + 1, k % 2 == 0 ? qx::rg::kDeleted : 0);
    qxtest::SetField(m.header.subject, "M" + std::to_string(k));
    m.lines = {"Text of message " + std::to_string(k), std::string(static_cast<size_t>(k % 200), 'y')};
    if (k % 997 == 1) m.header.status |= qx::rg::kPermanent;
    old.push_back(m);
  }
  std::vector<int> expected;
  for (int k = 1; k <= 9000; ++k)
    if (k % 997 == 1 && k % 2 != 0) expected.push_back(k);
  for (int k = 1; k <= 9000; ++k)
    if (k % 997 != 1 && k % 2 != 0) expected.push_back(k);
  ASSERT_TRUE(qx::Env::Default()->AllowsWorkerThread());
  for (bool tiny : {false, true}) {
    SCOPED_TRACE(tiny ? "tiny batches" : "default batches");
    Options o;
    o.tinyBatches = tiny;
    FaultEnv single(qx::Env::Default());
    Squasher threaded(o, 65535);
    Squasher inline_(o, 65535, &single);
    qxtest::WriteBase(threaded.stem(), old);
    qxtest::WriteBase(inline_.stem(), old);
    EXPECT_EQ(threaded.run(), 4500);
    EXPECT_EQ(threaded.ctx.background, nullptr);  // the thread has left the run
    EXPECT_EQ(inline_.run(), 4500);
    const Triple a = Read(threaded.stem());
    EXPECT_TRUE(a == Read(inline_.stem()));
    ExpectBase(threaded.stem(), old, expected, true);
    EXPECT_THAT(threaded.reporter.warnings, IsEmpty());
    ExpectNoWorkFiles(threaded.stem());
  }
}

class SquashFaults : public ::testing::TestWithParam<uint16_t> {};

TEST_P(SquashFaults, EveryStopAndEveryFailureLeavesOldOrNewBase) {
  Options o;
  o.type = GetParam();  // 1: index carried over; 0: old index deleted
  std::vector<BaseMsg> old = Messages(8);
  old[2].header.status |= qx::rg::kDeleted;
  old[5].header.status |= qx::rg::kPermanent;

  Triple before, after;
  {
    Squasher clean(o, 3);
    qxtest::WriteBase(clean.stem(), old);
    before = Read(clean.stem());
    ASSERT_EQ(clean.run(), 5);  // kept: 6 (permanent), 7 and 8
    after = Read(clean.stem());
    ASSERT_NE(before, after);
  }

  FaultEnv env(qx::Env::Default());
  for (FaultEnv::Mode mode : {FaultEnv::kCrash, FaultEnv::kFailOnce, FaultEnv::kFailRead}) {
    const char* name = mode == FaultEnv::kCrash      ? "stop"
                       : mode == FaultEnv::kFailOnce ? "failure"
                                                     : "failed read";
    for (int k = 0;; ++k) {
      const std::string trace = std::string(name) + " at operation " + std::to_string(k);
      SCOPED_TRACE(trace);
      Squasher s(o, 3, &env);
      qxtest::WriteBase(s.stem(), old);
      env.arm(mode, k);
      int32_t removed = -1;
      try {
        removed = s.run();
      } catch (const Fatal&) {
        // a new file could not be created: the run ends there
      }
      const bool reached = env.ops() > k || env.crashed();
      env.arm(FaultEnv::kOff, -1);
      if (!reached) break;  // the squash has fewer operations than k
      if (mode != FaultEnv::kCrash) {
        // A process that lives on after one failure leaves a whole base at
        // once (a half-done replacement is completed on the spot), and one
        // that reports a count has put the new base in place.
        const Triple now = Read(s.stem());
        EXPECT_TRUE(Whole(now, before, after)) << "a half-replaced base";
        if (removed > 0) EXPECT_EQ(now, after);
        if (removed == 0) EXPECT_THAT(s.reporter.warnings, Not(IsEmpty()));
      }
      const auto state = Snapshot(s.dir.path());
      ExpectOldOrNew(s.stem(), before, after, trace);

      // A stop or a failed rename or deletion during that recovery is
      // mended by the recovery after it.
      for (FaultEnv::Mode mode2 : {FaultEnv::kCrash, FaultEnv::kFailOnce}) {
        for (int k2 = 0;; ++k2) {
          Restore(s.dir.path(), state);
          env.arm(mode2, k2);
          qx::recoverBaseReplacement(&env, s.stem());
          const bool hit = env.ops() > k2 || env.crashed();
          env.arm(FaultEnv::kOff, -1);
          ExpectOldOrNew(s.stem(), before, after,
                         trace + (mode2 == FaultEnv::kCrash ? ", recovery stopped at "
                                                            : ", recovery failed at ") +
                             std::to_string(k2));
          if (!hit) break;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(IndexCarriedOrDropped, SquashFaults, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "Echomail" : "Local"; });

TEST(SquashFaults, SquashFinishesAnInterruptedReplacementFirst) {
  // A base left half-replaced by an earlier run is completed before it is
  // read again, and the squash that found it reports the repair.
  Options o;
  std::vector<BaseMsg> old = Messages(5);
  FaultEnv env(qx::Env::Default());
  Squasher s(o, 2, &env);
  qxtest::WriteBase(s.stem(), old);
  // The operation after the first rename: the .DAT is new, the .HDR old.
  int renameAt = -1;
  for (int k = 0; renameAt < 0; ++k) {
    Squasher probe(o, 2, &env);
    qxtest::WriteBase(probe.stem(), old);
    env.arm(FaultEnv::kCrash, k);
    try {
      probe.run();
    } catch (const Fatal&) {
      // stopped while the new files were created
    }
    env.arm(FaultEnv::kOff, -1);
    if (qxtest::FileExists(probe.stem() + ".SQ!") && !qxtest::FileExists(probe.stem() + ".DA1"))
      renameAt = k;
    ASSERT_LT(k, 100);
  }
  env.arm(FaultEnv::kCrash, renameAt);
  try {
    s.run();
  } catch (const Fatal&) {
  }
  env.arm(FaultEnv::kOff, -1);
  s.reporter.warnings.clear();  // a stopped process reports nothing
  s.ctx.area.maxMsgs = 65535;  // nothing more to pack: only the repair
  EXPECT_EQ(s.run(), 0);
  EXPECT_THAT(s.reporter.warnings,
              ElementsAreArray({"Completed the interrupted squash of " + s.stem() + "."}));
  ExpectBase(s.stem(), old, {4, 5}, true);
  ExpectNoWorkFiles(s.stem());
}

// Where the first entry of a trace that starts with `prefix` is, from
// `from` on, and the last one; -1 when there is none.
int64_t TraceAt(const std::vector<std::string>& trace, const std::string& prefix, int64_t from = 0) {
  for (int64_t i = std::max<int64_t>(from, 0); i < static_cast<int64_t>(trace.size()); ++i)
    if (trace[static_cast<size_t>(i)].rfind(prefix, 0) == 0) return i;
  return -1;
}
int64_t TraceLast(const std::vector<std::string>& trace, const std::string& prefix) {
  for (int64_t i = static_cast<int64_t>(trace.size()) - 1; i >= 0; --i)
    if (trace[static_cast<size_t>(i)].rfind(prefix, 0) == 0) return i;
  return -1;
}

// A power loss keeps a file's data once the file is synced and a
// directory's entries once the directory is synced; at any other moment it
// may keep any part of the rest.  The squash survives it in every case only
// when the new files are written and synced, and their entries synced, before
// the marker exists; the marker's bytes and entry are synced before the first
// rename; and the renames are synced before the marker goes.
struct DurabilityCase {
  const char* name;
  bool jam;
  uint16_t type;                       // 1: index carried over
  std::vector<std::string> newFiles;   // extensions of the new files
};

void PrintTo(const DurabilityCase& c, std::ostream* os) { *os << c.name; }

class SquashDurability : public ::testing::TestWithParam<DurabilityCase> {};

TEST_P(SquashDurability, EverythingIsSyncedBeforeWhatRestsOnIt) {
  const DurabilityCase& c = GetParam();
  Options o;
  o.type = c.type;
  std::vector<std::string> trace;
  FaultEnv env(qx::Env::Default());
  env.trace = &trace;
  Squasher s(o, 3, &env);
  if (c.jam) {
    std::vector<qxtest::JamMsg> msgs;
    for (uint32_t n = 1; n <= 6; ++n) {
      qxtest::JamMsg m;
      m.number = n;
      m.dateProcessed = static_cast<uint32_t>(kNow - kDay);
      m.subfields = {{qx::jam::kSenderName, "Writer"},
                     {qx::jam::kSubject, "M" + std::to_string(n)}};
      m.text = "Text " + std::to_string(n) + "\r";
      msgs.push_back(m);
    }
    qxtest::WriteJamBase(s.stem(), qxtest::BuildJamBase(msgs));
    s.ctx.options.jamBases = true;
    s.ctx.area.msgDir = s.dir.path() + "/";
    s.ctx.buffers.jdxChunk.tryAllocate(qx::kJamSquashChunkRecords * qx::jam::kIndexRecordSize);
  } else {
    qxtest::WriteBase(s.stem(), Messages(6));
  }
  ASSERT_EQ(s.run(), 3);
  std::string all;
  for (const std::string& t : trace) all += t + "\n";
  SCOPED_TRACE(all);

  const std::string base = s.ctx.area.baseName;
  const std::string marker = base + ".SQ!";
  // The marker names the steps: from here on the replacement is decided.
  const int64_t markerWritten = TraceLast(trace, "write " + marker);
  ASSERT_GE(markerWritten, 0);
  int64_t lastCreated = TraceLast(trace, "create " + marker);
  for (const std::string& ext : c.newFiles) {
    SCOPED_TRACE(ext);
    const int64_t written = TraceLast(trace, "write " + base + ext);
    const int64_t synced = TraceAt(trace, "sync " + base + ext, written);
    ASSERT_GE(written, 0);
    EXPECT_GE(synced, 0);
    EXPECT_LT(synced, markerWritten);
    lastCreated = std::max(lastCreated, TraceAt(trace, "create " + base + ext));
  }
  const int64_t entriesSynced = TraceAt(trace, "syncdir", lastCreated);
  EXPECT_GE(entriesSynced, 0);
  EXPECT_LT(entriesSynced, markerWritten);

  const int64_t firstRename = TraceAt(trace, "rename " + base + c.newFiles[0], markerWritten);
  ASSERT_GE(firstRename, 0);
  const int64_t markerSynced = TraceAt(trace, "sync " + marker, markerWritten);
  EXPECT_GE(markerSynced, 0);
  EXPECT_LT(markerSynced, firstRename);

  const int64_t lastRename = TraceLast(trace, "rename ");
  const int64_t markerGone = TraceAt(trace, "delete " + marker, lastRename);
  const int64_t renamesSynced = TraceAt(trace, "syncdir", lastRename);
  ASSERT_GE(markerGone, 0);
  EXPECT_GE(renamesSynced, 0);
  EXPECT_LT(renamesSynced, markerGone);
  for (const std::string& ext : c.newFiles)
    EXPECT_GE(TraceAt(trace, "rename " + base + ext, markerWritten), 0) << ext;
}

INSTANTIATE_TEST_SUITE_P(
    BaseKinds, SquashDurability,
    ::testing::Values(DurabilityCase{"Echomail", false, 1, {".DA1", ".HD1", ".ID1"}},
                      DurabilityCase{"Local", false, 0, {".DA1", ".HD1"}},
                      DurabilityCase{"Jam", true, 1, {".JT1", ".JH1", ".JX1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SquashFaults, ABreakBeforeTheReplacementLeavesTheOldBase) {
  // Ctrl-Break while the new files are written: they are removed and the old
  // base stays as it was; the run ends at the reporter's safe point.
  FaultEnv env(qx::Env::Default());
  Squasher s({}, 3, &env);
  qxtest::WriteBase(s.stem(), Messages(10));
  const auto before = Snapshot(s.dir.path());
  env.breakPending = true;
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(Snapshot(s.dir.path()), before);
  EXPECT_THAT(s.reporter.status, IsEmpty());
}

}  // namespace
