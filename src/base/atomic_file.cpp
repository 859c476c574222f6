#include "base/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "base/state_dir.hpp"
#include "base/utf8.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_counter{0};

}  // namespace

namespace {

// 0 or the errno of the first failing step.
int make_dirs_0700(const fs::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (int e = make_dirs_0700(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

Result<void> create_private_dirs(const fs::path& dir) {
  if (int e = make_dirs_0700(dir)) return fail(os_error(fmt::format("failed to create {}", dir.string()), e));
  return {};
}

namespace {

// Whether `text` is a plain decimal number (no sign, not empty) that fits, and its value.
template <class T>
bool parse_decimal(std::string_view text, T& value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The process id in ".{name}.tmp-{pid}-{counter}", or 0 when `entry` is not such a name.
pid_t temp_file_pid(std::string_view entry, std::string_view prefix) {
  if (entry.substr(0, prefix.size()) != prefix) return 0;
  const std::string_view rest = entry.substr(prefix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return 0;
  pid_t pid = 0;
  uint64_t counter = 0;
  if (!parse_decimal(rest.substr(0, dash), pid) || !parse_decimal(rest.substr(dash + 1), counter) || pid <= 0) return 0;
  return pid;
}

}  // namespace

void remove_stale_private_temp_files(const StateDir& dir, std::string_view name) {
  const std::string prefix = fmt::format(".{}.tmp-", qv::to_utf8_lossy(name));
  // A descriptor of its own: readdir moves the one it reads.
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  const time_t now = ::time(nullptr);
  size_t seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (++seen > kMaxStaleSweepEntries) break;
    const std::string_view entry(e->d_name);
    const pid_t pid = temp_file_pid(entry, prefix);
    if (pid == 0) continue;
    // EPERM is a live process of another user; only a process that is gone leaves its file for good.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != ::geteuid() || now - st.st_mtime < kStaleTempFileAge.count()) continue;
    (void)::unlinkat(dir.fd(), e->d_name, 0);
  }
  ::closedir(d);
}

Error os_error(std::string message, int err) { return Error(describe_os_error(err)).context(std::move(message)); }

std::string describe_os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

namespace detail {

uint64_t peek_private_write_counter() { return g_counter.load(); }

Result<void> write_private_file_atomic_at(const StateDir& dir, std::string_view name, std::string_view content,
                                          const std::function<Result<void>(const fs::path& tmp)>& before_rename) {
  const std::string shown = (dir / name).string();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(fmt::format("{} has no file name", shown));
  }
  remove_stale_private_temp_files(dir, name);
  const uint64_t n = g_counter.fetch_add(1);
  const std::string tmp_name = fmt::format(".{}.tmp-{}-{}", qv::to_utf8_lossy(name), static_cast<long>(::getpid()), n);
  const fs::path tmp = dir / tmp_name;
  const std::string tmp_shown = tmp.string();

  // O_EXCL: a left-over of the same name is never reused; O_NOFOLLOW: nor a planted link.
  int fd = ::openat(dir.fd(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error(fmt::format("failed to create {}", tmp_shown), errno));

  auto abandon = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir.fd(), tmp_name.c_str(), 0);
    return fail(std::move(e));
  };
  // The umask can only narrow 0600; make it exact anyway before any content goes in.
  if (::fchmod(fd, 0600) != 0) return abandon(os_error(fmt::format("failed to create {}", tmp_shown), errno));
  if (!write_all(fd, content)) return abandon(os_error(fmt::format("failed to write {}", tmp_shown), errno));
  if (::fsync(fd) != 0) return abandon(os_error(fmt::format("failed to sync {}", tmp_shown), errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon(os_error(fmt::format("failed to write {}", tmp_shown), errno));

  if (before_rename) {
    if (auto r = before_rename(tmp); !r) return abandon(std::move(r).error());
  }
  // rename() replaces the target atomically (a link there is replaced, not followed); the old
  // file is never deleted first.
  if (::renameat(dir.fd(), tmp_name.c_str(), dir.fd(), std::string(name).c_str()) != 0) {
    return abandon(os_error(fmt::format("failed to move {} into place at {}", tmp_shown, shown), errno));
  }
  // Make the new directory entry durable too; a failure here changes nothing for readers.
  (void)::fsync(dir.fd());
  return {};
}

namespace {

// A user's own link at `name` (Links::FollowOwn): the save replaces the file it leads to, the same
// way, and the link stays. The file and its directory must be the user's and writable by no one
// else; a dangling link is an error, never a file made somewhere.
Result<void> write_through_own_link(const StateDir& dir, std::string_view name, std::string_view content,
                                    const std::function<Result<void>(const fs::path& tmp)>& before_rename) {
  const fs::path link = dir / name;
  char* resolved = ::realpath(link.c_str(), nullptr);
  if (resolved == nullptr) return fail(os_error(fmt::format("failed to open {}", link.string()), errno));
  const fs::path target(resolved);
  ::free(resolved);
  auto target_dir = StateDir::open_existing(target.parent_path());
  if (!target_dir) return fail(std::move(target_dir).error());
  struct stat dir_st {};
  struct stat file_st {};
  if (!*target_dir || ::fstat((*target_dir)->fd(), &dir_st) != 0 || !own_private_target(dir_st) ||
      ::fstatat((*target_dir)->fd(), target.filename().c_str(), &file_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(file_st.st_mode) || !own_private_target(file_st)) {
    return fail(fmt::format(
        "{} is a symbolic link, and it or what it leads to is another user's or writable by others; quorvane does not "
        "follow it",
        link.string()));
  }
  return write_private_file_atomic_at(**target_dir, target.filename().string(), content, before_rename);
}

}  // namespace

Result<void> write_private_file_atomic(const fs::path& target, std::string_view content,
                                       const std::function<Result<void>(const fs::path& tmp)>& before_rename,
                                       Links links) {
  const std::string shown = target.string();
  if (target.empty() || !target.has_relative_path()) return fail(fmt::format("{} has no parent directory", shown));
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail(fmt::format("{} has no file name", shown));
  auto dir = StateDir::open(target.parent_path().empty() ? fs::path(".") : target.parent_path(), links);
  if (!dir) return fail(std::move(dir).error());
  if (links == Links::FollowOwn && own_link(*dir, name.string())) {
    return write_through_own_link(*dir, name.string(), content, before_rename);
  }
  return write_private_file_atomic_at(*dir, name.string(), content, before_rename);
}

}  // namespace detail

Result<void> write_private_file_atomic(const fs::path& target, std::string_view content, Links links) {
  return detail::write_private_file_atomic(target, content, nullptr, links);
}

Result<void> write_private_file_atomic_at(const StateDir& dir, std::string_view name, std::string_view content) {
  return detail::write_private_file_atomic_at(dir, name, content, nullptr);
}

}  // namespace qv
