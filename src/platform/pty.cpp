/*
 * Opens a pseudo terminal pair and moves bytes, window sizes and signals through its master side.
 * The master hands out readers and writers that each own a duplicate of its descriptor, so they
 * close independently yet share one open file description and its flags. Master and readers also
 * share an eventfd: closing the master signals it, and a reader blocked in poll then drains what
 * is buffered and ends. Writers do not watch that eventfd; their interruptible write takes a stop
 * event from the caller instead.
 */
#include "platform/pty.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace qv::platform {

// Held through a shared_ptr, so the eventfd stays open for readers that outlive the master.
struct PtyWake {
  Fd event;
};

namespace {

// Bytes a reader still takes after the master closed; a grandchild that keeps writing must not
// keep the reader alive for ever.
constexpr std::size_t kDrainLimit = 4u << 20;

// Takes the number as an argument because some calls here return their error instead of leaving it
// in errno.
Error errno_error(const char* what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

}  // namespace

// A failure at any step returns early, and the Fd owners close what was opened so far. The pair
// keeps the slave open, and the hangup that ends a reader's output cannot come while any slave
// descriptor remains, this one included.
Result<PtyPair> open_pty(TermSize size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return fail(errno_error("posix_openpt", errno));
  if (::grantpt(master.get()) != 0) return fail(errno_error("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return fail(errno_error("unlockpt", errno));
  char name[256];
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) {
    return fail(errno_error("ptsname", err));
  }
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return fail(errno_error("open pty slave", errno));
  auto wake = std::make_shared<PtyWake>();
  wake->event = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->event.valid()) return fail(errno_error("eventfd", errno));
  PtyPair pair{PtyMaster(std::move(master), std::move(wake)), std::move(slave), name};
  if (auto r = pair.master.resize(size); !r) return fail(r.error());
  return pair;
}

// Closes first so that readers of the old terminal are woken; merely replacing the members would
// leave them blocked. The moved-from master has no wake left, so its destructor signals nobody.
PtyMaster& PtyMaster::operator=(PtyMaster&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::move(o.fd_);
    wake_ = std::move(o.wake_);
  }
  return *this;
}

Result<void> PtyMaster::resize(TermSize size) {
  if (!fd_.valid()) return fail("pty master closed");
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return fail(errno_error("TIOCSWINSZ", errno));
  return {};
}

// The negative pid makes kill address the whole group. A group of 0 has to be refused before that,
// since kill(0, sig) would signal this process's own group.
Result<void> PtyMaster::signal_foreground(int sig) {
  if (!fd_.valid()) return fail("pty master closed");
  // TIOCSIG takes only the signal keys' signals; the group is asked of the master instead.
  pid_t group = 0;
  if (::ioctl(fd_.get(), TIOCGPGRP, &group) != 0) return fail(errno_error("TIOCGPGRP", errno));
  if (group <= 0) return fail("no foreground process group");
  if (::kill(-group, sig) != 0) return fail(errno_error("kill", errno));
  return {};
}

Result<PtyReader> PtyMaster::take_reader() {
  if (!fd_.valid()) return fail("pty master closed");
  Fd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return fail(errno_error("dup pty master", errno));
  // The reader gets the same eventfd as the master, which is how a later close() reaches it.
  return PtyReader(std::move(dup), wake_);
}

Result<PtyWriter> PtyMaster::take_writer() {
  if (!fd_.valid()) return fail("pty master closed");
  Fd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return fail(errno_error("dup pty master", errno));
  return PtyWriter(std::move(dup));
}

void PtyMaster::close() {
  // The write must come before the reset, while this master still holds the eventfd. Readers only
  // poll the event and never consume it, so one write wakes them all and it stays readable for
  // those that poll later. A second close() finds no wake and does nothing.
  if (wake_) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_->event.get(), &one, sizeof one);
    wake_.reset();
  }
  fd_.reset();
}

// Returns after one successful read, so the buffer may be only partly filled. An empty buffer also
// yields 0, which a caller could mistake for the end of output.
Result<std::size_t> PtyReader::read(std::span<std::uint8_t> buf) {
  if (!fd_.valid() || buf.empty()) return std::size_t{0};
  for (;;) {
    // poll ignores a negative descriptor, so a reader without a wake waits on the terminal alone.
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_ ? wake_->event.get() : -1, POLLIN, 0}};
    // Once draining, poll only asks what is there already; finding nothing readable then means the
    // buffer is empty and the output is over.
    int timeout = draining_ ? 0 : -1;
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("poll pty", errno));
    }
    if (!draining_ && (fds[1].revents & POLLIN)) draining_ = true;
    // A hangup counts as readable: buffered bytes may remain, and the read below reports the end.
    // Ignoring it would make the loop spin, as poll would return at once each time.
    bool readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (!readable) {
      if (draining_) {
        fd_.reset();
        return std::size_t{0};
      }
      continue;
    }
    // Checked before the read, so the total can pass the limit by up to one buffer: at 4194303
    // drained bytes a further full read still goes through, and the next call ends.
    if (draining_ && drained_ >= kDrainLimit) {
      fd_.reset();
      return std::size_t{0};
    }
    ssize_t got = ::read(fd_.get(), buf.data(), buf.size());
    if (got < 0) {
      // EAGAIN can occur because a writer may have switched the shared file description to
      // non-blocking mode.
      if (errno == EINTR || errno == EAGAIN) continue;
      // The slave side has no holder left: the child's output is over.
      if (errno == EIO) {
        fd_.reset();
        return std::size_t{0};
      }
      return fail(errno_error("read pty", errno));
    }
    if (got == 0) {
      fd_.reset();
      return std::size_t{0};
    }
    if (draining_) drained_ += static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got);
  }
}

