// The reply index of the toss: the in-memory lookup through the CRC hash
// and the lookup in the file (used when memory is short) give the same
// record, the oldest whose CRC and text both match, before and after
// records are appended.

#include "toss/reply_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"
#include "store/coding.h"
#include "store/crc32.h"
#include "support/store_fixture.h"

namespace {

struct Entry {
  uint32_t crc;
  std::string text;
};

std::string IndexBytes(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    std::string rec(qx::rg::kIndexRecordSize, '\0');
    auto* raw = reinterpret_cast<uint8_t*>(rec.data());
    qx::EncodeFixed32(raw, e.crc);
    std::memcpy(raw + 4, e.text.data(), std::min<size_t>(e.text.size(), 100));
    out += rec;
  }
  return out;
}

// The oldest entry whose CRC (not 0) and text match.
int64_t Reference(const std::vector<Entry>& entries, uint32_t crc, const std::string& text) {
  if (crc == 0) return -1;
  for (size_t m = 0; m < entries.size(); ++m) {
    if (entries[m].crc == crc && entries[m].text == text.substr(0, 100)) {
      return static_cast<int64_t>(m);
    }
  }
  return -1;
}

uint32_t Crc(const std::string& s) { return qx::Crc32Update(s.data(), s.size(), 0xFFFFFFFFu); }

class ReplyIndexLookup : public ::testing::TestWithParam<bool> {
 protected:
  // Opens an index of `entries` and starts a ReplyIndex on it, in memory or
  // (with a message count no memory can hold) reading the file.
  void start(const std::vector<Entry>& entries, size_t batchRecords) {
    const std::string path = dir.path() + "BASE.IDX";
    qxtest::WriteFileBytes(path, IndexBytes(entries));
    ASSERT_TRUE(env->Open(path, qx::OpenMode::kUpdate, qx::Share::kDenyNone, &file));
    batch.assign(batchRecords * qx::rg::kIndexRecordSize, 0);
    const size_t files = GetParam() ? 100 : size_t{0x80000000u};
    ASSERT_TRUE(index.begin(&file, static_cast<int64_t>(entries.size()), files, &memory,
                            batch.data(), batchRecords));
    ASSERT_EQ(index.inMemory(), GetParam());
  }

  // Records "1:1/1 0" to "1:1/1 n-1", each with its CRC.
  static std::vector<Entry> Numbered(int n) {
    std::vector<Entry> entries;
    for (int m = 0; m < n; ++m) {
      const std::string text = "1:1/1 " + std::to_string(m);
      entries.push_back({Crc(text), text});
    }
    return entries;
  }

  // Each of `texts` is found where `model` says, without a read error.
  void expectFound(const std::vector<Entry>& model, const std::vector<std::string>& texts) {
    for (const std::string& t : texts) {
      bool ok = false;
      EXPECT_EQ(index.find(Crc(t), t.data(), t.size(), &ok), Reference(model, Crc(t), t)) << t;
      EXPECT_TRUE(ok);
    }
  }

  // Once the batch is written, the file holds the records of `model`.
  void expectFileHolds(const std::vector<Entry>& model) {
    ASSERT_TRUE(index.flush());
    EXPECT_EQ(qxtest::ReadFileBytes(dir.path() + "BASE.IDX"), IndexBytes(model));
  }

  qxtest::TempDir dir;
  qx::Env* env = qx::Env::Default();
  qx::File file;
  qx::Buffer memory;
  std::vector<uint8_t> batch;
  qx::ReplyIndex index;
};

