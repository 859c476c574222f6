#pragma once
// Owned file descriptor.
#include <cstddef>
#include <utility>

namespace qv::platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying on EINTR and waiting out EAGAIN. Returns 0 or an errno value.
int write_all(int fd, const void* data, std::size_t len);

// Descriptor numbers this process may still open: the RLIMIT_NOFILE soft limit less those below
// it in use now (SIZE_MAX without a limit; 0 when the open ones cannot even be counted).
std::size_t free_descriptors();

}  // namespace qv::platform
