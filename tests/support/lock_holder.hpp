#pragma once
// Another process holding a store's lock, as a stuck or slow quorvane would: a forked child takes
// the exclusive flock on the lock file and keeps it until it is released (killed).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qv::testing {

class LockHolder {
 public:
  // Returns once the child holds the lock; throws when it does not within 10 s.
  explicit LockHolder(const std::filesystem::path& lock_file) {
    std::filesystem::create_directories(lock_file.parent_path());
    const std::string path = lock_file.string();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // Only system calls here: the parent's other threads are gone in the child.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    pid_ = pid;
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    const bool held = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!held) {
      release();
      throw std::runtime_error("timed out after 10 s waiting for a child to hold " + path);
    }
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Ends the child; the lock is free once this returns. Any thread may call it, once or more.
  void release() {
    const pid_t pid = pid_.exchange(-1);
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  std::atomic<pid_t> pid_{-1};
};

}  // namespace qv::testing
