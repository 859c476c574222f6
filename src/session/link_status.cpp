/*
 * Formats link state changes into a log line and an observer call, and writes a title notice
 * guarded by the slot's flag.
 */
#include "session/link_status.hpp"

#include <fmt/format.h>

#include <string>

#include "base/log.hpp"

namespace qv::session {

void print_notice_once(TitleSlot& title, std::string_view text, const ConsoleWrite& write) {
  // Setting the flag and reading its old value is one step, so a repeated call writes nothing.
  if (title.notice_shown.exchange(true)) return;
  write(fmt::format("\x1b]2;{}\x07", text));
}

void report_app_terminal_status(link::LinkState state, SessionObserver& observer) {
  const std::string_view word = link::link_state_word(state);
  if (auto id = observer.session_id()) {
    qv::write_log_line("INFO", fmt::format("app terminal {} gui_session={}", word, *id));
  } else {
    qv::write_log_line("INFO", fmt::format("app terminal {}", word));
  }
  observer.link_state(state);
}

}  // namespace qv::session
