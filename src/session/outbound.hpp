#pragma once
// What the output task sends or acts on, queued by the session's threads and tasks.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "mirror/stream.hpp"
#include "platform/process.hpp"
#include "protocol/plain_msg.hpp"
#include "session/channels.hpp"

namespace qv::session {

// Outbound items, in variant order.
struct OutputBytes {
  std::string bytes;
  // When the pump had them: the flush delay counts from here, so the hop to the loop and a
  // wait for room in the queue are part of it, not added to it.
  std::chrono::steady_clock::time_point read_at = std::chrono::steady_clock::now();
};
struct OutboundMessage {
  std::unique_ptr<proto::PlainMsg> message;
};
struct ShellEventItem {
  mirror::WorkspaceShellEvent event;
};
struct ChildExited {
  platform::ExitStatus status;
};
using OutboundItem = std::variant<OutputBytes, OutboundMessage, ShellEventItem, ChildExited>;

inline constexpr std::size_t kOutboundCapacity = 256;

// Queues one message for the output task, waiting for room; false once it is gone.
asio::awaitable<bool> queue_outbound_message(Channel<OutboundItem>& outbound, proto::PlainMsg message);
// Offers one message without waiting (replies that may be lost).
bool offer_outbound_message(Channel<OutboundItem>& outbound, proto::PlainMsg message);

}  // namespace qv::session
