#pragma once
// Filtering what the local terminal sends before it reaches the child: terminal replies and
// focus reports are dropped, Ctrl+G bytes are counted (they switch Local/Remote), and sequences
// cut between reads are held back until complete, but never for long.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

using InputClock = std::chrono::steady_clock;

// A lone ESC is an Esc key press once nothing follows it within this time; agents use Esc to
// interrupt, so it must not wait for the next key.
inline constexpr std::chrono::milliseconds kLoneEscDelay{50};
// A terminal reply arrives in one burst. A held sequence older or larger than this is a key
// press (Alt+], Alt+[ ...) followed by typing, and is released as typed bytes.
inline constexpr std::chrono::milliseconds kHeldSequenceMaxAge{250};
inline constexpr std::size_t kHeldSequenceMaxBytes = 4096;

struct ConsoleInputFilter {
  std::string carry;                            // unfinished sequence from earlier reads
  std::optional<InputClock::time_point> since;  // when the carry began
};

struct FilteredInput {
  std::string kept;
  unsigned ctrl_g = 0;
  bool operator==(const FilteredInput&) const = default;
};

// Filters the bytes of one read arriving at `now`. A held sequence that has outlived its bound
// is released first, as typed bytes (its BEL bytes then count as Ctrl+G).
FilteredInput filter_console_input(ConsoleInputFilter& filter, std::string_view bytes, InputClock::time_point now);

// When the held bytes must be looked at again if nothing more arrives; none when nothing is held.
std::optional<InputClock::time_point> filter_deadline(const ConsoleInputFilter& filter);

// Called when no byte arrived until `now`: releases a lone ESC after kLoneEscDelay and any other
// held sequence after kHeldSequenceMaxAge.
FilteredInput flush_console_input(ConsoleInputFilter& filter, InputClock::time_point now);

}  // namespace qv::session
