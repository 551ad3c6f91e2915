// The reply index of the toss: the in-memory lookup through the CRC hash
// and the lookup in the file (used when memory is short) give the same
// record, the oldest whose CRC and text both match, before and after
// records are appended.

#include "toss/reply_link.h"

#include <gtest/gtest.h>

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

TEST_P(ReplyIndexLookup, EmptyIndexAndCrcZero) {
  start({}, 4);
  bool ok = false;
  EXPECT_EQ(index.find(Crc("x"), "x", 1, &ok), -1);
  ASSERT_TRUE(index.append(Crc("x"), "x", 1));
  EXPECT_EQ(index.find(Crc("x"), "x", 1, &ok), 0);
  EXPECT_EQ(index.find(0, "", 0, &ok), -1);
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, ReplyIndexLookup, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "InMemory" : "FromFile"; });

}  // namespace
