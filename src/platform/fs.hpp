#pragma once
// Files and directories as the workspace service reads them: canonical paths, metadata with or
// without following links, reads that never follow a final link and never block on a FIFO or a
// device, and directory enumeration. Failures are errno values.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/fd.hpp"

namespace qv::platform {

template <class T>
using SysResult = Result<T, int>;

enum class FileType : std::uint8_t { Regular, Directory, Symlink, Other, Unknown };

struct FileInfo {
  FileType type = FileType::Unknown;
  std::uint64_t size = 0;
  // Whole seconds since 1970; absent for a time before it.
  std::optional<std::uint64_t> modified_unix_seconds;
  // Which file it is: the same pair is the same file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Names it has; 0 once an open file or directory was removed.
  std::uint64_t links = 0;
};

// realpath(3): every link resolved, no "." or ".." left.
SysResult<std::string> canonical_path(const std::string& path);

SysResult<FileInfo> file_info(const std::string& path, bool follow_links);
// `name` relative to the open directory `dir_fd`.
SysResult<FileInfo> file_info_at(int dir_fd, const char* name, bool follow_links);
SysResult<FileInfo> file_info_fd(int fd);

// Opens for reading with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC: a final link fails with ELOOP, and
// opening a FIFO or a device cannot hang.
SysResult<Fd> open_read_no_follow(const std::string& path);

// Reads from the current position until the end or until `limit` bytes have arrived. `reserve`
// is the first capacity of the buffer.
SysResult<std::vector<std::uint8_t>> read_up_to(int fd, std::size_t limit, std::size_t reserve);

// pread(2) until `out` is full or the file ends; the count read. The file position is unchanged.
SysResult<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// Opens a directory without following a final link (ELOOP or ENOTDIR for a link): `path` alone,
// or `name` relative to the open directory `dir_fd`.
SysResult<Fd> open_directory_no_follow(const std::string& path);
SysResult<Fd> open_directory_no_follow_at(int dir_fd, const std::string& name);

// Opens the directory `path` names (links followed) with O_PATH: a handle to find files below
// it, opened for nothing itself.
SysResult<Fd> open_directory_handle(const std::string& path);
// The directory at `relative` ('/'-separated names, none of them ".." or a link) below the
// directory `dir_fd`, with O_PATH; a copy of `dir_fd` for the empty path.
SysResult<Fd> open_directory_handle_at(int dir_fd, std::string_view relative);

// What lies at a path below a directory, found without ever leaving that directory.
struct BeneathFile {
  Fd fd;             // O_PATH: locates the file, opened for nothing
  FileInfo info;     // the file's own metadata (never a link's)
  std::string path;  // canonical: the directory's path, then the names walked below it
  Fd dir;            // O_PATH: the directory holding it; invalid when it is the directory itself
  std::string name;  // its name in `dir`
};

// Which file a directory is.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// What the lookups of one request may spend between them. A step is one name looked up, one ".."
// climbed or one link read, each a system call or two, so no link chain, however it is built,
// costs more than the steps given. A lookup that would need one more fails with ELOOP, as the
// kernel fails a lookup after too many links, and exhausted() tells that from an ordinary loop.
// It also remembers which directories lie above the place the last lookup started, so lookups
// starting in the same directory (a listing's links) climb out of it without walking down from
// the root each. One request's, used on one thread.
class LookupBudget {
 public:
  explicit LookupBudget(std::size_t steps) : steps_(steps) {}
  bool exhausted() const { return exhausted_; }
  std::size_t steps_left() const { return steps_; }

  // For a new path: `steps` of its own again, what is known of the directories above kept.
  void renew(std::size_t steps) {
    steps_ = steps;
    exhausted_ = false;
  }
  // For the lookups: takes `n` steps, or marks the budget exhausted.
  bool take(std::size_t n) {
    if (n > steps_) {
      exhausted_ = true;
      return false;
    }
    steps_ -= n;
    return true;
  }
  // For the lookups: the names below the root of the last start, and the directory each names
  // where it is known.
  struct Above {
    std::vector<std::string> names;
    std::vector<std::optional<FileId>> ids;
  };
  Above& above() { return above_; }

 private:
  std::size_t steps_;
  bool exhausted_ = false;
  Above above_;
};

// Finds `relative` ('/'-separated) below the directory `root` (a canonical path, open as
// `root_fd`) and never outside it, whatever links or concurrent renames meet it: each component
// is opened below the one before it without following a link, and ".." climbs only to the
// directory known to be there. A link is read and its target walked the same way: a relative
// target from the link's directory, an absolute one from `root_fd` when it names `root` or a path
// below it, from "/" otherwise. A walk that leaves `root` goes on outside it as realpath(3) would,
// one name at a time, only to learn where it lands: on reaching `root`'s path it goes on from
// `root_fd`. So every file opened is reached from `root_fd`, a name swapped for a link on the way
// can only lead to another place below `root`, and a lookup costs steps in proportion to the
// names it walks, never their depth times the links. A trailing "/" requires a directory.
// Failures (errno): EXDEV when the path lands outside `root`, ELOOP after 40 links or when
// `budget` (none: one lookup's own) runs out, ENAMETOOLONG when the canonical path would not fit
// PATH_MAX (as realpath(3)), otherwise the failing step's.
SysResult<BeneathFile> locate_beneath(int root_fd, const std::string& root, std::string_view relative,
                                      LookupBudget* budget = nullptr);
// The same lookup started in the directory open as `dir_fd`, which lies at `dir_below_root`
// (canonical names below `root`, '/'-separated): a link of that directory costs its target's
// names, not the directory's depth.
SysResult<BeneathFile> locate_beneath_from(int root_fd, const std::string& root, int dir_fd,
                                           std::string_view dir_below_root, std::string_view relative,
                                           LookupBudget* budget = nullptr);

// Opens what `found` locates for reading: a directory for its entries, anything else with
// O_NONBLOCK | O_NOCTTY (a FIFO or a device cannot hang the caller). Never follows a link; fails
// with EAGAIN when the name now holds another file than the one found.
SysResult<Fd> open_located(const BeneathFile& found);

// Removes the entry `name` of `dir_fd` itself, never what a link points to: an empty directory
// when `directory`, anything else otherwise.
SysResult<void> remove_entry_at(int dir_fd, const std::string& name, bool directory);
// Removes a file or link; a missing one is no error.
void remove_file(const std::string& path);

// Creates `path` for writing, owner-only (0600), failing with EEXIST when anything is there
// (a link included, which is never followed).
SysResult<Fd> create_new_private_file(const std::string& path);

// The directory for temporary files: $TMPDIR when set and not empty, else /tmp.
std::string temp_directory();

struct DirEntry {
  std::string name;
  // From the directory itself (d_type); Unknown where the file system does not say.
  FileType type = FileType::Unknown;
};

// One directory's entries in the order the system yields them, without "." and "..".
class DirReader {
 public:
  static SysResult<DirReader> open(const std::string& path);
  // The directory `name` of the open directory `dir_fd` ("." for that directory itself), not
  // following a final link.
  static SysResult<DirReader> open_at(int dir_fd, const std::string& name);
  // Reads the open directory `dir`, which it takes over.
  static SysResult<DirReader> adopt(Fd dir);
  DirReader(DirReader&&) noexcept;
  DirReader& operator=(DirReader&&) noexcept;
  ~DirReader();

  // Nothing at the end.
  SysResult<std::optional<DirEntry>> next();
  // The directory's descriptor, for the *_at calls.
  int fd() const;

 private:
  struct Impl;
  explicit DirReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform
