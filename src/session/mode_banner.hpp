#pragma once
// The Local/Remote mode banner in the local window title, and the small console writes that go
// with mode switches.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/ui_language.hpp"
#include "platform/pty.hpp"
#include "session/child_launch.hpp"
#include "session/state.hpp"
#include "session/title.hpp"

namespace qv::session {

// "{label} 【{mode}】{hint}", cut to max(width - 1, 1) characters.
std::string format_mode_banner(ControlMode mode, std::uint16_t width, const BannerLabels& labels, qv::UiLanguage lang);
std::string banner_label(const BannerLabels& labels);

// Where console writes go: standard output under its lock by default, a recorder in tests.
using ConsoleWrite = std::function<void(std::string_view)>;
void write_console(std::string_view bytes);
// As write_console, for a write that must never wait (the relay's event loop): skipped while
// another thread holds the stdout lock or standard output cannot take it now (a pipe nobody
// reads, a stopped terminal). For what is written again anyway, as the banner each second.
void write_console_now(std::string_view bytes);
// The console write that never waits for `given`: write_console_now in place of write_console,
// a recorder as it is.
ConsoleWrite console_write_now(const ConsoleWrite& given);

// ESC ] 2 ; banner BEL with the width from the size word's upper half.
void print_mode_banner(ControlMode mode, std::uint32_t size_word, const BannerLabels& labels,
                       const ConsoleWrite& write = write_console);
// Held back while a notice is shown; the width is the GUI host's when it gave a size (`gui`),
// else the size word's.
void refresh_mode_banner(ControlMode mode, TitleSlot& title, std::uint32_t size_word,
                         std::optional<platform::TermSize> gui, const BannerLabels& labels,
                         const ConsoleWrite& write = write_console);
// Clears the notice and always writes.
void force_mode_banner(ControlMode mode, TitleSlot& title, std::uint32_t size_word,
                       std::optional<platform::TermSize> gui, const BannerLabels& labels,
                       const ConsoleWrite& write = write_console);

void write_product_title(const ConsoleWrite& write = write_console);
// The title the window had before the session, kept on the terminal's title stack (CSI 22;0 t)
// and put back from it (CSI 23;0 t). A terminal without the stack ignores both and keeps
// "quorvane".
void save_window_title(const ConsoleWrite& write = write_console);
void restore_window_title(const ConsoleWrite& write = write_console);
// Clears the local screen when the pseudo terminal becomes smaller than the GUI's console.
void clear_console_if_smaller(std::uint16_t cols, std::uint16_t rows, std::optional<platform::TermSize> gui,
                              const ConsoleWrite& write = write_console);
void disable_focus_reporting(const ConsoleWrite& write = write_console);

std::uint32_t size_word(platform::TermSize size);
platform::TermSize size_from_word(std::uint32_t word);

}  // namespace qv::session
