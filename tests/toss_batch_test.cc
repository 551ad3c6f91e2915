// The write batches of the toss seen from the file system: tossArea runs in
// this process over an Env that records every write, so that the tests see
// how many records each write to the .HDR and .IDX files carries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/run_context.h"
#include "platform/env.h"
#include "store/jam_base.h"
#include "store/renegade_base.h"
#include "store/stored_message.h"
#include "support/jam_fixture.h"
#include "support/quiet_reporter.h"
#include "support/store_fixture.h"
#include "toss/toss.h"

#if defined(__GNUC__) && !defined(__clang__)
// The replacement below frees with free() what its operator new took with
// malloc(); GCC cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Allocations made by the program's own code while counting is on; those
// made inside the platform layer (path resolution, listings) are left out,
// as RecordingEnv marks its calls.
namespace {
thread_local int inEnv = 0;
bool counting = false;
long allocations = 0;
struct EnvCall {
  EnvCall() { ++inEnv; }
  ~EnvCall() { --inEnv; }
};
}  // namespace

void* operator new(size_t n) {
  if (counting && inEnv == 0) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Fatal = qxtest::ReportedFatal;
using qxtest::QuietReporter;

// The real Env, with the size of every write kept per file extension
// (".HDR", ".DAT", ".IDX") of the file written.
class RecordingEnv : public qx::Env {
 public:
  explicit RecordingEnv(qx::Env* base) : base_(base) {}
  std::map<std::string, std::vector<size_t>> writes;
  std::string order;  // D, H, I for each write to the .DAT, .HDR, .IDX
  std::string jamOrder;  // T, R, X for each write to the .JDT, .JHR, .JDX
  // When set, write number failAt (from 0) to files of this extension fails.
  std::string failExt;
  int failAt = -1;

  bool Open(const std::string& path, qx::OpenMode mode, qx::Share share,
            qx::File* file) override { EnvCall call;
    file->Close();
    auto inner = std::make_unique<qx::File>();
    if (!base_->Open(path, mode, share, inner.get())) return false;
    const intptr_t h = next_++;
    files_[h] = {std::move(inner), path.size() >= 4 ? path.substr(path.size() - 4) : path};
    file->Attach(this, h);
    return true;
  }
  void FileClose(intptr_t h) override { EnvCall call; files_.erase(h); }
  int64_t FileRead(intptr_t h, void* buf, size_t n) override { EnvCall call; return at(h)->Read(buf, n); }
  bool FileWrite(intptr_t h, const void* buf, size_t n) override { EnvCall call;
    const std::string& ext = files_.at(h).ext;
    writes[ext].push_back(n);
    if (ext == ".DAT" || ext == ".HDR" || ext == ".IDX") order += ext[1];
    if (ext == ".JDT" || ext == ".JHR" || ext == ".JDX") jamOrder += ext == ".JDT" ? 'T' : ext == ".JHR" ? 'R' : 'X';
    if (ext == failExt && static_cast<int>(writes[ext].size()) - 1 == failAt) return false;
    return at(h)->Write(buf, n);
  }
  bool FileSeek(intptr_t h, int64_t offset, bool fromEnd) override { EnvCall call;
    return fromEnd ? at(h)->SeekEnd() : at(h)->Seek(offset);
  }
  int64_t FileTell(intptr_t h) override { EnvCall call; return at(h)->Tell(); }
  int64_t FileLength(intptr_t h) override { EnvCall call; return at(h)->Size(); }
  bool FileTruncate(intptr_t h, int64_t length) override { EnvCall call; return at(h)->Truncate(length); }
  bool FileSync(intptr_t h) override { EnvCall call; return at(h)->Sync(); }
  bool FileLockByte(intptr_t h, int64_t offset, bool lock) override { EnvCall call;
    return lock ? at(h)->LockByte(offset) : at(h)->UnlockByte(offset);
  }
  bool FileExists(const std::string& p) override { EnvCall call; return base_->FileExists(p); }
  bool DirectoryExists(const std::string& p) override { EnvCall call; return base_->DirectoryExists(p); }
  int64_t FileSize(const std::string& p) override { EnvCall call; return base_->FileSize(p); }
  bool DeleteFile(const std::string& p) override { EnvCall call; return base_->DeleteFile(p); }
  bool RenameFile(const std::string& f, const std::string& t) override { EnvCall call;
    return base_->RenameFile(f, t);
  }
  bool CanReplaceOpenFiles() override { return base_->CanReplaceOpenFiles(); }
  qx::PublishResult RenameNoReplace(const std::string& f, const std::string& t) override {
    EnvCall call;
    return base_->RenameNoReplace(f, t);
  }
  bool SetReadOnly(const std::string& p, bool ro) override { EnvCall call; return base_->SetReadOnly(p, ro); }
  std::vector<std::string> ListFiles(const std::string& d, const std::string& p) override { EnvCall call;
    return base_->ListFiles(d, p);
  }
  bool GetFileDosTime(const std::string& p, uint16_t* d, uint16_t* t) override { EnvCall call;
    return base_->GetFileDosTime(p, d, t);
  }
  bool SetFileDosTime(const std::string& p, uint16_t d, uint16_t t) override { EnvCall call;
    return base_->SetFileDosTime(p, d, t);
  }
  bool FreeSpace(const std::string& d, uint64_t* b) override { EnvCall call; return base_->FreeSpace(d, b); }
  bool GetVariable(const std::string& n, std::string* v) override { EnvCall call;
    return base_->GetVariable(n, v);
  }
  std::vector<std::string> SearchDirectories(const std::string& n) override { EnvCall call;
    return base_->SearchDirectories(n);
  }
  std::string FindFileInDirectory(const std::string& d, const std::string& n) override { EnvCall call;
    return base_->FindFileInDirectory(d, n);
  }
  void InstallBreakHandler() override { EnvCall call;}
  bool BreakPending() override { EnvCall call; return false; }
  void IgnoreBreaks() override { EnvCall call;}
  [[noreturn]] void Exit(int code) override {
    base_->Exit(code);
    std::abort();
  }
  int64_t NowUtc() override { EnvCall call; return 1700000000; }
  int64_t StandardOffsetSeconds() override { EnvCall call; return 0; }
  qx::CivilTime LocalCalendar(int64_t t) override { EnvCall call; return qx::CivilFromSeconds(t); }
  void SleepSeconds(int) override { EnvCall call;}
  bool ConsoleIsInteractive() override { EnvCall call; return false; }
  void ConsoleSize(int* c, int* r) override { EnvCall call; *c = 80, *r = 25; }
  uint8_t ConsoleAttributeAtCursor() override { EnvCall call; return 7; }
  void ConsoleDraw(int, int, const uint8_t*, const uint8_t*, size_t) override { EnvCall call;}
  void ConsoleSetCursor(int, int) override { EnvCall call;}
  void WriteStandardOutput(const char*, size_t) override { EnvCall call;}

 private:
  struct Held {
    std::unique_ptr<qx::File> file;
    std::string ext;
  };
  qx::File* at(intptr_t h) { return files_.at(h).file.get(); }

  qx::Env* base_;
  intptr_t next_ = 1;
  std::map<intptr_t, Held> files_;
};

// One echomail area in a temporary directory: its stored messages in
// <tmp>/MSGS/, its base in <tmp>/GENERAL.*.
struct Area {
  qxtest::TempDir tmp;
  RecordingEnv env{qx::Env::Default()};
  QuietReporter reporter;
  qx::RunContext ctx;

  explicit Area(bool halved) {
    ctx.env = &env;
    ctx.reporter = &reporter;
    ctx.system.msgBaseDir = tmp.path();
    ctx.area.baseName = "GENERAL";
    ctx.area.msgDir = tmp.path() + "MSGS/";
    ctx.area.areaType = 1;
    ctx.options.doToss = true;
    if (halved) {
      ctx.options.headerBufferRecords = 375;
      ctx.options.indexBufferRecords = 315;
      ctx.options.textBufferBlocks = 2;
    }
  }
  void message(uint32_t number, const std::string& text) {
    qxtest::StoredMsg m;
    m.from = "Joe";
    m.to = "All";
    m.subject = "s" + std::to_string(number);
    m.text = text;
    qxtest::WriteStoredMsg(ctx.area.msgDir, number, m);
  }
  std::string stem() const { return tmp.path() + "GENERAL"; }
};

std::vector<size_t> Records(const std::vector<size_t>& writes, size_t recordSize) {
  std::vector<size_t> out;
  for (size_t n : writes) {
    EXPECT_EQ(n % recordSize, 0u) << n;
    out.push_back(n / recordSize);
  }
  return out;
}

TEST(TossBatchWrites, HeadersAndIndexGoOutInWholeBatches) {
  for (bool halved : {false, true}) {
    SCOPED_TRACE(halved ? "-)" : "full");
    Area area(halved);
    for (uint32_t n = 2; n < 802; ++n) {
      area.message(n, "\x01MSGID: 1:2/3 " + std::to_string(n) + "\rText\r");
    }
    ASSERT_EQ(qx::tossArea(area.ctx), 800);
    const std::vector<size_t> hdr = Records(area.env.writes[".HDR"], qx::rg::kHeaderSize);
    const std::vector<size_t> idx = Records(area.env.writes[".IDX"], qx::rg::kIndexRecordSize);
    // The three batches go out together, texts first, as soon as one of
    // them is full: here the index batch, the smallest.
    const std::vector<size_t> batches =
        halved ? std::vector<size_t>{315, 315, 170} : std::vector<size_t>{630, 170};
    EXPECT_EQ(hdr, batches);
    EXPECT_EQ(idx, batches);
    EXPECT_EQ(area.env.writes[".DAT"].size(), batches.size());
    std::string order;
    for (size_t i = 0; i < batches.size(); ++i) order += "DHI";
    EXPECT_EQ(area.env.order, order);
    const qxtest::BaseContents b = qxtest::ReadBase(area.stem());
    ASSERT_EQ(b.messages.size(), 800u);
    ASSERT_EQ(b.index.size(), 800u);
    EXPECT_EQ(qxtest::Name(b.messages[799].header.subject), "s801");
    EXPECT_STREQ(b.index[799].msgidText, "1:2/3 801");
    EXPECT_EQ(area.ctx.counters.imported, 0);  // run control adds the result
    EXPECT_TRUE(area.reporter.warnings.empty());
  }
}

TEST(TossBatchWrites, TextBatchIsWrittenWhenTheNextTextWouldNotFit) {
  Area area(true);  // two blocks of 65,535 bytes
  // Texts of 40,000 characters in lines of 78: 40,000 encoded bytes each.
  std::string text;
  while (text.size() + 79 <= 40000) text += std::string(78, 'x') + "\r";
  text += std::string(40000 - text.size() - 1, 'y') + "\r";
  for (uint32_t n = 2; n < 7; ++n) area.message(n, text);
  ASSERT_EQ(qx::tossArea(area.ctx), 5);
  // The texts go out on their own when the next one would not fit, ahead
  // of the headers and index records, which go out together at the end.
  EXPECT_EQ(area.env.writes[".DAT"], (std::vector<size_t>{120000, 80000}));
  EXPECT_EQ(Records(area.env.writes[".HDR"], qx::rg::kHeaderSize), (std::vector<size_t>{5}));
  EXPECT_EQ(area.env.order, "DDHI");
  const qxtest::BaseContents b = qxtest::ReadBase(area.stem());
  ASSERT_EQ(b.messages.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(b.messages[i].header.textPointer, 1 + 40000 * i);
    EXPECT_EQ(b.messages[i].header.textLength, 40000);
  }
}

TEST(TossAllocations, NonePerMessage) {
  // The same toss of 40 and of 800 messages (replies among them, batches
  // filling) allocates the same: everything it needs comes per area.
  std::vector<long> counts;
  for (uint32_t messages : {40u, 800u}) {
    Area area(true);
    qxtest::WriteBase(area.stem(), {});
    for (uint32_t n = 2; n < messages + 2; ++n) {
      std::string text = "\x01MSGID: 1:2/3 " + std::to_string(n) + "\r";
      if (n > 2) text += "\x01REPLY: 1:2/3 " + std::to_string(n / 2 + 1) + "\r";
      text += "Some @X1Ftext\twith codes\r" + std::string(n % 200, 'w') + "\r";
      area.message(n, text);
    }
    allocations = 0;
    counting = true;
    const int32_t imported = qx::tossArea(area.ctx);
    counting = false;
    ASSERT_EQ(imported, static_cast<int32_t>(messages));
    EXPECT_GT(area.ctx.counters.linked, 0);
    counts.push_back(allocations);
  }
  EXPECT_EQ(counts[0], counts[1]);
}

// ---- JAM bases ---------------------------------------------------------------

// An area of `count` messages of about 1,000 bytes each, tossed into its
// JAM base (<tmp>/MSGS/GENERAL.*).
void JamMessages(Area* area, uint32_t count) {
  area->ctx.options.jamBases = true;
  for (uint32_t n = 2; n < count + 2; ++n) {
    std::string text = "\x01MSGID: 1:2/3 " + std::to_string(n) + "\r";
    if (n > 2) text += "\x01REPLY: 1:2/3 " + std::to_string(n / 2 + 1) + "\r";
    text += std::string(900 + n % 100, 'j') + "\r--- \r * Origin: here (1:2/3)\r";
    text += "SEEN-BY: 2/3 4\r\x01PATH: 2/3\r";
    area->message(n, text);
  }
}

std::string JamStem(const Area& area) { return area.ctx.area.msgDir + "GENERAL"; }

TEST(JamTossBatches, TextsRecordsAndIndexGoOutTogetherInBatches) {
  Area area(false);
  JamMessages(&area, 800);
  ASSERT_EQ(qx::tossArea(area.ctx), 800);
  // The base header, then batch after batch of texts, records and index
  // records (four blocks of text hold about 260 of these messages), then
  // the counters.
  const std::vector<size_t>& idx = area.env.writes[".JDX"];
  ASSERT_GE(idx.size(), 3u);
  std::string order = "R";
  for (size_t i = 0; i < idx.size(); ++i) order += "TRX";
  EXPECT_EQ(area.env.jamOrder, order + "R");
  size_t indexed = 0;
  for (size_t n : idx) indexed += n / qx::jam::kIndexRecordSize;
  EXPECT_EQ(indexed, 800u);
  const qxtest::JamContents c = qxtest::ReadJamContents(JamStem(area));
  ASSERT_EQ(c.fault, "");
  ASSERT_EQ(c.messages.size(), 800u);
  for (size_t i = 0; i < c.messages.size(); ++i) {
    const qxtest::JamMsg& m = c.messages[i];
    ASSERT_EQ(m.number, i + 1);
    ASSERT_EQ(m.subfield(qx::jam::kSubject), "s" + std::to_string(i + 2));
    ASSERT_EQ(m.text.size(), 900 + (i + 2) % 100 + 1 + 5 + 24) << i;
  }
  EXPECT_EQ(c.base.activeMsgs, 800u);
  EXPECT_THAT(area.reporter.warnings, ::testing::ElementsAre(::testing::StartsWith("Waiting for access")));
}

TEST(JamTossBatches, ABatchThatCannotBeWrittenStaysInTheDirectory) {
  // The second batch's records cannot be written: the first batch is in
  // the base and marked, the second is taken back out of the .JDT, and the
  // purge stops where the first batch ends.
  Area area(false);
  JamMessages(&area, 800);
  area.env.failExt = ".JHR";
  area.env.failAt = 2;  // base header, first batch, second batch
  try {
    qx::tossArea(area.ctx);
    FAIL() << "the toss went on after a failed write";
  } catch (const Fatal& f) {
    EXPECT_THAT(f.text, ::testing::HasSubstr("Error writing"));
    EXPECT_EQ(f.code, 5);
  }
  const qxtest::JamContents c = qxtest::ReadJamContents(JamStem(area));
  ASSERT_EQ(c.fault, "");
  const size_t first = area.env.writes[".JDX"].at(0) / qx::jam::kIndexRecordSize;
  ASSERT_EQ(c.messages.size(), first);
  ASSERT_GT(first, 0u);
  EXPECT_EQ(c.messages.back().subfield(qx::jam::kSubject), "s" + std::to_string(first + 1));
  // Nothing of the second batch is left in the text file.
  EXPECT_EQ(c.files.jdt.size(),
            c.messages.back().text.size() + qxtest::Le32(c.files.jhr, c.messages.back().hdrOffset + 60));
  uint32_t mark = 0;
  ASSERT_TRUE(qx::ReadHighWaterMark(&area.env, area.ctx.area.msgDir, &mark));
  EXPECT_EQ(mark, first + 1);
  EXPECT_TRUE(area.ctx.tossed.known);
  EXPECT_EQ(area.ctx.tossed.through, first + 1);
  EXPECT_EQ(c.base.activeMsgs, first);
}

TEST(JamTossBatches, NoAllocationPerMessage) {
  std::vector<long> counts;
  for (uint32_t messages : {40u, 800u}) {
    Area area(true);
    JamMessages(&area, messages);
    allocations = 0;
    counting = true;
    const int32_t imported = qx::tossArea(area.ctx);
    counting = false;
    ASSERT_EQ(imported, static_cast<int32_t>(messages));
    counts.push_back(allocations);
  }
  EXPECT_EQ(counts[0], counts[1]);
}

}  // namespace
