/*
 * Switches a session between Remote and Local control, admits app sizes, and derives the local
 * terminal size and the kind's switches. The functions taking a plain ControlState do no locking
 * and rely on the caller holding its mutex. is_local_mode locks the mutex itself, so it must not
 * be called with that mutex held.
 */
#include "session/state.hpp"

#include <fmt/format.h>

#include "platform/console.hpp"

namespace qv::session {

std::string_view to_string(ControlMode mode) { return mode == ControlMode::Local ? "Local" : "Remote"; }

bool is_local_mode(SharedControlState& shared) {
  std::lock_guard lock(shared.mu);
  return shared.state.mode == ControlMode::Local;
}

std::pair<ControlMode, std::optional<platform::TermSize>> read_control_state(const ControlState& s) {
  return {s.mode, s.remote_size};
}

std::string remote_size_text(const std::optional<platform::TermSize>& size) {
  return size ? fmt::format("Some(({}, {}))", size->cols, size->rows) : std::string("None");
}

// One size is taken per wait: once 80x24 is accepted, a following 100x30 returns false and changes
// nothing.
bool try_set_remote_size(ControlState& s, std::uint16_t cols, std::uint16_t rows) {
  if (s.mode != ControlMode::Remote || !s.await_app_size) return false;
  s.remote_size = platform::TermSize{cols, rows};
  s.await_app_size = false;
  return true;
}

ControlMode toggle_control_mode(ControlState& s) {
  if (s.mode == ControlMode::Remote) {
    s.mode = ControlMode::Local;
  } else {
    s.mode = ControlMode::Remote;
    // Local mode leaves remote_size alone, so a size taken earlier still stands and no new one is
    // awaited.
    s.await_app_size = !s.remote_size.has_value();
  }
  return s.mode;
}

std::optional<platform::TermSize> local_terminal_size(int fd) {
  auto s = platform::terminal_size(fd);
  if (!s) return std::nullopt;
  return clamp_term_size(s->cols, s->rows);
}

KindSwitches derive_kind_switches(std::string_view kind, const qv::Env& env) {
  KindSwitches s;
  s.not_shell = kind != "shell";
  s.codex = kind == "codex";
  s.opencode = kind == "opencode";
  s.codex_or_opencode = s.codex || s.opencode;
  if (s.codex_or_opencode || env.get("QUORVANE_TERMINAL_DEBUG").has_value()) s.diag_kind = std::string(kind);
  return s;
}

}  // namespace qv::session
