#include "session/local_modes.hpp"

#include <fmt/format.h>

#include <span>

namespace qv::session {

namespace {

// The DEC private modes a child may change, with the terminal's default, in the order they are
// switched back: those that home the cursor while the alternate screen (whose switch back
// restores the cursor saved on entering) is still up, the alternate screens, then the rest.
// Mode 25 is the cursor's visibility, given back last but the pen.
struct PrivateMode {
  std::uint16_t number;
  bool default_on;
};
constexpr PrivateMode kPrivateModes[] = {
    {6, false},                                // origin mode
    {3, false},                                // 132 columns
    {1049, false},                             // the alternate screens
    {1047, false}, {47, false},   {9, false},  // mouse reports and their encodings
    {1000, false}, {1001, false}, {1002, false}, {1003, false}, {1005, false}, {1006, false},
    {1015, false}, {1016, false}, {1, false},  // application cursor keys
    {2004, false},                             // bracketed paste
    {1004, false},                             // focus reports
    {2026, false},                             // synchronized output
    {5, false},                                // reverse video
    {7, true},                                 // autowrap
    {8, true},                                 // key autorepeat
    {4, false},                                // smooth scroll
    {45, false},                               // reverse wraparound
    {66, false},                               // application keypad
    {69, false},                               // left and right margins
    {1050, false},                             // function-key layouts
    {1051, false}, {1052, false}, {1053, false}, {1060, false}, {1061, false}, {2027, false},  // grapheme clusters
    {2031, false},                                                                             // colour-scheme reports
    {2048, false},                                                                             // in-band size reports
    {7727, false},                                                                             // application escape key
    {9001, false},                                                                             // win32 input
    {25, true},                                                                                // cursor visible
};
constexpr std::size_t kHomingModes = 2;  // the first entries
constexpr std::size_t kScreensEnd = 5;   // the alternate screens end here
constexpr std::size_t kModeCount = std::size(kPrivateModes);
constexpr std::size_t kCursorVisible = kModeCount - 1;
static_assert(kModeCount <= LocalTerminalModes::kTrackedModes, "one bit per mode");

// ANSI modes (CSI n h/l): keyboard lock, insert, local echo off (on by default), new line.
constexpr PrivateMode kAnsiModes[] = {{2, false}, {4, false}, {12, true}, {20, false}};
static_assert(std::size(kAnsiModes) <= LocalTerminalModes::kTrackedAnsiModes, "one bit per mode");

constexpr std::string_view kSt = "\x1b\\";

std::string mode_sequence(std::string_view prefix, const PrivateMode& m, bool on) {
  return fmt::format("\x1b[{}{}{}", prefix, m.number, on ? 'h' : 'l');
}

// A parameter list of zeros (or none): the sequence's default, a reset.
bool all_zero(const screen::CsiParams& params) {
  for (std::size_t i = 0; i < params.size(); ++i)
    for (auto v : params[i])
      if (v != 0) return false;
  return true;
}

// G0..G3 from a designation's intermediate: 94-character sets ( ) * +, 96-character - . /.
std::optional<std::size_t> charset_slot(char intermediate) {
  switch (intermediate) {
    case '(': return 0;
    case ')':
    case '-': return 1;
    case '*':
    case '.': return 2;
    case '+':
    case '/': return 3;
    default: return std::nullopt;
  }
}

constexpr char kDesignate[] = {'(', ')', '*', '+'};
constexpr std::string_view kShifts[] = {"\x0f", "\x0e", "\x1bn", "\x1bo"};  // SI, SO, LS2, LS3

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

bool LocalTerminalModes::Follower::alternate() const {
  for (std::size_t m = kHomingModes; m < kScreensEnd; ++m)
    if (changed[m]) return true;
  return false;
}

void LocalTerminalModes::Follower::execute(std::uint8_t byte) {
  if (byte == 0x0e) shifted = 1;  // SO
  if (byte == 0x0f) shifted = 0;  // SI
}

void LocalTerminalModes::Follower::private_modes(const screen::CsiParams& params, bool set) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::uint16_t mode = params.value(i, 0);
    for (std::size_t m = 0; m < kModeCount; ++m)
      if (kPrivateModes[m].number == mode) changed[m] = set != kPrivateModes[m].default_on;
  }
}

