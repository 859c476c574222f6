#pragma once
// What the child left switched on in the local terminal. Its output goes straight to the user's
// terminal, so a child that is killed, or that set a scroll region for the app's smaller size,
// would leave the terminal with it; the run follows the bytes the terminal got and, at its end,
// switches off what is still on. A stop (job control) switches it off too, and back on after.
#include <array>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "screen/parser.hpp"

namespace qv::session {

class LocalTerminalModes {
 public:
  // The DEC private and ANSI modes followed (the tables in local_modes.cpp).
  static constexpr std::size_t kTrackedModes = 64;
  static constexpr std::size_t kTrackedAnsiModes = 8;
  // Kitty keyboard flags pushed per screen that are followed; a terminal keeps few more.
  static constexpr std::size_t kMaxKeyboardPushes = 16;
  // modifyOtherKeys and the other key-modifier resources (CSI > Pp m), by number.
  static constexpr std::size_t kKeyResources = 8;

  // Follows bytes as the terminal got them; a sequence may be split anywhere between calls.
  void feed(std::string_view bytes);
  // What switches off every mode still on, in an order that leaves the cursor where it is (or,
  // from the alternate screen, where it was on entering it); empty when none is on and the output
  // ended between sequences. A string or sequence the output left open (the terminal would take
  // what follows as its content) is ended first, whatever is on.
  std::string restore_sequence() const;
  // What switches the modes back on after restore_sequence() was written: the child goes on as
  // before (and repaints its screen when told to).
  std::string reenter_sequence() const;

 private:
  struct KeyboardStack {
    std::array<std::uint16_t, kMaxKeyboardPushes> pushed{};
    std::size_t depth = 0;
    std::optional<std::uint16_t> base;  // flags set without a push
    bool empty() const { return depth == 0 && !base; }
  };
  struct Follower : screen::ParserSink {
    void print(char32_t) override {}
    void print_ascii(std::string_view) override {}
    void execute(std::uint8_t byte) override;
    void csi_dispatch(const screen::CsiParams& params, std::string_view intermediates, char final_byte) override;
    void esc_dispatch(std::string_view intermediates, char final_byte) override;
    void osc_dispatch(const screen::OscParams& params) override;
    void private_modes(const screen::CsiParams& params, bool set);
    void keyboard_flags(const screen::CsiParams& params, std::string_view intermediates);
    void soft_reset();
    bool alternate() const;

    std::bitset<kTrackedModes> changed;           // from the terminal's default
    std::bitset<kTrackedAnsiModes> ansi_changed;  // likewise
    bool keypad = false;                          // ESC = (application keypad)
    bool scroll_region = false;                   // CSI top;bottom r
    std::uint16_t region_top = 0, region_bottom = 0;
    bool attributes = false;         // an SGR other than a plain reset
    std::uint16_t cursor_style = 0;  // CSI n SP q; 0: the terminal's default
    bool protected_chars = false;    // CSI 1 " q
    // G0..G3 designations other than ASCII (the intermediate and final byte), and the set shifted
    // into GL (0: G0).
    std::array<std::string, 4> charsets;
    std::uint8_t shifted = 0;
    std::array<std::optional<int>, kKeyResources> key_resources;  // -1: disabled (CSI > Pp n)
    std::array<KeyboardStack, 2> keyboard;                        // main, alternate screen
    bool palette = false;                                         // OSC 4
    std::bitset<10> dynamic_colours;                              // OSC 10..19
    bool hyperlink = false;                                       // OSC 8 with a target
  };
  screen::Parser parser_;
  Follower follower_;
};

// Shared by the thread that writes the child's output and the end of the run.
struct SharedLocalModes {
  std::mutex mu;
  LocalTerminalModes modes;

  void feed(std::string_view bytes) {
    std::lock_guard lock(mu);
    modes.feed(bytes);
  }
  std::string restore_sequence() {
    std::lock_guard lock(mu);
    return modes.restore_sequence();
  }
  std::string reenter_sequence() {
    std::lock_guard lock(mu);
    return modes.reenter_sequence();
  }
};

}  // namespace qv::session
