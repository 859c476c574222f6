#pragma once
// The state one paired session shares among its tasks and threads (gathered in its
// `SessionContext`): the pseudo terminal's master and what is known about the app (the secure
// sessions and their keys are the `SecureChannel`'s).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/pty.hpp"

namespace qv::session {

template <class T>
struct Locked {
  std::mutex mu;
  T value;
};

// The pseudo terminal's master, taken out and dropped to close it.
struct SharedPtyMaster {
  std::mutex mu;
  std::optional<platform::PtyMaster> master;
};

struct AppFlags {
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
};

}  // namespace qv::session
