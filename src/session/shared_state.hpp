#pragma once
// The state one paired session shares among its tasks and threads (gathered in its
// `SessionContext`): the pseudo terminal's master (what is known about the app is the
// `AppLinkState`'s, the secure sessions and their keys the `SecureChannel`'s).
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

}  // namespace qv::session
