#pragma once
// What a desktop GUI host tells the program through `QUORVANE_GUI_` variables, the word its size
// is kept in, and the size report written back on standard output.
//
// Nothing here fails loudly: a variable that cannot be used counts as absent. Variables are read
// afresh on every call. The size word is one atomic 32-bit value (columns in the upper half, rows
// in the lower), so a reader never sees the columns of one size with the rows of another; any
// thread may read or store it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/term_size.hpp"

namespace qv::gui_bridge {

inline constexpr std::string_view kBridgeVar = "QUORVANE_GUI_BRIDGE";
inline constexpr std::string_view kColsVar = "QUORVANE_GUI_BRIDGE_COLS";
inline constexpr std::string_view kRowsVar = "QUORVANE_GUI_BRIDGE_ROWS";
inline constexpr std::string_view kResizeFileVar = "QUORVANE_GUI_BRIDGE_RESIZE_FILE";
inline constexpr std::string_view kParentPidVar = "QUORVANE_GUI_PARENT_PID";
inline constexpr std::string_view kSessionIdVar = "QUORVANE_GUI_SESSION_ID";
inline constexpr std::string_view kStateAddrVar = "QUORVANE_GUI_STATE_ADDR";
inline constexpr std::string_view kStateTokenVar = "QUORVANE_GUI_STATE_TOKEN";
inline constexpr std::string_view kTerminalAddrVar = "QUORVANE_GUI_WORKSPACE_TERMINAL_ADDR";
inline constexpr std::string_view kTerminalTokenVar = "QUORVANE_GUI_WORKSPACE_TERMINAL_TOKEN";

// Session ids only label log lines; a longer one is cut so a host cannot flood them.
inline constexpr std::size_t kMaxSessionIdChars = 64;

// The variable's value when it is set and valid UTF-8; anything else counts as absent.
std::optional<std::string> read_unicode_var(std::string_view name, const Env& env = Env::process());

// "1", or "pipe" in any case; never trimmed.
bool gui_bridge_enabled(const Env& env = Env::process());

// The number rule of the size variables and the resize file, applied to one token: one optional
// leading "+", then ASCII digits only, at most 65535 (leading zeros allowed).
std::optional<std::uint16_t> parse_gui_u16(std::string_view token);

// `kColsVar` or `kRowsVar`, trimmed of Unicode white space, read with parse_gui_u16. 0 comes back
// as 0; callers treat it as unusable.
std::optional<std::uint16_t> read_gui_env_u16(std::string_view name, const Env& env = Env::process());

// Both size variables when both are present and non-zero.
std::optional<TermSize> read_gui_env_size(const Env& env = Env::process());

// Keeps ASCII letters, digits, "-" and "_", at most kMaxSessionIdChars of them.
std::string sanitize_gui_session_id(std::string_view text);
std::optional<std::string> gui_session_id(const Env& env = Env::process());

// The content of the resize file: columns and rows as the first two white-space separated
// tokens; later tokens are ignored; a zero side gives none.
std::optional<TermSize> parse_gui_size_text(std::string_view text);

// The host's size word. It starts at 0 and only ever holds sizes with two non-zero halves once
// set (callers store only those).
class GuiSizeWord {
 public:
  void store(TermSize size) {
    word_.store((static_cast<std::uint32_t>(size.cols) << 16) | size.rows, std::memory_order_relaxed);
  }
  // The size when both halves are non-zero.
  std::optional<TermSize> current() const;
  std::uint32_t raw() const { return word_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> word_{0};
};

// ESC ] 9780 ; cols ; rows BEL.
std::string format_gui_size_report(std::uint16_t cols, std::uint16_t rows);

// Where the report goes: standard output under its lock by default (one write, so it never
// lands inside other console output); tests and the session pass their own writer.
using ConsoleSink = std::function<void(std::string_view)>;
void write_to_stdout(std::string_view bytes);

// Writes the report whatever the values; write errors are dropped.
void write_gui_size_report(std::uint16_t cols, std::uint16_t rows, const ConsoleSink& sink = write_to_stdout);
// Writes it only in bridge mode and when both values are non-zero.
void report_gui_pty_size(std::uint16_t cols, std::uint16_t rows, const ConsoleSink& sink = write_to_stdout,
                         const Env& env = Env::process());

}  // namespace qv::gui_bridge
