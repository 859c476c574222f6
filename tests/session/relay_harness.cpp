/*
 * Runs the program's half of a paired session as a coroutine on a loop thread while the test
 * thread acts as the app, so one test drives both ends. The constructor starts the loop, then
 * joins as the app and keeps the resulting keys in secure_, which sending seals with and reading
 * opens with. Incoming frames go from read_until or read_for through take_frame to take, which
 * updates the model and the received list; send_resume builds its request from that state. The
 * loop thread leaves its outcome in result_ or failure_, which finish reads after joining it.
 */
#include "session/relay_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <termios.h>

#include <stdexcept>

#include "link/aead.hpp"
#include "link/relay_transport.hpp"
#include "link/relay_url.hpp"
#include "session/relay_session.hpp"

namespace qv::session::test {

using namespace std::chrono_literals;

RelaySessionHarness::RelaySessionHarness(qv::LaunchTarget target, RunnerOptions options,
                                         std::optional<platform::TermSize> keyboard, std::optional<ProgramRoute> route,
                                         std::chrono::milliseconds session_limit)
    : relay_url_(relay_.url()) {
  link::PairingSession pairing_session = link::new_pairing_session(relay_url_, target.kind);
  auto pairing = std::make_shared<link::PairingContext>(std::nullopt, pairing_session);
  // Only the program takes the route: the app's URI and target.relay keep the relay's direct
  // address.
  const std::string program_relay = route ? route->through(relay_.port()) : relay_url_;
  link::RelayClientOptions client;
  if (route) client.send_timeout = route->send_timeout;
  auto connect = std::make_shared<link::RelayConnectTarget>(
      link::RelayConnectTarget{link::relay_ws_url(program_relay, pairing_session.room, "cli"), pairing});
  target.relay = relay_url_;
  options.relay_silence = std::chrono::hours(1);  // a slow machine must not trip it mid-test
  options.console_in = -1;
  if (keyboard) {
    auto kbd = platform::open_pty(*keyboard);
    if (!kbd) throw std::runtime_error("harness: no keyboard terminal: " + kbd.error().message());
    termios tio{};
    ::tcgetattr(kbd->slave.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(kbd->slave.get(), TCSANOW, &tio);
    auto w = kbd->master.take_writer();
    if (!w) throw std::runtime_error("harness: no keyboard writer: " + w.error().message());
    keys_.emplace(std::move(*w));
    keyboard_.emplace(std::move(*kbd));
    // A bare descriptor: keyboard_ owns it and must stay in place until the loop thread has been
    // joined.
    options.console_in = keyboard_->slave.get();
  }
  options.raw_mode = false;
  options.console = [](std::string_view) {};
  if (!options.write_local) options.write_local = [](std::string_view) { return 0; };
  // The coroutine runs on after the constructor returns, so it captures the locals by copy;
  // through `this` it writes only failure_ and result_.
  asio::co_spawn(
      ctx_,
      [this, pairing, connect, client, pairing_session, target, options]() -> asio::awaitable<void> {
        auto t = co_await link::connect_relay(*connect, client);
        if (!t) {
          failure_ = t.error().message();
          co_return;
        }
        // Wait for the app as the pairing flow does: its peer_joined gives the keys.
        std::optional<link::SessionKeys> keys;
        while (!keys) {
          auto m = co_await t->reader.next();
          if (m.kind != link::LinkMessage::Kind::Binary) {
            failure_ = "relay ended before the app joined";
            co_return;
          }
          auto f = proto::decode_outer_frame(m.bytes);
          // A frame that does not decode, is refused or yields no keys is passed over and the wait
          // goes on.
          if (!f) continue;
          auto admitted = link::admit_app_peer(*pairing, *f);
          if (admitted && *admitted) keys = **admitted;
        }
        // Named first: a temporary argument inside a co_await expression is not safe with this compiler.
        link::PairedLink paired;
        paired.target = target;
        paired.room_id = pairing_session.room;
        paired.keys = *keys;
        paired.pairing = pairing;
        paired.link = link::relay_link(std::move(*t), connect);
        // Set only here, so a failed connection or pairing leaves result_ empty and finish returns
        // nothing.
        result_ = co_await run_relay_session(std::move(paired), options);
      },
      [](std::exception_ptr e) {
        // Rethrown out of ctx_.run() on a thread that does not catch it, so an unexpected
        // exception terminates the test program instead of passing unnoticed.
        if (e) std::rethrow_exception(e);
      });
  // Killing the child ends the session the way it ends in use; the loop is stopped only when even
  // that does not end it.
  watchdog_.emplace(
      session_limit, "the paired relay session to end", [] { qv::testing::kill_child_processes(); },
      [this] { ctx_.stop(); });
  // The coroutine must be spawned before this: run() returns at once when the context has no work.
  loop_ = std::thread([this] { ctx_.run(); });

  link::testing::PairingUriFields uri{relay_url_, pairing_session.room, target.kind, pairing_session.cli_public_key,
                                      pairing_session.token};
  uri_ = uri;
  app_->join(uri);
  secure_.emplace(link::new_secure_session(pairing_session.room, app_->await_cli()));
}

RelaySessionHarness::~RelaySessionHarness() {
  // After finish the thread is already joined and nothing is killed. Otherwise the join has to
  // come before the members are destroyed, because the coroutine runs on ctx_ and may hold the
  // keyboard's descriptor.
  if (loop_.joinable()) {
    qv::testing::kill_child_processes();
    loop_.join();
  }
}

void RelaySessionHarness::send(proto::PlainMsg message) {
  auto f = link::encode_secure_frame(*secure_, proto::Direction::AppToCli, std::move(message));
  // A fatal assertion returns from this method alone: the test is marked failed, nothing is sent,
  // and the caller carries on.
  ASSERT_TRUE(f.ok()) << f.error().message();
  app_->send(*f);
}

void RelaySessionHarness::send_payload(std::string_view kind, std::span<const std::uint8_t> payload) {
  constexpr proto::Direction dir = proto::Direction::AppToCli;
  auto& next = secure_->next_send_seq[static_cast<std::size_t>(dir)];
  // The number comes from the session's own counter and is spent even if sealing fails. The nonce
  // is derived from it, so using one twice under the same keys would repeat a nonce.
  const std::uint64_t seq = next++;
  auto sealed = link::aead_seal(secure_->keys, dir, secure_->room_id, seq, kind, payload);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  auto frame =
      proto::encode_outer_frame(proto::DataFrame{secure_->room_id, dir, seq, link::frame_nonce(dir, seq), *sealed});
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  app_->send(*frame);
}

void RelaySessionHarness::type(std::uint64_t seq, std::string_view text) { type(seq, text, "app"); }

void RelaySessionHarness::type(std::uint64_t seq, std::string_view text, std::string stream) {
  send(proto::InputEventV2{std::move(stream), seq, std::vector<std::uint8_t>(text.begin(), text.end())});
}

void RelaySessionHarness::type_locally(std::string_view bytes) {
  ASSERT_TRUE(keys_) << "the harness was started without a keyboard";
  auto w = keys_->write_all(bytes);
  ASSERT_TRUE(w.ok()) << w.error().message();
}

void RelaySessionHarness::app_reconnect(std::chrono::milliseconds away) {
  app_->leave();
  std::this_thread::sleep_for(away);
  app_->join(*uri_);
  (void)app_->await_cli();  // the same keys: the app's pair and salt are unchanged
  rejoined();
}

void RelaySessionHarness::app_rejoin_with_new_keys() {
  app_->leave();
  app_.emplace();
  app_->join(*uri_);
  secure_.emplace(link::new_secure_session(uri_->room, app_->await_cli()));
  // The new app has seen nothing, so a resume from here names no run or snapshot and acknowledges
  // input 0. The received list is kept; rejoined_at marks where the new app's part begins.
  model = mirror::test::AppModel{};
  last_ack_ = 0;
  asked_snapshot_ = false;
  rejoined();
}

void RelaySessionHarness::rejoined() {
  rejoined_at.push_back(received.size());
  if (on_rejoin == OnRejoin::Resume) send_resume();
}

void RelaySessionHarness::send_resume() {
  proto::ResumeV2 r;
  if (!model.run_id.empty()) r.terminal_run_id = model.run_id;
  if (model.snapshots > 0) r.last_snapshot_id = model.snapshot_id;
  r.last_applied_state_seq = model.state_seq;
  r.input_stream_id = "app";
  r.last_input_ack = last_ack_;
  send(r);
}

void RelaySessionHarness::take(proto::PlainMsg m) {
  if (auto* p = std::get_if<proto::TerminalPatchV2>(&m); p && snapshot_on_unusable_patch) {
    // A usable patch has the model's run and snapshot and starts right after its state: at state 7
    // the next must start at 8, and one starting at 9 is a gap. Unusable ones are recorded in
    // received but never reach the model.
    if (p->terminal_run_id != model.run_id || p->base_snapshot_id != model.snapshot_id ||
        p->from_state_seq != model.state_seq + 1) {
      ++unusable_patches;
      // One request stands until a snapshot arrives: three unusable patches in a row count as
      // three but ask once.
      if (!std::exchange(asked_snapshot_, true)) {
        auto reason = p->base_snapshot_id != model.snapshot_id ? proto::SnapshotRequestReason::MissingBase
                                                               : proto::SnapshotRequestReason::SeqGap;
        send(proto::RequestSnapshotV2{p->terminal_run_id, reason, model.cols, model.rows});
      }
      received.push_back(std::move(m));
      return;
    }
  }
  if (std::holds_alternative<proto::TerminalSnapshotV2>(m)) asked_snapshot_ = false;
  if (std::holds_alternative<proto::TerminalSnapshotV2>(m) || std::holds_alternative<proto::TerminalPatchV2>(m))
    model.apply(m);
  if (auto* a = std::get_if<proto::InputAckV2>(&m)) last_ack_ = a->highest_contiguous_input_seq;
  received.push_back(std::move(m));
}

void RelaySessionHarness::take_frame(const std::vector<std::uint8_t>& bytes) {
  auto outer = proto::decode_outer_frame(bytes);
  if (!outer) return;
  // The program's peer_joined after the pairing: it has connected again.
  if (auto* pj = std::get_if<proto::PeerJoinedFrame>(&*outer); pj && pj->role == proto::Role::Cli) {
    rejoined();
    return;
  }
  if (!std::holds_alternative<proto::DataFrame>(*outer)) return;
  auto m = link::open_secure_frame(*secure_, proto::Direction::CliToApp, *outer);
  if (!m.ok() || !*m) {
    if (count_unopened) {
      ++unopened;
    } else {
      ADD_FAILURE() << "a frame the app cannot open";
    }
    return;
  }
  // Worked out before take, which moves the message away.
  const bool screen =
      std::holds_alternative<proto::TerminalSnapshotV2>(**m) || std::holds_alternative<proto::TerminalPatchV2>(**m);
  take(std::move(**m));
  // Sent after take, so it names the state the model now holds; for a patch set aside as unusable,
  // that is still the old state.
  if (acknowledge_renders && screen) send(proto::RenderAckV2{model.run_id, model.snapshot_id, model.state_seq});
}

bool RelaySessionHarness::read_until(const std::function<bool()>& done, const char* what,
                                     std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int frames = 0; frames < 500 && !done(); ++frames) {
    // Rounded up, so 0.4 ms left becomes a 1 ms read rather than ending the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto bytes = app_->read_for(left);
    if (!bytes) break;
    take_frame(*bytes);
  }
  // Asked again because the last frame allowed may be the one that satisfied it.
  if (done()) return true;
  ADD_FAILURE() << "waited in vain for " << what << " (" << limit.count() << " ms, at most 500 frames)";
  qv::testing::kill_child_processes();
  return false;
}

bool RelaySessionHarness::read_for(std::chrono::milliseconds span, const std::function<bool()>& done) {
  // Each read may wait longer than the span: a read that times out closes the app's connection,
  // and this is for stretches in which the program keeps sending.
  const auto end = std::chrono::steady_clock::now() + span;
  // The span is checked only between reads, so a read begun just before its end still waits for
  // its frame. Without a predicate the result is false.
  while (!(done && done()) && std::chrono::steady_clock::now() < end) {
    auto bytes = app_->read_for(30s);
    if (!bytes) break;
    take_frame(*bytes);
  }
  return done && done();
}

std::optional<Result<platform::ExitStatus>> RelaySessionHarness::finish() {
  if (loop_.joinable()) loop_.join();
  // Disarmed only after the join, so the session limit still covers the wait above.
  watchdog_.reset();
  EXPECT_EQ(failure_, "");
  return std::move(result_);
}

}  // namespace qv::session::test
