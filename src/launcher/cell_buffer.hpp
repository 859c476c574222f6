#pragma once
// A grid of terminal cells drawn in memory, and the bytes that turn one frame on the screen into
// the next (only the cells that changed). Widths come from utf8proc: East Asian wide characters
// take two cells; combining marks join the cell before them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::launcher {

struct Cell {
  std::string text = " ";  // empty in the second cell of a wide character
  std::uint8_t width = 1;  // 2 for a wide character, 0 for its second cell
  bool reversed = false;
  bool operator==(const Cell&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  int right() const { return x + w; }
  int bottom() const { return y + h; }
  bool operator==(const Rect&) const = default;
};

// Columns the text takes on a terminal (control characters take none).
int text_width(std::string_view text);

class CellBuffer {
 public:
  CellBuffer(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }
  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * width_ + x)]; }

  // Writes `text` from column `x` of row `y`, never at or past column `x_end`: the first
  // character that does not fit whole ends the text. Returns the column after the last cell
  // written. Rows and columns outside the buffer are not drawn.
  int put(int x, int y, int x_end, std::string_view text, bool reversed = false);
  // Sets the reversed style of the cells [x, x_end) of row `y`.
  void set_reversed(int x, int y, int x_end, bool reversed);

  // The rows as text (a wide character once, its second cell adds nothing).
  std::vector<std::string> lines() const;

 private:
  Cell& cell(int x, int y) { return cells_[static_cast<std::size_t>(y * width_ + x)]; }
  void set(int x, int y, Cell c);

  int width_;
  int height_;
  std::vector<Cell> cells_;
};

// The bytes that change the screen from `prev` to `next`: cursor moves, reverse video on and
// off, and the changed cells. Without `prev` (or at another size) the screen is cleared first
// and every cell that is not a plain blank is written.
std::string diff_frames(const CellBuffer* prev, const CellBuffer& next);

}  // namespace qv::launcher
