#include "platform/hangup.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace qv::platform {

Result<std::optional<std::size_t>> read_keys(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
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
