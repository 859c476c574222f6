#include "platform/fs.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::platform {

namespace {

FileInfo to_info(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::Symlink;
  } else {
    info.type = FileType::Other;
  }
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (st.st_mtim.tv_sec >= 0) info.modified_unix_seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  return info;
}

FileType from_d_type(unsigned char t) {
  switch (t) {
    case DT_REG: return FileType::Regular;
    case DT_DIR: return FileType::Directory;
    case DT_LNK: return FileType::Symlink;
    case DT_UNKNOWN: return FileType::Unknown;
    default: return FileType::Other;
  }
}

}  // namespace

SysResult<std::string> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

SysResult<FileInfo> file_info(const std::string& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(errno);
  return to_info(st);
}

SysResult<FileInfo> file_info_at(int dir_fd, const char* name, bool follow_links) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
  return to_info(st);
}

SysResult<FileInfo> file_info_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  return to_info(st);
}

SysResult<Fd> open_read_no_follow(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  return Fd(fd);
}

SysResult<std::vector<std::uint8_t>> read_up_to(int fd, std::size_t limit, std::size_t reserve) {
  std::vector<std::uint8_t> out;
  out.reserve(reserve < limit ? reserve : limit);
  while (out.size() < limit) {
    std::size_t want = limit - out.size();
    if (want > 65536) want = 65536;
    std::size_t at = out.size();
    out.resize(at + want);
    ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0) {
      out.resize(at);
      if (errno == EINTR) continue;
      return fail(errno);
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

SysResult<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

namespace {

SysResult<Fd> open_retrying(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  return Fd(fd);
}

}  // namespace

SysResult<Fd> open_directory_no_follow(const std::string& path) {
  return open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

SysResult<Fd> open_directory_no_follow_at(int dir_fd, const std::string& name) {
  return open_retrying(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

SysResult<void> remove_entry_at(int dir_fd, const std::string& name, bool directory) {
  if (::unlinkat(dir_fd, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return fail(errno);
  return {};
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

SysResult<Fd> create_new_private_file(const std::string& path) {
  return open_retrying(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

struct DirReader::Impl {
  DIR* dir = nullptr;
  ~Impl() {
    if (dir) ::closedir(dir);
  }
};

DirReader::DirReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirReader::DirReader(DirReader&&) noexcept = default;
DirReader& DirReader::operator=(DirReader&&) noexcept = default;
DirReader::~DirReader() = default;

SysResult<DirReader> DirReader::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  return DirReader(std::move(impl));
}

SysResult<DirReader> DirReader::adopt(Fd dir) {
  DIR* d = ::fdopendir(dir.get());
  if (!d) return fail(errno);
  dir.release();
  auto impl = std::make_unique<Impl>();
  impl->dir = d;
  return DirReader(std::move(impl));
}

SysResult<std::optional<DirEntry>> DirReader::next() {
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(impl_->dir);
    if (!e) {
      if (errno != 0) return fail(errno);
      return std::optional<DirEntry>{};
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    return std::optional<DirEntry>(DirEntry{std::string(n), from_d_type(e->d_type)});
  }
}

int DirReader::fd() const { return ::dirfd(impl_->dir); }

}  // namespace qv::platform
