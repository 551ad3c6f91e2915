// What a SysOp reads on POSIX: the plain final screen in the locale's
// character set while the log keeps the code page 437 bytes the BBS's
// viewers expect, the demo's log display, and the sample QUERNIX.CFG that
// the packages ship.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qxtest::Installation;

const std::string kRawBullet = "\xF9";
const std::string kUtf8Bullet = "\xE2\x88\x99";           // U+2219
const std::string kRawLine(24, '\xC4');
const std::string kUtf8Rule = "\xE2\x94\x80";             // U+2500

TEST(PlainScreen, FollowsTheLocaleAndTheLogKeepsItsBytes) {
  struct Case {
    std::map<std::string, std::string> env;
    bool utf8;
  };
  const std::vector<Case> cases = {
      {{}, false},                                        // no locale: "C"
      {{{"LANG", "C.UTF-8"}}, true},
      {{{"LC_ALL", "C.UTF-8"}}, true},
      {{{"LANG", "C.UTF-8"}, {"LC_ALL", "C"}}, false},    // LC_ALL wins
      {{{"LC_CTYPE", "C.UTF-8"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    Installation inst;
    inst.write();
    const qxtest::RunResult r = inst.run({"toss", "-L"}, c.env);
    ASSERT_EQ(r.exitCode, 0) << r.screen;
    const std::string banner = qxtest::ScreenRow(r.screen, 1);
    const std::string& bullet = c.utf8 ? kUtf8Bullet : kRawBullet;
    EXPECT_THAT(banner, HasSubstr("QUERNIX v1.13FW " + bullet + " Renegade Mail Utility"));
    if (c.utf8) {
      EXPECT_THAT(r.screen, Not(HasSubstr(kRawBullet)));
    }
    // The log is the BBS's file: code page 437 whatever the locale.
    const std::string log = inst.log();
    EXPECT_EQ(log.rfind(kRawLine + " QUERNIX v1.13FW " + kRawBullet + " ", 0), 0u) << log;
    EXPECT_THAT(log, Not(HasSubstr(kUtf8Bullet)));
  }
}

#ifdef QUERNIX_MAKE_SAMPLE
// The demo shows the log through make_sample --show.
TEST(DemoLogDisplay, ConvertsOnUtf8AndCopiesOtherwise) {
  Installation inst;
  const std::string file = inst.root() + "/QUERNIX.LOG";
  // A rule and a bullet, a control byte, a tab and CR LF line ends.
  const std::string bytes = kRawLine.substr(0, 2) + " v " + kRawBullet + " x\r\n\x01\tend\r\n";
  inst.writeFile(file, bytes);
  auto show = [&](const char* locale) {
    const std::string cmd = std::string("env -i LC_ALL=") + locale + " '" + QUERNIX_MAKE_SAMPLE +
                            "' --show '" + file + "'";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    return out;
  };
  EXPECT_EQ(show("C.UTF-8"),
            kUtf8Rule + kUtf8Rule + " v " + kUtf8Bullet + " x\r\n\xE2\x98\xBA\tend\r\n");
  EXPECT_EQ(show("C"), bytes);
  EXPECT_EQ(inst.readFile(file), bytes);
}
#endif

// The sample QUERNIX.CFG, with the CR LF line ends it ships with, loads
// without a configuration error and masks what its rules name.
TEST(SampleFilterConfig, LoadsAndOnlyMasks) {
  Installation inst;
  inst.addArea({.baseName = "GENERAL"});
  inst.addUser({.nameA = "SysOp"});
  inst.write();
  std::string cfg = qxtest::ReadFileBytes(std::string(QUERNIX_SOURCE_DIR) + "/doc/QUERNIX.CFG");
  ASSERT_FALSE(cfg.empty());
  std::string crlf;
  for (char ch : cfg) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  inst.writeFile(inst.workDir() + "/QUERNIX.CFG", crlf);
  qxtest::WriteStoredMsg(inst.msgDir(1), 2,
                         qxtest::InboundMsg("Joe", "Make Money Fast", "MAKE MONEY FAST today\r"));
  qxtest::WriteStoredMsg(inst.msgDir(1), 3, qxtest::InboundMsg("Ann", "Hello", "Hi all\r"));
  const qxtest::RunResult r = inst.run({"toss", "-F"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  const qxtest::BaseContents base = qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\GENERAL"));
  EXPECT_EQ(qxtest::Subjects(base),
            (std::vector<std::string>{std::string(15, '*'), "Hello"}));
  EXPECT_THAT(r.screen, HasSubstr(qxtest::SummaryLine("Filtered:  %5li", 2)));
}

}  // namespace
