// The real binary scanning bases filled with arbitrary bytes: whatever the
// records hold, the run ends normally, a record is either exported (and then
// marked as the scan marks it, nothing else changed) or left byte for byte
// as it was, every file written is a whole stored message, and no file
// outside the scan's own is touched.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "store/coding.h"
#include "store/renegade_base.h"
#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

namespace rg = qx::rg;

// A small deterministic generator, so that a failure can be repeated.
class Bytes {
 public:
  explicit Bytes(uint32_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  uint32_t below(uint32_t n) { return next() % n; }
  std::string fill(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(next());
    return s;
  }

 private:
  uint32_t state_;
};

uint8_t* At(std::string& hdr, size_t record, size_t field) {
  return reinterpret_cast<uint8_t*>(&hdr[record * rg::kHeaderSize + field]);
}

// Records of arbitrary bytes; some have a text block inside the text file
// and a status the scan looks at, so that the walk exports some of them.
// `adjust` may shape each record further.
template <typename Adjust>
std::string DamagedHeaders(Bytes& rnd, size_t count, uint32_t datLength, Adjust adjust) {
  std::string hdr = rnd.fill(count * rg::kHeaderSize);
  for (size_t n = 0; n < count; ++n) {
    if (rnd.below(3) != 0) {
      const uint32_t start = rnd.below(datLength);
      qx::EncodeFixed32(At(hdr, n, rg::kTextPointer), start + 1);
      qx::EncodeFixed16(At(hdr, n, rg::kTextLength),
                        static_cast<uint16_t>(rnd.below(datLength - start + 1)));
    }
    if (rnd.below(2) == 0) *At(hdr, n, rg::kStatus) &= 0xF8;
    if (rnd.below(4) == 0) qx::EncodeFixed16(At(hdr, n, rg::kReplyBack), static_cast<uint16_t>(n));
    adjust(hdr, n);
  }
  return hdr;
}

// True when the record's text block lies wholly inside the text file (an
// empty block needs no bytes of it).
bool TextReadable(std::string& hdr, size_t n, uint32_t datLength) {
  const uint32_t pointer = qx::DecodeFixed32(At(hdr, n, rg::kTextPointer));
  const uint32_t length = qx::DecodeFixed16(At(hdr, n, rg::kTextLength));
  if (length == 0) return true;
  return pointer != 0 && uint64_t{pointer} - 1 + length <= datLength;
}

struct Outcome {
  size_t exported = 0;
  std::vector<std::string> problems;
};

// Compares each record before and after: unchanged, or exported with
// exactly `marked` applied to a copy of the record before.
template <typename Marked>
Outcome CompareRecords(std::string& before, const std::string& after, size_t count,
                       uint32_t datLength, Marked marked) {
  Outcome o;
  for (size_t n = 0; n < count; ++n) {
    const std::string was = before.substr(n * rg::kHeaderSize, rg::kHeaderSize);
    const std::string now = after.substr(n * rg::kHeaderSize, rg::kHeaderSize);
    if (now == was) continue;
    std::string want = was;
    marked(want);
    if (now != want) {
      o.problems.push_back("record " + std::to_string(n) + " changed otherwise than marked");
    } else if (!TextReadable(before, n, datLength)) {
      o.problems.push_back("record " + std::to_string(n) + " exported without a readable text");
    }
    ++o.exported;
  }
  return o;
}

// Every file of dir (but `foreign`) is a whole stored message carrying the
// given start.
void CheckMessages(const std::string& dir, const std::string& textStart, uint32_t foreign = 0) {
  for (uint32_t number : qxtest::MsgNumbers(dir)) {
    if (number == foreign) continue;
    const std::string bytes = qxtest::ReadFileBytes(qxtest::MsgPath(dir, number));
    ASSERT_GE(bytes.size(), 190u) << number;
    qxtest::StoredMsg m;
    ASSERT_TRUE(qxtest::DecodeStoredMsg(bytes, &m));
    EXPECT_EQ(m.text.compare(0, textStart.size(), textStart), 0) << number;
    EXPECT_NE(m.text.find("\x01PID: QUERNIX "), std::string::npos) << number;
    EXPECT_LE(m.from.size(), 36u);
    EXPECT_LE(m.to.size(), 36u);
    EXPECT_LE(m.subject.size(), 40u) << "subjects come from a 40-character field";
  }
}

TEST(ScanDamaged, EchomailBasesOfArbitraryBytes) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    qxtest::Installation inst;
    inst.akas[0] = {2, 250, 1, 0};
    inst.akas[1] = {1, 234, 56, 0};
    const int area = inst.addArea({.baseName = "GENERAL", .akaIndex = 1});
    inst.write();
    Bytes rnd(seed);
    const size_t count = 150;
    const uint32_t datLength = 6000;
    const std::string dat = rnd.fill(datLength);
    std::string hdr = DamagedHeaders(rnd, count, datLength, [](std::string&, size_t) {});
    const std::string tail = rnd.fill(200);  // a partial record at the end
    const std::string idx = rnd.fill(rnd.below(count) * rg::kIndexRecordSize + 17);
    const std::string stem = inst.basePath("GENERAL", "");
    qxtest::WriteFileBytes(stem + ".HDR", hdr + tail);
    qxtest::WriteFileBytes(stem + ".DAT", dat);
    qxtest::WriteFileBytes(stem + ".IDX", idx);
    // Some of the numbers the export would take are taken already.
    const std::string dir = inst.msgDir(area);
    qxtest::WriteFileBytes(qxtest::MsgPath(dir, 3), "not ours");
    inst.makeDirs(qxtest::MsgPath(dir, 5));

