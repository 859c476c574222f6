#include "base/store_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/atomic_file.hpp"

namespace qv {

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
  auto failed = [&](int err) {
    return fail(Error(describe_os_error(err)).context(fmt::format("failed to read {}", path.string())));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failed(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return failed(e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return failed(EISDIR);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxStoreFileBytes) {
    ::close(fd);
    return failed(EFBIG);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return failed(e);
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxStoreFileBytes) {
      ::close(fd);
      return failed(EFBIG);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace qv
