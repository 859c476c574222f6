#include "session/local_modes.hpp"

#include <array>
#include <span>

namespace qv::session {

namespace {

// The DEC private modes a child may leave on, in the order they are switched off: the alternate
// screens first (their switch back restores the cursor saved on entering), then input modes.
// Mode 25 is the cursor's visibility: it is "on" while the cursor is hidden.
struct PrivateMode {
  std::uint16_t number;
  std::string_view restore;
};
constexpr std::array<PrivateMode, 14> kPrivateModes{{
    {1049, "\x1b[?1049l"},
    {1047, "\x1b[?1047l"},
    {47, "\x1b[?47l"},
    {9, "\x1b[?9l"},
    {1000, "\x1b[?1000l"},
    {1001, "\x1b[?1001l"},
    {1002, "\x1b[?1002l"},
    {1003, "\x1b[?1003l"},
    {1005, "\x1b[?1005l"},
    {1006, "\x1b[?1006l"},
    {1015, "\x1b[?1015l"},
    {1016, "\x1b[?1016l"},
    {1, "\x1b[?1l"},
    {2004, "\x1b[?2004l"},
}};
constexpr std::size_t kAlternateScreens = 3;  // the first entries
constexpr std::size_t kCursorHidden = kPrivateModes.size();
static_assert(kCursorHidden < LocalTerminalModes::kTrackedModes, "one bit per mode");

// A parameter list of zeros (or none): the sequence's default, a reset.
bool all_zero(const screen::CsiParams& params) {
  for (std::size_t i = 0; i < params.size(); ++i)
    for (auto v : params[i])
      if (v != 0) return false;
  return true;
}

}  // namespace

void LocalTerminalModes::Follower::csi_dispatch(const screen::CsiParams& params, std::string_view intermediates,
                                                char final_byte) {
  if (intermediates == "?" && (final_byte == 'h' || final_byte == 'l')) {
    const bool set = final_byte == 'h';
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::uint16_t mode = params.value(i, 0);
      if (mode == 25) on[kCursorHidden] = !set;
      for (std::size_t m = 0; m < kPrivateModes.size(); ++m)
        if (kPrivateModes[m].number == mode) on[m] = set;
    }
    return;
  }
  if (!intermediates.empty()) return;
  // Resetting what was never set costs nothing, so anything but a plain reset counts as set.
  if (final_byte == 'r') scroll_region = !all_zero(params);
  if (final_byte == 'm') attributes = !all_zero(params);
}

void LocalTerminalModes::Follower::esc_dispatch(std::string_view intermediates, char final_byte) {
  if (!intermediates.empty()) return;
  if (final_byte == '=') keypad = true;
  if (final_byte == '>') keypad = false;
  if (final_byte == 'c') *this = Follower{};  // full reset
}

void LocalTerminalModes::feed(std::string_view bytes) {
  parser_.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), follower_);
}

std::string LocalTerminalModes::restore_sequence() const {
  std::string out;
  const auto& f = follower_;
  for (std::size_t m = 0; m < kAlternateScreens; ++m)
    if (f.on[m]) out += kPrivateModes[m].restore;
  // Setting the margins homes the cursor: it is saved (ESC 7) and restored (ESC 8) around that.
  if (f.scroll_region) out += "\0337\033[r\0338";
  for (std::size_t m = kAlternateScreens; m < kPrivateModes.size(); ++m)
    if (f.on[m]) out += kPrivateModes[m].restore;
  if (f.keypad) out += "\x1b>";
  if (f.on[kCursorHidden]) out += "\x1b[?25h";
  if (f.attributes) out += "\x1b[0m";
  return out;
}

}  // namespace qv::session