// Kitty's keyboard protocol: CSI > flags u pushes, CSI < n u pops, CSI = flags ; how u changes
// the flags in force. Each screen has a stack of its own.
void LocalTerminalModes::Follower::keyboard_flags(const screen::CsiParams& params, std::string_view intermediates) {
  KeyboardStack& stack = keyboard[alternate() ? 1 : 0];
  if (intermediates == ">") {
    if (stack.depth == kMaxKeyboardPushes) {
      // A full stack drops its oldest entry.
      for (std::size_t i = 1; i < kMaxKeyboardPushes; ++i) stack.pushed[i - 1] = stack.pushed[i];
      --stack.depth;
    }
    stack.pushed[stack.depth++] = params.value(0, 0);
  } else if (intermediates == "<") {
    const std::size_t n = std::max<std::size_t>(params.value(0, 1), 1);
    // Emptied by the pop, the stack leaves no flags at all.
    if (n >= stack.depth) {
      stack = KeyboardStack{};
    } else {
      stack.depth -= n;
    }
  } else if (intermediates == "=") {
    const std::uint16_t flags = params.value(0, 0);
    const std::uint16_t how = params.value(1, 1);
    std::uint16_t current = stack.depth > 0 ? stack.pushed[stack.depth - 1] : stack.base.value_or(0);
    if (how == 2) {
      current |= flags;
    } else if (how == 3) {
      current &= static_cast<std::uint16_t>(~flags);
    } else {
      current = flags;
    }
    if (stack.depth > 0) {
      stack.pushed[stack.depth - 1] = current;
    } else if (current == 0) {
      stack.base.reset();
    } else {
      stack.base = current;
    }
  }
}

// DECSTR: what a soft reset puts back.
void LocalTerminalModes::Follower::soft_reset() {
  for (std::size_t m = 0; m < kModeCount; ++m) {
    const auto n = kPrivateModes[m].number;
    if (n == 6 || n == 1 || n == 66 || n == 25) changed[m] = false;
  }
  ansi_changed.reset();
  keypad = false;
  scroll_region = false;
  attributes = false;
  protected_chars = false;
  charsets = {};
  shifted = 0;
}

void LocalTerminalModes::Follower::csi_dispatch(const screen::CsiParams& params, std::string_view intermediates,
                                                char final_byte) {
  if (intermediates == "?" && (final_byte == 'h' || final_byte == 'l')) {
    private_modes(params, final_byte == 'h');
    return;
  }
  if (final_byte == 'u' && (intermediates == ">" || intermediates == "<" || intermediates == "=")) {
    keyboard_flags(params, intermediates);
    return;
  }
  if (intermediates == ">" && (final_byte == 'm' || final_byte == 'n')) {
    if (params.empty()) {
      if (final_byte == 'm') key_resources = {};
      return;
    }
    const std::uint16_t resource = params.value(0, 0);
    if (resource >= kKeyResources) return;
    if (final_byte == 'n') {
      key_resources[resource] = -1;
    } else if (params.size() < 2) {
      key_resources[resource].reset();  // back to its initial value
    } else {
      key_resources[resource] = params.value(1, 0);
    }
    return;
  }
  if (intermediates == " " && final_byte == 'q') {
    cursor_style = params.value(0, 0);
    return;
  }
  if (intermediates == "\"" && final_byte == 'q') {
    protected_chars = params.value(0, 0) == 1;
    return;
  }
  if (intermediates == "!" && final_byte == 'p') {
    soft_reset();
    return;
  }
  if (!intermediates.empty()) return;
  if (final_byte == 'h' || final_byte == 'l') {
    for (std::size_t i = 0; i < params.size(); ++i)
      for (std::size_t m = 0; m < std::size(kAnsiModes); ++m)
        if (kAnsiModes[m].number == params.value(i, 0))
          ansi_changed[m] = (final_byte == 'h') != kAnsiModes[m].default_on;
    return;
  }
  // Resetting what was never set costs nothing, so anything but a plain reset counts as set.
  if (final_byte == 'r') {
    scroll_region = !all_zero(params);
    region_top = params.value(0, 0);
    region_bottom = params.value(1, 0);
  }
  if (final_byte == 'm') attributes = !all_zero(params);
}

