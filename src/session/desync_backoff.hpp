#pragma once
// When the input task may reconnect after a run of frames it could not admit or open. A
// reconnect mends a link whose keys fell out of step with the app's, but not an app the program
// refuses (one that rejoins with a connection salt already used): its frames fail on every new
// connection, and each reconnect succeeds, so the relay back-off of failed connection attempts
// never spaces them. These reconnects are spaced by the same back-off (1, 2, 4 … 30 s), growing
// with each, until frames open again and no frame has failed for as long as the pause: a frame
// of the app that holds the room opening between a stale app's failures does not show that the
// reconnects helped.
//
// Decides without I/O; the input task drives it with the session's steady clock. One owner, no
// lock.
#include <chrono>
#include <cstdint>
#include <optional>

namespace qv::session {

class DesyncBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // A frame of the app failed admission or opening.
  void frame_failed(Clock::time_point now);
  // A frame of the app opened.
  void frame_opened(Clock::time_point now);
  // A run of failed frames asks for a reconnect at `now`: the earliest instant it may start.
  Clock::time_point reconnect_at(Clock::time_point now) const;
  // The reconnect a run of failed frames asked for is done.
  void reconnected(Clock::time_point now);
  // What the next such reconnect keeps from the last one; none for the first of a run.
  std::chrono::seconds pause() const;

 private:
  std::uint32_t reconnects_ = 0;  // since frames last opened with no failure for the pause
  std::optional<Clock::time_point> last_reconnect_;
  std::optional<Clock::time_point> last_failure_;
};

}  // namespace qv::session
