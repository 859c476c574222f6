#include "platform/hangup.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qv::platform {

std::optional<Fd> reopen_keyboard(int fd) {
  if (!::isatty(fd)) return std::nullopt;
  // A new open of a pty master is a new pty, which nothing types into.
  if (int pty = 0; ::ioctl(fd, TIOCGPTN, &pty) == 0) return std::nullopt;
  // Through /proc, the terminal is opened again whatever its name; a new open file, so O_NONBLOCK
  // is ours alone.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return std::nullopt;
  Fd held(own);
  if (!::isatty(own)) return std::nullopt;
  return held;
}

Result<std::optional<std::size_t>> read_keys(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0 && ::isatty(fd)) {
      // A hung-up terminal answers every poll with POLLHUP (and no longer takes terminal calls).
      pollfd p{fd, POLLIN, 0};
      const bool hung_up = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
      if (!hung_up) return std::optional<std::size_t>();
    }
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    if (errno == EIO) return std::optional<std::size_t>(0);
    return fail(std::string("read: ") + std::strerror(errno));
  }
}

Result<void> hang_up(const ChildProcess& child, std::chrono::milliseconds grace) {
  if (auto r = child.signal(SIGHUP); !r) return r;
  (void)child.signal(SIGCONT);
  // signal() sends nothing once the child is reaped, so the kill never hits a recycled id.
  std::thread([child, grace] {
    if (!child.wait_exit_for(grace)) (void)child.signal(SIGKILL);
  }).detach();
  return {};
}

}  // namespace qv::platform