void LocalTerminalModes::Follower::esc_dispatch(std::string_view intermediates, char final_byte) {
  if (intermediates.size() == 1) {
    if (auto slot = charset_slot(intermediates[0])) {
      // ASCII is the default; every other set counts as changed.
      if (final_byte == 'B' && std::string_view("()*+").find(intermediates[0]) != std::string_view::npos) {
        charsets[0].clear();
      } else {
        charsets[*slot] = std::string(intermediates) + final_byte;
      }
    }
    return;
  }
  if (!intermediates.empty()) return;
  if (final_byte == '=') keypad = true;
  if (final_byte == '>') keypad = false;
  if (final_byte == 'n') shifted = 2;         // LS2
  if (final_byte == 'o') shifted = 3;         // LS3
  if (final_byte == 'c') *this = Follower{};  // full reset
}

void LocalTerminalModes::Follower::osc_dispatch(const screen::OscParams& params) {
  if (params.size() == 0) return;
  const auto code = parse_u16(params[0]);
  if (!code) return;
  if (*code == 8) {
    // OSC 8 ; params ; target: text that follows is a link until one with no target.
    hyperlink = params.size() >= 3 && !params[2].empty();
    return;
  }
  if (*code == 4) {
    for (std::size_t i = 2; i < params.size(); i += 2)
      if (params[i] != "?") palette = true;
    return;
  }
  if (*code == 104) {
    palette = false;
    return;
  }
  if (*code >= 10 && *code <= 19) {
    // Each value after the first sets the next colour of the row.
    for (std::size_t i = 1; i < params.size() && *code + i - 1 <= 19; ++i)
      if (params[i] != "?") dynamic_colours[*code + i - 11] = true;
    return;
  }
  if (*code >= 110 && *code <= 119) dynamic_colours[*code - 110] = false;
}

void LocalTerminalModes::feed(std::string_view bytes) {
  parser_.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), follower_);
}

