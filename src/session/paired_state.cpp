#include "session/paired_state.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "base/log.hpp"
#include "session/mode_banner.hpp"

namespace qv::session {

SharedSecure make_shared_secure(const std::string& room_id, const link::SessionKeys& keys) {
  SharedSecure s;
  s.output = std::make_shared<Locked<link::SecureSession>>();
  s.output->value = link::new_secure_session(room_id, keys);
  s.input = std::make_shared<Locked<link::SecureSession>>();
  s.input->value = link::new_secure_session(room_id, keys);
  s.keys = std::make_shared<Locked<link::SessionKeys>>();
  s.keys->value = keys;
  return s;
}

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
  if (title.notice_shown.exchange(true)) return;
  write(fmt::format("\x1b]2;{}\x07", text));
}

platform::TermSize effective_pty_size(std::uint16_t cols, std::uint16_t rows, std::optional<platform::TermSize> gui) {
  std::uint32_t c = cols, r = rows;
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

Result<PeerJoinOutcome> apply_peer_join(link::PairingContext& pairing, const proto::OuterFrame& frame,
                                        const std::string& room_id, const SharedSecure& secure) {
  auto admitted = link::admit_app_peer(pairing, frame);
  if (!admitted) return fail(admitted.error());
  if (!*admitted) return PeerJoinOutcome::NotAJoin;
  const link::SessionKeys& k = **admitted;
  {
    std::lock_guard lock(secure.keys->mu);
    if (secure.keys->value == k) return PeerJoinOutcome::SameKeys;
    secure.keys->value = k;
  }
  {
    std::lock_guard lock(secure.output->mu);
    link::rekey_secure_session(secure.output->value, room_id, k);
  }
  {
    std::lock_guard lock(secure.input->mu);
    link::rekey_secure_session(secure.input->value, room_id, k);
  }
  return PeerJoinOutcome::NewKeys;
}

std::string random_run_id() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char b[4];
  randombytes_buf(b, sizeof b);
  std::string id;
  for (unsigned char x : b) id += kAlphabet[x % 62];
  return id;
}

}  // namespace qv::session