TEST_P(ReplyIndexLookup, OldestMatchOfCrcAndText) {
  // 3000 records: many MSGIDs twice or three times, empty records, records
  // whose CRC belongs to another text, and texts of 100 characters.
  std::vector<Entry> entries;
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int m = 0; m < 3000; ++m) {
    const uint32_t r = next() >> 8;
    std::string text = "1:2/3 " + std::to_string(r % 1500);
    if (r % 97 == 0) text += std::string(120, 'z');
    if (r % 13 == 0) {
      entries.push_back({0, text});
    } else if (r % 17 == 0) {
      entries.push_back({Crc(text), "1:9/9 other"});
    } else {
      entries.push_back({Crc(text.substr(0, 100)), text.substr(0, 100)});
    }
  }
  start(entries, 7);
  for (int q = 0; q < 1600; ++q) {
    std::string text = "1:2/3 " + std::to_string(q);
    for (const std::string& t : {text, text + std::string(120, 'z')}) {
      const std::string kept = t.substr(0, 100);
      bool ok = false;
      EXPECT_EQ(index.find(Crc(kept), kept.data(), kept.size(), &ok),
                Reference(entries, Crc(kept), kept))
          << kept;
      EXPECT_TRUE(ok);
    }
  }
  // Appended records are found, the older ones still first, whether the
  // batch still holds them or has written them out.
  for (int k = 0; k < 20; ++k) {
    const std::string text = "1:5/5 " + std::to_string(k % 8);
    ASSERT_TRUE(index.append(Crc(text), text.data(), text.size()));
    entries.push_back({Crc(text), text});
    ASSERT_TRUE(index.append(0, "", 0));
    entries.push_back({0, ""});
    bool ok = false;
    const std::string first = "1:5/5 " + std::to_string(k % 3);
    EXPECT_EQ(index.find(Crc(first), first.data(), first.size(), &ok),
              Reference(entries, Crc(first), first));
  }
  EXPECT_EQ(index.records(), 3040);
  ASSERT_TRUE(index.flush());
  EXPECT_EQ(file.Size(), 3040 * 104);
}

TEST_P(ReplyIndexLookup, CrcsThatShareTheirLowByteAreTold) {
  // One text under 2000 CRCs that differ only above their low byte, spread
  // at random over the table, many of them in one another's runs of slots:
  // each CRC finds its own record (none of them repeats).
  std::vector<Entry> entries;
  uint32_t seed = 777;
  for (uint32_t i = 0; i < 2000; ++i) {
    seed = seed * 1103515245u + 12345u;
    entries.push_back({(seed & 0xFFFFFF00u) | 0x42u, "1:2/3 same"});
  }
  start(entries, 7);
  const std::string text = "1:2/3 same";
  for (uint32_t i = 0; i < 2000; ++i) {
    bool ok = false;
    ASSERT_EQ(index.find(entries[i].crc, text.data(), text.size(), &ok),
              Reference(entries, entries[i].crc, text));
  }
  bool ok = false;
  EXPECT_EQ(index.find(0x43u, text.data(), text.size(), &ok), -1);
}

TEST_P(ReplyIndexLookup, EmptyIndexAndCrcZero) {
  start({}, 4);
  bool ok = false;
  EXPECT_EQ(index.find(Crc("x"), "x", 1, &ok), -1);
  ASSERT_TRUE(index.append(Crc("x"), "x", 1));
  EXPECT_EQ(index.find(Crc("x"), "x", 1, &ok), 0);
  EXPECT_EQ(index.find(0, "", 0, &ok), -1);
}