    const qxtest::RunResult r = inst.run({"scan", "-A"});
    ASSERT_EQ(r.signal, 0) << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.screen;

    const std::string after = qxtest::ReadFileBytes(stem + ".HDR");
    ASSERT_EQ(after.size(), hdr.size() + tail.size());
    EXPECT_EQ(after.substr(hdr.size()), tail);
    EXPECT_EQ(qxtest::ReadFileBytes(stem + ".DAT"), dat);
    const Outcome o = CompareRecords(hdr, after, count, datLength, [](std::string& rec) {
      uint8_t* raw = reinterpret_cast<uint8_t*>(rec.data());
      raw[rg::kStatus] |= rg::kSent;
      qx::EncodeFixed16(raw + rg::kFromZone, 1);
      qx::EncodeFixed16(raw + rg::kFromNet, 234);
      qx::EncodeFixed16(raw + rg::kFromNode, 56);
      qx::EncodeFixed16(raw + rg::kFromPoint, 0);
    });
    for (const std::string& p : o.problems) ADD_FAILURE() << p;
    // Exported are exactly the records without deleted, sent and held whose
    // text can be read.
    size_t wanted = 0;
    for (size_t n = 0; n < count; ++n)
      if (!(*At(hdr, n, rg::kStatus) & 0x07) && TextReadable(hdr, n, datLength)) ++wanted;
    EXPECT_EQ(o.exported, wanted);
    EXPECT_GT(wanted, 10u) << "the generator should give the walk something to export";

    // The files: ours plus the foreign file and the directory, untouched.
    EXPECT_EQ(qxtest::MsgNumbers(dir).size(), wanted + 1);
    EXPECT_EQ(qxtest::ReadFileBytes(qxtest::MsgPath(dir, 3)), "not ours");
    CheckMessages(dir, "\x01MSGID: 1:234/56 ", 3);
    // The high-water mark names the last file written.
    EXPECT_EQ(qxtest::ReadHighWater(dir), qxtest::MsgNumbers(dir).back());
    // The reply index has a record for every header afterwards.
    EXPECT_EQ(qxtest::ReadFileBytes(stem + ".IDX").size(), count * rg::kIndexRecordSize);
  }
}

TEST(ScanDamaged, NetmailBaseOfArbitraryBytes) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (uint32_t seed : {7u, 8u}) {
    SCOPED_TRACE(seed);
    qxtest::Installation inst;
    inst.akas[0] = {2, 250, 1, 0};
    inst.write();
    Bytes rnd(seed);
    const size_t count = 120;
    const uint32_t datLength = 5000;
    const std::string dat = rnd.fill(datLength);
    std::string hdr = DamagedHeaders(rnd, count, datLength, [&](std::string& h, size_t n) {
      // Most records netmail and dated now, so that the date window and the
      // names decide; name length bytes stay arbitrary.
      if (rnd.below(4) != 0) *At(h, n, rg::kStatus) |= rg::kNetmail;
      if (rnd.below(4) != 0) qx::EncodeFixed32(At(h, n, rg::kDate), now - rnd.below(100000));
    });
    const std::string stem = inst.basePath("EMAIL", "");
    qxtest::WriteFileBytes(stem + ".HDR", hdr);
    qxtest::WriteFileBytes(stem + ".DAT", dat);

    const qxtest::RunResult r = inst.run({"scan"});
    ASSERT_EQ(r.signal, 0) << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.screen;

    const std::string after = qxtest::ReadFileBytes(stem + ".HDR");
    ASSERT_EQ(after.size(), hdr.size());
    EXPECT_EQ(qxtest::ReadFileBytes(stem + ".DAT"), dat);
    const Outcome o = CompareRecords(hdr, after, count, datLength, [](std::string& rec) {
      rec[rg::kStatus] = static_cast<char>(rec[rg::kStatus] | rg::kSent | rg::kDeleted);
    });
    for (const std::string& p : o.problems) ADD_FAILURE() << p;
    size_t wanted = 0;
    for (size_t n = 0; n < count; ++n) {
      qx::RenegadeHeader h;
      h.decode(At(hdr, n, 0));
      const bool selected = (h.status & rg::kNetmail) && !(h.status & 0x03) &&
                            h.date > now - 630720000u && h.date < now + 946080000u &&
                            h.fromNamed() && h.toNamed();
      if (selected && TextReadable(hdr, n, datLength)) ++wanted;
    }
    EXPECT_EQ(o.exported, wanted);
    EXPECT_GT(wanted, 5u);
    EXPECT_EQ(qxtest::MsgNumbers(inst.netmailPath()).size(), wanted);
    CheckMessages(inst.netmailPath(), "\x01INTL ");
    EXPECT_FALSE(qxtest::FileExists(stem + ".IDX"));
  }
}

}  // namespace
