/*
 * Merges Esc and Ctrl+C from a reader thread and SIGINT into one mutex-guarded queue. Both sources
 * go through push, which stores the item and then posts a cancel of the bell timer to the loop;
 * that wakes the coroutines in ready() and ctrl_c(), which look at the queue again. A failure is
 * kept beside the queue and comes out of next() once the keys are used up. stop() must end the
 * reader before the console mode is restored.
 */
#include "launcher/pairing_keys.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include "launcher/terminal.hpp"
#include "platform/console.hpp"

namespace qv::launcher {

namespace asio = boost::asio;
using app::PairingControl;

namespace {

// How often the reader looks at its stop flag when no key comes.
constexpr std::chrono::milliseconds kReaderTick{1000};

std::optional<PairingControl> control_of(const TermEvent& ev) {
  const auto* k = std::get_if<KeyEvent>(&ev);
  if (k == nullptr) return std::nullopt;
  if (k->key == Key::Esc) return PairingControl::Esc;
  if ((k->mods & kControl) && (k->ch == 'c' || k->ch == 'C') && k->key == Key::Char) return PairingControl::CtrlC;
  return std::nullopt;
}

}  // namespace

// The bell's expiry is the latest possible time, so waits on it end by cancellation, not by
// timeout.
PairingKeys::PairingKeys(asio::any_io_executor ex, int in_fd)
    : ex_(ex), in_fd_(in_fd), bell_(ex, asio::steady_timer::time_point::max()), signals_(ex) {
  // Keys only when the console is a terminal; without one they never come (Ctrl-C still does,
  // as SIGINT).
  if (platform::is_terminal(in_fd_)) raw_ = platform::enable_local_raw_mode(in_fd_, true).ok();
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  watch_signal();
  auto wake = platform::WakeEvent::create();
  if (!wake) {
    // No reader starts without a wake event; the error waits for next(), and SIGINT still queues
    // Ctrl+C.
    push(std::nullopt, Error(wake.error()).context("failed to poll pairing control input"));
    return;
  }
  wake_ = std::make_unique<platform::WakeEvent>(std::move(*wake));
  reader_ = std::thread([this] { read_keys(); });
}

void PairingKeys::watch_signal() {
  signals_.async_wait([this](boost::system::error_code ec, int) {
    if (ec) return;
    push(PairingControl::CtrlC, std::nullopt);
    // A signal wait fires once, so each signal arms the next wait; the error from a cancelled wait
    // ends the chain.
    watch_signal();
  });
}

void PairingKeys::read_keys() {
  TerminalInput input(in_fd_, {"failed to poll pairing control input", "failed to read pairing control input"});
  while (!stopping_) {
    auto ev = input.next(kReaderTick, wake_.get());
    if (!ev) {
      push(std::nullopt, std::move(ev).error());
      return;
    }
    if (!*ev) continue;
    if (auto key = control_of(**ev)) push(*key, std::nullopt);
  }
}

void PairingKeys::push(std::optional<PairingControl> key, std::optional<Error> error) {
  {
    std::lock_guard lock(mu_);
    // A full queue drops the new key, and only the first error is kept.
    if (key && queue_.size() < kMaxQueuedKeys) queue_.push_back(*key);
    if (error && !error_) error_ = std::move(error);
  }
  // The timer is not thread-safe, so the reader must not cancel it directly.
  asio::post(ex_, [this] { bell_.cancel(); });
}

bool PairingKeys::has_item() {
  std::lock_guard lock(mu_);
  return !queue_.empty() || error_.has_value();
}

asio::awaitable<void> PairingKeys::ready() {
  for (;;) {
    // An item queued just after this check still ends the wait, because its cancel is posted to
    // the loop and runs once this coroutine has suspended.
    if (has_item()) co_return;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    (void)co_await bell_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Result<PairingControl> PairingKeys::next() {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    PairingControl key = queue_.front();
    queue_.pop_front();
    return key;
  }
  // The error stays set, so later calls report it again.
  if (error_) return fail(*error_);
  return fail("pairing control input task panicked");  // next() without ready(): a caller's fault
}

// An error alone does not complete this wait; only a queued Ctrl+C or cancellation does.
asio::awaitable<void> PairingKeys::ctrl_c() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      while (!queue_.empty() && queue_.front() == PairingControl::Esc) queue_.pop_front();
      if (!queue_.empty()) co_return;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    (void)co_await bell_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void PairingKeys::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The flag is set before the wake signal, so the woken reader sees it and leaves without waiting
  // out its tick.
  stopping_ = true;
  if (wake_) wake_->signal();
  if (reader_.joinable()) reader_.join();
  boost::system::error_code ec;
  signals_.cancel(ec);
  signals_.clear(ec);
  if (raw_) (void)platform::restore_local_terminal();
}

}  // namespace qv::launcher