TEST_P(ReplyIndexLookup, HeldRecordsMoveWithTheHeaderFile) {
  // 50 records in the file, then records held in the batch while the
  // header file's end moves: first on by three records the BBS appended
  // (empty index records come before the held ones), then back to 40 (the
  // index is cut there).  Lookups give the new numbers, and the file ends
  // as the moved records say.
  std::vector<Entry> entries;
  for (int m = 0; m < 50; ++m) {
    const std::string text = "1:1/1 " + std::to_string(m);
    entries.push_back({m % 7 == 3 ? 0u : Crc(text), text});
  }
  start(entries, 8);
  std::vector<Entry> held;
  auto appendHeld = [&](const std::string& text) {
    ASSERT_TRUE(index.append(Crc(text), text.data(), text.size()));
    held.push_back({Crc(text), text});
  };
  const std::vector<std::string> looked = {"1:1/1 4", "2:2/2 0", "2:2/2 1",
                                           "2:2/2 4", "1:1/1 10", "1:1/1 45"};
  for (int k = 0; k < 3; ++k) appendHeld("2:2/2 " + std::to_string(k));
  appendHeld("1:1/1 10");  // a second record of an old MSGID: the old one stays first

  ASSERT_TRUE(index.moveHeld(53));
  std::vector<Entry> model = entries;
  model.insert(model.end(), 3, Entry{0, ""});
  model.insert(model.end(), held.begin(), held.end());
  EXPECT_EQ(index.records(), 57);
  expectFound(model, looked);

  appendHeld("2:2/2 4");
  ASSERT_TRUE(index.moveHeld(40));
  model.assign(entries.begin(), entries.begin() + 40);
  model.insert(model.end(), held.begin(), held.end());
  EXPECT_EQ(index.records(), 45);
  expectFound(model, looked);
  expectFileHolds(model);
}

TEST_P(ReplyIndexLookup, HeldRecordsGivenUpLeaveNoTrace) {
  // Five records held behind 20 in the file; the last three are given up
  // (their messages never reach the base): they are found nowhere, the
  // next record takes the first number given up, and the file gets only
  // what was kept.
  std::vector<Entry> model = Numbered(20);
  start(model, 8);
  for (const std::string text : {"2:2/2 0", "2:2/2 1", "2:2/2 2", "1:1/1 5", "2:2/2 4"}) {
    ASSERT_TRUE(index.append(Crc(text), text.data(), text.size()));
    if (model.size() < 22) model.push_back({Crc(text), text});
  }
  index.keepHeld(2);
  EXPECT_EQ(index.records(), 22);
  const std::string again = "2:2/2 4";
  ASSERT_TRUE(index.append(Crc(again), again.data(), again.size()));
  model.push_back({Crc(again), again});
  expectFound(model, {"2:2/2 0", "2:2/2 1", "2:2/2 2", "1:1/1 5", "2:2/2 4"});
  expectFileHolds(model);
}

TEST_P(ReplyIndexLookup, BatchesWrittenWholeAcrossTheMemorysEnd) {
  // Records appended through a batch of three, so that it goes out again
  // and again, some without a MSGID, past the number of records the memory
  // was sized for (ten in the file, 100 new): from there on the held
  // records are searched in the batch and the file.  Every record reaches
  // the file as it was appended, and lookups find the oldest match all the
  // way.
  std::vector<Entry> model = Numbered(10);
  start(model, 3);
  for (int k = 0; k < 130; ++k) {
    const std::string text = k % 5 == 2 ? std::string() : "2:2/2 " + std::to_string(k % 40);
    const uint32_t crc = text.empty() ? 0 : Crc(text);
    ASSERT_TRUE(index.append(crc, text.data(), text.size())) << k;
    model.push_back({crc, text});
    if (k % 9 == 0 || k == 99 || k == 100 || k == 101) {
      SCOPED_TRACE(k);
      expectFound(model, {"1:1/1 3", "2:2/2 1", "2:2/2 7", "2:2/2 39"});
    }
  }
  EXPECT_FALSE(index.inMemory());
  expectFileHolds(model);
}

