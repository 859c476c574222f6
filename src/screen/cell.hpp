#pragma once
// One character cell of the screen model, a row of them, and the sparse form of a row that
// scrolled off the top.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::screen {

struct ScreenColor {
  enum Kind : uint8_t { Default = 0, Indexed = 1, Rgb = 2 };
  uint8_t kind = Default;
  uint8_t v[3] = {0, 0, 0};

  static constexpr ScreenColor indexed(uint8_t i) { return {Indexed, {i, 0, 0}}; }
  static constexpr ScreenColor rgb(uint8_t r, uint8_t g, uint8_t b) { return {Rgb, {r, g, b}}; }

  friend constexpr bool operator==(const ScreenColor& a, const ScreenColor& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Indexed) return a.v[0] == b.v[0];
    if (a.kind == Rgb) return a.v[0] == b.v[0] && a.v[1] == b.v[1] && a.v[2] == b.v[2];
    return true;
  }
};

// Style bits shared by Pen and Cell.
inline constexpr uint8_t kBold = 0x01;
inline constexpr uint8_t kDim = 0x02;
inline constexpr uint8_t kItalic = 0x04;
inline constexpr uint8_t kUnderline = 0x08;
inline constexpr uint8_t kInverse = 0x10;

struct Pen {
  ScreenColor fg, bg;
  uint8_t style = 0;
  friend constexpr bool operator==(const Pen&, const Pen&) = default;
};

struct Cell {
  static constexpr size_t kMaxContents = 22;
  static constexpr uint8_t kLenMask = 0x1F;
  static constexpr uint8_t kWideCont = 0x40;
  static constexpr uint8_t kWide = 0x80;

  ScreenColor fg, bg;
  uint8_t style = 0;
  uint8_t flags = 0;
  char contents[kMaxContents] = {};

  size_t len() const { return flags & kLenMask; }
  std::string_view text() const { return {contents, len()}; }
  bool has_text() const { return len() != 0; }
  bool is_wide() const { return (flags & kWide) != 0; }
  bool is_continuation() const { return (flags & kWideCont) != 0; }
  // Same as comparing with Cell{}: default colours ignore their value bytes, no length means
  // no contents to compare.
  bool is_default() const {
    return flags == 0 && style == 0 && fg.kind == ScreenColor::Default && bg.kind == ScreenColor::Default;
  }

  // No contents, neither wide nor continuation; colours and style stay.
  void empty() { flags = 0; }
  // What printing the ASCII character c with `pen` makes of the cell.
  void set_ascii(char c, const Pen& pen) {
    fg = pen.fg;
    bg = pen.bg;
    style = pen.style;
    contents[0] = c;
    flags = 1;
  }
  void clear(const Pen& pen) {
    flags = 0;
    fg = pen.fg;
    bg = pen.bg;
    style = pen.style;
  }

  // Only the used bytes of contents take part.
  friend bool operator==(const Cell& a, const Cell& b) {
    return a.flags == b.flags && a.style == b.style && a.fg == b.fg && a.bg == b.bg &&
           std::memcmp(a.contents, b.contents, a.len()) == 0;
  }
};

struct Row {
  std::vector<Cell> cells;
  bool wrapped = false;
  // True while every cell is exactly a cell cleared with `fill` and the row is not wrapped, so
  // clearing it again with that pen changes nothing and is skipped: a flood of erases or resets
  // costs what it changes, not the row's width. Whatever writes the row drops it (the grid
  // hands out rows for writing only through line_mut).
  bool cleared = false;
  Pen fill{};
  // Every cell from this index on is a default cell, so blanking or packing the row stops
  // there (a line of output rarely fills the width). Writers raise it; it may stay high.
  uint16_t used = 0;
};

struct CapturedRow {
  std::vector<std::pair<uint16_t, Cell>> cells;  // non-default cells, by column
  uint16_t width = 0;
  bool wrapped = false;
};

}  // namespace qv::screen
