#include "platform/event.hpp"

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

Result<WaitOutcome> wait_readable_or_woken(int fd, const WakeEvent& wake) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents & POLLIN) return WaitOutcome::Woken;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return WaitOutcome::Readable;
    if (fds[0].revents & POLLNVAL) return fail("poll: invalid descriptor");
  }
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
