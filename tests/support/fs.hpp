#pragma once
// File fixtures shared by every suite: a private temporary directory (removed with everything in
// it, permissions restored first) and whole-file reads and writes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

namespace qv::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Restore permissions that a test may have removed so the tree can be deleted.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs `call` on a thread of its own and waits at most `limit` for it. A call stuck opening or
// reading the FIFO at `fifo` is then released by opening the FIFO's other end (O_RDWR never
// blocks), so a test of "does not hang" fails instead of hanging. True when it returned in time.
// Stuck on the FIFO, a call never returns by itself: the limit only has to outlast a slow machine.
template <class F>
bool returns_within(const std::filesystem::path& fifo, F call,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    // Give the released open a moment, then close our end: a waiting read sees end of file.
    done.wait_for(std::chrono::milliseconds(100));
    ::close(fd);
  }
  done.wait();
  return false;
}

// How many threads of this process carry `name` (as /proc shows it).
inline int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) ++n;
  }
  return n;
}

}  // namespace qv::testing
