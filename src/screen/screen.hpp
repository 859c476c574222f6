#pragma once
// The screen of one terminal stream: main and alternate grid, pen, modes, title and bell,
// and the actions the escape-sequence parser drives.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "screen/cell.hpp"
#include "screen/grid.hpp"
#include "screen/parser.hpp"

namespace qv::screen {

// Mode bits.
inline constexpr uint8_t kApplicationKeypad = 0x01;
inline constexpr uint8_t kApplicationCursor = 0x02;
inline constexpr uint8_t kHideCursor = 0x04;
inline constexpr uint8_t kAlternateScreen = 0x08;
inline constexpr uint8_t kBracketedPaste = 0x10;

inline constexpr size_t kMaxTitleBytes = 4096;

// Rows of history the main grid keeps: about 262144 cells, at most 2048 rows.
inline uint64_t scrollback_limit_for(uint16_t cols) {
  uint64_t by_cells = 262144u / (cols == 0 ? 1u : cols);
  return by_cells < 2048 ? by_cells : 2048;
}

// Display width of a character, as the C library's wcwidth gives it to the child that lays out
// the columns: 0 for non-spacing and enclosing marks, format characters and the Hangul vowels
// and finals that join a syllable; 1 for spacing marks; 2 for wide ones.
int char_width(char32_t c);

// The graphic sets G0 and G1 can hold.
enum class Charset : uint8_t { Ascii, DecGraphics };
// What the DEC special graphics set shows for an ASCII character (the line-drawing set
// programs pick with ESC ( 0); characters outside 0x5F..0x7E show as themselves.
char32_t dec_graphics(char32_t c);

class Screen {
 public:
  // Sizes are at least 1; callers clamp the upper end.
  Screen(uint16_t rows, uint16_t cols);

  // The grid on display: alternate while the alternate screen is on.
  const Grid& active() const { return (modes_ & kAlternateScreen) ? alternate_ : main_; }
  Grid& active() { return (modes_ & kAlternateScreen) ? alternate_ : main_; }
  const Grid& main_grid() const { return main_; }
  Grid& main_grid() { return main_; }
  const Grid& alternate_grid() const { return alternate_; }
  Grid& alternate_grid() { return alternate_; }

  uint8_t modes() const { return modes_; }
  bool mode(uint8_t bit) const { return (modes_ & bit) != 0; }
  // Insert mode (CSI 4 h): printing shifts the rest of the row right instead of overwriting.
  bool insert_mode() const { return insert_; }
  // The set designated as G0 or G1, and which of them SO/SI put in use (0 or 1).
  Charset charset(int g) const { return g_[g & 1]; }
  int shifted_set() const { return gl_; }
  // Whether column c holds a tab stop (every 8 columns until HTS or TBC change them).
  bool tab_stop(uint16_t c) const { return c < tab_stops_.size() ? tab_stops_[c] != 0 : c % 8 == 0; }
  // The character REP repeats (0: none printed yet).
  char32_t last_char() const { return last_char_; }
  const std::string& title() const { return title_; }
  const Pen& pen() const { return pen_; }
  bool bell() const { return bell_; }
  void clear_bell() { bell_ = false; }
  bool was_reset() const { return was_reset_; }
  // Reads and clears the reset flag.
  bool take_was_reset();
  // New size for both grids; the main grid's history limit follows the width. Tab stops within
  // the new width stay, columns it adds take the default ones.
  void resize(uint16_t rows, uint16_t cols);
  // Rows that left the top of the main grid since the last call.
  CapturedRows take_captured() { return main_.take_captured(); }
  void swap_captured(CapturedRows& out) { main_.swap_captured(out); }

  // Parser actions.
  void print_char(char32_t c);
  void print_ascii(std::string_view run);
  // Lines of printable ASCII ended by CR LF, printed as print_ascii and the two controls
  // would, as many as need no wrap and meet no wide character; returns the bytes taken. Takes
  // none while insert mode, the graphics set or a background colour (which scrolled-in rows
  // take) is in force.
  size_t print_lines(std::span<const uint8_t> bytes);
  // Off, print_lines takes nothing and every byte goes the general way (tests compare both).
  void set_fast_lines(bool on) {
    fast_lines_ = on;
    update_slow();
  }
  void execute_control(uint8_t byte);
  void csi_dispatch(const CsiParams& params, std::string_view intermediates, char final_byte);
  void esc_dispatch(std::string_view intermediates, char final_byte);
  void osc_dispatch(const OscParams& params);

  void full_reset();
  void select_graphic_rendition(const CsiParams& params);
  void erase_in_display(uint16_t n);
  void erase_in_line(uint16_t n);
  void store_title(std::string_view bytes);
  void save_cursor();
  void restore_cursor();

 private:
  // What printing needs beyond plain ASCII overwriting: insert mode, the graphics set in use.
  static constexpr uint8_t kSlowText = 0x01;
  // What the fast way for lines leaves alone: that, or the fast way is off. (A background
  // colour, which rows scrolled in take, print_lines reads from the pen.)
  static constexpr uint8_t kSlowLines = 0x02;

  // The pen blanks take: the pen's background, nothing else (the terminal erases with it).
  Pen fill() const { return Pen{ScreenColor{}, pen_.bg, 0}; }
  void update_slow();
  // Prints a character already mapped through the graphic set; w is its width (> 0).
  void print_glyph(char32_t c, int w);
  // Writes it at the cursor, which has room for it, and moves past it.
  void write_glyph(Grid& g, char32_t c, int w);
  void repeat_last(uint16_t n);
  void tab_forward(uint16_t n);
  void tab_backward(uint16_t n);
  void set_tab_stop(bool on);
  void clear_tab_stops();
  // Makes every column below `cols` hold its stop, those not held yet the default one.
  void extend_tab_stops(uint16_t cols);
  void fit_tab_stops(uint16_t cols);
  void designate(char which, char final_byte);
  void restore_charsets();
  void put_char(Grid& g, const char* utf8, size_t len, int w);
  void wrap_line(Grid& g);
  void combine(char32_t c);
  void set_private_mode(uint16_t mode, bool on);
  void scroll_region(const CsiParams& params);

  Grid main_;
  Grid alternate_;
  Pen pen_;
  Pen saved_pen_;
  uint8_t modes_ = 0;
  std::string title_;
  bool bell_ = false;
  bool was_reset_ = false;
  bool fast_lines_ = true;
  bool insert_ = false;
  // kSlowText and kSlowLines, kept by update_slow whenever what they stand for changes.
  uint8_t slow_ = 0;
  // G0 and G1, the one in use, and the copies save_cursor keeps.
  Charset g_[2] = {Charset::Ascii, Charset::Ascii};
  uint8_t gl_ = 0;
  Charset saved_g_[2] = {Charset::Ascii, Charset::Ascii};
  uint8_t saved_gl_ = 0;
  char32_t last_char_ = 0;
  // One entry per column once HTS or TBC changed a stop; empty while the default stops hold.
  std::vector<uint8_t> tab_stops_;
};

// The parser and the screen it drives.
class Emulator {
 public:
  Emulator(uint16_t rows, uint16_t cols) : screen_(rows, cols) {}

  void feed(std::span<const uint8_t> bytes);
  void feed(std::string_view bytes) {
    feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  Screen& screen() { return screen_; }
  const Screen& screen() const { return screen_; }

 private:
  Parser parser_;
  Screen screen_;
};

}  // namespace qv::screen
