// JAM bases: the record layouts, subfields, creating and appending to a
// base, the walks over damaged files, the lock of byte 0 of the .JHR and
// what a failed or stopped append leaves behind.

#include "store/jam_base.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fault_env.h"
#include "support/jam_fixture.h"
#include "support/store_fixture.h"

namespace qx {
namespace {

using qxtest::JamMsg;
using qxtest::Le32;
using qxtest::TempDir;

Env* env() { return Env::Default(); }

class Observer : public BaseLockObserver {
 public:
  void lockWarning(const char* text) override { warnings.emplace_back(text); }
  bool breakPending() override { return breakNow; }
  std::vector<std::string> warnings;
  bool breakNow = false;
};

JamMsg Msg(uint32_t number, const std::string& to, const std::string& text,
           uint32_t attribute = 0) {
  JamMsg m;
  m.number = number;
  m.attribute = attribute;
  m.subfields = {{jam::kSenderName, "Sender " + std::to_string(number)},
                 {jam::kReceiverName, to},
                 {jam::kSubject, "Subject " + std::to_string(number)}};
  m.text = text;
  return m;
}

// Appends one message the way the toss does, into an opened, locked and
// prepared base.
JamStatus AppendOne(JamBase* base, const std::string& to, const std::string& subject,
                    const std::string& text, std::vector<uint8_t>* buffer) {
  JamRecord rec;
  rec.attach(buffer->data(), buffer->size());
  rec.add(jam::kOAddress, "1:234/10");
  rec.add(jam::kSenderName, "Joe Sysop");
  rec.add(jam::kReceiverName, to);
  rec.add(jam::kSubject, subject);
  JamMessageHeader h;
  h.dateWritten = 865533012;
  h.dateProcessed = 1700003600;
  return base->append(&h, &rec, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                      JamNameCrc(to));
}

// Opens, locks and prepares a base for appending, appends the texts and
// closes it as the toss does.
void TossInto(Env* e, const std::string& stem, const std::vector<std::string>& texts) {
  JamBase base;
  std::string failed;
  ASSERT_TRUE(base.open(e, stem, &failed)) << failed;
  Observer obs;
  ASSERT_TRUE(base.lock("GENERAL", &obs));
  ASSERT_EQ(base.prepare(1700003600), JamStatus::kOk);
  ASSERT_EQ(base.prepareAppend(), JamStatus::kOk);
  std::vector<uint8_t> buffer(4096);
  for (const std::string& t : texts)
    ASSERT_EQ(AppendOne(&base, "All", "Hello", t, &buffer), JamStatus::kOk);
  ASSERT_EQ(base.closeAfterToss(), JamStatus::kOk);
}

TEST(JamRecords, FieldsSitAtTheirOffsets) {
  // Every field gets a distinct value; the bytes are checked at the
  // format's offsets, and decoding gives the values back.
  JamMessageHeader h;
  uint32_t v = 0x01020304;
  uint32_t* fields[] = {&h.subfieldLen, &h.timesRead, &h.msgIdCrc, &h.replyCrc, &h.replyTo,
                        &h.reply1st, &h.replyNext, &h.dateWritten, &h.dateReceived,
                        &h.dateProcessed, &h.messageNumber, &h.attribute, &h.attribute2,
                        &h.txtOffset, &h.txtLen, &h.passwordCrc, &h.cost};
  for (uint32_t* f : fields) *f = (v += 0x11111111);
  h.revision = 0xA1B2;
  h.reservedWord = 0xC3D4;
  uint8_t raw[76];
  h.encode(raw);
  const std::string b(reinterpret_cast<char*>(raw), 76);
  EXPECT_EQ(b.substr(0, 4), std::string("JAM\0", 4));
  EXPECT_EQ(static_cast<uint8_t>(b[4]), 0xB2);
  EXPECT_EQ(static_cast<uint8_t>(b[7]), 0xC3);
  const size_t offsets[] = {8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72};
  for (size_t i = 0; i < 17; ++i) EXPECT_EQ(Le32(b, offsets[i]), *fields[i]) << offsets[i];
  JamMessageHeader back;
  back.decode(raw);
  uint8_t again[76];
  back.encode(again);
  EXPECT_EQ(std::memcmp(raw, again, 76), 0);
  EXPECT_TRUE(back.hasSignature());

  JamBaseHeader bh;
  bh.dateCreated = 0x11223344;
  bh.modCounter = 7;
  bh.activeMsgs = 9;
  bh.passwordCrc = 0x55667788;
  bh.baseMsgNum = 300;
  uint8_t braw[24];
  bh.encode(braw);
  const std::string bb(reinterpret_cast<char*>(braw), 24);
  EXPECT_EQ(bb.substr(0, 4), std::string("JAM\0", 4));
  EXPECT_EQ(Le32(bb, 4), 0x11223344u);
  EXPECT_EQ(Le32(bb, 8), 7u);
  EXPECT_EQ(Le32(bb, 12), 9u);
  EXPECT_EQ(Le32(bb, 16), 0x55667788u);
  EXPECT_EQ(Le32(bb, 20), 300u);
}

TEST(JamRecords, UserCrcIsTheCrcOfTheLowerCasedName) {
  EXPECT_EQ(JamNameCrc("ABC", 3), 0xCADBBE3Du);
  EXPECT_EQ(JamNameCrc("abc", 3), 0xCADBBE3Du);
  // Longer than the routine's piece size, with bytes above 127 kept.
  const std::string name = std::string(100, 'Q') + "\x8E" + "Sysop";
  EXPECT_EQ(JamNameCrc(name), qxtest::JamUserCrc(name));
}

TEST(JamSubfields, PidSubfieldIsFourteenBytes) {
  const std::string expected = std::string("\x07\x00\x00\x00\x06\x00\x00\x00", 8) + "QNX 1W";
  TempDir dir;
  File f;
  ASSERT_TRUE(env()->Open(dir.path() + "T.JHR", OpenMode::kCreate, Share::kDenyNone, &f));
  EXPECT_EQ(WriteSubfield(jam::kPid, "QNX 1W", &f), 14u);
  f.Close();
  EXPECT_EQ(qxtest::ReadFileBytes(dir.path() + "T.JHR"), expected);

  // A record built in memory holds the same bytes after room for its header.
  std::vector<uint8_t> buf(200);
  JamRecord rec;
  rec.attach(buf.data(), buf.size());
  ASSERT_TRUE(rec.add(jam::kPid, "QNX 1W"));
  EXPECT_EQ(rec.subfieldLen(), 14u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.subfields()), 14), expected);
  // A subfield that does not fit is refused whole; the record is unchanged.
  EXPECT_FALSE(rec.add(jam::kFtsKludge, std::string(200 - 76 - 14 - 7, 'x')));
  EXPECT_EQ(rec.subfieldLen(), 14u);
  EXPECT_TRUE(rec.add(jam::kFtsKludge, std::string(200 - 76 - 14 - 8, 'x')));
  EXPECT_EQ(rec.size(), 200u);
}

