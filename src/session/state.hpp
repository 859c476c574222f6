#pragma once
// Shared state of one relay session that the pumps and tasks hand around, and the switches
// derived from the session kind.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.hpp"
#include "platform/pty.hpp"

namespace qv::session {

enum class ControlMode : std::uint8_t { Remote = 0, Local = 1 };
std::string_view to_string(ControlMode mode);  // "Remote" / "Local"

struct ControlState {
  std::optional<platform::TermSize> remote_size;
  ControlMode mode = ControlMode::Remote;
  bool await_app_size = true;
};

struct SharedControlState {
  std::mutex mu;
  ControlState state;
};

bool is_local_mode(SharedControlState& shared);
std::pair<ControlMode, std::optional<platform::TermSize>> read_control_state(const ControlState& locked);
// Takes the app's size only in Remote mode while one is awaited.
bool try_set_remote_size(ControlState& locked, std::uint16_t cols, std::uint16_t rows);
// The cached app size as the log writes it: "Some((cols, rows))" or "None".
std::string remote_size_text(const std::optional<platform::TermSize>& size);
// Ctrl+G: flips the mode; entering Remote awaits an app size when none is cached.
ControlMode toggle_control_mode(ControlState& locked);

// The pseudo terminal's size as last applied, read by the output pump once per chunk. One word
// (columns high, rows low), so a reader never pairs the columns of one size with the rows of
// another, and lock-free everywhere: an atomic of the two-byte-aligned pair is not, for clang.
class PtySizeCells {
 public:
  PtySizeCells() = default;
  explicit PtySizeCells(platform::TermSize size) { store(size); }
  void store(platform::TermSize size) { word_.store(std::uint32_t{size.cols} << 16 | size.rows); }
  platform::TermSize load() const {
    const std::uint32_t w = word_.load();
    return {static_cast<std::uint16_t>(w >> 16), static_cast<std::uint16_t>(w & 0xFFFF)};
  }

 private:
  std::atomic<std::uint32_t> word_{std::uint32_t{80} << 16 | 24};
};

// The size of the local terminal `fd`, clamped; none when it is no terminal or reports no size.
std::optional<platform::TermSize> local_terminal_size(int fd);

struct KindSwitches {
  bool not_shell = false;
  bool codex = false;
  bool codex_or_opencode = false;
  bool opencode = false;
  std::optional<std::string> diag_kind;
};
KindSwitches derive_kind_switches(std::string_view kind, const qv::Env& env);

}  // namespace qv::session
