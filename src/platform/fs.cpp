#include "platform/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <optional>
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
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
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

namespace {

// As the kernel's own limit on links in one lookup.
constexpr int kMaxLinks = 40;

// Appends the names of a '/' path to `pending` last first, so the next one is at the back.
// Empty names go; a trailing "/" stays as a final ".", which requires a directory.
void push_names(std::string_view text, std::vector<std::string>& pending) {
  std::vector<std::string_view> names;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) names.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (text.ends_with('/')) names.emplace_back(".");
  for (auto it = names.rbegin(); it != names.rend(); ++it) pending.emplace_back(*it);
}

// The rest of an absolute link target after `root` when the target names `root` or a path below
// it: its names, empty and "." ones aside, must start with the root's. Nothing otherwise.
std::optional<std::string_view> below_root(std::string_view target, std::string_view root) {
  size_t at = 0;
  auto next_name = [](std::string_view text, size_t& from) -> std::string_view {
    for (;;) {
      while (from < text.size() && text[from] == '/') ++from;
      size_t end = text.find('/', from);
      if (end == std::string_view::npos) end = text.size();
      std::string_view name = text.substr(from, end - from);
      from = end;
      if (name != ".") return name;
    }
  };
  for (size_t r = 0;;) {
    std::string_view want = next_name(root, r);
    if (want.empty()) return target.substr(at);
    if (next_name(target, at) != want) return std::nullopt;
  }
}

SysResult<std::string> read_link_at(int dir_fd, const char* name) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
  if (n < 0) return fail(errno);
  if (static_cast<size_t>(n) >= target.size()) return fail(ENAMETOOLONG);
  if (n == 0) return fail(ENOENT);
  target.resize(static_cast<size_t>(n));
  return target;
}

// The directory at `names` below `root_fd`, none of them a link; invalid for the root itself.
SysResult<Fd> open_names(int root_fd, const std::vector<std::string>& names) {
  Fd fd;
  for (const auto& name : names) {
    auto next = open_retrying(fd.valid() ? fd.get() : root_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return fail(next.error());
    fd = std::move(*next);
  }
  return fd;
}

std::string join_below(const std::string& root, const std::vector<std::string>& names) {
  std::string out = root;
  for (const auto& name : names) {
    if (!out.ends_with('/')) out.push_back('/');
    out.append(name);
  }
  return out;
}

SysResult<FileInfo> info_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  return to_info(st);
}

SysResult<Fd> copy_fd(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(errno);
  return Fd(copy);
}

// The names of a '/' path, in order.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> out;
  push_names(text, out);
  std::reverse(out.begin(), out.end());
  return out;
}

