#pragma once
// The input task: the receiving half of the relay link. It opens the app's frames, writes the
// app's keystrokes into the pseudo terminal exactly once and in order, applies the app's sizes,
// answers hello and heartbeat, forwards what the mirror must answer to the output task, and
// reconnects on silence, errors, input gaps and desynced frames.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/link.hpp"
#include "link/pairing.hpp"
#include "link/relay_compat.hpp"
#include "mirror/stream.hpp"
#include "protocol/outer_frame.hpp"
#include "protocol/plain_msg.hpp"
#include "base/result.hpp"
#include "session/child_launch.hpp"
#include "session/diagnostics.hpp"
#include "session/mode_banner.hpp"
#include "session/mouse_modes.hpp"
#include "session/output_task.hpp"
#include "session/pty_input.hpp"
#include "session/workspace_tasks.hpp"

namespace qv::session {

using NegotiationReply = link::NegotiationOutcome;

inline constexpr std::size_t kMaxInboundFrameBytes = 1048576;
// Remote mode reconnects after this long without any relay traffic.
inline constexpr std::chrono::milliseconds kRelaySilenceLimit{20000};
inline constexpr std::uint32_t kFrameErrorsBeforeReconnect = 8;

struct SessionContext;

// Reads `link` and the connections that replace it. Receives the context's `reconnect` requests,
// and closes them when it ends.
asio::awaitable<Result<void>> relay_input_task(std::shared_ptr<SessionContext> context, link::LinkPtr link);

}  // namespace qv::session
