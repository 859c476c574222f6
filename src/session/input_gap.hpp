#pragma once
// When the input task may reconnect for a gap in the app's input. A reconnect loses the input the
// app had on its way (sent on the connection that went, or sealed under keys that went), and the
// app sends it again only once it has met the program anew; every input it sends before that is
// a gap for the same missing one. Such a gap is the reconnect's own doing, and another reconnect
// would only lose the next input: the missing one is waited for, for kGapResendWait or the relay
// back-off, whichever is longer, and each further reconnect for it waits longer (2, 2, 4, 8, 16,
// then 30 s). A gap for input that was not yet missing at the last reconnect reconnects at once.
//
// Decides without I/O; the input task drives it with the session's steady clock. One owner, no
// lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

// How long after a reconnect the app is given to send again the input it lost: it has to see the
// program's join, resume and resend, a few relay round trips.
inline constexpr std::chrono::seconds kGapResendWait{2};

class InputGapWait {
 public:
  using Clock = std::chrono::steady_clock;

  // A gap: the input after `highest` on `stream` is missing. The earliest instant a reconnect
  // for it may start (`now`: at once).
  Clock::time_point reconnect_at(std::string_view stream, std::uint64_t highest, Clock::time_point now) const;
  // The transport reconnected, for whatever cause, with the app's input taken up to `highest` on
  // `stream` (none: no input yet).
  void reconnected(const std::optional<std::string>& stream, std::uint64_t highest, Clock::time_point now);
  // How long after the last reconnect a gap for the input it lost waits.
  std::chrono::seconds wait() const;

 private:
  struct Taken {
    std::optional<std::string> stream;
    std::uint64_t highest = 0;
    bool operator==(const Taken&) const = default;
  };
  std::optional<Taken> at_reconnect_;
  std::optional<Clock::time_point> last_reconnect_;
  // Reconnects in a row with the same input missing.
  std::uint32_t reconnects_ = 0;
};

}  // namespace qv::session