Result<void> PtyWriter::write_all(std::span<const std::uint8_t> bytes) {
  if (!fd_.valid()) return fail("pty writer closed");
  if (int err = platform::write_all(fd_.get(), bytes.data(), bytes.size()); err != 0) {
    return fail(errno_error("write pty", err));
  }
  return {};
}

// Runs fcntl until it has succeeded once, then relies on the remembered flag. The existing flags
// are read first so that setting O_NONBLOCK keeps the others.
Result<void> PtyWriter::make_nonblocking() {
  if (nonblocking_) return {};
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return fail(errno_error("fcntl pty writer", errno));
  if (!(flags & O_NONBLOCK) && ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(errno_error("fcntl pty writer", errno));
  nonblocking_ = true;
  return {};
}

// May take only part of the input: if 100 of 300 bytes fit it returns 100, and the caller has to
// offer the remaining 200 again. An interrupted call counts as no room.
Result<std::size_t> PtyWriter::write_now(std::span<const std::uint8_t> bytes) {
  if (!fd_.valid()) return fail("pty writer closed");
  if (auto r = make_nonblocking(); !r) return fail(r.error());
  if (bytes.empty()) return std::size_t{0};
  // As in write_all_unless: with no holder of the child's side left the terminal still takes
  // bytes that nothing will ever read.
  pollfd pfd{fd_.get(), POLLOUT, 0};
  if (::poll(&pfd, 1, 0) < 0)
    return errno == EINTR ? Result<std::size_t>(std::size_t{0}) : fail(errno_error("poll pty writer", errno));
  if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return fail(errno_error("write pty", EIO));
  if (!(pfd.revents & POLLOUT)) return std::size_t{0};
  const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EINTR || errno == EAGAIN) return std::size_t{0};
  return fail(errno_error("write pty", errno));
}

// With 10 bytes, a write that takes 6 leaves a span of 4 and `written` at 6; a stop then returns
// false with that count. Empty input returns true without looking at `stop`.
Result<bool> PtyWriter::write_all_unless(std::span<const std::uint8_t> bytes, const WakeEvent& stop,
                                         std::size_t* written) {
  if (written) *written = 0;
  if (!fd_.valid()) return fail("pty writer closed");
  if (auto r = make_nonblocking(); !r) return fail(r.error());
  while (!bytes.empty()) {
    pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("poll pty writer", errno));
    }
    // Tested before the terminal, so a stop wins even when there is room to write.
    if (fds[1].revents & POLLIN) return false;
    // No holder of the child's side is left: nothing will ever read this input, and once the
    // buffer is full a write would only say "try again" for ever.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return fail(errno_error("write pty", EIO));
    if (!(fds[0].revents & POLLOUT)) continue;
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_error("write pty", errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    if (written) *written += static_cast<std::size_t>(n);
  }
  return true;
}

// A disabled key is an empty optional, which equals no char. If two keys share a byte, the first
// match in this order decides.
int LineSignalKeys::signal_of(char key) const {
  if (!isig) return 0;
  if (intr == key) return SIGINT;
  if (quit == key) return SIGQUIT;
  if (susp == key) return SIGTSTP;
  return 0;
}

Result<LineSignalKeys> PtyWriter::signal_keys() const {
  if (!fd_.valid()) return fail("pty writer closed");
  termios t{};
  if (::tcgetattr(fd_.get(), &t) != 0) return fail(errno_error("tcgetattr pty", errno));
  auto key = [&](int index) -> std::optional<char> {
    // The disabled marker is itself a byte value, so it must become an absent key; otherwise
    // typing that byte would look like a signal key.
    if (t.c_cc[index] == _POSIX_VDISABLE) return std::nullopt;
    return static_cast<char>(t.c_cc[index]);
  };
  LineSignalKeys keys;
  keys.isig = (t.c_lflag & ISIG) != 0;
  keys.noflsh = (t.c_lflag & NOFLSH) != 0;
  keys.intr = key(VINTR);
  keys.quit = key(VQUIT);
  keys.susp = key(VSUSP);
  return keys;
}

Result<void> PtyWriter::discard_unread() const {
  if (!fd_.valid()) return fail("pty writer closed");
  // Flushing the child's side empties both the terminal's buffer and the line discipline's; on the
  // master the same request would flush the child's output instead.
  Fd peer(::ioctl(fd_.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!peer.valid()) return fail(errno_error("open pty peer", errno));
  if (::tcflush(peer.get(), TCIFLUSH) != 0) return fail(errno_error("tcflush pty", errno));
  return {};
}

Result<void> PtyWriter::send_signal(int sig) const {
  if (!fd_.valid()) return fail("pty writer closed");
  // The signal is passed by value, not by pointer, and the kernel finds the foreground group
  // itself, unlike in signal_foreground.
  if (::ioctl(fd_.get(), TIOCSIG, sig) != 0) return fail(errno_error("TIOCSIG", errno));
  return {};
}

Result<void> PtyWriter::write_all(std::string_view bytes) {
  return write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qv::platform
