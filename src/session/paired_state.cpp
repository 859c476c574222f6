/*
 * Helpers the session's tasks call to queue outbound messages, show a notice, fit the terminal's
 * size and report the link state. They keep no state of their own: what lasts is in the channel,
 * title slot or observer passed in.
 */
#include "session/paired_state.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "base/log.hpp"
#include "session/mode_banner.hpp"

namespace qv::session {

asio::awaitable<bool> queue_outbound_message(Channel<OutboundItem>& outbound, proto::PlainMsg message) {
  // A named item: temporaries inside a co_await expression are not safe with this compiler.
  OutboundItem item = OutboundMessage{std::make_unique<proto::PlainMsg>(std::move(message))};
  bool queued = co_await outbound.async_send(std::move(item));
  co_return queued;
}

bool offer_outbound_message(Channel<OutboundItem>& outbound, proto::PlainMsg message) {
  return outbound.try_send(OutboundMessage{std::make_unique<proto::PlainMsg>(std::move(message))});
}

void print_notice_once(TitleSlot& title, std::string_view text, const ConsoleWrite& write) {
  // The exchange tests and sets the flag in one step. The flag belongs to the slot, not to the
  // text, so a second, different notice is dropped too.
  if (title.notice_shown.exchange(true)) return;
  write(fmt::format("\x1b]2;{}\x07", text));
}

platform::TermSize effective_pty_size(std::uint16_t cols, std::uint16_t rows, std::optional<platform::TermSize> gui) {
  std::uint32_t c = cols, r = rows;
  // A GUI size with a zero side counts as none. App 120x40 with GUI 100x50 gives 100x40 before the
  // clamp.
  if (gui && gui->cols && gui->rows) {
    c = std::min<std::uint32_t>(c, gui->cols);
    r = std::min<std::uint32_t>(r, gui->rows);
  }
  return clamp_term_size(c, r);
}

std::uint16_t codex_min_columns(std::string_view kind, std::uint16_t cols) {
  return kind == "codex" ? std::max<std::uint16_t>(cols, 53) : cols;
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

std::string random_run_id() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char b[4];
  randombytes_buf(b, sizeof b);
  std::string id;
  // A byte of 200 picks index 200 % 62 = 14, the letter E.
  for (unsigned char x : b) id += kAlphabet[x % 62];
  return id;
}

}  // namespace qv::session
