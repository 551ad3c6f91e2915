// End-to-end test of damaged or hostile input to run control and the Renegade
// system files: short and odd RENEGADE.DAT files, partial MBASES.DAT records,
// length bytes larger than their fields, address indexes outside the table
// and overlong arguments.  None may crash the program; each case states the
// exit code and what the run must have done.  The cases run side by side
// (one of them pauses on the invalid-parameter screen).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using qxtest::Installation;
using qxtest::RunResult;
using qxtest::ScreenRow;
using qxtest::StoredMsg;

StoredMsg Echo() { return qxtest::InboundMsg("Joe", "Hi"); }

// The number of messages in base `stem` of the message base directory.
size_t Count(const Installation& inst, const std::string& stem) {
  return qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\" + stem)).messages.size();
}

// A pending message in base AREA1, for runs that scan.
void PendingMessage(Installation& inst) {
  qxtest::BaseMsg m;
  m.header = qxtest::MakeHeader("SysOp", "All", "Out", 0);
  m.lines = {"Going out"};
  qxtest::WriteBase(inst.hostPath("C:\\RG\\MSGS\\AREA1"), {m});
}

struct Case {
  std::string name;
  std::function<void(Installation&)> prepare;  // after write()
  std::vector<std::string> args;
  int exitCode;
  std::function<void(Installation&, const RunResult&)> check;
};

// RENEGADE.DAT cut to `size` bytes.
std::function<void(Installation&)> ShortRenegadeDat(size_t size) {
  return [size](Installation& inst) {
    inst.writeFile(inst.renegadeDatPath(), inst.renegadeDatBytes().substr(0, size));
  };
}

// A length byte of 255 at an offset of a file, the field's text followed by
// NULs or by the bytes given.
std::function<void(Installation&)> LongLength(std::string (Installation::*bytes)() const,
                                              std::string (Installation::*path)() const,
                                              size_t offset) {
  return [=](Installation& inst) {
    std::string b = (inst.*bytes)();
    b[offset] = '\xFF';
    inst.writeFile((inst.*path)(), b);
  };
}

void Tossed(Installation& inst, const RunResult& r) {
  EXPECT_EQ(ScreenRow(r.screen, 6), "Complete.");
  EXPECT_EQ(Count(inst, "AREA1"), 1u);
}

