/*
 * Tells when a reconnect for missing input may start, by comparing the gap with the stream and
 * position recorded at the last reconnect.
 */
#include "session/input_gap.hpp"

#include <algorithm>
#include <limits>

#include "link/relay_transport.hpp"

namespace qv::session {

InputGapWait::Clock::time_point InputGapWait::reconnect_at(std::string_view stream, std::uint64_t highest,
                                                           Clock::time_point now) const {
  if (!last_reconnect_ || !at_reconnect_ || !at_reconnect_->stream || *at_reconnect_->stream != stream ||
      at_reconnect_->highest != highest)
    return now;
  // With a reconnect at 10 s and a 2 s wait, a gap seen at 11 s gives 12 s, and one seen at 13 s
  // gives 13 s.
  return std::max(now, *last_reconnect_ + wait());
}

void InputGapWait::reconnected(const std::optional<std::string>& stream, std::uint64_t highest, Clock::time_point now) {
  Taken taken{stream, highest};
  if (at_reconnect_ == taken) {
    if (reconnects_ < std::numeric_limits<std::uint32_t>::max()) ++reconnects_;
  } else {
    // Starts at 1 because this reconnect is itself the first for the new position.
    reconnects_ = 1;
  }
  at_reconnect_ = std::move(taken);
  last_reconnect_ = now;
}

std::chrono::seconds InputGapWait::wait() const {
  if (reconnects_ == 0) return std::chrono::seconds(0);
  return std::max(kGapResendWait, link::reconnect_backoff(reconnects_));
}

}  // namespace qv::session