TEST(JamBaseAppend, FirstAppendCreatesTheBaseAndSecondFollowsIt) {
  TempDir dir;
  const std::string stem = dir.path() + "GENERAL";
  TossInto(env(), stem, {"First text\r", "Second\r"});

  const qxtest::JamFiles f1 = qxtest::ReadJamFiles(stem);
  const qxtest::JamContents c1 = qxtest::DecodeJamContents(f1);
  ASSERT_EQ(c1.fault, "");
  EXPECT_EQ(f1.jhr.substr(0, 4), std::string("JAM\0", 4));
  EXPECT_EQ(c1.base.dateCreated, 1700003600u);
  EXPECT_EQ(c1.base.modCounter, 1u);
  EXPECT_EQ(c1.base.activeMsgs, 2u);
  EXPECT_EQ(c1.base.passwordCrc, 0u);
  EXPECT_EQ(c1.base.baseMsgNum, 1u);
  EXPECT_EQ(f1.jhr.substr(24, 1000), std::string(1000, '\0'));
  ASSERT_EQ(c1.messages.size(), 2u);
  EXPECT_EQ(c1.messages[0].hdrOffset, 1024u);
  EXPECT_EQ(c1.messages[0].number, 1u);
  EXPECT_EQ(c1.messages[0].text, "First text\r");
  EXPECT_EQ(c1.messages[0].subfield(jam::kReceiverName), "All");
  EXPECT_EQ(c1.messages[0].dateWritten, 865533012u);
  EXPECT_EQ(Le32(f1.jdx, 0), qxtest::JamUserCrc("all"));
  // Header, subfields, header: the second record right after the first.
  const uint32_t firstSub = Le32(f1.jhr, 1024 + 8);
  EXPECT_EQ(firstSub, 4 * 8u + 8 + 9 + 3 + 5);
  EXPECT_EQ(c1.messages[1].hdrOffset, 1024 + 76 + firstSub);
  EXPECT_EQ(c1.messages[1].number, 2u);
  EXPECT_EQ(f1.jdt, "First text\rSecond\r");
  EXPECT_EQ(f1.jhr.size(), 1024 + 2 * (76 + firstSub));

  // A second toss appends right after the last record, numbered on.
  TossInto(env(), stem, {"Third\r"});
  const qxtest::JamFiles f2 = qxtest::ReadJamFiles(stem);
  const qxtest::JamContents c2 = qxtest::DecodeJamContents(f2);
  ASSERT_EQ(c2.fault, "");
  ASSERT_EQ(c2.messages.size(), 3u);
  EXPECT_EQ(c2.messages[2].hdrOffset, f1.jhr.size());
  EXPECT_EQ(c2.messages[2].number, 3u);
  EXPECT_EQ(c2.messages[2].text, "Third\r");
  EXPECT_EQ(c2.base.modCounter, 2u);
  EXPECT_EQ(c2.base.activeMsgs, 3u);
  EXPECT_EQ(c2.base.dateCreated, 1700003600u);
  EXPECT_EQ(f2.jhr.substr(24, f1.jhr.size() - 24), f1.jhr.substr(24));
  EXPECT_EQ(f2.jdt.substr(0, f1.jdt.size()), f1.jdt);
}

