#pragma once
// A paired session over the loopback relay, with the scripted app as its peer: the program
// connects and pairs as the pairing flow does, the session runs on a loop thread under a
// watchdog, and the test speaks as the app.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/launch_target.hpp"
#include "link/secure_session.hpp"
#include "session/session_runner.hpp"
#include "support/deadline.hpp"
#include "support/loopback_relay.hpp"
#include "support/mirror_test_util.hpp"
#include "support/scripted_app.hpp"

namespace qv::session::test {

class RelaySessionHarness {
 public:
  // Starts the relay, the program's session for `target` and the app, and waits for the pairing.
  RelaySessionHarness(qv::LaunchTarget target, RunnerOptions options);
  // Ends the session if the test has not (its child is killed) and joins the loop.
  ~RelaySessionHarness();
  RelaySessionHarness(const RelaySessionHarness&) = delete;
  RelaySessionHarness& operator=(const RelaySessionHarness&) = delete;

  const std::string& relay_url() const { return relay_url_; }

  void send(proto::PlainMsg message);
  // Reads what the program sends until `done` holds. When it does not within 30 s of silence or
  // 500 frames, the test fails naming `what`, the child is killed (so the session ends), and
  // the result is false.
  bool read_until(const std::function<bool()>& done, const char* what);
  template <class T>
  bool got() const {
    return std::any_of(received.begin(), received.end(), [](const auto& m) { return std::holds_alternative<T>(m); });
  }

  // Waits for the session's end: its result, or nothing when it could not start. Also fails the
  // test with the pairing's failure, if any.
  std::optional<Result<platform::ExitStatus>> finish();

  std::vector<proto::PlainMsg> received;
  mirror::test::AppModel model;

 private:
  link::testing::LoopbackRelay relay_;
  std::string relay_url_;
  asio::io_context ctx_;
  std::optional<Result<platform::ExitStatus>> result_;
  std::string failure_;
  std::optional<qv::testing::Watchdog> watchdog_;
  std::thread loop_;
  link::testing::ScriptedApp app_;
  std::optional<link::SecureSession> secure_;
};

}  // namespace qv::session::test
