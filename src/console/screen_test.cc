// Tests of the console text screen over a console that records what is
// drawn: wrapping, colours, clearing, the interactive drawing and the final
// plain-text print.

#include "console/screen.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx {
namespace {

// An Env whose console is a recording of calls; everything else fails.
class ConsoleEnv : public Env {
 public:
  // One ConsoleDraw call, with the position counted from 0 as Screen passes it.
  struct Draw {
    int column;
    int row;
    std::string chars;
    std::vector<uint8_t> attrs;
  };

  // Set these four before consoleInit(): Screen reads them there and keeps its own copies, so a
  // later change has no effect on it.
  bool interactive = false;
  int columns = 80;
  int rows = 25;
  uint8_t attributeAtCursor = 7;
  std::vector<Draw> draws;
  std::vector<std::pair<int, int>> cursors;
  std::string out;

  // Screen calls none of the file, time or process functions, so fixed failure or empty results
  // are enough for these tests.
  bool Open(const std::string&, OpenMode, Share, File*) override { return false; }
  void FileClose(intptr_t) override {}
  int64_t FileRead(intptr_t, void*, size_t) override { return -1; }
  bool FileWrite(intptr_t, const void*, size_t) override { return false; }
  bool FileSeek(intptr_t, int64_t, bool) override { return false; }
  int64_t FileTell(intptr_t) override { return -1; }
  int64_t FileLength(intptr_t) override { return -1; }
  bool FileTruncate(intptr_t, int64_t) override { return false; }
  bool FileSync(intptr_t) override { return false; }
  bool FileLockByte(intptr_t, int64_t, bool) override { return false; }
  bool FileExists(const std::string&) override { return false; }
  bool DirectoryExists(const std::string&) override { return false; }
  int64_t FileSize(const std::string&) override { return -1; }
  bool DeleteFile(const std::string&) override { return false; }
  bool RenameFile(const std::string&, const std::string&) override { return false; }
  bool CanReplaceOpenFiles() override { return false; }
  qx::PublishResult RenameNoReplace(const std::string&, const std::string&) override {
    return qx::PublishResult::kFailed;
  }
  bool SetReadOnly(const std::string&, bool) override { return false; }
  std::vector<std::string> ListFiles(const std::string&, const std::string&) override { return {}; }
  bool GetFileDosTime(const std::string&, uint16_t*, uint16_t*) override { return false; }
  bool SetFileDosTime(const std::string&, uint16_t, uint16_t) override { return false; }
  bool FreeSpace(const std::string&, uint64_t*) override { return false; }
  bool GetVariable(const std::string&, std::string*) override { return false; }
  std::vector<std::string> SearchDirectories(const std::string&) override { return {}; }
  std::string FindFileInDirectory(const std::string&, const std::string&) override { return ""; }
  void InstallBreakHandler() override {}
  bool BreakPending() override { return false; }
  void IgnoreBreaks() override {}
  // Must not return, as it is declared noreturn; an unexpected call therefore ends the test
  // program.
  [[noreturn]] void Exit(int) override { std::abort(); }
  int64_t NowUtc() override { return 0; }
  int64_t StandardOffsetSeconds() override { return 0; }
  CivilTime LocalCalendar(int64_t s) override { return CivilFromSeconds(s); }
  void SleepSeconds(int) override {}

