// The command-line parser and the -S expansion.

#include "run/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx {
namespace {

// Owns a writable argument vector (the parser upper-cases option letters in
// place).
struct Args {
  explicit Args(std::vector<std::string> words) : strings(std::move(words)) {
    // The program name goes in before any pointer is taken, because an insert moves the strings
    // and would leave the pointers dangling. For the same reason strings must not grow afterwards.
    strings.insert(strings.begin(), "quernix");
    for (auto& s : strings) ptrs.push_back(s.data());
    // Ends the vector with a null pointer as main's argv does; argc() does not count it.
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
};

// Keeps the arguments of the latest call alive after it returns, so that a test can look at what
// the parser changed in them. The pointer handed out through keep is valid until the next call,
// which deletes its target.
ParseResult parse(std::vector<std::string> words, RunOptions* o, Args** keep = nullptr) {
  static Args* last = nullptr;
  delete last;
  last = new Args(std::move(words));
  if (keep) *keep = last;
  return parseCommandLine(last->argc(), last->argv(), o);
}

// Pairs that differ only in order show where it matters: "-n -o" conflicts but "-o -n" runs, while
// -E and -O conflict either way. In "toss -M -P" the parse stops at -M and does not reach the
// invalid -P.
TEST(ParseCommandLine, OutcomesOfCombinations) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
  } cases[] = {
      {{}, ParseOutcome::kMainUsage},
      {{"-?"}, ParseOutcome::kMainUsage},
      {{"toss", "-M", "-P"}, ParseOutcome::kMoreUsage},
      {{"toss", "-P"}, ParseOutcome::kInvalidParameter},
      {{"toss", "-9"}, ParseOutcome::kInvalidParameter},
      {{"toss", "-["}, ParseOutcome::kInvalidParameter},
      {{"toss", "-"}, ParseOutcome::kInvalidParameter},
      {{"toss", "-T"}, ParseOutcome::kInvalidParameter},
      {{"-L"}, ParseOutcome::kConflict},
      {{"hello"}, ParseOutcome::kConflict},
      {{"toss", "-n", "-o"}, ParseOutcome::kConflict},
      {{"toss", "-o", "-n"}, ParseOutcome::kRun},
      {{"toss", "-N", "-O", "-N"}, ParseOutcome::kRun},
      {{"scan", "-Gc:\\gecho\\"}, ParseOutcome::kConflict},
      {{"toss", "-1", "-2"}, ParseOutcome::kConflict},
      {{"toss", "-1", "-1"}, ParseOutcome::kRun},
      {{"toss", "-C", "-G"}, ParseOutcome::kConflict},
      {{"toss", "-E", "-O"}, ParseOutcome::kConflict},
      {{"toss", "-O", "-E"}, ParseOutcome::kConflict},
      {{"scan", "-E"}, ParseOutcome::kRun},
      {{"squash", "toss"}, ParseOutcome::kConflict},
      {{"squash", "scan"}, ParseOutcome::kConflict},
      {{"delete", "squash"}, ParseOutcome::kConflict},
      {{"toss", "scan", "delete"}, ParseOutcome::kRun},
      {{"TOSS", "hello"}, ParseOutcome::kRun},
      {{"/l", "Squash"}, ParseOutcome::kRun},
      {{"scan", "-T", "toss"}, ParseOutcome::kRun},
  };
  for (const auto& c : cases) {
    // Fresh options for each case, since the parser adds to what it finds: a -1 left from an
    // earlier case would change the next.
    RunOptions o;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(parse(c.args, &o).outcome, c.outcome) << joined;
  }
}

TEST(ParseCommandLine, InvalidParameterNamesItsArgument) {
  RunOptions o;
  ParseResult r = parse({"toss", "-L", "-Qfoo", "-P"}, &o);
  EXPECT_EQ(r.outcome, ParseOutcome::kInvalidParameter);
  // The index counts the program name as 0, so "-Qfoo" is 3. The parse stops there, and the
  // equally invalid -P is not the one named.
  EXPECT_EQ(r.badArgument, 3);
}

TEST(ParseCommandLine, UpperCasesOptionLettersInPlaceOnly) {
  RunOptions o;
  Args* a = nullptr;
  parse({"toss", "-lxyz", "/gc:\\gecho", "-s3,a"}, &o, &a);
  // Index 1 is "toss", so the options start at 2. Just the letter after the dash or slash changes;
  // the "xyz" after -L keeps its case and has no effect.
  EXPECT_EQ(a->strings[2], "-Lxyz");
  EXPECT_EQ(a->strings[3], "/Gc:\\gecho");
  EXPECT_EQ(a->strings[4], "-S3,a");
  EXPECT_EQ(o.logLevel, 1);
  // The backslash at the end was added by the parser.
  EXPECT_EQ(o.gechoDir, "c:\\gecho\\");
  EXPECT_EQ(o.selectText, "3,a");
  EXPECT_EQ(o.selectArgIndex, 4);
}

