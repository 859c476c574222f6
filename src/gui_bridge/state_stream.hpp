#pragma once
// The state stream: a GUI host that follows our link to the app listens on a loopback port and
// names it, with a token, in QUORVANE_GUI_STATE_ADDR and QUORVANE_GUI_STATE_TOKEN. Each report
// becomes one JSON line carrying the token; the stream goes one way only.
//
// Threads: reports come from any thread and never block. One writer thread owns the connection:
// it connects on the first report, keeps the connection across reports and reconnects at once
// after a failed write. Reports that pile up while a line cannot be sent collapse into the
// newest: one pending snapshot is kept, never a queue.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/result.hpp"
#include "gui_bridge/loopback.hpp"

namespace qv::gui_bridge {

enum class GuiLinkState { Wait, Syncing, Paired, Error };
std::string_view gui_link_state_name(GuiLinkState state);

struct GuiStateSnapshot {
  std::uint64_t revision = 0;
  GuiLinkState state = GuiLinkState::Wait;
  // Present only in the error state.
  std::optional<std::string> code;
  std::optional<bool> retryable;
  std::optional<std::string> message;
};

// {"token":…,"snapshot":{"revision":…,"state":…[,"code":…,"retryable":…,"message":…]}} LF.
// Fails only for text that is not valid UTF-8.
Result<std::string> encode_gui_state_line(std::string_view token, const GuiStateSnapshot& snapshot);

struct StateStreamOptions {
  ConnectPolicy connect;
  std::chrono::milliseconds retry_pause{100};  // after a failed connect
};

struct StateStreamShared;

class StateStream {
 public:
  // Starts the writer thread. The destructor stops and joins it; a pending snapshot is dropped.
  StateStream(GuiSocketAddr addr, std::string token, StateStreamOptions options = {});
  ~StateStream();
  StateStream(const StateStream&) = delete;
  StateStream& operator=(const StateStream&) = delete;

  // The stream of these variables, or none when the address is absent, not a numeric loopback
  // address, or the token is absent or empty.
  static std::unique_ptr<StateStream> from_env(const Env& env, StateStreamOptions options = {});

  // Queue one snapshot with the next revision (the first is 1). Error takes the error state;
  // an empty code is sent as "unknown".
  void report(GuiLinkState state);
  void report_error(std::string code, bool retryable, std::string message);

 private:
  std::shared_ptr<StateStreamShared> shared_;
};

}  // namespace qv::gui_bridge
