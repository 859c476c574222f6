#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "base/state_dir.hpp"
#include "base/utf8.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_counter{0};

Error os_error(std::string message, int err) { return Error(describe_os_error(err)).context(std::move(message)); }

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

namespace {}  // namespace

std::string describe_os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

namespace detail {

uint64_t peek_private_write_counter() { return g_counter.load(); }

Result<void> write_private_file_atomic_at(const StateDir& dir, std::string_view name, std::string_view content,
                                          const std::function<Result<void>(const fs::path& tmp)>& before_rename) {
  const std::string shown = (dir / name).string();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(fmt::format("{} has no file name", shown));
  }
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

Result<void> write_private_file_atomic(const fs::path& target, std::string_view content,
                                       const std::function<Result<void>(const fs::path& tmp)>& before_rename) {
  const std::string shown = target.string();
  if (target.empty() || !target.has_relative_path()) return fail(fmt::format("{} has no parent directory", shown));
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail(fmt::format("{} has no file name", shown));
  auto dir = StateDir::open(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  if (!dir) return fail(std::move(dir).error());
  return write_private_file_atomic_at(*dir, name.string(), content, before_rename);
}

}  // namespace detail

Result<void> write_private_file_atomic(const fs::path& target, std::string_view content) {
  return detail::write_private_file_atomic(target, content, nullptr);
}

Result<void> write_private_file_atomic_at(const StateDir& dir, std::string_view name, std::string_view content) {
  return detail::write_private_file_atomic_at(dir, name, content, nullptr);
}

}  // namespace qv
