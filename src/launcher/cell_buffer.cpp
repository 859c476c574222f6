/*
 * Draws text into a grid of terminal cells and works out the escape bytes that turn one grid into
 * another. put decodes and measures each character and hands it to set, which keeps the two halves
 * of wide characters paired; diff_frames relies on that pairing when it skips second halves. The
 * grid counts rows and columns from 0, the cursor moves from 1.
 */
#include "launcher/cell_buffer.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/utf8.hpp"

namespace qv::launcher {

namespace {

// Columns of one scalar value: 0 for controls and combining marks, 2 for wide characters.
int char_width(char32_t c) {
  if (is_control_char(c)) return 0;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return std::clamp(w, 0, 2);
}

const Cell kBlank{};

}  // namespace

int text_width(std::string_view text) {
  int w = 0;
  while (!text.empty()) {
    auto ch = decode_utf8_char(text);
    if (ch) w += char_width(ch->first);
    text.remove_prefix(ch ? ch->second : 1);
  }
  return w;
}

CellBuffer::CellBuffer(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void CellBuffer::set(int x, int y, Cell c) {
  // Half of a wide character cannot stay: the other half becomes a blank.
  Cell& old = cell(x, y);
  if (old.width == 0 && x > 0) cell(x - 1, y) = Cell{" ", 1, cell(x - 1, y).reversed};
  if (old.width == 2 && x + 1 < width_) cell(x + 1, y) = Cell{" ", 1, cell(x + 1, y).reversed};
  const bool wide = c.width == 2;
  const bool reversed = c.reversed;
  old = std::move(c);
  if (wide && x + 1 < width_) {
    Cell& next = cell(x + 1, y);
    // The new second half may land on the first half of another wide character: with one at
    // columns 2 and 3, a wide character written at 1 takes column 2 and blanks column 3.
    if (next.width == 2 && x + 2 < width_) cell(x + 2, y) = Cell{" ", 1, cell(x + 2, y).reversed};
    next = Cell{"", 0, reversed};
  }
}

int CellBuffer::put(int x, int y, int x_end, std::string_view text, bool reversed) {
  x_end = std::min(x_end, width_);
  if (y < 0 || y >= height_) return x;
  int last = -1;  // the cell a combining mark joins
  while (!text.empty()) {
    auto ch = decode_utf8_char(text);
    const char32_t c = ch ? ch->first : 0xfffd;
    text.remove_prefix(ch ? ch->second : 1);
    const int w = c == 0xfffd ? 1 : char_width(c);
    if (w == 0) {
      // A mark with no cell drawn before it in this call is dropped.
      if (last >= 0 && !is_control_char(c)) append_utf8(cell(last, y).text, c);
      continue;
    }
    // With x_end 10, a wide character at column 9 would reach 11 and ends the text, even if a
    // narrow one follows.
    if (x + w > x_end) break;
    // Columns left of the grid are counted but not drawn; a wide character starting at -1 is
    // dropped whole.
    if (x >= 0) {
      Cell cell_value{{}, static_cast<std::uint8_t>(w), reversed};
      append_utf8(cell_value.text, c);
      set(x, y, std::move(cell_value));
      last = x;
    }
    x += w;
  }
  return x;
}

void CellBuffer::set_reversed(int x, int y, int x_end, bool reversed) {
  if (y < 0 || y >= height_) return;
  for (int i = std::max(x, 0); i < std::min(x_end, width_); ++i) cell(i, y).reversed = reversed;
}

std::vector<std::string> CellBuffer::lines() const {
  std::vector<std::string> out;
  for (int y = 0; y < height_; ++y) {
    std::string line;
    for (int x = 0; x < width_; ++x) line += at(x, y).text;
    out.push_back(std::move(line));
  }
  return out;
}

std::string diff_frames(const CellBuffer* prev, const CellBuffer& next) {
  std::string out;
  const bool full = prev == nullptr || prev->width() != next.width() || prev->height() != next.height();
  if (full) out += "\x1b[0m\x1b[2J";
  int cur_x = -1;
  int cur_y = -1;
  // The full redraw has just reset the style, so it starts from a known 0.
  int cur_reversed = full ? 0 : -1;  // -1: not known
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const Cell& c = next.at(x, y);
      if (c.width == 0) continue;  // written with its first half
      if (full ? c == kBlank
               : prev->at(x, y) == c &&
                     (c.width != 2 || x + 1 >= next.width() || prev->at(x + 1, y) == next.at(x + 1, y))) {
        continue;
      }
      // No move is needed right after the last written cell: a wide character at column 4 leaves
      // the cursor at 6.
      if (cur_x != x || cur_y != y) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
      if (cur_reversed != static_cast<int>(c.reversed)) out += c.reversed ? "\x1b[7m" : "\x1b[27m";
      cur_reversed = c.reversed;
      out += c.text;
      cur_x = x + c.width;
      cur_y = y;
    }
  }
  // Reverse video must not leak into whatever is written after this frame.
  if (cur_reversed == 1) out += "\x1b[27m";
  return out;
}

}  // namespace qv::launcher