  bool ConsoleIsInteractive() override { return interactive; }
  void ConsoleSize(int* c, int* r) override {
    *c = columns;
    *r = rows;
  }
  uint8_t ConsoleAttributeAtCursor() override { return attributeAtCursor; }
  void ConsoleDraw(int column, int row, const uint8_t* chars, const uint8_t* attrs,
                   size_t n) override {
    // Copies the cells, since the pointers lead into Screen's own buffers, which later writes
    // change.
    draws.push_back({column, row, std::string(reinterpret_cast<const char*>(chars), n),
                     std::vector<uint8_t>(attrs, attrs + n)});
  }
  void ConsoleSetCursor(int column, int row) override { cursors.emplace_back(column, row); }
  void WriteStandardOutput(const char* data, size_t n) override { out.append(data, n); }
};

// Collects the row cell by cell, trailing blanks included, so the string is as long as the screen
// is wide and index 70 is column 71.
std::string RowText(const Screen& s, int row) {
  std::string text;
  for (int c = 1; c <= s.screenWidth(); ++c) text.push_back(static_cast<char>(s.charAt(c, row)));
  return text;
}

// Writes the text at the position in the attribute.
void Write(Screen& s, int column, int row, uint8_t attribute, const std::string& text) {
  s.writeAt(column, row, attribute, text.data(), text.size());
}

TEST(ScreenTest, TextPastTheLastColumnContinuesOnTheNextRowAndStopsAtTheLastRow) {
  ConsoleEnv env;
  Screen s(&env);
  s.consoleInit();
  s.clearScreen();
  // From column 71 there is room for 10 of the 20 letters: J lands in column 80 and K in column 1
  // of row 4.
  Write(s, 71, 3, 12, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(RowText(s, 3).substr(70), "ABCDEFGHIJ");
  EXPECT_EQ(RowText(s, 4).substr(0, 11), "KLMNOPQRST ");
  EXPECT_EQ(s.attributeAt(80, 3), 12);
  EXPECT_EQ(s.attributeAt(10, 4), 12);
  // The cell just behind the text keeps the 7 that clearScreen() took from the console's
  // attribute.
  EXPECT_EQ(s.attributeAt(11, 4), 7);

  // The start cell is 24 * 80 + 75 = 1995 of 2000, so put() cuts the ten characters down to the
  // five that still fit.
  Write(s, 76, 25, 14, "1234567890");
  EXPECT_EQ(RowText(s, 25).substr(75), "12345");
  // Positions outside the screen write nothing.
  Write(s, 81, 1, 7, "x");
  // put() returns early for a start outside the screen; wrapping applies to text that runs on from
  // a valid position, not to the start itself.
  Write(s, 1, 26, 7, "x");
  Write(s, 0, 1, 7, "x");
  EXPECT_EQ(s.charAt(1, 1), ' ');
}

TEST(ScreenTest, ColoursFollowTheConsoleAtStartAndTheAttributeGiven) {
  ConsoleEnv env;
  env.attributeAtCursor = 0x1F;
  Screen s(&env);
  s.consoleInit();
  // consoleInit() takes over the colour but fills the cells with 7; it is clearScreen() that
  // brings 0x1F into them.
  EXPECT_EQ(s.colour(), 0x1F);
  s.clearScreen();
  EXPECT_EQ(s.attributeAt(1, 1), 0x1F);
  EXPECT_EQ(s.attributeAt(80, 25), 0x1F);
  Write(s, 5, 2, 12, "Err x");
  EXPECT_EQ(s.attributeAt(5, 2), 12);
  EXPECT_EQ(s.attributeAt(9, 2), 12);
  // Five characters from column 5 end at column 9, so column 10 still has the colour of the
  // clearing.
  EXPECT_EQ(s.attributeAt(10, 2), 0x1F);
  s.setColour(7);
  EXPECT_EQ(s.colour(), 7);
}

TEST(ScreenTest, WriteTakesAnyLength) {
  ConsoleEnv env;
  Screen s(&env);
  s.consoleInit();
  // Longer than the piece the attributes are built in.
  s.writeAt(1, 10, 9, std::string(700, 'y').data(), 700);
  // The first piece of 512 cells from row 10 covers 6 rows and 32 cells, so the second starts at
  // row 16, column 33. Its 188 cells end at row 18, column 60. A wrong start for the second piece
  // would leave this cell blank or fill the one after it.
  EXPECT_EQ(s.charAt(60, 18), 'y');
  EXPECT_EQ(s.attributeAt(60, 18), 9);
  EXPECT_EQ(s.charAt(61, 18), ' ');
}

TEST(ScreenTest, FinalPrintIsThePlainTextOfTheUsedRowsOnce) {
  ConsoleEnv env;
  Screen s(&env);
  s.consoleInit();
  s.clearScreen();
  Write(s, 1, 1, 15, "QUERNIX v1 \371 Mail");
  // Leading blanks must survive the print while the trailing ones are cut.
  Write(s, 3, 3, 7, "indented   ");
  // A single character in the last column makes the print keep the 79 blanks before it.
  Write(s, 80, 5, 7, "Z");
  Write(s, 1, 7, 7, "   ");  // blanks only: not a used row
  // Without an interactive console, neither the writes nor the cursor move inside clearScreen()
  // may reach the Env.
  EXPECT_TRUE(env.draws.empty());
  EXPECT_TRUE(env.cursors.empty());
  s.finish();
  // Rows 2 and 4 are blank but lie before the last used row, so each still gives an empty line;
  // rows 6 and later give none.
  EXPECT_EQ(env.out, "QUERNIX v1 \371 Mail\n\n  indented\n\n" + std::string(79, ' ') + "Z\n");
  s.finish();
  // The size is unchanged by the second finish(): 17 characters and a line feed, an empty line, 10
  // and a line feed, an empty line, then 80 and a line feed.
  EXPECT_EQ(env.out.size(), 18u + 1 + 11 + 1 + 81);

  // Needs a Screen of its own, as the first one has already finished and would print nothing
  // whatever it held.
  ConsoleEnv blank;
  Screen empty(&blank);
  empty.consoleInit();
  empty.clearScreen();
  empty.finish();
  EXPECT_EQ(blank.out, "");
}

TEST(ScreenTest, InteractiveConsoleIsDrawnAtOnceWithZeroBasedPositions) {
  ConsoleEnv env;
  env.interactive = true;
  env.columns = 100;
  env.rows = 50;  // a buffer taller than the layout: all of it is cleared
  Screen s(&env);
  s.consoleInit();
  EXPECT_EQ(s.screenWidth(), 100);
  EXPECT_EQ(s.screenHeight(), 50);
  s.clearScreen();
  // clearScreen() draws row by row, one call for each of the 50 rows, and then sets the cursor
  // once.
  ASSERT_EQ(env.draws.size(), 50u);
  EXPECT_EQ(env.draws[49].row, 49);
  EXPECT_EQ(env.draws[49].chars, std::string(100, ' '));
  ASSERT_EQ(env.cursors.size(), 1u);
  EXPECT_EQ(env.cursors[0], std::make_pair(0, 0));

  // Drops the draws of the clearing, so that index 0 below is the write under test.
  env.draws.clear();
  Write(s, 12, 4, 15, "Processing X");
  // Twelve characters fit into one piece, so they arrive as a single draw, with column 12 and row
  // 4 turned into 11 and 3.
  ASSERT_EQ(env.draws.size(), 1u);
  EXPECT_EQ(env.draws[0].column, 11);
  EXPECT_EQ(env.draws[0].row, 3);
  EXPECT_EQ(env.draws[0].chars, "Processing X");
  EXPECT_EQ(env.draws[0].attrs, std::vector<uint8_t>(12, 15));

  s.setCursor(1, 6);
  EXPECT_EQ(env.cursors.back(), std::make_pair(0, 5));
  s.finish();
  // The text is already on the console, so finish() must not print it a second time.
  EXPECT_EQ(env.out, "");
}

}  // namespace
}  // namespace qx
