/*
 * Builds the window title that shows the control mode and sends short control sequences to the
 * local terminal. A title goes from banner_label through format_mode_banner to write_banner, which
 * wraps it in a title sequence and hands it to the given ConsoleWrite. By default that is
 * write_console, which takes the stdout lock and drops the bytes while the terminal is handed
 * over. The notice flag in TitleSlot silences refresh_mode_banner, while force_mode_banner clears
 * it and writes regardless.
 */
#include "session/mode_banner.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "platform/console.hpp"

namespace qv::session {

// Kind and project are joined only when both are set and differ: "claude" with "app" gives
// "claude·app", but "claude" with "claude" gives just "claude".
std::string banner_label(const BannerLabels& labels) {
  if (!labels.kind) return labels.project.value_or("quorvane");
  if (!labels.project || *labels.project == *labels.kind) return *labels.kind;
  return fmt::format("{}\u00b7{}", *labels.kind, *labels.project);
}

namespace {

// Byte length of the first `count` characters of valid UTF-8 text.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. Stopping at
    // the start of the next character keeps the cut between characters: "a·b" with count 2 gives 3
    // bytes.
    if ((b & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
  }
  return i;
}

std::uint16_t banner_width(std::uint32_t word, std::optional<platform::TermSize> gui) {
  if (gui) return gui->cols;
  return static_cast<std::uint16_t>(word >> 16);
}

void write_banner(ControlMode mode, std::uint16_t width, const BannerLabels& labels, const ConsoleWrite& write) {
  auto text = format_mode_banner(mode, width, labels, qv::detect_ui_language());
  write(fmt::format("\x1b]2;{}\x07", text));
}

}  // namespace

std::string format_mode_banner(ControlMode mode, std::uint16_t width, const BannerLabels& labels, qv::UiLanguage lang) {
  std::string_view mode_text = mode == ControlMode::Local ? qv::pick(lang, "Local/App off", "本地/App关")
                                                          : qv::pick(lang, "Remote/App on", "远程/App开");
  std::string_view hint = qv::pick(lang, "Ctrl+G to toggle", "按 Ctrl+G 切换");
  std::string text = fmt::format("{} 【{}】{}", banner_label(labels), mode_text, hint);
  // Counts characters, not screen cells. Width 80 keeps 79; widths 0 to 2 keep 1, and the test
  // also stops width - 1 from wrapping at 0.
  std::size_t keep = width > 2 ? width - 1u : 1u;
  text.resize(utf8_prefix_bytes(text, keep));
  return text;
}

void write_console(std::string_view bytes) {
  std::lock_guard lock(platform::stdout_mutex());
  // Given back for a stop, the terminal is the shell's until it is taken back.
  if (platform::terminal_handed_over()) return;
  (void)platform::write_stdout(bytes);
}

void write_console_now(std::string_view bytes) {
  // Neither check may block: the lock is only tried, and the poll has a zero timeout. Polling
  // under the lock keeps other writers that take it from using up the room before the write.
  std::unique_lock lock(platform::stdout_mutex(), std::try_to_lock);
  if (!lock.owns_lock() || platform::terminal_handed_over()) return;
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  // Writable: a pipe has a page free, a terminal room enough for a short sequence.
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
  (void)platform::write_stdout(bytes);
}

ConsoleWrite console_write_now(const ConsoleWrite& given) {
  using Plain = void (*)(std::string_view);
  // target() is non-null only when the function object holds exactly this function pointer type,
  // so a lambda that calls write_console is returned as given.
  const Plain* plain = given.target<Plain>();
  if (plain && *plain == &write_console) return write_console_now;
  return given;
}

void print_mode_banner(ControlMode mode, std::uint32_t word, const BannerLabels& labels, const ConsoleWrite& write) {
  write_banner(mode, static_cast<std::uint16_t>(word >> 16), labels, write);
}

void refresh_mode_banner(ControlMode mode, TitleSlot& title, std::uint32_t word, std::optional<platform::TermSize> gui,
                         const BannerLabels& labels, const ConsoleWrite& write) {
  if (title.notice_shown.load()) return;
  write_banner(mode, banner_width(word, gui), labels, write);
}

void force_mode_banner(ControlMode mode, TitleSlot& title, std::uint32_t word, std::optional<platform::TermSize> gui,
                       const BannerLabels& labels, const ConsoleWrite& write) {
  // Left set, the flag would go on holding back refresh_mode_banner after this write.
  title.notice_shown.store(false);
  write_banner(mode, banner_width(word, gui), labels, write);
}

void write_product_title(const ConsoleWrite& write) { write("\x1b]2;quorvane\x07"); }

void save_window_title(const ConsoleWrite& write) { write("\x1b[22;0t"); }

void restore_window_title(const ConsoleWrite& write) { write("\x1b[23;0t"); }

void clear_console_if_smaller(std::uint16_t cols, std::uint16_t rows, std::optional<platform::TermSize> gui,
                              const ConsoleWrite& write) {
  // Attributes are reset first so that the erase does not use the current colours, and the cursor
  // is homed because 2J leaves it in place. One smaller dimension is enough: 100x40 clears for a
  // GUI of 120x40.
  if (gui && (rows < gui->rows || cols < gui->cols)) write("\x1b[0m\x1b[2J\x1b[H");
}

void disable_focus_reporting(const ConsoleWrite& write) { write("\x1b[?1004l"); }

// Columns go in the upper half and rows in the lower: 80 by 24 is 0x00500018. size_from_word and
// the banner width rely on this layout.
std::uint32_t size_word(platform::TermSize size) { return (static_cast<std::uint32_t>(size.cols) << 16) | size.rows; }

platform::TermSize size_from_word(std::uint32_t word) {
  return {static_cast<std::uint16_t>(word >> 16), static_cast<std::uint16_t>(word & 0xFFFF)};
}

}  // namespace qv::session
