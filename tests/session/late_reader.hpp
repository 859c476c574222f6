#pragma once
// A pipe standing in for an output that is read slowly: a small one, so a writer is held up at
// once, read by a thread of its own after a delay, a little at a time, or never.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace qv::session::test {

class LateReader {
 public:
  struct Pace {
    std::chrono::milliseconds delay{0};  // before the first read
    std::size_t chunk = 65536;           // bytes per read
    std::chrono::milliseconds pause{0};  // between reads
  };

  // `pace` none: nothing is read until release().
  explicit LateReader(std::optional<Pace> pace) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
    (void)::fcntl(write_, F_SETPIPE_SZ, 4096);
    if (pace) thread_ = std::thread([this, p = *pace] { read_to_end(p); });
  }
  LateReader(const LateReader&) = delete;
  LateReader& operator=(const LateReader&) = delete;
  ~LateReader() {
    if (write_ >= 0) ::close(write_);
    if (thread_.joinable()) thread_.join();
    if (read_ >= 0) ::close(read_);
  }

  int fd() const { return write_; }

  // Closes the write end and gives all that was read once the reader saw the end (what it had by
  // then when the end did not come within a minute).
  std::string finish() {
    ::close(write_);
    write_ = -1;
    if (thread_.joinable()) thread_.join();
    return got_;
  }

  // For a reader that never read: reads what a writer left behind still writes until it has been
  // quiet for a second, so that writer ends instead of writing into a closed or reused descriptor.
  void release() {
    for (;;) {
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return;
      char buf[65536];
      if (::read(read_, buf, sizeof buf) <= 0) return;
    }
  }

 private:
  void read_to_end(Pace pace) {
    std::this_thread::sleep_for(pace.delay);
    std::string buf(pace.chunk, '\0');
    for (;;) {
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) {
        ADD_FAILURE() << "the output's end did not come within 60 s";
        return;
      }
      const ssize_t n = ::read(read_, buf.data(), buf.size());
      if (n <= 0) return;
      got_.append(buf.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(pace.pause);
    }
  }

  int read_ = -1;
  int write_ = -1;
  std::string got_;
  std::thread thread_;
};

// What `seq 1 last` shows through a pseudo terminal.
inline std::string seq_through_pty(int last) {
  std::string out;
  for (int i = 1; i <= last; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

}  // namespace qv::session::test
