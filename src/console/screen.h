// The console text screen: a buffer of cells (a code page 437 byte and an
// attribute each) written at fixed positions without scrolling and without
// moving the cursor.  On an interactive console every write is drawn at once;
// otherwise nothing is drawn while the program runs and finish() prints the
// final contents as plain text (rows 1 to the last non-blank one, trailing
// blanks removed, each ended by a line feed, the bytes as written).
//
// Positions are column and row counted from 1.  Text that runs past the last
// column continues at the start of the next row.

#ifndef QUERNIX_CONSOLE_SCREEN_H_
#define QUERNIX_CONSOLE_SCREEN_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/env.h"

namespace qx {

class Screen {
 public:
  explicit Screen(Env* env);

  // Reads the console's size and the attribute under the cursor, which
  // becomes the current colour.
  void consoleInit();
  void setColour(uint8_t attribute);
  uint8_t colour() const { return colour_; }
  // Fills the whole buffer with blanks in the current colour; cursor to 1,1.
  void clearScreen();
  // Writes n raw bytes at the position in the attribute.
  void writeAt(int column, int row, uint8_t attribute, const char* text, size_t n);
  void setCursor(int column, int row);
  int screenWidth() const { return width_; }
  int screenHeight() const { return height_; }

  // The character and attribute of a cell (1-based), for tests.
  uint8_t charAt(int column, int row) const;
  uint8_t attributeAt(int column, int row) const;

  // Called once when the process ends, by any path: when the console is not
  // interactive, prints the final buffer as plain text to standard output.
  // Later calls do nothing.
  void finish();

 private:
  void put(int column, int row, const uint8_t* chars, const uint8_t* attrs, size_t n);

  Env* env_;
  bool interactive_ = false;
  bool finished_ = false;
  int width_ = 80;
  int height_ = 25;
  uint8_t colour_ = 7;
  std::vector<uint8_t> chars_;
  std::vector<uint8_t> attrs_;
};

}  // namespace qx

#endif  // QUERNIX_CONSOLE_SCREEN_H_
