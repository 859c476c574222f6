#pragma once
// What a run tells whoever follows its link from outside the terminal (a desktop GUI host): the
// app link's state and the relay's error frames, and the id that host gave the run for log lines.
// The base class does nothing, which is what local runs and tests get.
//
// Threads: called on the relay loop. An implementation must not block: it queues and returns.
#include <optional>
#include <string>
#include <string_view>

namespace qv::link {

enum class LinkState { Disconnected, Syncing, Live };
// "disconnected", "syncing" or "live", as log lines name the state.
std::string_view link_state_word(LinkState state);

class LinkObserver {
 public:
  virtual ~LinkObserver() = default;
  // The host's id for this run, named in log lines (gui_session=…); none without one.
  virtual std::optional<std::string> session_id() const { return std::nullopt; }
  virtual void link_state(LinkState) {}
  // One relay error frame: its code text ("unknown" without a code), whether it is retryable and
  // its message, already sanitized.
  virtual void relay_error(std::string_view /*code*/, bool /*retryable*/, std::string_view /*message*/) {}
};

}  // namespace qv::link
