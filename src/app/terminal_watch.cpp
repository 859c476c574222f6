#include "app/terminal_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/log.hpp"
#include "platform/console.hpp"
#include "platform/keyboard.hpp"

namespace qv::app {

namespace asio = boost::asio;

namespace {

// Keys read at once: what a user types (or pastes) while waiting, dropped a buffer at a time.
constexpr std::size_t kKeyReadBytes = 4096;

// Waits for the terminal or the wake; false, said in the log, where poll itself fails.
bool poll_or_say(pollfd (&fds)[2]) {
  while (::poll(fds, 2, -1) < 0) {
    if (errno == EINTR) continue;
    qv::write_log_line("WARN",
                       fmt::format("the terminal is not watched while pairing: poll: {}", std::strerror(errno)));
    return false;
  }
  return true;
}

}  // namespace

TerminalWatch::TerminalWatch(asio::any_io_executor ex, int fd, bool ctrl_c_is_a_key)
    : ex_(ex), state_(std::make_shared<State>(ex)) {
  if (fd < 0 || !platform::is_terminal(fd)) return;
  auto wake = platform::WakeEvent::create();
  if (!wake) {
    qv::write_log_line("WARN", fmt::format("the terminal is not watched while pairing: {}", wake.error().message()));
    return;
  }
  wake_ = std::make_unique<platform::WakeEvent>(std::move(*wake));
  reader_ = std::thread([this, fd, ctrl_c_is_a_key] { read_keys(fd, ctrl_c_is_a_key); });
}

void TerminalWatch::read_keys(int fd, bool ctrl_c_is_a_key) {
  if (!ctrl_c_is_a_key) {
    watch_hangup(fd);
    return;
  }
  // Opened on this thread: a shared read's timer cuts the thread that reads.
  auto keys = platform::Keyboard::open(fd);
  if (!keys.shared_because().empty())
    qv::write_log_line("INFO", fmt::format("keys read from standard input itself: {}", keys.shared_because()));
  std::uint8_t buf[kKeyReadBytes];
  for (;;) {
    pollfd fds[2] = {{keys.fd(), POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
    if (!poll_or_say(fds)) return;
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents == 0) continue;
    // A read from the background would stop the process; what is typed there is the shell's.
    if (platform::in_background(fd)) {
      pollfd wait{wake_->fd(), POLLIN, 0};
      (void)::poll(&wait, 1, static_cast<int>(platform::kBackgroundReadPoll.count()));
      continue;
    }
    // Another program set the terminal's mode since (the user's shell in front again, a pager,
    // `stty sane`): the keys are its, and a Ctrl-C is a signal it gets; only the hangup is ours.
    if (platform::signal_keys_on(fd)) {
      qv::write_log_line("INFO", "the terminal's keys are another program's now: only its hangup is watched");
      watch_hangup(fd);
      return;
    }
    auto r = keys.read(buf);
    if (!r) {
      qv::write_log_line("WARN", fmt::format("the terminal is not watched while pairing: {}", r.error().message()));
      return;
    }
    if (!*r) continue;
    if (**r == 0) {
      finish(End::HungUp);
      return;
    }
    if (std::find(buf, buf + **r, std::uint8_t{0x03}) != buf + **r) {
      finish(End::CtrlC);
      return;
    }
  }
}

void TerminalWatch::watch_hangup(int fd) {
  // Asking for no event, poll still says when the terminal hung up.
  for (;;) {
    pollfd fds[2] = {{fd, 0, 0}, {wake_->fd(), POLLIN, 0}};
    if (!poll_or_say(fds)) return;
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      finish(End::HungUp);
      return;
    }
    if (fds[0].revents & POLLNVAL) return;
  }
}

void TerminalWatch::finish(End end) {
  End none = End::None;
  if (!state_->end.compare_exchange_strong(none, end)) return;
  asio::post(ex_, [state = state_] { state->bell.cancel(); });
}

asio::awaitable<void> TerminalWatch::ended() {
  for (;;) {
    if (state_->end.load() != End::None) co_return;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    (void)co_await state_->bell.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void TerminalWatch::stop() {
  if (wake_) wake_->signal();
  if (reader_.joinable()) reader_.join();
}

}  // namespace qv::app
