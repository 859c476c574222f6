#pragma once
// The state one paired session shares among its tasks and threads (gathered in its
// `SessionContext`): the pseudo terminal's master, the two secure sessions and their keys, and
// what is known about the app.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/crypto.hpp"
#include "link/secure_session.hpp"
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

struct SharedSecure {
  std::shared_ptr<Locked<link::SecureSession>> output;
  std::shared_ptr<Locked<link::SecureSession>> input;
  std::shared_ptr<Locked<link::SessionKeys>> keys;
};

struct AppFlags {
  std::atomic<bool> present{true};
  Locked<bool> live{};  // under its mutex
  std::shared_ptr<std::atomic<bool>> incremental_attrs = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> terminal_streams{false};
  std::atomic<std::uint64_t> key_generation{1};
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

SharedSecure make_shared_secure(const std::string& room_id, const link::SessionKeys& keys);

}  // namespace qv::session
