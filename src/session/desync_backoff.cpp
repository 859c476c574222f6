#include "session/desync_backoff.hpp"

#include <algorithm>
#include <limits>

#include "link/relay_transport.hpp"

namespace qv::session {

void DesyncBackoff::frame_failed(Clock::time_point now) { last_failure_ = now; }

void DesyncBackoff::frame_opened(Clock::time_point now) {
  if (reconnects_ == 0) return;
  // Frames must open for a whole pause after the reconnect and the last failure: the first ones
  // after a reconnect come before a refused app's next failures.
  if (last_failure_ && now - *last_failure_ < pause()) return;
  if (last_reconnect_ && now - *last_reconnect_ < pause()) return;
  reconnects_ = 0;
  last_reconnect_.reset();
}

DesyncBackoff::Clock::time_point DesyncBackoff::reconnect_at(Clock::time_point now) const {
  if (!last_reconnect_) return now;
  return std::max(now, *last_reconnect_ + pause());
}

void DesyncBackoff::reconnected(Clock::time_point now) {
  last_reconnect_ = now;
  if (reconnects_ < std::numeric_limits<std::uint32_t>::max()) ++reconnects_;
}

std::chrono::seconds DesyncBackoff::pause() const {
  return reconnects_ == 0 ? std::chrono::seconds(0) : link::reconnect_backoff(reconnects_);
}

}  // namespace qv::session
