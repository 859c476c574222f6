#include "platform/standard_fds.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qv::platform {

void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open by now.
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      (void)::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace qv::platform
