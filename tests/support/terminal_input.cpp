/*
 * Opens a pseudo terminal and keeps a thread reading its master until the output ends. State owns
 * both, and its destructor closes the master before joining, since the join would otherwise wait
 * on a blocked read. Moving a TerminalInput moves only the pointer to State, so the thread is
 * undisturbed.
 */
#include "support/terminal_input.hpp"

#include <cstdint>
#include <vector>

namespace qv::testing {

struct TerminalInput::State {
  platform::PtyPair pty;
  std::thread drain;
  ~State() {
    // Closing the master wakes the drain, which then reports the end of output.
    pty.master.close();
    if (drain.joinable()) drain.join();
  }
};

Result<TerminalInput> TerminalInput::open(platform::TermSize size) {
  auto pty = platform::open_pty(size);
  if (!pty) return fail(std::move(pty).error().context("failed to open a terminal for standard input"));
  auto reader = pty->master.take_reader();
  if (!reader) return fail(std::move(reader).error().context("failed to read the terminal for standard input"));
  auto state = std::make_unique<State>();
  state->pty = std::move(*pty);
  state->drain = std::thread([r = std::move(*reader)]() mutable {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = r.read(buf);
      if (!n || *n == 0) return;
    }
  });
  return TerminalInput(std::move(state));
}

TerminalInput::TerminalInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
TerminalInput::TerminalInput(TerminalInput&&) noexcept = default;
TerminalInput& TerminalInput::operator=(TerminalInput&&) noexcept = default;
TerminalInput::~TerminalInput() = default;

const std::string& TerminalInput::path() const { return state_->pty.slave_path; }

platform::SpawnRequest TerminalInput::wrap(platform::SpawnRequest req) const {
  // After -c and the script, sh takes the next argument as $0 and the rest as "$@". Program
  // /bin/cat with argument -n therefore ends as exec "/bin/cat" "-n".
  req.args.insert(req.args.begin(), {"-c", "exec \"$0\" \"$@\" <\"$QV_TEST_TTY\"", req.program});
  req.program = "/bin/sh";
  req.env.push_back("QV_TEST_TTY=" + path());
  return req;
}

}  // namespace qv::testing
