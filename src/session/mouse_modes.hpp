#pragma once
// Mouse modes the child switched on, and rewriting the app's wheel reports to match them.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace qv::session {

struct MouseModeState {
  std::string carry;  // unfinished ESC [ ? sequence from the previous chunk, at most 64 bytes
  bool tracking = false;
  bool sgr = false;
  bool urxvt = false;
};

// MouseModeState shared between the output pump (writer) and the input task (reader).
struct SharedMouseModes {
  std::mutex mu;
  MouseModeState state;
};

enum class WheelEncoding : std::uint8_t { Disabled = 0, Sgr = 1, Urxvt = 2, X10 = 3 };
std::string_view to_string(WheelEncoding e);

WheelEncoding read_wheel_encoding(const MouseModeState& state);

// Follows the DEC private modes 9/1000/1002/1003 (tracking), 1006/1016 (SGR) and 1015 (urxvt).
void track_mouse_modes(MouseModeState& state, std::string_view chunk);

struct WheelRewrite {
  std::string bytes;
  std::uint64_t rewritten = 0;
  bool operator==(const WheelRewrite&) const = default;
};

// Rewrites plain wheel up/down SGR press reports (ESC [ < 64|65 ; x ; y M) into `encoding`;
// `Disabled` drops them. Everything else is copied.
WheelRewrite rewrite_wheel_input(std::string_view input, WheelEncoding encoding);

}  // namespace qv::session