// Where the next message goes and what number it gets, in bases that other
// programs (or a squash) left in various states.
TEST(JamBaseAppend, NumbersAndPlacesTheNextMessage) {
  struct Case {
    const char* name;
    std::function<qxtest::JamFiles()> build;
    uint32_t number;
  };
  auto emptyRecord = std::string(8, '\xFF');
  const Case cases[] = {
      {"base header only", [] { return qxtest::BuildJamBase({}); }, 1},
      {"base header only, BaseMsgNum 40",
       [] {
         qxtest::JamBaseFields b;
         b.baseMsgNum = 40;
         return qxtest::BuildJamBase({}, b);
       },
       40},
      {"numbers after the last message",
       [] { return qxtest::BuildJamBase({Msg(7, "A", "a\r"), Msg(8, "B", "b\r")}); }, 9},
      {"empty records after the last message keep their numbers",
       [&] {
         qxtest::JamBaseFields b;
         b.baseMsgNum = 7;
         auto f = qxtest::BuildJamBase({Msg(7, "A", "a\r"), Msg(8, "B", "b\r")}, b);
         f.jdx += emptyRecord + emptyRecord;
         return f;
       },
       11},
      {"only empty records",
       [&] {
         qxtest::JamBaseFields b;
         b.baseMsgNum = 5;
         auto f = qxtest::BuildJamBase({}, b);
         f.jdx = emptyRecord + emptyRecord + emptyRecord;
         return f;
       },
       8},
      {"a number that overflows becomes 1",
       [] { return qxtest::BuildJamBase({Msg(0xFFFFFFFFu, "A", "a\r")}); }, 1},
      {"a record without index entry stays in place",
       [] {
         JamMsg tail = Msg(3, "C", "c\r");
         tail.indexed = false;
         return qxtest::BuildJamBase({Msg(1, "A", "a\r"), Msg(2, "B", "b\r"), tail});
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string stem = dir.path() + "GENERAL";
    const qxtest::JamFiles before = c.build();
    qxtest::WriteJamBase(stem, before);
    TossInto(env(), stem, {"New\r"});
    const qxtest::JamFiles after = qxtest::ReadJamFiles(stem);
    // Nothing that was there changes but the two counters.
    EXPECT_EQ(after.jhr.substr(16, before.jhr.size() - 16), before.jhr.substr(16));
    EXPECT_EQ(after.jhr.substr(0, 8), before.jhr.substr(0, 8));
    EXPECT_EQ(after.jdt.substr(0, before.jdt.size()), before.jdt);
    EXPECT_EQ(after.jdx.substr(0, before.jdx.size()), before.jdx);
    EXPECT_EQ(Le32(after.jhr, 8), Le32(before.jhr, 8) + 1);
    EXPECT_EQ(Le32(after.jhr, 12), Le32(before.jhr, 12) + 1);
    // The new message: at the end of every file, numbered as expected.
    ASSERT_EQ(after.jdx.size(), before.jdx.size() + 8);
    EXPECT_EQ(Le32(after.jdx, before.jdx.size() + 4), before.jhr.size());
    EXPECT_EQ(Le32(after.jhr, before.jhr.size() + 48), c.number);
    EXPECT_EQ(Le32(after.jhr, before.jhr.size() + 60), before.jdt.size());
    EXPECT_EQ(after.jdt.substr(before.jdt.size()), "New\r");
    EXPECT_EQ(qxtest::DecodeJamContents(after).fault, "");
  }
}

TEST(JamBaseAppend, WhatAnotherProgramAppendsMeanwhileIsKept) {
  // Unbatched, our first message is in the files when the other program
  // appends; batched, it is still held, and the batch moves after theirs.
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "unbatched");
    TempDir dir;
    const std::string stem = dir.path() + "GENERAL";
    JamBase base;
    std::string failed;
    ASSERT_TRUE(base.open(env(), stem, &failed));
    Observer obs;
    ASSERT_TRUE(base.lock("GENERAL", &obs));
    ASSERT_EQ(base.prepare(1), JamStatus::kOk);
    ASSERT_EQ(base.prepareAppend(), JamStatus::kOk);
    std::vector<uint8_t> texts(4096), records(4096), index(64);
    if (batched) {
      base.holdBatches(texts.data(), texts.size(), records.data(), records.size(), index.data(),
                       index.size());
    }
    std::vector<uint8_t> buffer(1024);
    ASSERT_EQ(AppendOne(&base, "All", "ours 1", "one\r", &buffer), JamStatus::kOk);
    EXPECT_EQ(base.held(), batched ? 1u : 0u);

    // Another program, which does not wait for the lock, appends message 2
    // and raises ActiveMsgs.
    qxtest::JamFiles f = qxtest::ReadJamFiles(stem);
    const qxtest::JamFiles theirs = qxtest::BuildJamBase({Msg(2, "Sysop", "theirs\r")});
    std::string rec = theirs.jhr.substr(1024);
    qxtest::PutLe32(&rec, 60, static_cast<uint32_t>(f.jdt.size()));
    std::string idx = theirs.jdx;
    qxtest::PutLe32(&idx, 4, static_cast<uint32_t>(f.jhr.size()));
    f.jhr += rec;
    f.jdt += "theirs\r";
    f.jdx += idx;
    qxtest::PutLe32(&f.jhr, 12, 5);
    // Written in place, through other descriptors that stay open, as the
    // other program's would.
    for (auto [ext, bytes] : {std::pair<const char*, const std::string*>{".JHR", &f.jhr},
                              {".JDT", &f.jdt}, {".JDX", &f.jdx}}) {
      const int fd = ::open(qxtest::OnDisk(stem + ext).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, bytes->data(), bytes->size(), 0), static_cast<ssize_t>(bytes->size()));
      ::close(fd);
    }

    ASSERT_EQ(AppendOne(&base, "All", "ours 2", "three\r", &buffer), JamStatus::kOk);
    ASSERT_EQ(base.closeAfterToss(), JamStatus::kOk);
    const qxtest::JamContents c = qxtest::ReadJamContents(stem);
    ASSERT_EQ(c.fault, "");
    ASSERT_EQ(c.messages.size(), 3u);
    struct Expected {
      const char* subject;
      const char* text;
      uint32_t number;
    };
    const Expected order[2][3] = {
        {{"ours 1", "one\r", 1}, {"Subject 2", "theirs\r", 2}, {"ours 2", "three\r", 3}},
        {{"Subject 2", "theirs\r", 2}, {"ours 1", "one\r", 3}, {"ours 2", "three\r", 4}}};
    for (size_t i = 0; i < 3; ++i) {
      const Expected& e = order[batched][i];
      EXPECT_EQ(c.messages[i].subfield(jam::kSubject), e.subject) << i;
      EXPECT_EQ(c.messages[i].text, e.text) << i;
      EXPECT_EQ(c.messages[i].number, e.number) << i;
    }
    // Their ActiveMsgs plus our two messages.
    EXPECT_EQ(c.base.activeMsgs, 5u + 2u);
  }
}

