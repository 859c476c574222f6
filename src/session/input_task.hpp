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

#include "link/pairing.hpp"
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

// One message from the relay, or how the stream ended.
struct InboundFrame {
  enum class Kind { Binary, Other, Closed, Failed };
  Kind kind = Kind::Closed;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

// The receiving half of one relay connection. A cancelled next() leaves it usable.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual asio::awaitable<InboundFrame> next() = 0;
};
using SourcePtr = std::unique_ptr<FrameSource>;

// Reconnects until it succeeds, hands the new writer to the output task and returns the new
// reader; fails only when nobody takes writers any more.
using Reconnector = std::function<asio::awaitable<Result<SourcePtr>>()>;

using NegotiationReply = std::variant<proto::HelloAckV2, proto::ProtocolRejectV2>;

inline constexpr std::size_t kMaxInboundFrameBytes = 1048576;
// Remote mode reconnects after this long without any relay traffic.
inline constexpr std::chrono::milliseconds kRelaySilenceLimit{20000};
inline constexpr std::uint32_t kFrameErrorsBeforeReconnect = 8;

struct SessionContext;

// Receives the context's `reconnect` requests, and closes them when it ends.
asio::awaitable<Result<void>> relay_input_task(std::shared_ptr<SessionContext> context, SourcePtr reader);

}  // namespace qv::session
