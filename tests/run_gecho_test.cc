// End-to-end tests of the GEcho optimisation (-G): the tags found through
// GEcho's area file and kept in QUERNIX.DAT, and the summary log that
// decides which echomail areas a toss visits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qxtest::Installation;

constexpr int kAreas = 4;

std::string Stem(int n) { return "AREA" + std::to_string(n); }

// GEcho's area file: records of 51 bytes of tag, then the directory at 112;
// the index holds each record's offset at bytes 6-9 of its 10-byte entry.
void WriteAreaFile(Installation& inst, const std::vector<std::pair<std::string, std::string>>& areas) {
  std::string ge, gex;
  for (const auto& [tag, dir] : areas) {
    std::string entry(10, '\0');
    qxtest::put32(entry, 6, static_cast<uint32_t>(ge.size()));
    gex += entry;
    std::string record(200, '\0');
    record.replace(0, tag.size(), tag);
    record.replace(112, dir.size(), dir);
    ge += record;
  }
  inst.writeFile("C:\\GE\\AREAFILE.GE", ge);
  inst.writeFile("C:\\GE\\AREAFILE.GEX", gex);
}

void WriteSummary(Installation& inst, const std::vector<std::string>& tags) {
  std::string s = "GEcho summary\r\n\r\nArea                 Msgs\r\n-----\r\n\r\n";
  for (const std::string& tag : tags) s += "   " + tag + "   3\r\n";
  s += "   ------------\r\n   Total  3\r\n";
  inst.writeFile("C:\\GE\\SUMMARY.LOG", s);
}

class RunGecho : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i < kAreas; ++i) inst.addArea({.baseName = Stem(i)});
    inst.addArea({.baseName = Stem(kAreas), .type = 0});  // local: never tagged
    inst.write();
    // GEcho knows areas 1 and 2 (its own spelling of the directories), not 3.
    WriteAreaFile(inst, {{"ECHO.ONE", "c:\\fido\\area1\\"}, {"ECHO.TWO", "C:\\FIDO\\AREA2\\"}});
    WriteSummary(inst, {"ECHO.TWO", "NOT.OURS", "ECHO.TWO"});
  }
  // A message in every area, no bases; runs the toss; returns the areas
  // tossed.
  std::vector<int> toss() {
    for (int i = 1; i <= kAreas; ++i) {
      for (const char* ext : {".HDR", ".DAT", ".IDX"}) inst.removeFile(inst.basePath(Stem(i), ext));
      inst.removeFile(qxtest::HighWaterPath(inst.msgDir(i)));
      qxtest::StoredMsg m;
      m.from = "Joe";
      m.to = "All";
      m.subject = "Hi";
      m.text = "Hello\r";
      qxtest::WriteStoredMsg(inst.msgDir(i), 2, m);
    }
    last = inst.run({"toss", "-L", "-N", "-GC:\\GE"});
    EXPECT_EQ(last.exitCode, 0) << last.screen;
    std::vector<int> tossed;
    for (int i = 1; i <= kAreas; ++i) {
      if (qxtest::FileExists(inst.basePath(Stem(i), ".HDR"))) tossed.push_back(i);
    }
    return tossed;
  }
  std::string tag(const std::string& cache, int area) const {
    const size_t at = 9 + 62 * kAreas + 51 * static_cast<size_t>(area - 1);
    return std::string(cache.c_str() + at);
  }
  Installation inst;
  qxtest::RunResult last;
};

TEST_F(RunGecho, OnlyAreasInTheSummaryAndUnknownAreasAreTossed) {
  const std::string unknown = "Warning: Area for directory \"C:\\FIDO\\AREA3\\\" not found in GEcho.";
  EXPECT_EQ(toss(), (std::vector<int>{2, 3}));
  EXPECT_THAT(inst.log(), HasSubstr(unknown + "\r\n"));
  const std::string cache = inst.readFile(inst.cachePath());
  ASSERT_EQ(cache.size(), 113u * kAreas + 9u);
  EXPECT_EQ(cache[0], 1);
  EXPECT_EQ(tag(cache, 1), "ECHO.ONE");
  EXPECT_EQ(tag(cache, 2), "ECHO.TWO");
  EXPECT_EQ(tag(cache, 3), "");
  EXPECT_EQ(tag(cache, 4), "");

  // The tags come from the cache now: the unknown area has an empty tag and
  // is passed over, without a warning.
  const size_t logBefore = inst.log().size();
  EXPECT_EQ(toss(), (std::vector<int>{2}));
  EXPECT_THAT(inst.log().substr(logBefore), Not(HasSubstr("not found in GEcho")));
  EXPECT_EQ(inst.readFile(inst.cachePath()), cache);

  // GEcho's area file changes: only its part of the cache is built again.
  WriteAreaFile(inst, {{"ECHO.ONE", "C:\\FIDO\\AREA1\\"}, {"ECHO.3", "C:\\FIDO\\AREA3\\"}});
  inst.setMtime(inst.hostPath("C:\\GE\\AREAFILE.GE"), inst.mtime(inst.hostPath("C:\\GE\\AREAFILE.GE")) + 7200);
  WriteSummary(inst, {"ECHO.ONE", "ECHO.3"});
  // Area 2 is unknown to GEcho now: visited in the run that found that out.
  EXPECT_EQ(toss(), (std::vector<int>{1, 2, 3}));
  const std::string rebuilt = inst.readFile(inst.cachePath());
  ASSERT_EQ(rebuilt.size(), cache.size());
  EXPECT_EQ(rebuilt.substr(0, 5 + 62 * kAreas), cache.substr(0, 5 + 62 * kAreas));
  EXPECT_EQ(tag(rebuilt, 2), "");
  EXPECT_EQ(tag(rebuilt, 3), "ECHO.3");

  // A run without -G accepts a cache with the GEcho part.
  ASSERT_EQ(inst.run({"toss", "-N"}).exitCode, 0);
  EXPECT_EQ(inst.readFile(inst.cachePath()), rebuilt);
}

TEST_F(RunGecho, AnOversizedSummaryVisitsEveryEchomailArea) {
  inst.writeFile("C:\\GE\\SUMMARY.LOG", std::string(65535, '\r'));
  EXPECT_EQ(toss(), (std::vector<int>{1, 2, 3}));
  EXPECT_THAT(inst.log(), HasSubstr("Warning: GEcho optimization aborted (SUMMARY.LOG larger than 60k).\r\n"));
  inst.writeFile("C:\\GE\\SUMMARY.LOG", std::string(65534, '\r'));
  EXPECT_EQ(toss(), (std::vector<int>{}));
}

// Damaged GEcho files: offsets past the area file, a partial index entry,
// a summary without its header or cut in a line.  The run completes.
TEST_F(RunGecho, DamagedGechoFilesDoNotStopTheRun) {
  std::string gex(10, '\0');
  qxtest::put32(gex, 6, 0xFFFFFFF0u);
  gex += "\x01\x02\x03";  // a partial entry
  inst.writeFile("C:\\GE\\AREAFILE.GEX", gex);
  for (const std::string& summary :
       {std::string(""), std::string("\r\r\r\r\r"), std::string("\r\r\r\r\r\n   ECHO"),
        std::string("\r\r\r\r\r\n  ") + std::string(300, 'X'), std::string(1000, ' ')}) {
    inst.writeFile("C:\\GE\\SUMMARY.LOG", summary);
    inst.removeFile(inst.cachePath());
    EXPECT_EQ(toss(), (std::vector<int>{1, 2, 3}));  // none is known: all visited
  }
}

}  // namespace
