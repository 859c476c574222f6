#pragma once
// Reading a whole store file: nothing when it does not exist, "failed to read {}" otherwise.
// The store's directory is opened as a StateDir (never through a link at its name) and the file
// without following a link or blocking, then checked to be a regular file: a link, FIFO or device
// planted in its place is a clear error instead of a read elsewhere or a hang.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "base/state_dir.hpp"

namespace qv {

// Stores are small; anything beyond this is not one of ours and is refused rather than read.
inline constexpr uint64_t kMaxStoreFileBytes = 16ull << 20;

// `links`: Links::FollowOwn for the stores of the user's configuration directory (see StateDir).
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path, Links links = Links::Refuse);

// The same with its own size limit; the error is the bare cause, for callers that name the file
// in their own words.
Result<std::optional<std::string>> read_store_file_uncontexted(const std::filesystem::path& path, uint64_t max_bytes,
                                                               Links links = Links::Refuse);

// One version of a store file: every save replaces the file (a new inode) and sets its times,
// so readers that keep what they built from it can tell when to read it again.
struct StoreStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const StoreStamp&) const = default;
};
// Nothing when the file is missing or cannot be examined; a link is not followed (with
// Links::FollowOwn it is, so a save through a link shows).
std::optional<StoreStamp> store_file_stamp(const std::filesystem::path& path, Links links = Links::Refuse);

// How long a load-change-save waits while no other process's turn ends. A holder keeps the lock
// for one read and one small atomic write; one that holds it far longer is stuck, and the
// command should say so rather than hang. A queue that moves is waited out, however long.
inline constexpr std::chrono::seconds kStoreLockWait{30};
// A wait for a lock longer than this is no longer a blink: a command then says what it waits for.
inline constexpr std::chrono::seconds kStoreLockNoticeAfter{1};

// Held across one load-change-save of a store, so that changes made at the same time by other
// processes are all kept: an exclusive flock on "{name}.lock" beside the store (the store itself
// is replaced by each write, so it cannot carry the lock). The lock file holds a turn counter
// that each holder bumps, so waiters can tell a moving queue from a stuck holder; it stays.
// The lock ends with this object or the process.
class StoreLock {
 public:
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  friend class StoreLockWaiter;
  int fd_ = -1;
};

// One wait for a store's lock, driven by its owner: poll() tries once and never blocks, so a
// caller with a loop of its own (the launcher) stays responsive while another process holds the
// lock. The lock file is opened for writing when it can be, else for reading only: a flock needs
// no more, and only the turn counter is then left alone.
//
// Threading: one thread at a time.
class StoreLockWaiter {
 public:
  // Opens the lock of the store at `store`, creating its directory (0700) and the lock file
  // (0600) when missing. Errors: the StateDir's; "failed to lock {lock file}" over the cause (the
  // lock file is a link, FIFO or directory; a system error).
  // `links` is the store's directory's rule; the lock file itself is never a link.
  static Result<StoreLockWaiter> start(const std::filesystem::path& store,
                                       std::chrono::milliseconds limit = kStoreLockWait, Links links = Links::Refuse);

  // The lock once taken (the waiter is then spent); nothing while another process holds it.
  // Errors: "failed to lock {lock file}" over "timed out after {} s waiting for another quorvane
  // process" once no turn ended for `limit`, or over a system error.
  Result<std::optional<StoreLock>> poll();

  // For messages.
  const std::filesystem::path& lock_file() const { return lock_file_; }
  // Whether poll() failed because no turn ended for `limit`.
  bool timed_out() const { return timed_out_; }
  std::chrono::steady_clock::duration waited() const { return std::chrono::steady_clock::now() - started_; }

  StoreLockWaiter(StoreLockWaiter&& other) noexcept;
  StoreLockWaiter& operator=(StoreLockWaiter&& other) noexcept;
  StoreLockWaiter(const StoreLockWaiter&) = delete;
  StoreLockWaiter& operator=(const StoreLockWaiter&) = delete;
  ~StoreLockWaiter();

 private:
  StoreLockWaiter(int fd, std::filesystem::path lock_file, std::chrono::milliseconds limit);
  uint64_t turn() const;

  int fd_ = -1;
  std::filesystem::path lock_file_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point give_up_;
  uint64_t seen_ = 0;
  bool timed_out_ = false;
};

struct StoreLockOptions {
  std::chrono::milliseconds limit = kStoreLockWait;
  // Called once, on the waiting thread, when the wait passes kStoreLockNoticeAfter.
  std::function<void(const std::filesystem::path& lock_file)> on_long_wait;
  // A stop ends the wait with "failed to lock {lock file}" over "gave up waiting for another
  // quorvane process".
  std::stop_token stop;
  Links links = Links::Refuse;  // the store's directory's rule
};

// Waits for the lock of the store at `store`, pausing between polls. Errors: those of
// StoreLockWaiter, and the stop's.
Result<StoreLock> lock_store_file(const std::filesystem::path& store, const StoreLockOptions& options);
Result<StoreLock> lock_store_file(const std::filesystem::path& store, std::chrono::milliseconds wait = kStoreLockWait);

}  // namespace qv
