#pragma once
// The program's own directories (`.quorvane`, `.quorvane/pairing`, the config directory), held
// open by descriptor. Such a directory is never reached through a symbolic link at its own name:
// a cloned project can carry `.quorvane/pairing -> ..`, and following it would prune, chmod and
// write outside the project's state. Whatever is done inside goes through the descriptor
// (openat, unlinkat, renameat, fchmod), so the checked directory is the one that is changed.
//
// The path leading to the directory (the project, $XDG_CONFIG_HOME) is the user's own and may
// contain links; only the last component is ours.
//
// The user's configuration directory is the user's alone, and dotfile managers (stow,
// home-manager) link it or its files into a repository: there a link is followed (Links::FollowOwn)
// when the link and what it leads to belong to this user and no one else may write what it leads
// to. What a cloned project carries is never followed (Links::Refuse).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qv {

enum class Links { Refuse, FollowOwn };

class StateDir {
 public:
  // Opens `path`, creating it with mode 0700 (and missing parents with 0700) when absent.
  // Errors: "{path} is a symbolic link; quorvane does not follow links in its own directories"
  // (with FollowOwn: "{path} is a symbolic link, and it or what it leads to is another user's or
  // writable by others; quorvane does not follow it"), "{path} is not a directory", "failed to
  // create {path}" / "failed to open {path}" over the system error.
  static Result<StateDir> open(const std::filesystem::path& path, Links links = Links::Refuse);
  // Nothing when `path` does not exist; nothing is created. Same errors otherwise.
  static Result<std::optional<StateDir>> open_existing(const std::filesystem::path& path, Links links = Links::Refuse);

  // The same for an entry of this directory.
  Result<StateDir> child(std::string_view name) const;
  Result<std::optional<StateDir>> existing_child(std::string_view name) const;

  StateDir(StateDir&& other) noexcept;
  StateDir& operator=(StateDir&& other) noexcept;
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  ~StateDir();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // The path of an entry, for messages.
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

  // Mode 0700 on the directory itself.
  Result<void> make_owner_only() const;

 private:
  StateDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  static Result<std::optional<StateDir>> open_at(int parent_fd, std::string_view name,
                                                 const std::filesystem::path& shown, bool create,
                                                 Links links = Links::Refuse);
  static Result<std::optional<StateDir>> open_own_link(int parent_fd, const std::string& entry,
                                                       const std::filesystem::path& shown);

  int fd_ = -1;
  std::filesystem::path path_;
};

// A project's own `.quorvane`, opened like StateDir::open, holding a `.gitignore` of "*" so
// that git leaves the directory out whatever the project's ignore files say (a `!.quorvane/`, a
// .gitignore that is a link or a directory). Written like the other private files, only when
// it says anything else. That file is a safety net, never a condition: when it cannot be
// written (the project ships a directory by that name, `.quorvane` is read-only) the directory
// is still given, and why goes to `self_ignore_problem` when given, else to the log (WARN).
// Secrets stay out of a repository that tracks their files through a refusal of their own.
// Errors: StateDir::open's.
Result<StateDir> open_project_state_dir(const std::filesystem::path& project,
                                        std::optional<Error>* self_ignore_problem = nullptr);

// ---- Files inside a state directory ----

// Opens `name` with `flags` (plus O_NOFOLLOW, O_NONBLOCK, O_NOCTTY, O_CLOEXEC; `mode` when
// creating) and keeps the descriptor only when it is a regular file. Errors are the bare cause:
// "it is a symbolic link, which quorvane does not follow", "it is a FIFO, not a regular file"
// (sockets, devices alike), EISDIR, other system errors.
Result<int> open_regular_file_at(const StateDir& dir, std::string_view name, int flags, unsigned mode = 0600);

// Reads a regular file whole. Opened without following a link (with FollowOwn: only the user's
// own link to the user's own file that others may not write) and without blocking (a FIFO
// planted in the file's place would otherwise hang the program), then checked with fstat.
// Nothing when it does not exist. Errors carry only the cause ("it is a symbolic link, ...", "it
// is a FIFO, not a regular file", EISDIR, EFBIG beyond `max_bytes`, other system errors);
// callers name the file.
Result<std::optional<std::string>> read_regular_file_at(const StateDir& dir, std::string_view name, uint64_t max_bytes,
                                                        Links links = Links::Refuse);

// Whether a link at `name` in `dir` may be followed under Links::FollowOwn: the link is this
// user's, and so is the file or directory it leads to (`target`, from fstat or stat), which no
// one else may write.
bool own_link(const StateDir& dir, std::string_view name);
bool own_private_target(const struct stat& target);

// Replaces `name` with a new owner-only (0600) file holding `bytes`: the old entry, whatever it
// is, is unlinked first, the new one is created exclusively. Errors: "failed to replace {}",
// "failed to create {}", "failed to write {}" over the system error.
Result<void> replace_private_file_at(const StateDir& dir, std::string_view name, std::string_view bytes);

}  // namespace qv
