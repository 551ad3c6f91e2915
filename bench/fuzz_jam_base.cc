// Fuzz target: a JAM base (.JHR, .JDT, .JDX) as the store's walks, the
// subfield reader and an append meet it.
//
// Input: the .JHR bytes, "QXSPLIT\n", the .JDT bytes, "QXSPLIT\n", the .JDX
// bytes, and optionally "QXSPLIT\n" and a byte of switches:
//   0x01 small subfield buffer (16 bytes)   0x02 no append
// Properties: the walks end within their bounds and never hand out more
// than the buffer holds; a base the store refuses is left byte for byte as
// it was; one it takes loses at most the pieces of a stopped write at the
// ends of its .JDX and .JHR; after an append, everything before the new
// record is unchanged but the two counters, and the index's last record is
// the new message, complete.

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "store/jam_base.h"

using namespace qx;

namespace {

class Observer : public BaseLockObserver {
 public:
  void lockWarning(const char* text) override {
    volatile size_t n = std::strlen(text);
    (void)n;
  }
  bool breakPending() override { return true; }
};

std::string Slurp(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::string();
  std::string s(static_cast<size_t>(size), '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::string();
  const size_t n = std::fread(s.data(), 1, s.size(), f);
  std::fclose(f);
  s.resize(n);
  return s;
}

// Every subfield of a header, through the reader, within its bounds.
void ReadSubfields(File* jhr, int64_t offset, const JamMessageHeader& h, uint8_t* buf,
                   size_t capacity) {
  JamSubfieldReader reader;
  reader.begin(jhr, offset, h.subfieldLen, buf, capacity);
  JamSubfield sf;
  uint64_t passed = 0;
  while (reader.next(&sf) == JamStatus::kOk) {
    QXFUZZ_CHECK(sf.held <= capacity);
    QXFUZZ_CHECK(sf.held <= sf.datLen);
    QXFUZZ_CHECK(sf.cut == (sf.held < sf.datLen));
    passed += 8 + sf.held;
    QXFUZZ_CHECK(passed <= static_cast<uint64_t>(h.subfieldLen) + 8 + capacity);
  }
}

void Walk(JamBase* base, uint8_t* buf, size_t capacity) {
  File* jhr = base->headerFile();
  const int64_t jhrSize = jhr->Size();
  const int64_t jdtSize = base->textFile()->Size();
  JamHeaderWalk walk;
  walk.begin(jhr, jhrSize);
  JamMessageHeader h;
  int64_t at = 0;
  int64_t steps = 0;
  while (walk.next(&h, &at) == JamStatus::kOk) {
    QXFUZZ_CHECK(++steps <= jhrSize / 76);
    QXFUZZ_CHECK(at + 76 + static_cast<int64_t>(h.subfieldLen) <= jhrSize);
    ReadSubfields(jhr, at, h, buf, capacity);
    if (JamTextInside(h, jdtSize) && h.txtLen > 0) {
      const size_t n = std::min<size_t>(h.txtLen, capacity);
      QXFUZZ_CHECK(base->textFile()->ReadExactAt(h.txtOffset, buf, n));
    }
  }
  uint8_t chunk[3 * 8];
  JamIndexWalk index;
  const int64_t jdxSize = base->indexFile()->Size();
  index.begin(base->indexFile(), jdxSize, jhr, jhrSize, chunk, 3);
  JamIndexRecord r;
  int64_t pos = 0;
  steps = 0;
  JamStatus s;
  while ((s = index.next(&r, &h, &pos)) != JamStatus::kEnd) {
    QXFUZZ_CHECK(++steps <= jdxSize / 8 + 1);
    if (s == JamStatus::kIoFailed) break;
    if (s == JamStatus::kOk) ReadSubfields(jhr, r.hdrOffset, h, buf, capacity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  auto parts = qxfuzz::Split(data, size, 4);
  const uint8_t sw = parts[3].empty() ? 0 : static_cast<uint8_t>(parts[3][0]);
  const std::string root = qxfuzz::FreshDir();
  const std::string stem = root + "GENERAL";
  qxfuzz::WriteBytes(stem + ".JHR", parts[0]);
  qxfuzz::WriteBytes(stem + ".JDT", parts[1]);
  qxfuzz::WriteBytes(stem + ".JDX", parts[2]);
  const std::string jhr0(parts[0]), jdt0(parts[1]), jdx0(parts[2]);

  std::vector<uint8_t> buf(sw & 0x01 ? 16 : 2 * 65535);
  Env* env = Env::Default();
  Observer obs;
  JamBase base;
  std::string failed;
  QXFUZZ_CHECK(base.open(env, stem, &failed));
  QXFUZZ_CHECK(base.lock("GENERAL", &obs));
  bool created = false;
  JamStatus s = base.prepare(1700003600, &created);
  // A base header is written only into an empty .JHR, or over one cut short
  // beside an empty index (a creation that stopped).
  QXFUZZ_CHECK(created == (jhr0.empty() || (jhr0.size() < 1024 && jdx0.empty())));
  if (s != JamStatus::kOk) {
    base.close();
    QXFUZZ_CHECK(Slurp(stem + ".JHR") == jhr0);
    return 0;
  }
  // What the store works from: the created header, or the file as it was.
  const std::string jhrStart = created ? Slurp(stem + ".JHR") : jhr0;
  const size_t jdxWhole = jdx0.size() / 8 * 8;
  Walk(&base, buf.data(), buf.size());
  s = base.prepareAppend();
  if (s != JamStatus::kOk) {
    // A base refused is left as it was.
    base.close();
    QXFUZZ_CHECK(Slurp(stem + ".JHR") == jhrStart);
    QXFUZZ_CHECK(Slurp(stem + ".JDT") == jdt0);
    QXFUZZ_CHECK(Slurp(stem + ".JDX") == jdx0);
    return 0;
  }
  // Accepted: at most a piece of an index record and an unfinished header
  // record at the ends are cut off; nothing else changes.
  {
    const std::string jhrNow = Slurp(stem + ".JHR");
    const std::string jdxNow = Slurp(stem + ".JDX");
    QXFUZZ_CHECK(jdxNow == jdx0.substr(0, jdxWhole));
    QXFUZZ_CHECK(jhrNow.size() >= 1024 && jhrNow.size() <= jhrStart.size());
    QXFUZZ_CHECK(jhrStart.compare(0, jhrNow.size(), jhrNow) == 0);
  }
  if (sw & 0x02) {
    base.close();
    return 0;
  }
  const uint32_t number = base.nextNumber();
  const int64_t jhrBefore = base.headerFile()->Size();
  std::vector<uint8_t> recordBuffer(512);
  JamRecord rec;
  rec.attach(recordBuffer.data(), recordBuffer.size());
  QXFUZZ_CHECK(rec.add(jam::kSenderName, "Fuzz"));
  QXFUZZ_CHECK(rec.add(jam::kReceiverName, "All"));
  JamMessageHeader h;
  static const uint8_t kText[] = "fuzz text\r";
  s = base.append(&h, &rec, kText, sizeof kText - 1, JamNameCrc("All", 3));
  QXFUZZ_CHECK(s == JamStatus::kOk || s == JamStatus::kFull);
  QXFUZZ_CHECK(base.closeAfterToss() == JamStatus::kOk);

  const std::string jhr1 = Slurp(stem + ".JHR");
  const std::string jdt1 = Slurp(stem + ".JDT");
  const std::string jdx1 = Slurp(stem + ".JDX");
  // Everything before the new record is as it was, but the two counters.
  const size_t kept = static_cast<size_t>(jhrBefore);
  QXFUZZ_CHECK(jhr1.size() >= kept && kept <= jhrStart.size());
  QXFUZZ_CHECK(jhr1.compare(0, 8, jhrStart, 0, 8) == 0);
  QXFUZZ_CHECK(jhr1.compare(16, kept - 16, jhrStart, 16, kept - 16) == 0);
  QXFUZZ_CHECK(jdt1.compare(0, jdt0.size(), jdt0) == 0);
  QXFUZZ_CHECK(jdx1.compare(0, jdxWhole, jdx0, 0, jdxWhole) == 0);
  if (s != JamStatus::kOk) return 0;
  QXFUZZ_CHECK(jdx1.size() == jdxWhole + 8);
  QXFUZZ_CHECK(static_cast<int64_t>(jhr1.size()) == jhrBefore + 76 + 2 * 8 + 4 + 3);
  QXFUZZ_CHECK(jdt1.size() == jdt0.size() + sizeof kText - 1);

  // The store reads the new message back through the index.
  JamBase again;
  QXFUZZ_CHECK(again.open(env, stem, &failed));
  QXFUZZ_CHECK(again.lock("GENERAL", &obs));
  QXFUZZ_CHECK(again.prepare(1) == JamStatus::kOk);
  JamIndexRecord r;
  r.decode(reinterpret_cast<const uint8_t*>(jdx1.data()) + jdxWhole);
  JamMessageHeader back;
  QXFUZZ_CHECK(ReadJamHeaderAt(again.headerFile(), again.headerFile()->Size(), r.hdrOffset,
                               &back) == JamStatus::kOk);
  QXFUZZ_CHECK(back.messageNumber == number);
  QXFUZZ_CHECK(back.txtOffset == jdt0.size() && back.txtLen == sizeof kText - 1);
  QXFUZZ_CHECK(again.prepareAppend() == JamStatus::kOk);
  QXFUZZ_CHECK(again.nextNumber() == (number + 1 == 0 ? 1 : number + 1));
  again.close();
  return 0;
}
