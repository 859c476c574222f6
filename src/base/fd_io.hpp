#pragma once
// Writing a whole buffer to a descriptor.
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qv {

// Writes every byte, retrying interrupted and short writes; false (errno set) on a failure.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace qv