TEST_P(ReplyIndexLookup, HeldRecordsMovedPastTheMemorysEnd) {
  // The BBS appended 100 messages under five held records: the index no
  // longer fits the memory sized for ten records and 100 new ones, and the
  // held records are searched and written from the batch.
  std::vector<Entry> model = Numbered(10);
  start(model, 8);
  std::vector<Entry> held;
  for (const std::string text : {"2:2/2 0", "", "2:2/2 2", "1:1/1 4", "2:2/2 4"}) {
    const uint32_t crc = text.empty() ? 0 : Crc(text);
    ASSERT_TRUE(index.append(crc, text.data(), text.size()));
    held.push_back({crc, text});
  }
  ASSERT_TRUE(index.moveHeld(110));
  EXPECT_FALSE(index.inMemory());
  model.insert(model.end(), 100, Entry{0, ""});
  model.insert(model.end(), held.begin(), held.end());
  expectFound(model, {"2:2/2 0", "2:2/2 2", "1:1/1 4", "2:2/2 4"});
  expectFileHolds(model);
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, ReplyIndexLookup, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "InMemory" : "FromFile"; });

// The memory of one area's index serves the next areas: nothing of one is
// found in the next, and the table, half full in each, never fills up with
// what the areas before left in it.
TEST(ReplyIndexMemory, TheNextAreaFindsNothingOfTheLast) {
  qxtest::TempDir dir;
  qx::Env* env = qx::Env::Default();
  qx::Buffer memory;
  std::vector<uint8_t> batch(4 * qx::rg::kIndexRecordSize);
  const uint8_t* first = nullptr;
  // 1022 records and one new message: 1023 records in 2048 slots.
  constexpr int kRecords = 1022;
  for (int area = 0; area < 4; ++area) {
    SCOPED_TRACE(area);
    const std::string prefix = std::to_string(area + 1) + ":1/1 ";
    std::vector<Entry> entries;
    for (int m = 0; m < kRecords; ++m) {
      const std::string text = prefix + std::to_string(m);
      entries.push_back({Crc(text), text});
    }
    const std::string path = dir.path() + std::to_string(area) + ".IDX";
    qxtest::WriteFileBytes(path, IndexBytes(entries));
    qx::File file;
    qx::ReplyIndex index;
    ASSERT_TRUE(env->Open(path, qx::OpenMode::kUpdate, qx::Share::kDenyNone, &file));
    ASSERT_TRUE(index.begin(&file, kRecords, 0, &memory, batch.data(), 4));
    ASSERT_TRUE(index.inMemory());
    if (area == 0) first = memory.data();
    ASSERT_EQ(memory.data(), first);  // the same memory, not allocated again
    bool ok = false;
    for (int m = 0; m < kRecords; m += 7) {
      const std::string text = prefix + std::to_string(m);
      EXPECT_EQ(index.find(Crc(text), text.data(), text.size(), &ok), m);
      const std::string old = std::to_string(area) + ":1/1 " + std::to_string(m);
      EXPECT_EQ(index.find(Crc(old), old.data(), old.size(), &ok), -1);
    }
  }
}

TEST(SortRecordNumbers, AscendingWhateverTheWay) {
  struct Case {
    const char* name;
    size_t count;
    int64_t range;
    size_t room;
  };
  const Case cases[] = {
      {"none", 0, 10, 0},
      {"few, by comparison", 40, 100, 40},
      {"many with repeats, by radix", 15000, 30000, 15000},
      {"all below 256", 5000, 256, 5000},
      {"up to 65535", 20000, 65536, 30000},
      {"a number beyond 16 bits", 3000, 70000, 3000},
      {"scratch too small", 3000, 1000, 2999},
  };
  uint32_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> numbers;
    for (size_t i = 0; i < c.count; ++i) {
      seed = seed * 1103515245u + 12345u;
      numbers.push_back(static_cast<int64_t>((seed >> 8) % static_cast<uint32_t>(c.range)));
    }
    if (c.range > 65536 && !numbers.empty()) numbers[c.count / 2] = 65536;
    std::vector<int64_t> want = numbers;
    std::sort(want.begin(), want.end());
    std::vector<int64_t> scratch(c.room + 1, -1);
    qx::SortRecordNumbers(numbers.data(), numbers.size(), scratch.data(), c.room);
    EXPECT_EQ(numbers, want);
    EXPECT_EQ(scratch[c.room], -1);  // nothing written past the room given
  }
}

}  // namespace
