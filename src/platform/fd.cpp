/*
 * Releases owned descriptors, pushes whole buffers through partial writes, and works out how many
 * descriptor numbers remain by listing the process's open ones.
 */
#include "platform/fd.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qv::platform {

// The old descriptor is closed first, so `fd` must not be the one already held.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int write_all(int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Sleeps until there is room instead of spinning; poll's result is not needed, as the next
        // write reports any error.
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      return errno;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::size_t free_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t in_use = 0;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long fd = std::strtoul(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the listing's own descriptor, closed before
    // returning.
    if (end == e->d_name || *end != '\0' || static_cast<long>(fd) == own) continue;
    // Descriptors opened before the limit was lowered can lie at or above it and use up no number
    // below it.
    if (fd < limit.rlim_cur) ++in_use;
  }
  ::closedir(dir);
  // With a limit of 1024 and 10 in use, 1014.
  return limit.rlim_cur > in_use ? static_cast<std::size_t>(limit.rlim_cur - in_use) : 0;
}

}  // namespace qv::platform
