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

Result<std::optional<std::string>> read_store_file_uncontexted(const fs::path& path, uint64_t max_bytes) {
  const fs::path parent = path.parent_path();
  auto dir = StateDir::open_existing(parent.empty() ? fs::path(".") : parent);
  if (!dir) return fail(std::move(dir).error());
  if (!*dir) return std::optional<std::string>();
  return read_regular_file_at(**dir, path.filename().string(), max_bytes);
}

Result<std::optional<std::string>> read_store_file(const fs::path& path) {
  auto bytes = read_store_file_uncontexted(path, kMaxStoreFileBytes);
  if (!bytes) return fail(std::move(bytes).error().context(fmt::format("failed to read {}", path.string())));
  return bytes;
}

std::optional<StoreStamp> store_file_stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return StoreStamp{static_cast<uint64_t>(st.st_dev),         static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size),         static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                    static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

Result<StoreLock> lock_store_file(const fs::path& store, std::chrono::milliseconds wait) {
  const fs::path parent = store.parent_path();
  auto dir = StateDir::open(parent.empty() ? fs::path(".") : parent);
  if (!dir) return fail(std::move(dir).error());
  const std::string name = store.filename().string() + ".lock";
  const std::string shown = (*dir / name).string();
  auto opened = open_regular_file_at(*dir, name, O_RDWR | O_CREAT, 0600);
  if (!opened) return fail(std::move(opened).error().context(fmt::format("failed to lock {}", shown)));
  StoreLock lock(*opened);
  // Polled rather than blocking, so the wait has an end. The pause grows to 50 ms: a hundred
  // waiters polling faster than that starve the holder they wait for. The end moves whenever another holder's turn
  // ends, so only a stuck holder times a waiter out, not a long queue of brief ones.
  const auto turn = [fd = *opened] {
    uint64_t n = 0;
    return ::pread(fd, &n, sizeof n, 0) == static_cast<ssize_t>(sizeof n) ? n : 0;
  };
  uint64_t seen = turn();
  auto give_up = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(*opened, LOCK_EX | LOCK_NB) == 0) {
      // A failed bump only costs waiters their patience; the lock itself is held.
      const uint64_t next = turn() + 1;
      (void)!::pwrite(*opened, &next, sizeof next, 0);
      return lock;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return fail(Error(describe_os_error(err)).context(fmt::format("failed to lock {}", shown)));
    const auto now = std::chrono::steady_clock::now();
    if (const uint64_t t = turn(); t != seen) {
      seen = t;
      give_up = now + wait;
    } else if (now >= give_up) {
      return fail(Error(fmt::format("timed out after {} s waiting for another quorvane process",
                                    std::chrono::duration_cast<std::chrono::seconds>(wait).count()))
                      .context(fmt::format("failed to lock {}", shown)));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(50000));
  }
}

}  // namespace qv
