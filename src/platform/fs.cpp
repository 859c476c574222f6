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

#include "platform/file_copy.hpp"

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
  info.links = static_cast<std::uint64_t>(st.st_nlink);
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

SysResult<Fd> open_read_no_follow_at(int dir_fd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

// Steps one lookup may take without a request's budget: what its 40 links could cost with the
// longest targets.
constexpr std::size_t kLookupSteps = static_cast<std::size_t>(kMaxLinks + 1) * PATH_MAX;

// The names of an absolute path, without empty and "." ones: none for "/".
std::vector<std::string> path_names(std::string_view path) {
  std::vector<std::string> names = split_names(path);
  std::erase(names, ".");
  return names;
}

SysResult<FileId> id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// One lookup: where it is (below the root, or outside it below "/"), the names walked from there
// and, where known, the directory each of them is.
class Walk {
 public:
  Walk(int root_fd, const std::string& root, LookupBudget& budget)
      : root_fd_(root_fd),
        root_(root),
        root_names_(path_names(root)),
        base_(root.ends_with('/') ? root.size() - 1 : root.size()),
        budget_(budget) {}

  SysResult<BeneathFile> run(int start_fd, std::vector<std::string> names, std::string_view relative) {
    auto root_id = id_of(root_fd_);
    if (!root_id) return fail(root_id.error());
    root_id_ = *root_id;
    start_ = start_fd;
    length_ = base_;
    for (const auto& name : names) length_ += name.size() + 1;
    // What an earlier lookup learned of the directories above this start: those it shares. What
    // this one learns of them goes back there as it climbs.
    LookupBudget::Above& above = budget_.above();
    size_t shared = 0;
    while (shared < names.size() && shared < above.names.size() && above.names[shared] == names[shared]) ++shared;
    if (shared != names.size() || shared != above.names.size()) {
      above.names = names;
      above.ids.resize(names.size());
      std::fill(above.ids.begin() + static_cast<std::ptrdiff_t>(shared), above.ids.end(), std::nullopt);
    }
    if (!names.empty()) {
      if (auto id = id_of(start_fd)) above.ids.back() = *id;
    }
    ids_ = above.ids;
    names_ = std::move(names);
    intact_ = names_.size();
    return walk(relative);
  }

 private:
  int here_fd() const { return here_.valid() ? here_.get() : start_; }
  int base_fd() const { return outside_ ? slash_.get() : root_fd_; }
  FileId base_id() const { return outside_ ? slash_id_ : root_id_; }

  bool take(std::size_t n) { return budget_.take(n); }

  void enter_root() {
    outside_ = false;
    names_.clear();
    ids_.clear();
    length_ = base_;
    here_.reset();
    start_ = root_fd_;
    intact_ = 0;
  }

  SysResult<void> enter_slash() {
    if (!slash_.valid()) {
      auto slash = open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
      if (!slash) return fail(slash.error());
      auto id = id_of(slash->get());
      if (!id) return fail(id.error());
      slash_ = std::move(*slash);
      slash_id_ = *id;
    }
    enter_root();
    outside_ = true;
    length_ = 0;
    start_ = slash_.get();
    return {};
  }

  void pop_name() {
    length_ -= names_.back().size() + 1;
    names_.pop_back();
    ids_.pop_back();
    if (intact_ > names_.size()) intact_ = names_.size();
  }

  // The directory at `names_` again, walked down from the base: the slow way back, for when the
  // way up does not lead where it should.
  SysResult<void> walk_down_again() {
    if (!take(names_.size())) return fail(ELOOP);
    Fd fd;
    for (size_t i = 0; i < names_.size(); ++i) {
      auto next =
          open_retrying(fd.valid() ? fd.get() : base_fd(), names_[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
      if (!next) return fail(next.error());
      auto id = id_of(next->get());
      if (!id) return fail(id.error());
      ids_[i] = *id;
      if (i < intact_) budget_.above().ids[i] = *id;
      fd = std::move(*next);
    }
    here_ = std::move(fd);
    start_ = base_fd();
    return {};
  }

  // "..": up to the directory the names lead to without their last. The parent link of a
  // directory that may have moved since is taken only when it leads to the directory known to be
  // there; where that is not known yet, it is learned on the way up to the nearest one that is.
  SysResult<void> climb() {
    const size_t n = names_.size();
    if (n == 1) {
      pop_name();
      here_.reset();
      start_ = base_fd();
      return {};
    }
    // Up from here to the nearest level whose directory is known, noting each met on the way.
    size_t known = n - 2;
    while (known != SIZE_MAX && !ids_[known]) --known;
    const size_t up = n - 1 - (known == SIZE_MAX ? 0 : known + 1) + 1;
    if (!take(up)) return fail(ELOOP);
    std::vector<FileId> met;
    Fd parent;  // the first met: where the climb goes
    Fd at;      // the last met, when further up
    for (size_t i = 0; i < up; ++i) {
      auto next =
          open_retrying(i == 0 ? here_fd() : (at.valid() ? at.get() : parent.get()), "..", O_PATH | O_DIRECTORY);
      if (!next) return fail(next.error());
      auto id = id_of(next->get());
      if (!id) return fail(id.error());
      met.push_back(*id);
      (i == 0 ? parent : at) = std::move(*next);
    }
    const FileId want = known == SIZE_MAX ? base_id() : *ids_[known];
    const bool arrived = met.back() == want;
    pop_name();
    if (!arrived) return walk_down_again();
    // met[0] is the parent, met[k] the directory k levels above it.
    LookupBudget::Above& above = budget_.above();
    for (size_t k = 0; k + 1 < met.size(); ++k) {
      const size_t level = n - 2 - k;
      ids_[level] = met[k];
      if (level < intact_) above.ids[level] = met[k];
    }
    here_ = std::move(parent);
    return {};
  }

  bool at_root_path() const {
    return names_.size() == root_names_.size() && std::equal(names_.rbegin(), names_.rend(), root_names_.rbegin());
  }

  SysResult<BeneathFile> walk(std::string_view relative) {
    std::vector<std::string> pending;
    push_names(relative, pending);
    int links = 0;
    auto here_owned = [&]() -> SysResult<Fd> { return here_.valid() ? std::move(here_) : copy_fd(start_); };

    while (!pending.empty()) {
      std::string name = std::move(pending.back());
      pending.pop_back();
      if (name == ".") continue;
      if (name == "..") {
        if (!names_.empty()) {
          if (auto up = climb(); !up) return fail(up.error());
        } else if (!outside_ && !root_names_.empty()) {
          // Out of the root through its parent, as realpath(3) climbs: the root's path without
          // its last name.
          if (auto out = enter_slash(); !out) return fail(out.error());
          for (size_t i = root_names_.size() - 1; i-- > 0;) pending.push_back(root_names_[i]);
        }
        continue;  // "/.." is "/"
      }
      if (!take(1)) return fail(ELOOP);
      if (length_ + 1 + name.size() >= PATH_MAX) return fail(ENAMETOOLONG);
      const bool last = pending.empty();
      auto next = open_retrying(here_fd(), name.c_str(), O_PATH | O_NOFOLLOW | (last ? 0 : O_DIRECTORY));
      // ENOTDIR or ELOOP: a link where a directory is needed, or really not a directory.
      if (!next && next.error() != ENOTDIR && next.error() != ELOOP) return fail(next.error());
      if (next) {
        auto info = info_of(next->get());
        if (!info) return fail(info.error());
        if (info->type != FileType::Symlink) {
          length_ += name.size() + 1;
          names_.push_back(std::move(name));
          ids_.push_back(FileId{info->device, info->inode});
          if (outside_ && at_root_path()) {
            // Back at the root's path: on from the root itself.
            enter_root();
            continue;
          }
          if (last) {
            if (outside_) return fail(EXDEV);
            auto dir = here_owned();
            if (!dir) return fail(dir.error());
            std::string found_name = names_.back();
            return BeneathFile{std::move(*next), *info, join_below(root_, names_), std::move(*dir),
                               std::move(found_name)};
          }
          here_ = std::move(*next);
          continue;
        }
      }
      if (!take(1)) return fail(ELOOP);
      auto target = next ? read_link_at(next->get(), "") : read_link_at(here_fd(), name.c_str());
      if (!target) return fail(!next && target.error() == EINVAL ? next.error() : target.error());
      if (++links > kMaxLinks) return fail(ELOOP);
      if (target->starts_with('/')) {
        if (auto rest = below_root(*target, root_)) {
          enter_root();
          push_names(*rest, pending);
        } else {
          if (auto out = enter_slash(); !out) return fail(out.error());
          push_names(*target, pending);
        }
      } else {
        push_names(*target, pending);
      }
    }

    // The path ends at a directory: the start, or one named with a trailing "/", "." or "..".
    if (outside_) return fail(EXDEV);
    auto dir = here_owned();
    if (!dir) return fail(dir.error());
    auto info = info_of(dir->get());
    if (!info) return fail(info.error());
    return BeneathFile{std::move(*dir), *info, join_below(root_, names_), Fd(), std::string()};
  }

  const int root_fd_;
  const std::string& root_;
  const std::vector<std::string> root_names_;
  const size_t base_;  // the root's length without a trailing "/"
  LookupBudget& budget_;
  FileId root_id_;
  Fd slash_;  // "/", once the walk has left the root
  FileId slash_id_;

  bool outside_ = false;
  std::vector<std::string> names_;  // below the root, or below "/" outside it
  std::vector<std::optional<FileId>> ids_;
  size_t length_ = 0;  // of the canonical path so far
  Fd here_;            // the directory reached, when the walk opened it
  int start_ = -1;     // otherwise the directory it stands in (borrowed)
  size_t intact_ = 0;  // leading names still those the lookup started with
};

SysResult<BeneathFile> locate_from(int root_fd, const std::string& root, int start_fd, std::vector<std::string> names,
                                   std::string_view relative, LookupBudget* budget) {
  LookupBudget own(kLookupSteps);
  return Walk(root_fd, root, budget ? *budget : own).run(start_fd, std::move(names), relative);
}

}  // namespace

SysResult<BeneathFile> locate_beneath(int root_fd, const std::string& root, std::string_view relative,
                                      LookupBudget* budget) {
  return locate_from(root_fd, root, root_fd, {}, relative, budget);
}

SysResult<BeneathFile> locate_beneath_from(int root_fd, const std::string& root, int dir_fd,
                                           std::string_view dir_below_root, std::string_view relative,
                                           LookupBudget* budget) {
  return locate_from(root_fd, root, dir_fd, split_names(dir_below_root), relative, budget);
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

SysResult<Fd> create_unnamed_temp_file() {
  const std::string dir = temp_directory();
  auto unnamed = open_retrying(AT_FDCWD, dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (unnamed) return unnamed;
  // File systems without O_TMPFILE: a fresh name, removed at once.
  if (unnamed.error() != EOPNOTSUPP && unnamed.error() != EISDIR && unnamed.error() != EINVAL) return unnamed;
  std::string pattern = dir + (dir.ends_with('/') ? "" : "/") + "qv-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  Fd out(fd);
  if (::unlink(pattern.c_str()) != 0) return fail(errno);
  return out;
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
