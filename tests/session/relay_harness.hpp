#pragma once
// A paired session over the loopback relay, with the scripted app as its peer: the program
// connects and pairs as the pairing flow does, the session runs on a loop thread under a
// watchdog, and the test speaks as the app.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/launch_target.hpp"
#include "link/secure_session.hpp"
#include "platform/pty.hpp"
#include "session/session_runner.hpp"
#include "support/deadline.hpp"
#include "support/loopback_relay.hpp"
#include "support/mirror_test_util.hpp"
#include "support/scripted_app.hpp"

namespace qv::session::test {

class RelaySessionHarness {
 public:
  // The program's own way to the relay, when it is not the app's: `through` is given the relay's
  // port and answers the address the program connects to (a proxy in front of the relay).
  struct ProgramRoute {
    std::function<std::string(std::uint16_t relay_port)> through;
    std::chrono::milliseconds send_timeout{10000};
  };

  // Starts the relay, the program's session for `target` and the app, and waits for the pairing.
  // With `keyboard`, a raw terminal of that size is the local keyboard (`type_locally`). What
  // the local terminal is shown goes to `options.write_local` when set, else nowhere. The
  // session is ended, failing the test, once it has run for `session_limit`.
  RelaySessionHarness(qv::LaunchTarget target, RunnerOptions options,
                      std::optional<platform::TermSize> keyboard = std::nullopt,
                      std::optional<ProgramRoute> route = std::nullopt,
                      std::chrono::milliseconds session_limit = std::chrono::seconds(120));
  // Ends the session if the test has not (its child is killed) and joins the loop.
  ~RelaySessionHarness();
  RelaySessionHarness(const RelaySessionHarness&) = delete;
  RelaySessionHarness& operator=(const RelaySessionHarness&) = delete;

  const std::string& relay_url() const { return relay_url_; }
  link::testing::LoopbackRelay& relay() { return relay_; }

  void send(proto::PlainMsg message);
  // Seals payload bytes as they are (encoded, and framed for compression or not) as a message
  // of `kind`: messages no encoder of this program would make.
  void send_payload(std::string_view kind, std::span<const std::uint8_t> payload);
  void type(std::uint64_t seq, std::string_view text);
  void type(std::uint64_t seq, std::string_view text, std::string stream);
  // Bytes from the local user, as a terminal delivers them.
  void type_locally(std::string_view bytes);
  // Leaves the room for `away`, then joins again with the same key pair and salt.
  void app_reconnect(std::chrono::milliseconds away);
  // Another app takes the room: new key pair and salt, so new keys, and nothing of the screen.
  void app_rejoin_with_new_keys();
  // A copy of the app as it stands (key pair and salt), to join on its own later; and what it
  // joins with.
  std::unique_ptr<link::testing::ScriptedApp> app_twin() const { return app_->twin(); }
  const link::testing::PairingUriFields& pairing_uri() const { return *uri_; }
  // resume_v2 from what `model` holds and the last acknowledged input.
  void send_resume();
  // Reads what the program sends until `done` holds. When it does not within `limit` or 500
  // frames, the test fails naming `what`, the child is killed (so the session ends), and the
  // result is false; the app's connection is then closed, so nothing more can be read.
  bool read_until(const std::function<bool()>& done, const char* what,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads what the program sends for about `span` (to the first frame after it), or until `done`
  // holds, as many frames as come; never fails the test. Whether `done` held. For stretches in
  // which the program keeps sending: 30 s without a frame closes the app's connection.
  bool read_for(std::chrono::milliseconds span, const std::function<bool()>& done = {});
  // A row of the app's screen reads exactly `text`.
  bool shows(std::string_view text) const {
    return std::any_of(model.screen.begin(), model.screen.end(),
                       [&](const auto& r) { return mirror::test::row_text(r) == text; });
  }
  template <class T>
  bool got() const {
    return std::any_of(received.begin(), received.end(), [](const auto& m) { return std::holds_alternative<T>(m); });
  }

  // Waits for the session's end: its result, or nothing when it could not start. Also fails the
  // test with the pairing's failure, if any.
  std::optional<Result<platform::ExitStatus>> finish();

  std::vector<proto::PlainMsg> received;
  mirror::test::AppModel model;

  // What the app does when it meets the program again after a reconnect (the program's, seen as
  // its peer_joined, or its own): nothing, or resume from what it holds.
  enum class OnRejoin { Nothing, Resume };
  OnRejoin on_rejoin = OnRejoin::Nothing;
  // Off: a patch the app cannot apply (for another snapshot, or after a gap) fails the test. On:
  // it is counted and answered with a snapshot request, as an app does.
  bool snapshot_on_unusable_patch = false;
  std::size_t unusable_patches = 0;
  // Where in `received` the messages after each reconnect begin.
  std::vector<std::size_t> rejoined_at;
  // On: each screen message is acknowledged with render_ack_v2 as the app draws it, as a real
  // app keeps talking while it reads.
  bool acknowledge_renders = false;
  // On: a frame the app cannot open is counted in `unopened` rather than failing the test (frames
  // the relay still held for an app that has gone).
  bool count_unopened = false;
  std::size_t unopened = 0;

 private:
  void take(proto::PlainMsg message);
  // One frame from the program: opened and taken, or its rejoin noted.
  void take_frame(const std::vector<std::uint8_t>& bytes);
  void rejoined();

  link::testing::LoopbackRelay relay_;
  std::string relay_url_;
  asio::io_context ctx_;
  std::optional<Result<platform::ExitStatus>> result_;
  std::string failure_;
  std::optional<qv::testing::Watchdog> watchdog_;
  std::thread loop_;
  std::optional<link::testing::ScriptedApp> app_{std::in_place};
  std::optional<link::testing::PairingUriFields> uri_;
  std::optional<link::SecureSession> secure_;
  std::optional<platform::PtyPair> keyboard_;
  std::optional<platform::PtyWriter> keys_;
  std::uint64_t last_ack_ = 0;
  bool asked_snapshot_ = false;
};

}  // namespace qv::session::test
