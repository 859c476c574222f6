#pragma once
// Files holding keys or preferences: written to a fresh owner-only temporary file beside the
// target, flushed to disk, then renamed over the target. Readers see the old or the new content,
// never a mix, and the old file survives any failure.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/state_dir.hpp"

namespace qv {

// Writes `content` byte for byte. Missing directories are created with mode 0700, the file gets
// mode 0600. The file's own directory is opened as a StateDir: never through a link at its name,
// and a link at the file's name is replaced, not followed. With Links::FollowOwn (the user's
// configuration directory) the user's own links are followed (see StateDir): a link at the file's
// name stays, and the file it leads to is replaced the same way, beside itself.
// Errors: the StateDir's, "{} has no parent directory", "failed to create {}", "{} has no file name",
// "failed to write {}", "failed to sync {}", "failed to move {} into place at {}".
Result<void> write_private_file_atomic(const std::filesystem::path& target, std::string_view content,
                                       Links links = Links::Refuse);
// The same inside an open state directory.
Result<void> write_private_file_atomic_at(const StateDir& dir, std::string_view name, std::string_view content);

// A writer killed between creating its temporary file and the rename leaves the file behind.
// The next write of the same target removes such a file when the process named in it is gone
// and the file is this old: a write takes milliseconds, and the age keeps a reused process id or
// a writer in another pid namespace (a container sharing the directory) from losing its file.
inline constexpr std::chrono::seconds kStaleTempFileAge{600};
// A directory of ours holds a handful of entries; one this full is not swept past this many.
inline constexpr std::size_t kMaxStaleSweepEntries = 4096;
// Removes the left-over temporary files of `name` in `dir` as above: only regular files of this
// user named exactly ".{name}.tmp-{pid}-{counter}" whose process no longer exists. Best effort.
void remove_stale_private_temp_files(const StateDir& dir, std::string_view name);

// mkdir -p where the directories it makes get mode 0700; existing ones are left as they are.
// Error: "failed to create {}" (the directory) over the system error.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// "No such file or directory (os error 2)": the text used as the cause of system errors.
std::string describe_os_error(int err);

// `message` over the system error `err`.
Error os_error(std::string message, int err);

namespace detail {
// Runs `before_rename` after the temporary file is complete and synced; an error it returns is
// handled like a failed rename. Lets tests interrupt the write at its most delicate point.
Result<void> write_private_file_atomic(
    const std::filesystem::path& target, std::string_view content,
    const std::function<Result<void>(const std::filesystem::path& tmp)>& before_rename, Links links = Links::Refuse);
Result<void> write_private_file_atomic_at(
    const StateDir& dir, std::string_view name, std::string_view content,
    const std::function<Result<void>(const std::filesystem::path& tmp)>& before_rename);
// Temporary name of the next write: ".{name}.tmp-{pid}-{counter}"; peeks without taking a number.
uint64_t peek_private_write_counter();
}  // namespace detail

}  // namespace qv
