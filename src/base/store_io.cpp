/*
 * Reads whole store files and serialises changes to them between processes. A read opens the
 * parent directory as a StateDir, then the file by name through it. For a change,
 * StoreLockWaiter::start opens the lock file, poll() tries the flock without blocking, and success
 * moves the descriptor into a StoreLock, whose end releases the lock; lock_store_file runs these
 * in a sleeping loop. Processes share a counter at the start of the lock file, by which a waiter
 * sees that the queue moves.
 */
#include "base/store_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/state_dir.hpp"

namespace qv {

namespace fs = std::filesystem;

Result<std::optional<std::string>> read_store_file_uncontexted(const fs::path& path, uint64_t max_bytes, Links links) {
  // A bare name such as `a.json` has an empty parent path, so the current directory stands for it.
  const fs::path parent = path.parent_path();
  auto dir = StateDir::open_existing(parent.empty() ? fs::path(".") : parent, links);
  if (!dir) return fail(std::move(dir).error());
  // A missing directory means a missing store: an empty optional, not an error, and nothing is
  // created.
  if (!*dir) return std::optional<std::string>();
  return read_regular_file_at(**dir, path.filename().string(), max_bytes, links);
}

Result<std::optional<std::string>> read_store_file(const fs::path& path, Links links) {
  auto bytes = read_store_file_uncontexted(path, kMaxStoreFileBytes, links);
  if (!bytes) return fail(std::move(bytes).error().context(fmt::format("failed to read {}", path.string())));
  return bytes;
}

std::optional<StoreStamp> store_file_stamp(const fs::path& path, Links links) {
  struct stat st {};
  // lstat stamps a link itself, so under Refuse a change to the file behind it goes unseen.
  if ((links == Links::FollowOwn ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return StoreStamp{static_cast<uint64_t>(st.st_dev),         static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size),         static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                    static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

// The source is left with -1, so one object alone closes the descriptor.
StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    // A lock already held here is released before the other is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

StoreLockWaiter::StoreLockWaiter(int fd, fs::path lock_file, std::chrono::milliseconds limit)
    : fd_(fd), lock_file_(std::move(lock_file)), limit_(limit), started_(std::chrono::steady_clock::now()) {
  give_up_ = started_ + limit_;
  // Read now, so that a turn taken before the first poll() already counts as movement.
  seen_ = turn();
}

StoreLockWaiter::StoreLockWaiter(StoreLockWaiter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lock_file_(std::move(other.lock_file_)),
      limit_(other.limit_),
      started_(other.started_),
      give_up_(other.give_up_),
      seen_(other.seen_),
      timed_out_(other.timed_out_) {}

StoreLockWaiter& StoreLockWaiter::operator=(StoreLockWaiter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    lock_file_ = std::move(other.lock_file_);
    limit_ = other.limit_;
    started_ = other.started_;
    give_up_ = other.give_up_;
    seen_ = other.seen_;
    timed_out_ = other.timed_out_;
  }
  return *this;
}

StoreLockWaiter::~StoreLockWaiter() {
  if (fd_ >= 0) ::close(fd_);
}

// A short read counts as 0, as with a newly created, empty lock file; so does a failed one. pread
// takes its own offset, so the file position plays no part.
uint64_t StoreLockWaiter::turn() const {
  uint64_t n = 0;
  return ::pread(fd_, &n, sizeof n, 0) == static_cast<ssize_t>(sizeof n) ? n : 0;
}

Result<StoreLockWaiter> StoreLockWaiter::start(const fs::path& store, std::chrono::milliseconds limit, Links links) {
  const fs::path parent = store.parent_path();
  auto dir = StateDir::open(parent.empty() ? fs::path(".") : parent, links);
  if (!dir) return fail(std::move(dir).error());
  const std::string name = store.filename().string() + ".lock";
  const fs::path shown = *dir / name;
  auto opened = open_regular_file_at(*dir, name, O_RDWR | O_CREAT, 0600);
  if (!opened) {
    // A lock file the user made read-only still locks: flock works on any open descriptor.
    auto read_only = open_regular_file_at(*dir, name, O_RDONLY);
    // The error reported is that of the first, writable attempt, not of the read-only retry.
    if (!read_only) return fail(std::move(opened).error().context(fmt::format("failed to lock {}", shown.string())));
    opened = std::move(read_only);
  }
  return StoreLockWaiter(*opened, shown, limit);
}

Result<std::optional<StoreLock>> StoreLockWaiter::poll() {
  const std::string shown = lock_file_.string();
  // A waiter that has given its lock away, or was moved from, holds -1 and ends here.
  if (fd_ < 0) return fail(Error(describe_os_error(EBADF)).context(fmt::format("failed to lock {}", shown)));
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      // A failed bump (a read-only lock file) only costs waiters their patience; the lock itself is held.
      const uint64_t next = turn() + 1;
      (void)!::pwrite(fd_, &next, sizeof next, 0);
      // The descriptor leaves the waiter; were it kept, the waiter's destructor would close it and
      // drop the lock.
      return std::optional<StoreLock>(StoreLock(std::exchange(fd_, -1)));
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return fail(Error(describe_os_error(err)).context(fmt::format("failed to lock {}", shown)));
    break;
  }
  // The end moves whenever another holder's turn ends, so only a stuck holder times a waiter
  // out, not a long queue of brief ones.
  const auto now = std::chrono::steady_clock::now();
  // The counter is checked before the deadline, so movement noticed late still extends the wait.
  // With a 30 s limit, a change from 7 to 8 seen at 29 s moves the end to 59 s.
  if (const uint64_t t = turn(); t != seen_) {
    seen_ = t;
    give_up_ = now + limit_;
  } else if (now >= give_up_) {
    timed_out_ = true;
    return fail(Error(fmt::format("timed out after {} s waiting for another quorvane process",
                                  std::chrono::duration_cast<std::chrono::seconds>(limit_).count()))
                    .context(fmt::format("failed to lock {}", shown)));
  }
  return std::optional<StoreLock>();
}

Result<StoreLock> lock_store_file(const fs::path& store, const StoreLockOptions& options) {
  auto waiter = StoreLockWaiter::start(store, options.limit, options.links);
  if (!waiter) return fail(std::move(waiter).error());
  // The pause grows to 50 ms: a hundred waiters polling faster than that starve the holder they
  // wait for.
  auto pause = std::chrono::microseconds(200);
  bool told = false;
  for (;;) {
    // Polling comes before the stop check, so a free lock is taken even if a stop was already
    // requested.
    auto polled = waiter->poll();
    if (!polled) return fail(std::move(polled).error());
    if (*polled) return std::move(**polled);
    if (options.stop.stop_requested()) {
      return fail(Error("gave up waiting for another quorvane process")
                      .context(fmt::format("failed to lock {}", waiter->lock_file().string())));
    }
    if (!told && options.on_long_wait && waiter->waited() >= kStoreLockNoticeAfter) {
      told = true;
      options.on_long_wait(waiter->lock_file());
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 200, 400, 800 µs and so on to 25600, then stay at 50000. A stop is noticed only
    // after the current pause.
    pause = std::min(pause * 2, std::chrono::microseconds(50000));
  }
}

Result<StoreLock> lock_store_file(const fs::path& store, std::chrono::milliseconds wait) {
  StoreLockOptions options;
  // With a wait of 0, a held lock fails at the first poll unless the counter has just moved.
  options.limit = wait;
  return lock_store_file(store, options);
}

}  // namespace qv
