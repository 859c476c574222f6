#include "launcher/terminal.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "platform/console.hpp"
#include "platform/fd.hpp"

namespace qv::launcher {

namespace {

Result<void> write_out(int fd, std::string_view bytes) {
  std::lock_guard lock(platform::stdout_mutex());
  if (int err = platform::write_all(fd, bytes.data(), bytes.size()); err != 0) return fail(describe_os_error(err));
  return {};
}

constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kHideCursor = "\x1b[?25l";

}  // namespace

Result<std::unique_ptr<LauncherTerminal>> LauncherTerminal::open(LauncherConsole console) {
  if (auto raw = platform::enable_local_raw_mode(console.in_fd); !raw) {
    return fail(std::move(raw).error().context("failed to enable raw mode"));
  }
  // Checked before anything is written: an output that is no terminal gets none of the screen's
  // switches.
  auto size = platform::terminal_size(console.out_fd);
  if (!size) {
    (void)platform::restore_local_terminal();
    return fail(Error("the output is not a terminal").context("failed to create terminal"));
  }
  // From here a signal or exit() also leaves the full screen.
  (void)platform::set_exit_restore_bytes(console.out_fd, kLeaveFullScreen);
  auto undo = [&](Error error, bool alt_screen) -> Result<std::unique_ptr<LauncherTerminal>> {
    (void)platform::set_exit_restore_bytes(console.out_fd, "");
    if (alt_screen) (void)write_out(console.out_fd, "\x1b[?2004l\x1b[?1049l");
    (void)platform::restore_local_terminal();
    return fail(std::move(error));
  };
  if (auto r = write_out(console.out_fd, kEnterAltScreen); !r) {
    return undo(std::move(r).error().context("failed to enter alternate screen"), false);
  }
  if (auto r = write_out(console.out_fd, kPasteOn); !r) {
    return undo(std::move(r).error().context("failed to enter alternate screen"), true);
  }
  if (auto r = write_out(console.out_fd, kHideCursor); !r) {
    return undo(std::move(r).error().context("failed to create terminal"), true);
  }
  std::unique_ptr<LauncherTerminal> term(new LauncherTerminal(console, *size));
  // A stop gives the console back as a shell needs it; back in front, the screen is drawn again.
  term->handover_.emplace(console.out_fd, platform::TerminalHandover{[] { return std::string(kLeaveFullScreen); },
                                                                     [] {
                                                                       return std::string(kEnterAltScreen) +
                                                                              std::string(kPasteOn) +
                                                                              std::string(kHideCursor);
                                                                     },
                                                                     [t = term.get()] { t->repaint_ = true; }});
  return term;
}

void LauncherTerminal::restore() {
  if (restored_) return;
  restored_ = true;
  handover_.reset();
  // The screen first: a signal until raw mode is off still writes the same bytes again, while
  // one after it finds nothing left to give back. Given back for a stop (or the shell's, in the
  // background), the screen is left already.
  if (!platform::terminal_handed_over()) (void)write_out(console_.out_fd, kLeaveFullScreen);
  (void)platform::set_exit_restore_bytes(console_.out_fd, "");
  (void)platform::restore_local_terminal();
}

platform::TermSize LauncherTerminal::size() {
  if (auto s = platform::terminal_size(console_.out_fd)) size_ = *s;
  return size_;
}

Result<void> LauncherTerminal::draw(CellBuffer frame) {
  if (repaint_.exchange(false)) shown_.reset();
  const std::string bytes = diff_frames(shown_ ? &*shown_ : nullptr, frame);
  shown_.reset();  // unknown until written
  {
    // Asked under the lock a stop holds: given back (or the shell's, in the background), the
    // screen is not ours until it is taken back, which draws the next frame whole.
    std::lock_guard lock(platform::stdout_mutex());
    if (platform::terminal_handed_over()) return {};
    if (int err = platform::write_all(console_.out_fd, bytes.data(), bytes.size()); err != 0)
      return fail(describe_os_error(err));
  }
  shown_.emplace(std::move(frame));
  return {};
}

Result<std::optional<TermEvent>> TerminalInput::next(std::chrono::milliseconds limit, const platform::WakeEvent* wake) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<TermEvent> events;
  for (;;) {
    if (!queue_.empty()) {
      TermEvent ev = std::move(queue_.front());
      queue_.pop_front();
      return std::optional<TermEvent>(std::move(ev));
    }
    const auto now = std::chrono::steady_clock::now();
    events.clear();
    // A paste that lost its end marker ends once quiet, so the keys after it count again.
    decoder_.expire(now, events);
    if (!events.empty()) {
      for (auto& ev : events) queue_.push_back(std::move(ev));
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    if (left < std::chrono::milliseconds(0)) left = std::chrono::milliseconds(0);
    const bool pending = decoder_.pending();
    if (!pending && left.count() == 0) return std::optional<TermEvent>();
    auto wait = pending ? kEscapeGrace : left;
    if (auto paste_end = decoder_.paste_deadline()) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*paste_end - now));
    }
    auto ready = platform::wait_readable(fd_, wake, wait);
    if (!ready) return fail(std::move(ready).error().context(std::string(messages_.poll)));
    if (*ready == platform::WaitOutcome::Woken) return std::optional<TermEvent>();
    if (*ready == platform::WaitOutcome::TimedOut) {
      if (pending) decoder_.flush(events);
    } else if (platform::in_background(fd_)) {
      std::this_thread::sleep_for(platform::kBackgroundReadPoll);
      continue;
    } else {
      std::uint8_t buf[4096];
      auto n = platform::read_some(fd_, buf);
      if (!n) return fail(std::move(n).error().context(std::string(messages_.read)));
      if (!*n) continue;  // nothing after all
      if (**n == 0) return fail(Error("end of input").context(std::string(messages_.read)));
      decoder_.feed(std::string_view(reinterpret_cast<const char*>(buf), **n), std::chrono::steady_clock::now(),
                    events);
    }
    for (auto& ev : events) queue_.push_back(std::move(ev));
  }
}

}  // namespace qv::launcher
