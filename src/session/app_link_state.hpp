#pragma once
// What is known about the app's side of the link, changed in one place: each event below sets the
// flags it concerns and reports the link state it brings to the session's observer. The flags are
// read by the tasks and threads of the session (atomics, `live` under its lock).
#include <atomic>
#include <cstdint>
#include <memory>

#include "session/session_observer.hpp"
#include "session/shared_state.hpp"

namespace qv::session {

enum class PeerJoinOutcome { NotAJoin, SameKeys, NewKeys };

class AppLinkState {
 public:
  explicit AppLinkState(std::shared_ptr<SessionObserver> observer = std::make_shared<SessionObserver>())
      : observer_(std::move(observer)) {}

  // The app joined: with the same keys it is live again; with new keys it syncs from scratch
  // (its extras off until its hello, a new key generation). NotAJoin changes nothing.
  void joined(PeerJoinOutcome how);
  // The relay said the app has left.
  void left();
  // The connection is gone: the app is neither present nor live until it joins again. Not told
  // to the observer: the app has not left.
  void lost();
  // The app's resume was answered: it is live.
  void resumed();
  // The app's hello: the capabilities it offered.
  void hello(bool incremental_attrs, bool terminal_streams);
  // Local mode closed the link: the app stays away until it joins again.
  void local_mode() { present.store(false); }

  std::atomic<bool> present{true};
  Locked<bool> live{};  // under its mutex
  std::shared_ptr<std::atomic<bool>> incremental_attrs = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> terminal_streams{false};
  std::atomic<std::uint64_t> key_generation{1};
  // Every admitted join of the app, counted before `present` is set: what was sent before it may
  // never have reached the app.
  std::atomic<std::uint64_t> joins{0};
  std::atomic<bool> snapshot_request_pending{false};

  bool is_live() {
    std::lock_guard lock(live.mu);
    return live.value;
  }
  void set_live(bool v) {
    std::lock_guard lock(live.mu);
    live.value = v;
  }

 private:
  std::shared_ptr<SessionObserver> observer_;
};

}  // namespace qv::session
