#include "session/outbound.hpp"

#include <utility>

namespace qv::session {

asio::awaitable<bool> queue_outbound_message(Channel<OutboundItem>& outbound, proto::PlainMsg message) {
  // A named item: temporaries inside a co_await expression are not safe with this compiler.
  OutboundItem item = OutboundMessage{std::make_unique<proto::PlainMsg>(std::move(message))};
  bool queued = co_await outbound.async_send(std::move(item));
  co_return queued;
}

bool offer_outbound_message(Channel<OutboundItem>& outbound, proto::PlainMsg message) {
  return outbound.try_send(OutboundMessage{std::make_unique<proto::PlainMsg>(std::move(message))});
}

}  // namespace qv::session
