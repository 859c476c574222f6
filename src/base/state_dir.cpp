/*
 * Opens directories and files by single names relative to a directory descriptor that is already
 * held, and refuses symbolic links unless the caller lets the user's own be followed. A StateDir
 * owns such a descriptor; its opening methods go through open_at, and the file functions take a
 * StateDir plus an entry name. What was opened is then examined through its descriptor rather than
 * its path, so a swapped entry cannot slip between check and use. Absence is kept apart from
 * failure: lookups that do not create return an empty optional for a missing entry.
 */
#include "base/state_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/fd_io.hpp"
#include "base/log.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// What sits at `name` when it is not the directory or file we want.
std::string_view kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Gives nothing when the entry cannot be examined, for instance because it has just vanished;
// callers then fall back to the errno they saved.
std::optional<mode_t> entry_mode(int dir_fd, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st.st_mode;
}

std::string link_refusal(const fs::path& shown) {
  return fmt::format("{} is a symbolic link; quorvane does not follow links in its own directories", shown.string());
}

std::string foreign_link_refusal(const fs::path& shown) {
  return fmt::format(
      "{} is a symbolic link, and it or what it leads to is another user's or writable by others; quorvane does not "
      "follow it",
      shown.string());
}

// `path` without trailing separators ("a/b/" names the directory b too).
std::string without_trailing_slashes(const fs::path& path) {
  // filename() of "a/b/" would be empty, so the slashes go first. The last character always stays,
  // which keeps "/" intact.
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Looks at the owner of the link itself; its target is judged separately by own_private_target.
bool own_link(const StateDir& dir, std::string_view name) {
  struct stat st {};
  return ::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
         st.st_uid == ::geteuid();
}

bool own_private_target(const struct stat& target) {
  // Mode 0755 passes; 0775 does not, because its group write bit is set.
  return target.st_uid == ::geteuid() && (target.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
StateDir::StateDir(StateDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

StateDir& StateDir::operator=(StateDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

StateDir::~StateDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<StateDir>> StateDir::open_at(int parent_fd, std::string_view name, const fs::path& shown,
                                                  bool create, Links links) {
  // O_NOFOLLOW guards only the last path component, so callers pass a single name here and have
  // the parent opened already. An empty optional comes back only for a missing entry with create
  // off.
  const std::string entry(name);
  // Two rounds: a directory made by someone else between our open and mkdir is simply opened.
  for (int round = 0; round < 2; ++round) {
    int fd = ::openat(parent_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return std::optional<StateDir>(StateDir(fd, shown));
    // Saved at once, because the calls below overwrite errno.
    const int err = errno;
    if (err == ENOENT) {
      if (!create) return std::optional<StateDir>();
      // EEXIST means another process was faster; the second round opens what it made and still
      // applies the link and type checks to it.
      if (::mkdirat(parent_fd, entry.c_str(), 0700) == 0 || errno == EEXIST) continue;
      return fail(os_error(fmt::format("failed to create {}", shown.string()), errno));
    }
    // A link and a plain file can both end up here, so the entry's own mode picks the message. If
    // it has vanished or turned into a directory, the saved errno is reported.
    if (err == ELOOP || err == ENOTDIR) {
      if (auto mode = entry_mode(parent_fd, entry)) {
        if (S_ISLNK(*mode) && links == Links::FollowOwn) return open_own_link(parent_fd, entry, shown);
        if (S_ISLNK(*mode)) return fail(link_refusal(shown));
        if (!S_ISDIR(*mode)) return fail(fmt::format("{} is not a directory", shown.string()));
      }
    }
    return fail(os_error(fmt::format("failed to open {}", shown.string()), err));
  }
  // Reached only when the name was missing at both opens although it had been created or found in
  // between.
  return fail(fmt::format("failed to create {}", shown.string()));
}

Result<std::optional<StateDir>> StateDir::open_own_link(int parent_fd, const std::string& entry,
                                                        const fs::path& shown) {
  struct stat link {};
  // The link's owner is checked before it is followed, so another user's link is never opened
  // through.
  if (::fstatat(parent_fd, entry.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || link.st_uid != ::geteuid()) {
    return fail(foreign_link_refusal(shown));
  }
  // O_NOFOLLOW is left out on purpose here. The target is checked afterwards on the open
  // descriptor, so what was checked is exactly what the StateDir holds.
  int fd = ::openat(parent_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(fmt::format("failed to open {}", shown.string()), errno));
  struct stat target {};
  if (::fstat(fd, &target) != 0 || !own_private_target(target)) {
    ::close(fd);
    return fail(foreign_link_refusal(shown));
  }
  return std::optional<StateDir>(StateDir(fd, shown));
}

namespace {

// Splits `path` into the directory holding its last component (opened normally: that part is
// the user's) and the component itself.
struct Split {
  int parent_fd = AT_FDCWD;
  std::string name;
  // Set only once a parent was really opened; AT_FDCWD is not a descriptor to close.
  bool own_parent = false;
  ~Split() {
    if (own_parent) ::close(parent_fd);
  }
};

Result<void> split_path(const fs::path& path, bool create, Split& out, bool& parent_missing) {
  // "a/b/" gives parent "a" and name "b". A bare "b" has no parent, so the name stays relative to
  // the current directory through AT_FDCWD.
  const fs::path clean(without_trailing_slashes(path));
  const fs::path parent = clean.parent_path();
  out.name = clean.filename().string();
  parent_missing = false;
  if (out.name.empty()) out.name = clean.string();  // "/" itself
  if (parent.empty() || out.name == clean.string()) return {};
  if (create) {
    if (auto made = create_private_dirs(parent); !made) {
      // Only the innermost cause is kept, so the error reads as this path over the root reason,
      // without the steps between.
      return fail(Error(made.error().causes().empty() ? made.error().message() : made.error().causes().back())
                      .context(fmt::format("failed to create {}", path.string())));
    }
  }
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // When only looking, a missing parent means the directory itself is missing. That is told
    // through parent_missing, not as an error.
    if (!create && errno == ENOENT) {
      parent_missing = true;
      return {};
    }
    return fail(os_error(fmt::format("failed to {} {}", create ? "create" : "open", path.string()), errno));
  }
  out.parent_fd = fd;
  out.own_parent = true;
  return {};
}

}  // namespace

Result<StateDir> StateDir::open(const fs::path& path, Links links) {
  Split split;
  bool missing = false;
  if (auto r = split_path(path, true, split, missing); !r) return fail(std::move(r).error());
  auto opened = open_at(split.parent_fd, split.name, path, true, links);
  if (!opened) return fail(std::move(opened).error());
  // With create on, open_at returns either an error or a directory, never an empty optional, so
  // the second dereference is valid.
  return std::move(**opened);
}

Result<std::optional<StateDir>> StateDir::open_existing(const fs::path& path, Links links) {
  Split split;
  bool missing = false;
  if (auto r = split_path(path, false, split, missing); !r) return fail(std::move(r).error());
  if (missing) return std::optional<StateDir>();
  return open_at(split.parent_fd, split.name, path, false, links);
}

Result<StateDir> StateDir::child(std::string_view name) const {
  // Resolved from the held descriptor, so it still finds the right place after the directory was
  // renamed; the joined path serves only for display and messages.
  auto opened = open_at(fd_, name, *this / name, true);
  if (!opened) return fail(std::move(opened).error());
  return std::move(**opened);
}

Result<std::optional<StateDir>> StateDir::existing_child(std::string_view name) const {
  return open_at(fd_, name, *this / name, false);
}

Result<void> StateDir::make_owner_only() const {
  // Creation sets 0700 only on new directories; this also tightens one that already existed,
  // through the descriptor and not the path.
  if (::fchmod(fd_, 0700) != 0) return fail(os_error(fmt::format("failed to create {}", path_.string()), errno));
  return {};
}

namespace {

// In git's ignore syntax "*" matches everything in the directory, this file included.
constexpr std::string_view kSelfIgnore = "*\n";

}  // namespace

Result<StateDir> open_project_state_dir(const fs::path& project, std::optional<Error>* self_ignore_problem) {
  auto dir = StateDir::open(project / ".quorvane");
  if (!dir) return fail(std::move(dir).error());
  // Anything but our own line (missing, other content, a link, not a file) is written over.
  auto current = read_regular_file_at(*dir, ".gitignore", kSelfIgnore.size() + 1);
  // The read is capped at 3 bytes, one more than our 2-byte line. A longer file therefore fails to
  // read and a 3-byte one fails the comparison; both are rewritten.
  if (!current || !*current || **current != kSelfIgnore) {
    if (auto written = write_private_file_atomic_at(*dir, ".gitignore", kSelfIgnore); !written) {
      Error why = std::move(written).error().context(
          fmt::format("could not write {}, which keeps .quorvane out of git", (*dir / ".gitignore").string()));
      // The directory is still returned when this write fails. A caller that passes a slot gets
      // the problem itself, as LogFile::try_open does while its log is not open yet; otherwise it
      // goes to the process log.
      if (self_ignore_problem) {
        *self_ignore_problem = std::move(why);
      } else {
        std::string line = why.message();
        for (const auto& cause : why.causes()) line += ": " + cause;
        write_log_line("WARN", line);
      }
    }
  }
  return std::move(*dir);
}

namespace {

// open_regular_file_at, also telling the open's errno (0 when the open itself worked).
Result<int> open_regular(const StateDir& dir, std::string_view name, int flags, unsigned mode, int& open_errno,
                         Links links = Links::Refuse) {
  open_errno = 0;
  const std::string entry(name);
  // O_NONBLOCK keeps a FIFO from hanging the open, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  int fd = ::openat(dir.fd(), entry.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  bool through_link = false;
  if (fd < 0 && errno == ELOOP && links == Links::FollowOwn && own_link(dir, entry)) {
    // Never created through the link: a dangling one stays a missing file.
    fd = ::openat(dir.fd(), entry.c_str(), (flags & ~O_CREAT) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    through_link = true;
  }
  if (fd < 0) {
    // Saved before entry_mode can change errno, and passed out so that callers can tell a missing
    // file from other failures.
    const int err = errno;
    open_errno = err;
    // ELOOP is the link; a FIFO without a reader refuses a non-blocking writer with ENXIO.
    if (err != ENOENT) {
      // This second look only words the message. Regular files and directories get the plain
      // system error instead, such as a permission failure.
      if (auto m = entry_mode(dir.fd(), entry); m && !S_ISREG(*m) && !S_ISDIR(*m)) {
        if (S_ISLNK(*m) && links == Links::FollowOwn) {
          return fail(
              "it is a symbolic link, and it or what it leads to is another user's or writable by others, which "
              "quorvane does not follow");
        }
        if (S_ISLNK(*m)) return fail("it is a symbolic link, which quorvane does not follow");
        return fail(fmt::format("it is {}, not a regular file", kind_of(*m)));
      }
    }
    return fail(describe_os_error(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(describe_os_error(err));
  }
  // Judged on the open descriptor, since a FIFO or device can open without error.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // Opening a directory for reading succeeds, so it is turned into the error that opening it for
    // writing would give.
    if (S_ISDIR(st.st_mode)) return fail(describe_os_error(EISDIR));
    return fail(fmt::format("it is {}, not a regular file", kind_of(st.st_mode)));
  }
  // Needed only after a followed link; a file opened directly is not tested for owner or mode.
  if (through_link && !own_private_target(st)) {
    ::close(fd);
    return fail(
        "it is a symbolic link, and it or what it leads to is another user's or writable by others, which quorvane "
        "does not follow");
  }
  return fd;
}

}  // namespace

Result<int> open_regular_file_at(const StateDir& dir, std::string_view name, int flags, unsigned mode) {
  int open_errno = 0;
  // Links are refused here, as the default applies. On success the caller owns the descriptor and
  // must close it.
  return open_regular(dir, name, flags, mode, open_errno);
}

Result<std::optional<std::string>> read_regular_file_at(const StateDir& dir, std::string_view name, uint64_t max_bytes,
                                                        Links links) {
  int open_errno = 0;
  auto opened = open_regular(dir, name, O_RDONLY, 0, open_errno, links);
  if (!opened) {
    // Also covers a dangling link of the user's own under FollowOwn: the second open lacks O_CREAT
    // and reports ENOENT.
    if (open_errno == ENOENT) return std::optional<std::string>();
    return fail(std::move(opened).error());
  }
  const int fd = *opened;
  // Closes the descriptor on each return below, including the error paths.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(describe_os_error(errno));
  // Tested before reserving, so an oversized file costs no memory. A file of exactly max_bytes is
  // accepted.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(describe_os_error(EFBIG));
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(describe_os_error(errno));
    if (n == 0) break;
    // The file may grow while it is read.
    if (data.size() + static_cast<size_t>(n) > max_bytes) return fail(describe_os_error(EFBIG));
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

Result<void> replace_private_file_at(const StateDir& dir, std::string_view name, std::string_view bytes) {
  const std::string entry(name);
  const std::string shown = (dir / name).string();
  // Removing the entry first means a link there is dropped, not written through. A missing file is
  // fine.
  if (::unlinkat(dir.fd(), entry.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(os_error(fmt::format("failed to replace {}", shown), errno));
  }
  // O_EXCL makes this fail if something took the name after the unlink, so the bytes only go into
  // a file created here.
  int fd = ::openat(dir.fd(), entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(fmt::format("failed to create {}", shown), errno));
  // fchmod sets exactly 0600, whatever the umask took away at creation.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes);
  // Kept because close may overwrite errno; an error from close is reported only when nothing
  // failed before it.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return fail(os_error(fmt::format("failed to write {}", shown), err));
  return {};
}

}  // namespace qv
