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

// Finds `relative` ('/'-separated) below the directory `root` (a canonical path, open as
// `root_fd`) and never outside it, whatever links or concurrent renames meet it: each component
// is opened below the one before it without following a link. A link is read and its target
// walked the same way: a relative target from the link's directory, an absolute one that names
// `root` or a path below it from `root_fd`. A link that leads out of `root` (an absolute target
// elsewhere, or ".." above `root`) is resolved as realpath(3) would, following links outside
// only to learn where it lands; when that is `root` or below, the walk goes on from `root_fd`
// with the names of the place it landed. So every file opened is reached from `root_fd`, and a
// name swapped for a link on the way can only lead to another place below `root`. A trailing
// "/" requires a directory. Failures (errno): EXDEV when the path lands outside `root`, ELOOP
// after 40 links, ENAMETOOLONG when the canonical path would not fit PATH_MAX (as realpath(3)),
// otherwise the failing step's.
SysResult<BeneathFile> locate_beneath(int root_fd, const std::string& root, std::string_view relative);
// The same lookup started in the directory open as `dir_fd`, which lies at `dir_below_root`
// (canonical names below `root`, '/'-separated): a link of that directory costs its target's
// names, not the directory's depth.
SysResult<BeneathFile> locate_beneath_from(int root_fd, const std::string& root, int dir_fd,
                                           std::string_view dir_below_root, std::string_view relative);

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
