#pragma once
// A terminal for the standard input of the built program, for tests and benchmarks that launch
// it with its output on pipes or files: a launch refuses to start without one. The pseudo
// terminal's master stays open while this lives (closing it would hang up the program's
// terminal), and whatever reaches it is read and dropped on a thread of its own, so the program
// never blocks on a full terminal. Nothing is typed into it.
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"

namespace qv::testing {

class TerminalInput {
 public:
  static Result<TerminalInput> open(platform::TermSize size = {80, 24});
  TerminalInput(TerminalInput&&) noexcept;
  TerminalInput& operator=(TerminalInput&&) noexcept;
  ~TerminalInput();

  // The terminal's device, for a child to open as its standard input (O_RDWR | O_NOCTTY).
  const std::string& path() const;
  // `req` run by a shell that opens the terminal as standard input and becomes the program
  // (same process id), for spawners that give a child only pipes.
  platform::SpawnRequest wrap(platform::SpawnRequest req) const;

 private:
  struct State;
  explicit TerminalInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qv::testing