std::string LocalTerminalModes::restore_sequence() const {
  const auto& f = follower_;
  std::string out;
  auto pop_keyboard = [&](const KeyboardStack& stack) {
    if (stack.depth > 0) out += fmt::format("\x1b[<{}u", stack.depth);
    if (stack.base) out += "\x1b[=0;1u";
  };
  if (f.alternate()) pop_keyboard(f.keyboard[1]);
  for (std::size_t m = 0; m < kScreensEnd; ++m)
    if (f.changed[m]) out += mode_sequence("?", kPrivateModes[m], kPrivateModes[m].default_on);
  pop_keyboard(f.keyboard[0]);
  // Setting the margins homes the cursor: it is saved (ESC 7) and restored (ESC 8) around that.
  if (f.scroll_region) out += "\0337\033[r\0338";
  for (std::size_t m = kScreensEnd; m < kCursorVisible; ++m)
    if (f.changed[m]) out += mode_sequence("?", kPrivateModes[m], kPrivateModes[m].default_on);
  for (std::size_t m = 0; m < std::size(kAnsiModes); ++m)
    if (f.ansi_changed[m]) out += mode_sequence("", kAnsiModes[m], kAnsiModes[m].default_on);
  if (f.keypad) out += "\x1b>";
  if (f.shifted != 0) out += kShifts[0];
  for (std::size_t g = 0; g < f.charsets.size(); ++g)
    if (!f.charsets[g].empty()) out += fmt::format("\x1b{}B", kDesignate[g]);
  if (f.cursor_style != 0) out += "\x1b[0 q";
  if (f.protected_chars) out += "\x1b[0\"q";
  for (std::size_t r = 0; r < kKeyResources; ++r)
    if (f.key_resources[r]) out += fmt::format("\x1b[>{}m", r);
  if (f.hyperlink) out += fmt::format("\x1b]8;;{}", kSt);
  if (f.palette) out += fmt::format("\x1b]104{}", kSt);
  for (std::size_t c = 0; c < f.dynamic_colours.size(); ++c)
    if (f.dynamic_colours[c]) out += fmt::format("\x1b]{}{}", 110 + c, kSt);
  if (f.changed[kCursorVisible]) out += "\x1b[?25h";
  if (f.attributes) out += "\x1b[0m";
  // The output stopped inside a string (DCS, OSC, SOS, PM, APC): ended first, with nothing else
  // on too, or the terminal would take the resets and then the shell's prompt for its content.
  // CAN drops it unperformed (a query cut short gets no answer typed into the shell); the ST
  // after it ends it in a terminal that keeps CAN as content, and is nothing in one that dropped
  // it. A sequence cut short is cancelled (CAN), or its next byte would come from the prompt.
  if (parser_.in_string()) return "\x18" + std::string(kSt) + out;
  if (parser_.in_sequence()) return "\x18" + out;
  return out;
}

std::string LocalTerminalModes::reenter_sequence() const {
  const auto& f = follower_;
  std::string out;
  auto push_keyboard = [&](const KeyboardStack& stack) {
    if (stack.base) out += fmt::format("\x1b[={};1u", *stack.base);
    for (std::size_t i = 0; i < stack.depth; ++i) out += fmt::format("\x1b[>{}u", stack.pushed[i]);
  };
  push_keyboard(f.keyboard[0]);
  for (std::size_t m = kHomingModes; m < kScreensEnd; ++m)
    if (f.changed[m]) out += mode_sequence("?", kPrivateModes[m], !kPrivateModes[m].default_on);
  if (f.alternate()) push_keyboard(f.keyboard[1]);
  if (f.scroll_region) {
    out += "\0337\033[" + std::to_string(f.region_top);
    if (f.region_bottom != 0) out += ";" + std::to_string(f.region_bottom);
    out += "r\0338";
  }
  for (std::size_t m = 0; m < kHomingModes; ++m)
    if (f.changed[m]) out += mode_sequence("?", kPrivateModes[m], !kPrivateModes[m].default_on);
  for (std::size_t m = kScreensEnd; m < kCursorVisible; ++m)
    if (f.changed[m]) out += mode_sequence("?", kPrivateModes[m], !kPrivateModes[m].default_on);
  for (std::size_t m = 0; m < std::size(kAnsiModes); ++m)
    if (f.ansi_changed[m]) out += mode_sequence("", kAnsiModes[m], !kAnsiModes[m].default_on);
  if (f.keypad) out += "\x1b=";
  for (std::size_t g = 0; g < f.charsets.size(); ++g)
    if (!f.charsets[g].empty()) out += "\x1b" + f.charsets[g];
  if (f.shifted != 0) out += kShifts[f.shifted];
  if (f.cursor_style != 0) out += fmt::format("\x1b[{} q", f.cursor_style);
  if (f.protected_chars) out += "\x1b[1\"q";
  for (std::size_t r = 0; r < kKeyResources; ++r) {
    if (!f.key_resources[r]) continue;
    if (*f.key_resources[r] < 0) {
      out += fmt::format("\x1b[>{}n", r);
    } else {
      out += fmt::format("\x1b[>{};{}m", r, *f.key_resources[r]);
    }
  }
  if (f.changed[kCursorVisible]) out += "\x1b[?25l";
  return out;
}

}  // namespace qv::session
