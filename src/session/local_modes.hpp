#pragma once
// What the child left switched on in the local terminal. Its output goes straight to the user's
// terminal, so a child that is killed, or that set a scroll region for the app's smaller size,
// would leave the terminal with it; the run follows the bytes the terminal got and, at its end,
// switches off what is still on.
#include <bitset>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "screen/parser.hpp"

namespace qv::session {

class LocalTerminalModes {
 public:
  // The DEC private modes followed (the table in local_modes.cpp), and the hidden cursor.
  static constexpr std::size_t kTrackedModes = 16;

  // Follows bytes as the terminal got them; a sequence may be split anywhere between calls.
  void feed(std::string_view bytes);
  // What switches off every mode still on, in an order that leaves the cursor where it is (or,
  // from the alternate screen, where it was on entering it); empty when none is on.
  std::string restore_sequence() const;

 private:
  struct Follower : screen::ParserSink {
    void print(char32_t) override {}
    void print_ascii(std::string_view) override {}
    void execute(std::uint8_t) override {}
    void csi_dispatch(const screen::CsiParams& params, std::string_view intermediates, char final_byte) override;
    void esc_dispatch(std::string_view intermediates, char final_byte) override;
    void osc_dispatch(const screen::OscParams&) override {}

    std::bitset<kTrackedModes> on;
    bool keypad = false;         // ESC = (application keypad)
    bool scroll_region = false;  // CSI top;bottom r
    bool attributes = false;     // an SGR other than a plain reset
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
};

}  // namespace qv::session