// Damaged bases: every kind is found before anything is written, the walks
// end, and a base refused is left byte for byte as it was.
TEST(JamBaseDamage, DamagedBasesAreReportedAndLeftAlone) {
  using Mutate = std::function<void(qxtest::JamFiles*)>;
  struct Case {
    const char* name;
    Mutate mutate;
    JamStatus prepare;        // base header
    JamStatus append;         // finding the next number (when prepare is ok)
    JamStatus headerWalk;     // the status that ends the walk over the headers
    JamStatus indexWalk;      // the first status of the index walk that is not kOk
  };
  const std::vector<JamMsg> two = {Msg(1, "A", "a\r"), Msg(2, "B", "bb\r")};
  const uint32_t second = 1024 + 76 + static_cast<uint32_t>(3 * 8 + 8 + 1 + 9);
  const Case cases[] = {
      {"base header cut short", [](qxtest::JamFiles* f) { f->jhr.resize(500); },
       JamStatus::kShortBaseHeader, JamStatus::kOk, JamStatus::kEnd, JamStatus::kIndexOutside},
      {"base header without signature", [](qxtest::JamFiles* f) { f->jhr[1] = 'X'; },
       JamStatus::kNoBaseSignature, JamStatus::kOk, JamStatus::kEnd, JamStatus::kOk},
      {"index record past the headers",
       [](qxtest::JamFiles* f) { qxtest::PutLe32(&f->jdx, 12, 0x7FFFFFF0u); }, JamStatus::kOk,
       JamStatus::kIndexOutside, JamStatus::kEnd, JamStatus::kIndexOutside},
      {"index record into the base header",
       [](qxtest::JamFiles* f) { qxtest::PutLe32(&f->jdx, 12, 8); }, JamStatus::kOk,
       JamStatus::kIndexOutside, JamStatus::kEnd, JamStatus::kIndexOutside},
      {"index record at a header without signature",
       [](qxtest::JamFiles* f) { qxtest::PutLe32(&f->jdx, 12, 1030); }, JamStatus::kOk,
       JamStatus::kNoHeaderSignature, JamStatus::kEnd, JamStatus::kNoHeaderSignature},
      {"index longer than the headers",
       [](qxtest::JamFiles* f) { f->jdx += f->jdx.substr(0, 8) + std::string("\0\0\0\0\x10\x27\0\0", 8); },
       JamStatus::kOk, JamStatus::kIndexOutside, JamStatus::kEnd, JamStatus::kIndexOutside},
      {"SubfieldLen beyond the file",
       [=](qxtest::JamFiles* f) { qxtest::PutLe32(&f->jhr, second + 8, 0xFFFFFF00u); },
       JamStatus::kOk, JamStatus::kSubfieldsPastEnd, JamStatus::kSubfieldsPastEnd,
       JamStatus::kSubfieldsPastEnd},
      {"second header without signature", [=](qxtest::JamFiles* f) { f->jhr[second] = 'j'; },
       JamStatus::kOk, JamStatus::kNoHeaderSignature, JamStatus::kNoHeaderSignature,
       JamStatus::kNoHeaderSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string stem = dir.path() + "GENERAL";
    qxtest::JamFiles files = qxtest::BuildJamBase(two);
    c.mutate(&files);
    qxtest::WriteJamBase(stem, files);

    JamBase base;
    std::string failed;
    ASSERT_TRUE(base.open(env(), stem, &failed));
    Observer obs;
    ASSERT_TRUE(base.lock("GENERAL", &obs));
    const JamStatus p = base.prepare(1);
    EXPECT_EQ(p, c.prepare);
    if (p == JamStatus::kOk) EXPECT_EQ(base.prepareAppend(), c.append);

    // The walks, each bounded, reach the expected status.
    const int64_t jhrSize = base.headerFile()->Size();
    JamHeaderWalk hw;
    hw.begin(base.headerFile(), jhrSize);
    JamMessageHeader h;
    int64_t at = 0;
    JamStatus s;
    int steps = 0;
    while ((s = hw.next(&h, &at)) == JamStatus::kOk) ASSERT_LT(++steps, 10);
    EXPECT_EQ(s, c.headerWalk);
    EXPECT_EQ(hw.next(&h, &at), JamStatus::kEnd);  // and it stays ended

    uint8_t chunk[16];
    JamIndexWalk iw;
    iw.begin(base.indexFile(), base.indexFile()->Size(), base.headerFile(), jhrSize, chunk, 2);
    JamIndexRecord r;
    int64_t pos = 0;
    JamStatus first = JamStatus::kOk;
    steps = 0;
    while ((s = iw.next(&r, &h, &pos)) != JamStatus::kEnd) {
      ASSERT_LT(++steps, 10);
      if (s != JamStatus::kOk && first == JamStatus::kOk) first = s;
    }
    EXPECT_EQ(first, c.indexWalk);
    base.close();
    const qxtest::JamFiles after = qxtest::ReadJamFiles(stem);
    EXPECT_EQ(after.jhr, files.jhr);
    EXPECT_EQ(after.jdt, files.jdt);
    EXPECT_EQ(after.jdx, files.jdx);
  }
}

// What an append stopped half-way leaves (here or in another program) is
// cut off under the lock before the next append, so that the base stays
// one every reader walks: a piece of an index record, a header record cut
// short at the end, a base header whose creation stopped.
TEST(JamBaseAppend, PiecesOfStoppedWritesAreCutOff) {
  const std::vector<JamMsg> two = {Msg(1, "A", "a\r"), Msg(2, "B", "bb\r")};
  const qxtest::JamFiles base = qxtest::BuildJamBase(two);
  JamMsg whole = Msg(3, "C", "c\r");
  whole.indexed = false;
  const qxtest::JamFiles withWhole = qxtest::BuildJamBase({two[0], two[1], whole});
  struct Case {
    const char* name;
    qxtest::JamFiles files;
    size_t messagesBefore;  // messages that stay
    uint32_t number;        // of the new message
  };
  auto with = [&](std::string qxtest::JamFiles::*file, const std::string& tail) {
    qxtest::JamFiles f = base;
    f.*file += tail;
    return f;
  };
  const Case cases[] = {
      {"a piece of an index record", with(&qxtest::JamFiles::jdx, "\x01\x02\x03"), 2, 3},
      {"a header record cut short",
       with(&qxtest::JamFiles::jhr, withWhole.jhr.substr(base.jhr.size(), 50)), 2, 3},
      {"a header without the rest", with(&qxtest::JamFiles::jhr, std::string("JAM\0\1\0", 6)), 2, 3},
      {"a whole record without index record stays, the piece after it goes",
       [&] {
         qxtest::JamFiles f = withWhole;
         f.jhr += std::string("JAM", 3);
         return f;
       }(),
       2, 3},
      {"a base header cut short beside an empty index",
       [] {
         qxtest::JamFiles f;
         f.jhr = std::string("JAM\0\x10\x20", 6);
         return f;
       }(),
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string stem = dir.path() + "GENERAL";
    qxtest::WriteJamBase(stem, c.files);
    TossInto(env(), stem, {"New\r"});
    const qxtest::JamContents after = qxtest::ReadJamContents(stem);
    EXPECT_EQ(after.fault, "");
    ASSERT_EQ(after.messages.size(), c.messagesBefore + 1);
    EXPECT_EQ(after.messages.back().number, c.number);
    EXPECT_EQ(after.messages.back().text, "New\r");
    // The headers walk one after another to the end of the file.
    JamBase walked;
    std::string failed;
    ASSERT_TRUE(walked.open(env(), stem, &failed));
    JamHeaderWalk walk;
    walk.begin(walked.headerFile(), walked.headerFile()->Size());
    JamMessageHeader h;
    int64_t at = 0;
    JamStatus s;
    int steps = 0;
    while ((s = walk.next(&h, &at)) == JamStatus::kOk) ASSERT_LT(++steps, 10);
    EXPECT_EQ(s, JamStatus::kEnd);
    EXPECT_EQ(at + 76 + h.subfieldLen, static_cast<uint64_t>(walked.headerFile()->Size()));
    walked.close();
  }
}

// A walk through a read window gives what reading each header from the
// file gives, whatever the window's size, and the subfields in memory when
// the record fits into the window.
TEST(JamReadWindow, WalkGivesWhatTheFileHolds) {
  std::vector<JamMsg> msgs;
  for (uint32_t n = 1; n <= 6; ++n) {
    JamMsg m = Msg(n, "All", "text\r");
    if (n == 4) m.subfields.push_back({jam::kSeenBy2D, std::string(300, 's')});
    msgs.push_back(m);
  }
  const qxtest::JamFiles whole = qxtest::BuildJamBase(msgs);
  // Whole, and with the last record cut short (a write that stopped).
  for (const size_t cut : {size_t{0}, size_t{5}}) {
    for (const size_t window : {size_t{100}, size_t{200}, size_t{4096}}) {
      SCOPED_TRACE("cut " + std::to_string(cut) + ", window " + std::to_string(window));
      TempDir dir;
      const std::string path = dir.path() + "T.JHR";
      qxtest::WriteFileBytes(path, whole.jhr.substr(0, whole.jhr.size() - cut));
      File f;
      ASSERT_TRUE(env()->Open(path, OpenMode::kRead, Share::kDenyNone, &f));
      const int64_t size = f.Size();
      std::vector<uint8_t> buf(window);
      ReadWindow w;
      w.begin(&f, buf.data(), buf.size());
      int64_t at = jam::kBaseHeaderSize;
      size_t walked = 0;
      while (at <= size - static_cast<int64_t>(jam::kHeaderSize)) {
        JamMessageHeader fromFile, fromWindow;
        const uint8_t* subfields = nullptr;
        const JamStatus expected = ReadJamHeaderAt(&f, size, at, &fromFile);
        ASSERT_EQ(ReadJamHeaderIn(&w, size, at, &fromWindow, &subfields), expected) << at;
        if (expected != JamStatus::kOk) break;
        EXPECT_EQ(fromWindow.messageNumber, fromFile.messageNumber);
        EXPECT_EQ(fromWindow.subfieldLen, fromFile.subfieldLen);
        const bool fits = jam::kHeaderSize + fromFile.subfieldLen <= window;
        ASSERT_EQ(subfields != nullptr, fits);
        if (fits) {
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(subfields), fromFile.subfieldLen),
                    whole.jhr.substr(static_cast<size_t>(at) + 76, fromFile.subfieldLen));
        }
        at += static_cast<int64_t>(jam::kHeaderSize) + fromFile.subfieldLen;
        ++walked;
      }
      EXPECT_EQ(walked, cut ? 5u : 6u);
    }
  }
}

