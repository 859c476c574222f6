#pragma once
// A process on a new pseudo terminal of its own, the test at the other side as the terminal
// window is: it types there, reads everything written there, resizes it and closes it.
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"

namespace qv::testing {

// What a test keeps of what was written to the terminal: every screen a test looks at fits; a
// flood (`yes`) past it is read on and dropped, so the writer never waits for the test.
inline constexpr std::size_t kTerminalTextLimit = 4u << 20;

class OwnTerminal {
 public:
  // Opens the terminal; opened() says whether it could be.
  explicit OwnTerminal(platform::TermSize size = {80, 24});
  // Kills and reaps the process when it still runs, then closes the terminal.
  ~OwnTerminal();
  OwnTerminal(const OwnTerminal&) = delete;
  OwnTerminal& operator=(const OwnTerminal&) = delete;

  bool opened() const { return master_.fd() >= 0; }
  // The terminal's name, for a process that opens it itself (`<"$QV_TTY"`).
  const std::string& path() const { return path_; }
  // The process's side, until start(): for its modes or its owner before anything runs there.
  int slave() const { return slave_.get(); }
  // The test's side: what the user types and the window's own calls go there.
  int master() const { return master_.fd(); }

  // Starts `request` in a session of its own with this terminal as its controlling terminal and
  // standard descriptors, or with `elsewhere`'s (a terminal held for it; the process then opens
  // this one by its path, and the side held here stays open until close()). On its own terminal
  // the process's side is closed here, so the end of the process and of what it started is the
  // end of the output. A failure fails the test.
  bool start(const platform::SpawnRequest& request, OwnTerminal* elsewhere = nullptr);
  bool started() const { return process_.valid(); }
  platform::ChildProcess& process() { return process_; }

  // As the user types or pastes `bytes`, however long the process takes to read them; false
  // once nothing holds the terminal any more (the process ended).
  bool type(std::string_view bytes);
  // What was written to the terminal so far (its first kTerminalTextLimit bytes).
  std::string text();
  // Whether the text holds `needle` at `from` or after, within `limit`.
  bool shows_within(std::string_view needle, std::size_t from, std::chrono::milliseconds limit);
  // As shows_within, but after `limit` the test fails naming what it waited for.
  bool wait_text(std::string_view needle, std::size_t from = 0,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The terminal's modes now.
  termios modes() const;
  // As a window resize: the kernel signals the terminal's foreground.
  bool resize(platform::TermSize size);
  // As a terminal window or an ssh connection closing: the kernel hangs the terminal up.
  void close();

 private:
  void read_output();

  platform::PtyMaster master_;
  platform::Fd slave_;
  std::string path_;
  platform::ChildProcess process_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable grew_;
  std::string text_;
};

}  // namespace qv::testing