SysResult<BeneathFile> locate_from(int root_fd, const std::string& root, int start_fd, std::vector<std::string> names,
                                   std::string_view relative) {
  std::vector<std::string> pending;
  push_names(relative, pending);
  // Length of the canonical path so far: the root without a trailing "/", then "/" and a name each.
  const size_t base = root.ends_with('/') ? root.size() - 1 : root.size();
  size_t length = base;
  for (const auto& name : names) length += name.size() + 1;
  Fd here;               // the directory reached, when the walk opened it
  int start = start_fd;  // otherwise the directory it started from (borrowed)
  int links = 0;
  auto here_fd = [&] { return here.valid() ? here.get() : start; };
  auto back_to_root = [&] {
    names.clear();
    length = base;
    here.reset();
    start = root_fd;
  };
  auto here_owned = [&]() -> SysResult<Fd> { return here.valid() ? std::move(here) : copy_fd(start); };
  // Where the rest of the lookup lands when it leaves the root at `from` (an absolute path):
  // found as realpath(3) finds it, then walked again from the root when it lies below it.
  auto land = [&](std::string from) -> SysResult<void> {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      from.push_back('/');
      from.append(*it);
    }
    auto real = canonical_path(from);
    if (!real) return fail(real.error());
    auto rest = below_root(*real, root);
    if (!rest) return fail(EXDEV);
    pending.clear();
    push_names(*rest, pending);
    back_to_root();
    return {};
  };

  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (names.empty()) {
        if (auto landed = land(base == 0 ? std::string("/..") : root.substr(0, base) + "/.."); !landed)
          return fail(landed.error());
        continue;
      }
      length -= names.back().size() + 1;
      names.pop_back();
      // Back along the names walked, never through the parent link of a directory that may
      // have moved since.
      auto back = open_names(root_fd, names);
      if (!back) return fail(back.error());
      here = std::move(*back);
      start = root_fd;
      continue;
    }
    if (length + 1 + name.size() >= PATH_MAX) return fail(ENAMETOOLONG);
    const bool last = pending.empty();
    auto next = open_retrying(here_fd(), name.c_str(), O_PATH | O_NOFOLLOW | (last ? 0 : O_DIRECTORY));
    // ENOTDIR or ELOOP: a link where a directory is needed, or really not a directory.
    if (!next && next.error() != ENOTDIR && next.error() != ELOOP) return fail(next.error());
    if (next) {
      auto info = info_of(next->get());
      if (!info) return fail(info.error());
      if (info->type != FileType::Symlink) {
        names.push_back(std::move(name));
        if (last) {
          auto dir = here_owned();
          if (!dir) return fail(dir.error());
          std::string found_name = names.back();
          return BeneathFile{std::move(*next), *info, join_below(root, names), std::move(*dir), std::move(found_name)};
        }
        length += names.back().size() + 1;
        here = std::move(*next);
        continue;
      }
    }
    auto target = next ? read_link_at(next->get(), "") : read_link_at(here_fd(), name.c_str());
    if (!target) return fail(!next && target.error() == EINVAL ? next.error() : target.error());
    if (++links > kMaxLinks) return fail(ELOOP);
    if (target->starts_with('/')) {
      if (auto rest = below_root(*target, root)) {
        back_to_root();
        push_names(*rest, pending);
      } else if (auto landed = land(std::move(*target)); !landed) {
        return fail(landed.error());
      }
    } else {
      push_names(*target, pending);
    }
  }

  // The path ends at a directory: the start, or one named with a trailing "/", "." or "..".
  auto dir = here_owned();
  if (!dir) return fail(dir.error());
  auto info = info_of(dir->get());
  if (!info) return fail(info.error());
  return BeneathFile{std::move(*dir), *info, join_below(root, names), Fd(), std::string()};
}

}  // namespace

SysResult<BeneathFile> locate_beneath(int root_fd, const std::string& root, std::string_view relative) {
  return locate_from(root_fd, root, root_fd, {}, relative);
}

SysResult<BeneathFile> locate_beneath_from(int root_fd, const std::string& root, int dir_fd,
                                           std::string_view dir_below_root, std::string_view relative) {
  return locate_from(root_fd, root, dir_fd, split_names(dir_below_root), relative);
}

SysResult<Fd> open_directory_handle(const std::string& path) {
  return open_retrying(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY);
}

SysResult<Fd> open_directory_handle_at(int dir_fd, std::string_view relative) {
  auto opened = open_names(dir_fd, split_names(relative));
  if (!opened) return fail(opened.error());
  if (!opened->valid()) return copy_fd(dir_fd);
  return opened;
}

SysResult<Fd> open_located(const BeneathFile& found) {
  if (found.info.type == FileType::Directory) return open_retrying(found.fd.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!found.dir.valid()) return fail(ENOTDIR);
  auto fd = open_retrying(found.dir.get(), found.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!fd) return fail(fd.error() == ELOOP ? EAGAIN : fd.error());
  struct stat want {
  }, got{};
  if (::fstat(found.fd.get(), &want) != 0 || ::fstat(fd->get(), &got) != 0) return fail(errno);
  if (want.st_dev != got.st_dev || want.st_ino != got.st_ino) return fail(EAGAIN);
  return fd;
}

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

SysResult<DirReader> DirReader::open_at(int dir_fd, const std::string& name) {
  auto fd = open_retrying(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  return adopt(std::move(*fd));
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