// The subfield reader stays on subfield boundaries whatever the lengths say.
TEST(JamSubfieldReader, BoundedBySubfieldLenAndTheBuffer) {
  auto sub = [](uint16_t id, uint32_t datLen, const std::string& data) {
    std::string s(8, '\0');
    s[0] = static_cast<char>(id & 0xFF);
    s[1] = static_cast<char>(id >> 8);
    qxtest::PutLe32(&s, 4, datLen);
    return s + data;
  };
  struct Case {
    const char* name;
    std::string area;  // the bytes after the header
    size_t capacity;
    std::vector<std::string> expected;  // "id:data" or "id:data+cut"
  };
  const Case cases[] = {
      {"plain", sub(2, 3, "Joe") + sub(6, 2, "Hi"), 64, {"2:Joe", "6:Hi"}},
      {"empty data", sub(4, 0, "") + sub(6, 1, "x"), 64, {"4:", "6:x"}},
      {"data past SubfieldLen is cut there", sub(2, 3, "Joe") + sub(6, 1000, "abc"), 64,
       {"2:Joe", "6:abc+cut"}},
      {"a piece of a subfield header ends the walk", sub(2, 3, "Joe") + "\x06\x00\x00", 64,
       {"2:Joe"}},
      {"longer than the buffer: the rest is skipped",
       sub(2000, 10, "0123456789") + sub(3, 3, "All"), 4, {"2000:0123+cut", "3:All"}},
      {"DatLen near 4 GiB", sub(1, 0xFFFFFFF8u, "1:2/3"), 64, {"1:1:2/3+cut"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "T.JHR";
    qxtest::WriteFileBytes(path, std::string(1024, '\0') + std::string(76, 'h') + c.area);
    File f;
    ASSERT_TRUE(env()->Open(path, OpenMode::kRead, Share::kDenyNone, &f));
    std::vector<uint8_t> buf(c.capacity);
    JamSubfieldReader reader;
    reader.begin(&f, 1024, static_cast<uint32_t>(c.area.size()), buf.data(), buf.size());
    std::vector<std::string> got;
    JamSubfield sf;
    JamStatus s;
    while ((s = reader.next(&sf)) == JamStatus::kOk) {
      ASSERT_LE(sf.held, c.capacity);
      ASSERT_LT(got.size(), 10u);
      got.push_back(std::to_string(sf.loId) + ":" +
                    std::string(reinterpret_cast<const char*>(sf.data), sf.held) +
                    (sf.cut ? "+cut" : ""));
    }
    EXPECT_EQ(s, JamStatus::kEnd);
    EXPECT_EQ(got, c.expected);
  }
}

// ---- The lock ----------------------------------------------------------------

// A lock of byte 0 taken as other JAM programs take it: a classic fcntl
// record lock, on a descriptor of its own.
class OtherProgramLock {
 public:
  explicit OtherProgramLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {}
  ~OtherProgramLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool take() { return set(F_WRLCK); }
  bool release() { return set(F_UNLCK); }

 private:
  bool set(short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return ::fcntl(fd_, F_SETLK, &fl) == 0;
  }
  int fd_;
};

TEST(JamBaseLock, WaitsInSixtySecondStepsUntilTheOtherProgramReleases) {
  TempDir dir;
  const std::string stem = dir.path() + "GENERAL";
  qxtest::WriteJamBase(stem, qxtest::BuildJamBase({}));
  OtherProgramLock other(qxtest::OnDisk(stem + ".JHR"));
  ASSERT_TRUE(other.take());

  qxtest::FaultEnv fenv(env());
  fenv.fakeClock = true;
  fenv.now = 1000;
  // The other program lets go during our second minute of waiting.
  fenv.onSleep = [&](int) {
    if (fenv.now >= 1100) other.release();
  };
  JamBase base;
  std::string failed;
  ASSERT_TRUE(base.open(&fenv, stem, &failed));
  Observer obs;
  ASSERT_TRUE(base.lock("GENERAL", &obs));
  EXPECT_EQ(obs.warnings, std::vector<std::string>{"Waiting for access to message base (GENERAL)..."});
  EXPECT_EQ(fenv.sleeps, (std::vector<int>{60, 60}));
  // Now the other program is kept out until we are done.
  EXPECT_FALSE(other.take());
  ASSERT_EQ(base.prepare(1), JamStatus::kOk);
  ASSERT_EQ(base.closeAfterScan(), JamStatus::kOk);
  EXPECT_TRUE(other.take());
}

TEST(JamBaseLock, FreeLockStillWarnsAndBreakEndsTheWait) {
  TempDir dir;
  const std::string stem = dir.path() + "GENERAL";
  qxtest::WriteJamBase(stem, qxtest::BuildJamBase({}));
  qxtest::FaultEnv fenv(env());
  fenv.fakeClock = true;
  {
    JamBase base;
    std::string failed;
    ASSERT_TRUE(base.open(&fenv, stem, &failed));
    Observer obs;
    ASSERT_TRUE(base.lock("GENERAL", &obs));
    EXPECT_EQ(obs.warnings.size(), 1u);
    EXPECT_TRUE(fenv.sleeps.empty());
  }
  OtherProgramLock other(qxtest::OnDisk(stem + ".JHR"));
  ASSERT_TRUE(other.take());
  Observer obs;
  fenv.onSleep = [&](int) { obs.breakNow = true; };
  JamBase base;
  std::string failed;
  ASSERT_TRUE(base.open(&fenv, stem, &failed));
  EXPECT_FALSE(base.lock("GENERAL", &obs));
  EXPECT_EQ(fenv.sleeps.size(), 1u);
  base.close();
  EXPECT_EQ(qxtest::ReadFileBytes(stem + ".JHR"), qxtest::BuildJamBase({}).jhr);
}

// ---- Failed and stopped writes ---------------------------------------------

// A write that fails (a full disk) anywhere in an append leaves the base as
// it was; a run that stops at any call leaves a base whose index points only
// at complete messages with their texts, and which the next toss appends to.
TEST(JamBaseAppend, FailedOrStoppedWritesLeaveAReadableBase) {
  const qxtest::JamFiles start =
      qxtest::BuildJamBase({Msg(1, "A", "first\r"), Msg(2, "B", "second\r")});
  for (auto mode : {qxtest::FaultEnv::kFailOnce, qxtest::FaultEnv::kStop}) {
    for (int at = 0;; ++at) {
      SCOPED_TRACE((mode == qxtest::FaultEnv::kStop ? "stop at " : "fail at ") + std::to_string(at));
      TempDir dir;
      const std::string stem = dir.path() + "GENERAL";
      qxtest::WriteJamBase(stem, start);
      qxtest::FaultEnv fenv(env());
      fenv.arm(mode, at);
      JamBase base;
      std::string failed;
      ASSERT_TRUE(base.open(&fenv, stem, &failed));
      Observer obs;
      ASSERT_TRUE(base.lock("GENERAL", &obs));
      ASSERT_EQ(base.prepare(1), JamStatus::kOk);
      ASSERT_EQ(base.prepareAppend(), JamStatus::kOk);
      std::vector<uint8_t> buffer(1024);
      const JamStatus s = AppendOne(&base, "All", "new", "new text\r", &buffer);
      const JamStatus s2 = AppendOne(&base, "All", "newer", "newer text\r", &buffer);
      const JamStatus closed = base.closeAfterToss();
      if (!fenv.fired()) {
        EXPECT_EQ(s, JamStatus::kOk);
        EXPECT_EQ(s2, JamStatus::kOk);
        EXPECT_EQ(closed, JamStatus::kOk);
        break;
      }
      const qxtest::JamContents c = qxtest::ReadJamContents(stem);
      EXPECT_EQ(c.fault, "");
      ASSERT_GE(c.messages.size(), 2u);
      EXPECT_EQ(c.messages[0].text, "first\r");
      EXPECT_EQ(c.messages[1].text, "second\r");
      std::vector<std::string> added;
      for (size_t i = 2; i < c.messages.size(); ++i) {
        EXPECT_EQ(c.messages[i].number, i + 1);
        added.push_back(c.messages[i].text);
      }
      using Texts = std::vector<std::string>;
      if (mode == qxtest::FaultEnv::kFailOnce) {
        // The append that failed left nothing of itself, the other went in;
        // a failed counter update loses no message.
        if (closed == JamStatus::kOk)
          EXPECT_TRUE(added == Texts{"newer text\r"} || added == Texts{"new text\r"});
        else
          EXPECT_EQ(added, (Texts{"new text\r", "newer text\r"}));
      } else {
        // Whatever was complete before the stop.
        EXPECT_TRUE(added.empty() || added == Texts{"new text\r"} ||
                    added == (Texts{"new text\r", "newer text\r"}));
      }
      // The next toss goes on from there.
      TossInto(env(), stem, {"later\r"});
      const qxtest::JamContents next = qxtest::ReadJamContents(stem);
      EXPECT_EQ(next.fault, "");
      ASSERT_EQ(next.messages.size(), c.messages.size() + 1);
      EXPECT_EQ(next.messages.back().number, c.messages.size() + 1);
      EXPECT_EQ(next.messages.back().text, "later\r");
      ASSERT_LT(at, 40);
    }
  }
}

// The files of a base are found in any spelling, and only the missing ones
// are made (under the platform's name for new JAM files); nothing else is
// left in the directory.
TEST(JamBaseOpen, FilesAreFoundInAnySpellingAndOnlyMissingOnesMade) {
  TempDir dir;
  const qxtest::JamFiles old = qxtest::BuildJamBase({Msg(1, "All", "one\r")});
  qxtest::WriteFileBytes(dir.path() + "General.Jhr", old.jhr);
  qxtest::WriteFileBytes(dir.path() + "GENERAL.jdx", old.jdx);
  qxtest::WriteFileBytes(dir.path() + "general.JLR", "");
  // The text file is missing: the message's text is gone, the new one is
  // appended after nothing.
  TossInto(env(), dir.path() + "GENERAL", {"two\r"});
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"GENERAL.jdx", "General.Jhr", "general.JLR",
                                             "general.jdt"}));
  const std::string jhr = qxtest::ReadFileBytes(dir.path() + "General.Jhr");
  const std::string jdx = qxtest::ReadFileBytes(dir.path() + "GENERAL.jdx");
  ASSERT_EQ(jdx.size(), 16u);
  EXPECT_EQ(jhr.substr(0, old.jhr.size()), old.jhr.substr(0, 8) + jhr.substr(8, 8) +
                                               old.jhr.substr(16));
  EXPECT_EQ(Le32(jhr, Le32(jdx, 12) + 48), 2u);
  EXPECT_EQ(qxtest::ReadFileBytes(dir.path() + "general.jdt"), "two\r");

  // A new base: all four files made, in one directory, nothing else.
  TempDir fresh;
  TossInto(env(), fresh.path() + "NEWBASE", {"first\r"});
  names.clear();
  for (const auto& e : std::filesystem::directory_iterator(fresh.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"newbase.jdt", "newbase.jdx", "newbase.jhr", "newbase.jlr"}));
}

TEST(JamBaseOpen, OpenFailureNamesTheFile) {
  TempDir dir;
  // A directory where the text file should be.
  ASSERT_TRUE(std::filesystem::create_directory(dir.path() + "GENERAL.JDT"));
  JamBase base;
  std::string failed;
  EXPECT_FALSE(base.open(env(), dir.path() + "GENERAL", &failed));
  EXPECT_EQ(failed, dir.path() + "GENERAL.JDT");
  EXPECT_FALSE(base.isOpen());
}

}  // namespace
}  // namespace qx
