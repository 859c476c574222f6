/*
 * Blocks in poll(2) on a descriptor and, if given, an eventfd whose signal ends the wait early.
 * Both public waits go through wait_until, which leaves the eventfd's counter alone: until clear()
 * reads it, further waits on it return Woken at once. read_some then fetches the input.
 */
#include "platform/event.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qv::platform {

Result<WakeEvent> WakeEvent::create() {
  Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return fail(std::string("eventfd: ") + std::strerror(errno));
  return WakeEvent(std::move(fd));
}

void WakeEvent::signal() const {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

// One read resets the counter however many signals added to it; with none pending the non-blocking
// read fails instead of hanging.
void WakeEvent::clear() const {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd_.get(), &count, sizeof count);
}

namespace {

Result<WaitOutcome> wait_until(int fd, const WakeEvent* wake,
                               std::optional<std::chrono::steady_clock::time_point> end) {
  for (;;) {
    int timeout = -1;
    if (end) {
      // Rounded up, since 0.4 ms left cut to 0 would make poll spin until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - std::chrono::steady_clock::now()).count();
      // A passed deadline gives 0, so ready input is still seen once; a capped wait just loops
      // again.
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, wake ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    if (wake && (fds[1].revents & POLLIN)) return WaitOutcome::Woken;
    // Hangup and error count as readable, so the caller's read reports them.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return WaitOutcome::Readable;
    if (fds[0].revents & POLLNVAL) return fail("poll: invalid descriptor");
    if (n == 0 && end && std::chrono::steady_clock::now() >= *end) return WaitOutcome::TimedOut;
  }
}

}  // namespace

Result<WaitOutcome> wait_readable_or_woken(int fd, const WakeEvent& wake) {
  return wait_until(fd, &wake, std::nullopt);
}

Result<WaitOutcome> wait_readable(int fd, const WakeEvent* wake, std::chrono::milliseconds limit) {
  // A fixed end time keeps EINTR retries from stretching the limit.
  return wait_until(fd, wake, std::chrono::steady_clock::now() + limit);
}

Result<std::optional<std::size_t>> read_some(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return fail(std::string("read: ") + std::strerror(errno));
  }
}

}  // namespace qv::platform
