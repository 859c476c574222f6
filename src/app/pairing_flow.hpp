#pragma once
// The command-line pairing flow: check the relay, open the log, create the pairing, make the
// first relay connection, save and show the pairing, wait for the app (reconnecting while the
// link drops), record the session and hand over to the relay session.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/env.hpp"
#include "base/launch_target.hpp"
#include "base/ui_language.hpp"
#include "app/qr_command.hpp"
#include "link/crypto.hpp"
#include "link/link.hpp"
#include "link/pairing.hpp"
#include "link/relay_health.hpp"
#include "link/relay_transport.hpp"
#include "base/result.hpp"
#include "session/session_observer.hpp"

namespace qv::app {

// Completes when the user interrupts (Ctrl-C).
using InterruptWait = std::function<boost::asio::awaitable<void>()>;

// SIGINT on `ex`'s loop, for the life of what is returned. Once it came, every wait (the one it
// came during, and each later one) completes at once: a wait that loses its race to the work it
// watches has still taken the signal, and the user pressed Ctrl-C once.
InterruptWait sigint_interrupt(const boost::asio::any_io_executor& ex);

// What the flow touches outside itself. The defaults are the real console, clock and files;
// tests replace them.
struct PairingFlowIo {
  qv::UiLanguage lang = qv::detect_ui_language();
  std::ostream* err = nullptr;   // standard error when null
  const qv::Env* env = nullptr;  // the process environment when null (recent.json location, the display)
  link::RelayClientOptions client;
  std::chrono::milliseconds health_timeout = link::kHealthTimeout;
  link::RelaySleeper sleeper;  // back-off pauses; a timer when empty
  InterruptWait interrupt;     // SIGINT when empty
  std::function<Result<std::optional<std::filesystem::path>>(const std::filesystem::path&)>
      init_log;  // qv::init_log_file
  std::string image_opener = "xdg-open";
  // The terminal `err` shows on, none when it is no terminal: where the pairing image is not
  // opened, the QR code is drawn there. When empty: that of pairing_screen_fd() when `err` is
  // null, else none.
  std::function<std::optional<OutputTerminal>()> err_terminal;
  // What the caller prints right after the pairing screen (the launcher's waiting screen): the
  // drawing leaves room for it, so it does not scroll the code away.
  std::string shown_after_code;
  // The terminal the user types on (-1: none). Until the app joins there is no session to take
  // keys (a Ctrl+G would switch a mode that does not exist yet): pair_and_run shows none of
  // them, and drops them before the session starts. Its hangup ends every wait until then as
  // SIGHUP would, and so does a Ctrl-C typed there where it is not the controlling terminal
  // (TerminalWatch, terminal_watch.hpp).
  int console_in_fd = -1;
  // Told of the established session; this process's GUI host when empty.
  std::shared_ptr<session::SessionObserver> observer;
};

// The terminal the pairing screen is seen on when no stream is given: standard error's, or
// standard output's where only that one is a terminal (with `2>log` the user would see nothing
// while the pairing waits). The screen goes to standard error in any case, and also to standard
// output then, with the drawing of the code.
int pairing_screen_fd();

struct PreparedPairing {
  link::RelayTransport transport;
  qv::LaunchTarget target;
  link::PairingSession session;
  std::shared_ptr<link::PairingContext> pairing;
  std::shared_ptr<link::RelayConnectTarget> connect_target;
  std::filesystem::path project;
  uint64_t created_at = 0;
};

using link::PairedLink;
using link::RelaySessionRunner;

boost::asio::awaitable<Result<PreparedPairing>> prepare_pairing(qv::LaunchTarget target, std::string relay,
                                                                PairingFlowIo io);

// The keys that end the wait for the app on the launcher's waiting screen.
enum class PairingControl { Esc, CtrlC };

// Where the wait for the app takes keys from. ready() completes once next() has something (a key
// or the key reader's error) and takes nothing, so a wait that loses its race to a relay message
// loses no key; next() then takes it. The command-line flow's only key is the interrupt (CtrlC).
class ControlKeys {
 public:
  virtual ~ControlKeys() = default;
  virtual boost::asio::awaitable<void> ready() = 0;
  virtual Result<PairingControl> next() = 0;
};

// How the wait for the app ended: joined (with the current connection), a relay error frame, a
// key, or the key reader's error.
struct AppJoined {
  link::RelayWriter writer;
  link::RelayReader reader;
  link::SessionKeys keys;
};
struct AppRejected {
  std::string message;
};
using AppWaitOutcome = std::variant<AppJoined, AppRejected, PairingControl, Error>;

// Waits for the app on the prepared connection, dropping frames it cannot use (logged) and
// reconnecting with back-off while the link is down; every wait also watches `keys`.
boost::asio::awaitable<AppWaitOutcome> wait_for_app(PreparedPairing& prepared, const PairingFlowIo& io,
                                                    ControlKeys& keys);

// After the app joined: the log line, the recent-session record, then the relay session. Ends
// with the child's exit status.
boost::asio::awaitable<Result<platform::ExitStatus>> run_joined_session(PreparedPairing& prepared, AppJoined joined,
                                                                        const PairingFlowIo& io,
                                                                        RelaySessionRunner run_session);

boost::asio::awaitable<Result<platform::ExitStatus>> pair_and_run(qv::LaunchTarget target, std::string relay,
                                                                  RelaySessionRunner run_session, PairingFlowIo io);

// The dispatch's entry: runs pair_and_run on an event loop of its own until it ends.
Result<platform::ExitStatus> run_pair_and_run(const qv::LaunchTarget& target, const std::string& relay,
                                              RelaySessionRunner run_session, PairingFlowIo io = {});

// Saves the session file, adds the .gitignore entry and makes sure the QR image directory can be
// used: a `.quorvane` or `.quorvane/pairing` that is a link (or not a directory) ends the pairing
// before anything is written through it, and so does a session file or QR image that git tracks
// (refuse_tracked_pairing_files).
Result<void> persist_pairing_session(const std::filesystem::path& project, const std::filesystem::path& path,
                                     const link::PairingSession& session, uint64_t created_at);

// Logs the established secure session (naming the observer's GUI session id when it has one) and
// reports "syncing" to the observer.
void log_session_established(session::SessionObserver& observer);

Error cancelled_by_user_error();
// True when the error or one of its causes reads exactly "cancelled by user".
bool is_cancelled_by_user(const Error& error);

}  // namespace qv::app
