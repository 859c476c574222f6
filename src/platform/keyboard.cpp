#include "platform/keyboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/hangup.hpp"

namespace qv::platform {

namespace {

// The signal that cuts a shared read short. SIGURG: ignored by default and sent for nothing
// else here (no socket of ours has an owner for out-of-band data), while the terminating signals
// (real-time ones included) all have handlers of their own.
constexpr int kReadCutSignal = SIGURG;

void on_read_cut(int) {}

// Without SA_RESTART, so the read it interrupts returns EINTR.
bool install_read_cut() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_handler = on_read_cut;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    return ::sigaction(kReadCutSignal, &sa, nullptr) == 0;
  }();
  return installed;
}

// /dev/tty is the controlling terminal whatever its number (a descriptor opened through it
// reports /dev/tty's own device), so `fd` is compared with it by session: only the controlling
// terminal answers TIOCGSID with ours (a pty master answers with its other side's).
std::optional<Fd> open_controlling_terminal(int fd) {
  if (int pty = 0; ::ioctl(fd, TIOCGPTN, &pty) == 0) return std::nullopt;
  const pid_t session = ::getsid(0);
  if (session < 0 || ::tcgetsid(fd) != session) return std::nullopt;
  Fd tty(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!tty.valid() || ::tcgetsid(tty.get()) != session) return std::nullopt;
  return tty;
}

bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

Keyboard Keyboard::open(int fd) {
  Keyboard k(fd);
  if (!::isatty(fd)) return k;
  if (auto own = reopen_keyboard(fd)) {
    k.own_ = std::move(*own);
    return k;
  }
  const int reopen_error = errno;
  if (auto tty = open_controlling_terminal(fd)) {
    k.own_ = std::move(*tty);
    return k;
  }
  k.shared_ = true;
  int pty = 0;
  if (::ioctl(fd, TIOCGPTN, &pty) == 0) {
    k.shared_because_ = "a pty master, which a new open would not reach";
  } else {
    k.shared_because_ = std::string("it could not be opened again (") + std::strerror(reopen_error) +
                        ") and is not the controlling terminal";
  }
  return k;
}

Keyboard::Keyboard(Keyboard&& o) noexcept
    : fd_(o.fd_),
      own_(std::move(o.own_)),
      shared_(o.shared_),
      shared_because_(std::move(o.shared_because_)),
      timer_(std::exchange(o.timer_, std::nullopt)),
      timer_thread_(o.timer_thread_) {}

Keyboard& Keyboard::operator=(Keyboard&& o) noexcept {
  if (this == &o) return *this;
  if (timer_) ::timer_delete(*timer_);
  fd_ = o.fd_;
  own_ = std::move(o.own_);
  shared_ = o.shared_;
  shared_because_ = std::move(o.shared_because_);
  timer_ = std::exchange(o.timer_, std::nullopt);
  timer_thread_ = o.timer_thread_;
  return *this;
}

Keyboard::~Keyboard() {
  if (timer_) ::timer_delete(*timer_);
}

Result<std::optional<std::size_t>> Keyboard::read(std::span<std::uint8_t> buf) {
  if (own_.valid()) return read_keys(own_.get(), buf);
  if (shared_) return read_shared(buf);
  return read_keys(fd_, buf);
}

Result<std::optional<std::size_t>> Keyboard::read_shared(std::span<std::uint8_t> buf) {
  using Read = std::optional<std::size_t>;
  // The timer signals the thread that made it: another reading thread gets one of its own.
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (timer_ && timer_thread_ != tid) {
    ::timer_delete(*timer_);
    timer_.reset();
  }
  if (!timer_) {
    if (!install_read_cut()) return fail(std::string("no handler to cut a read short: ") + std::strerror(errno));
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = kReadCutSignal;
    ev._sigev_un._tid = tid;
    timer_t id{};
    if (::timer_create(CLOCK_MONOTONIC, &ev, &id) != 0)
      return fail(std::string("no timer to cut a read short: ") + std::strerror(errno));
    timer_ = id;
    timer_thread_ = tid;
  }
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0) {
    // A hung-up terminal takes no terminal calls.
    if (errno == EIO) return Read(0);
    return fail(std::string("FIONREAD: ") + std::strerror(errno));
  }
  // Read even when nothing is counted: what poll saw may be an end-of-file mark (Ctrl-D in line
  // mode), which FIONREAD does not count and only a read takes. Left there, poll would say
  // readable for ever. A read that finds the keys taken by another reader is cut short.
  const std::size_t want = waiting > 0 ? std::min(buf.size(), static_cast<std::size_t>(waiting)) : buf.size();
  // Repeating, so a read that starts late (the thread descheduled after arming) is still cut
  // within the limit of its start.
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kSharedKeyReadLimit);
  itimerspec arm{};
  arm.it_value.tv_sec = static_cast<time_t>(limit.count() / 1'000'000'000);
  arm.it_value.tv_nsec = static_cast<long>(limit.count() % 1'000'000'000);
  arm.it_interval = arm.it_value;
  const itimerspec off{};
  if (::timer_settime(*timer_, 0, &arm, nullptr) != 0)
    return fail(std::string("no timer to cut a read short: ") + std::strerror(errno));
  const ssize_t n = ::read(fd_, buf.data(), want);
  const int err = errno;
  (void)::timer_settime(*timer_, 0, &off, nullptr);
  if (n > 0) return Read(static_cast<std::size_t>(n));
  // An empty read of a terminal that has not hung up (a mode with no minimum) is nothing read.
  if (n == 0) return hung_up(fd_) ? Read(0) : Read();
  if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return Read();
  if (err == EIO) return Read(0);
  return fail(std::string("read: ") + std::strerror(err));
}

}  // namespace qv::platform