void Completed(Installation&, const RunResult& r) { EXPECT_EQ(ScreenRow(r.screen, 6), "Complete."); }

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // Short RENEGADE.DAT: every field the file does not reach is empty.  With
  // an empty data directory MBASES.DAT is looked for (and created empty) in
  // the current directory: no areas.
  for (size_t size : {0, 1, 5, 40, 123, 170, 5956, 5960, 6448, 6451, 6455}) {
    cases.push_back({"RENEGADE.DAT of " + std::to_string(size) + " bytes", ShortRenegadeDat(size),
                     {"toss", "scan", "-L"}, 0, Completed});
  }
  cases.push_back({"RENEGADE.DAT without the address table", ShortRenegadeDat(6448), {"toss", "scan"}, 0,
                   Tossed});
  // Length bytes above the field's maximum read only the field; the text
  // ends at a NUL within it.
  cases.push_back({"data directory length 255",
                   LongLength(&Installation::renegadeDatBytes, &Installation::renegadeDatPath, 0),
                   {"toss"}, 0, Tossed});
  cases.push_back({"message base directory length 255",
                   LongLength(&Installation::renegadeDatBytes, &Installation::renegadeDatPath, 164),
                   {"toss"}, 0, Tossed});
  cases.push_back({"netmail directory length 255",
                   LongLength(&Installation::renegadeDatBytes, &Installation::renegadeDatPath, 5956),
                   {"toss"}, 0, Tossed});
  cases.push_back({"area directory length 255",
                   LongLength(&Installation::mbasesBytes, &Installation::mbasesPath, 50), {"toss"}, 0,
                   Tossed});
  cases.push_back({"base name length 255 runs into the directory field",
                   [](Installation& inst) {
                     std::string b = inst.mbasesBytes();
                     b[41] = '\xFF';
                     inst.writeFile(inst.mbasesPath(), b);
                   },
                   {"toss", "-C"}, 0,
                   [](Installation& inst, const RunResult&) {
                     // "AREA1" and the NULs behind it: the name ends at the NUL.
                     EXPECT_EQ(Count(inst, "AREA1"), 1u);
                   }});
  cases.push_back({"base name filled with text, length 200",
                   [](Installation& inst) {
                     std::string b = inst.mbasesBytes();
                     b[41] = static_cast<char>(200);
                     b.replace(42, 8, "LONGNAME");
                     inst.writeFile(inst.mbasesPath(), b);
                   },
                   {"toss", "-X"}, 0,
                   [](Installation& inst, const RunResult&) {
                     EXPECT_EQ(Count(inst, "LONGNAME"), 1u);
                     EXPECT_THAT(inst.log(), HasSubstr("Area: LONGNAME -=- Imported    1\r\n"));
                   }});
  // MBASES.DAT with a partial last record: the part is not an area.
  for (size_t extra : {1, 100, 271}) {
    cases.push_back({"MBASES.DAT with " + std::to_string(extra) + " extra bytes",
                     [extra](Installation& inst) {
                       inst.writeFile(inst.mbasesPath(), inst.mbasesBytes() + std::string(extra, '\x01'));
                     },
                     {"toss"}, 0,
                     [](Installation& inst, const RunResult& r) {
                       Tossed(inst, r);
                       EXPECT_EQ(inst.readFile(inst.cachePath()).size(), 62u + 5u);
                     }});
  }
  cases.push_back({"MBASES.DAT missing", [](Installation& inst) { inst.removeFile(inst.mbasesPath()); },
                   {"toss"}, 0,
                   [](Installation& inst, const RunResult& r) {
                     Completed(inst, r);
                     EXPECT_TRUE(qxtest::FileExists(inst.mbasesPath()));
                     EXPECT_EQ(inst.readFile(inst.mbasesPath()), "");
                     EXPECT_EQ(inst.readFile(inst.cachePath()).size(), 5u);
                   }});
  // Address indexes outside the table of 20: the area has no address.
  for (uint8_t index : {20, 255}) {
    cases.push_back({"address index " + std::to_string(index),
                     [index](Installation& inst) {
                       std::string b = inst.mbasesBytes();
                       b[258] = static_cast<char>(index);
                       inst.writeFile(inst.mbasesPath(), b);
                       PendingMessage(inst);
                     },
                     {"toss", "scan"}, 0,
                     [](Installation& inst, const RunResult& r) {
                       EXPECT_EQ(ScreenRow(r.screen, 6), "Complete.");
                       const std::string cache = inst.readFile(inst.cachePath());
                       ASSERT_EQ(cache.size(), 62u + 5u);
                       EXPECT_EQ(cache.substr(5 + 52, 8), std::string(8, '\0'));
                     }});
  }
  // Overlong arguments.
  const std::string longText(5000, 'x');
  cases.push_back({"long option text", nullptr, {"toss", "-X" + longText, "-N" + longText}, 0,
                   [](Installation& inst, const RunResult& r) {
                     Tossed(inst, r);
                     EXPECT_THAT(inst.log(), HasSubstr("Area: AREA1    -=- Imported    1\r\n"));
                   }});
  cases.push_back({"long word", nullptr, {"toss", std::string(100000, 'w'), "-L"}, 0, Tossed});
  cases.push_back({"many arguments", [](Installation& inst) { PendingMessage(inst); },
                   [] {
                     std::vector<std::string> a = {"toss"};
                     for (int i = 0; i < 2000; ++i) a.push_back(i % 2 ? "-L" : "word");
                     a.push_back("-T");
                     a.push_back("Tear");
                     a.push_back("scan");
                     return a;
                   }(),
                   0,
                   [](Installation& inst, const RunResult& r) {
                     EXPECT_EQ(Count(inst, "AREA1"), 2u);
                     EXPECT_THAT(r.screen, HasSubstr("Imported:       1  Exported:      1"));
                   }});
  cases.push_back({"long numbers", nullptr,
                   {"toss", "-U" + std::string(3000, '9'), "-B" + std::string(3000, '7'),
                    "-D" + std::string(3000, '5'), "-DA" + std::string(3000, '3')},
                   0, Tossed});
  cases.push_back({"long GEcho directory", nullptr, {"toss", "-G" + longText}, 5,
                   [](Installation& inst, const RunResult& r) {
                     EXPECT_THAT(r.screen, HasSubstr("Error opening \"xxxx"));
                     EXPECT_EQ(Count(inst, "AREA1"), 0u);
                   }});
  cases.push_back({"long tear text", [](Installation& inst) { PendingMessage(inst); },
                   {"toss", "scan", "-T", longText}, 0,
                   [](Installation& inst, const RunResult& r) {
                     EXPECT_THAT(r.screen, HasSubstr("Exported:      1"));
                     const std::vector<uint32_t> numbers = qxtest::MsgNumbers(inst.msgDir(1));
                     ASSERT_FALSE(numbers.empty());
                     const StoredMsg m = qxtest::ReadStoredMsg(qxtest::MsgPath(inst.msgDir(1), numbers.back()));
                     EXPECT_THAT(m.text, HasSubstr("Going out\r"));
                   }});
  cases.push_back({"long invalid option", nullptr, {"toss", "-Q" + longText}, 0,
                   [](Installation& inst, const RunResult& r) {
                     EXPECT_EQ(ScreenRow(r.screen, 4), "Commands:");
                     EXPECT_FALSE(qxtest::FileExists(inst.cachePath()));
                   }});
  return cases;
}

TEST(RunBadInput, NoInputCrashesTheRunAndEachGetsItsResult) {
  const std::vector<Case> cases = Cases();
  std::vector<std::unique_ptr<Installation>> installations;
  std::vector<qxtest::RunningProcess> runs;
  for (const Case& c : cases) {
    installations.push_back(std::make_unique<Installation>());
    Installation& inst = *installations.back();
    inst.addArea({.baseName = "AREA1", .state = 0x04});
    inst.write();
    qxtest::WriteStoredMsg(inst.msgDir(1), 2, Echo());
    if (c.prepare) c.prepare(inst);
    runs.push_back(inst.start(c.args));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const RunResult r = runs[i].wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, cases[i].exitCode) << r.screen << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(qxtest::FileExists(installations[i]->lockPath()));
    if (cases[i].check) cases[i].check(*installations[i], r);
  }
}

}  // namespace
