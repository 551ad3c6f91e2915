// The console text screen over Env: a cell buffer of the console's size,
// drawn at once on an interactive console and printed as plain text at the
// end otherwise.

#include "console/screen.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace qx {

namespace {

// writeAt builds the attributes of this many cells at a time.
constexpr size_t kPieceSize = 512;

}  // namespace

Screen::Screen(Env* env) : env_(env) {
  chars_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_), ' ');
  attrs_.assign(chars_.size(), colour_);
}

void Screen::consoleInit() {
  interactive_ = env_->ConsoleIsInteractive();
  int columns = 80;
  int rows = 25;
  env_->ConsoleSize(&columns, &rows);
  if (columns < 1 || rows < 1) {
    columns = 80;
    rows = 25;
  }
  width_ = columns;
  height_ = rows;
  colour_ = env_->ConsoleAttributeAtCursor();
  const size_t cells = static_cast<size_t>(width_) * static_cast<size_t>(height_);
  chars_.assign(cells, ' ');
  attrs_.assign(cells, 7);
}

void Screen::setColour(uint8_t attribute) { colour_ = attribute; }

void Screen::clearScreen() {
  std::memset(chars_.data(), ' ', chars_.size());
  std::memset(attrs_.data(), colour_, attrs_.size());
  if (interactive_) {
    const size_t w = static_cast<size_t>(width_);
    for (int row = 0; row < height_; ++row) {
      const size_t at = static_cast<size_t>(row) * w;
      env_->ConsoleDraw(0, row, chars_.data() + at, attrs_.data() + at, w);
    }
  }
  setCursor(1, 1);
}

void Screen::writeAt(int column, int row, uint8_t attribute, const char* text, size_t n) {
  uint8_t attrs[kPieceSize];
  const uint8_t* chars = reinterpret_cast<const uint8_t*>(text);
  // In pieces of the attribute array's size, so that any length is written.
  while (n > 0) {
    const size_t piece = n < sizeof attrs ? n : sizeof attrs;
    std::memset(attrs, attribute, piece);
    put(column, row, chars, attrs, piece);
    chars += piece;
    n -= piece;
    // The next piece starts where this one ended, wrapping as the text does.
    const long next = static_cast<long>(column - 1) + static_cast<long>(piece);
    row += static_cast<int>(next / width_);
    column = static_cast<int>(next % width_) + 1;
  }
}

// Writes n cells at the 1-based position into the buffer (past the last
// column onto the next row; past the last row dropped) and draws them on an
// interactive console.
void Screen::put(int column, int row, const uint8_t* chars, const uint8_t* attrs, size_t n) {
  if (column < 1 || row < 1 || column > width_ || row > height_ || n == 0) return;
  const size_t start = static_cast<size_t>(row - 1) * static_cast<size_t>(width_) +
                       static_cast<size_t>(column - 1);
  const size_t room = chars_.size() - start;
  if (n > room) n = room;
  std::memcpy(chars_.data() + start, chars, n);
  std::memcpy(attrs_.data() + start, attrs, n);
  if (interactive_) {
    env_->ConsoleDraw(column - 1, row - 1, chars_.data() + start, attrs_.data() + start, n);
  }
}

void Screen::setCursor(int column, int row) {
  if (interactive_ && column >= 1 && row >= 1) env_->ConsoleSetCursor(column - 1, row - 1);
}

uint8_t Screen::charAt(int column, int row) const {
  if (column < 1 || row < 1 || column > width_ || row > height_) return ' ';
  return chars_[static_cast<size_t>(row - 1) * static_cast<size_t>(width_) +
                static_cast<size_t>(column - 1)];
}

uint8_t Screen::attributeAt(int column, int row) const {
  if (column < 1 || row < 1 || column > width_ || row > height_) return 0;
  return attrs_[static_cast<size_t>(row - 1) * static_cast<size_t>(width_) +
                static_cast<size_t>(column - 1)];
}

void Screen::finish() {
  if (finished_) return;
  finished_ = true;
  if (interactive_) return;
  const size_t w = static_cast<size_t>(width_);
  // Rows 1 to the last non-blank one, each without its trailing blanks.
  size_t lastRow = 0;
  for (size_t row = 0; row < static_cast<size_t>(height_); ++row) {
    const uint8_t* line = chars_.data() + row * w;
    for (size_t col = 0; col < w; ++col) {
      if (line[col] != ' ') {
        lastRow = row + 1;
        break;
      }
    }
  }
  std::string out;
  out.reserve(lastRow * (w + 1));
  for (size_t row = 0; row < lastRow; ++row) {
    const uint8_t* line = chars_.data() + row * w;
    size_t len = w;
    while (len > 0 && line[len - 1] == ' ') --len;
    out.append(reinterpret_cast<const char*>(line), len);
    out.push_back('\n');
  }
  if (!out.empty()) env_->WriteStandardOutput(out.data(), out.size());
}

}  // namespace qx