TEST(ParseCommandLine, OptionValues) {
  RunOptions o;
  ASSERT_EQ(parse({"squash", "-D30", "-L", "-X", "-B4", "-U7", "-)", "-)", "-W"}, &o).outcome,
            ParseOutcome::kRun);
  EXPECT_TRUE(o.squashByDate);
  EXPECT_FALSE(o.squashByMaxMsgs);
  EXPECT_EQ(o.squashDays, 30);
  // -X comes after -L and replaces its level 1.
  EXPECT_EQ(o.logLevel, 2);
  EXPECT_TRUE(o.tabExpansion);
  EXPECT_EQ(o.tabWidth, 4);
  EXPECT_TRUE(o.skipUser);
  EXPECT_EQ(o.skipUserNumber, 7);
  // Two -) options quarter the defaults, rounding down at each step; 187 follows from any default
  // between 748 and 751. A change of the RunOptions defaults has to be followed here.
  EXPECT_EQ(o.headerBufferRecords, 187);
  EXPECT_EQ(o.indexBufferRecords, 157);
  EXPECT_EQ(o.textBufferBlocks, 1);
  EXPECT_TRUE(o.squashDeletedOnly);

  RunOptions d;
  parse({"squash", "-Da"}, &d);
  EXPECT_TRUE(d.squashByMaxMsgs);
  // No number follows the A, so this is the default of RunOptions.
  EXPECT_EQ(d.squashDays, 10);
  RunOptions d2;
  parse({"squash", "-DA45", "-B", "-U"}, &d2);
  EXPECT_TRUE(d2.squashByMaxMsgs);
  EXPECT_EQ(d2.squashDays, 45);
  EXPECT_FALSE(d2.tabExpansion);
  EXPECT_EQ(d2.skipUserNumber, 1);

  RunOptions j;
  parse({"toss", "-J", "-1", "-1"}, &j);
  // -J alone switches reply linking off; no -! is given.
  EXPECT_FALSE(j.replyLinking);
  EXPECT_EQ(j.oneMsgMode, 2);

  RunOptions n;
  parse({"toss", "-O"}, &n);
  EXPECT_EQ(n.netmailMode, kNetmailOnly);
}

TEST(ParseCommandLine, TearTextIsTheNextArgumentAndNotACommand) {
  RunOptions o;
  ASSERT_EQ(parse({"scan", "-Tignored", "toss"}, &o).outcome, ParseOutcome::kRun);
  EXPECT_TRUE(o.retear);
  // "toss" is argument 3 behind the program name, "scan" and "-Tignored". The text attached to -T
  // is dropped, and doToss stays false because the next argument was used up as the tear text.
  EXPECT_EQ(o.retearArgIndex, 3);
  EXPECT_EQ(o.retearText, "toss");
  EXPECT_FALSE(o.doToss);
}

// An empty directory must stay empty: a backslash added to it would mean the root directory.
TEST(ParseCommandLine, GechoDirWithoutTextStaysEmpty) {
  RunOptions o;
  ASSERT_EQ(parse({"toss", "-G"}, &o).outcome, ParseOutcome::kRun);
  EXPECT_TRUE(o.gechoMode);
  EXPECT_EQ(o.gechoDir, "");
}

TEST(ParseDecimal, LikeTheStandardConversion) {
  EXPECT_EQ(parseDecimal("  42x"), 42);
  EXPECT_EQ(parseDecimal("-5"), -5);
  EXPECT_EQ(parseDecimal("+7"), 7);
  EXPECT_EQ(parseDecimal("x"), 0);
  EXPECT_EQ(parseDecimal(""), 0);
  // Overflow wraps instead of being undefined.
  EXPECT_EQ(static_cast<uint32_t>(parseDecimal("4294967297")), 1u);
}

// Lists the indexes of the set flags in rising order, so that the cases can name plain area
// numbers and a failure prints them.
std::vector<int> selected(const std::vector<uint8_t>& flags) {
  std::vector<int> out;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) out.push_back(static_cast<int>(i));
  }
  return out;
}

// All lists are expanded against 10 areas, which makes "10" the last valid number and "11" the
// first refused. Pieces without digits count as 0, hence the 0 in the results of "3," and "abc,2".
// "3- -5" fails because its upper end reads as -5, below 3.
TEST(ExpandBaseSelection, Lists) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<int> areas;
  } cases[] = {
      {"3,5-7", true, {3, 5, 6, 7}},
      {"0,3", true, {0, 3}},
      {"3,", true, {0, 3}},
      {"", true, {0}},
      {"10", true, {10}},
      {"1-10", true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"7-7", true, {7}},
      {"3-5-7", true, {3, 4, 5}},
      {"-2", true, {0, 1, 2}},
      {"abc,2", true, {0, 2}},
      {"11", false, {}},
      {"9-11", false, {}},
      {"5-3", false, {}},
      {"99999999999999999999", false, {}},
      {"2-99999999999", false, {}},
      {"3- -5", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> flags;
    bool ok = expandBaseSelection(c.text, 10, &flags);
    EXPECT_EQ(ok, c.valid) << c.text;
    // A refused list may leave some flags set, so the flags are compared for accepted lists alone.
    if (ok) {
      // Ten areas and index 0 for the netmail pass.
      EXPECT_EQ(flags.size(), 11u);
      EXPECT_EQ(selected(flags), c.areas) << c.text;
    }
  }
}

// Without any areas the netmail pass can still be selected, and 1 is already too high.
TEST(ExpandBaseSelection, NoAreas) {
  std::vector<uint8_t> flags;
  EXPECT_TRUE(expandBaseSelection("0", 0, &flags));
  EXPECT_EQ(selected(flags), std::vector<int>{0});
  EXPECT_FALSE(expandBaseSelection("1", 0, &flags));
}

}  // namespace
}  // namespace qx
