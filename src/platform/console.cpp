#include "platform/console.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace qv::platform {

namespace {

// Saved state lives in plain globals so the signal handler can reach it.
termios g_saved{};
int g_fd = -1;
std::atomic<bool> g_active{false};
std::mutex g_mode_mutex;

constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT};
struct sigaction g_old_actions[sizeof kFatalSignals / sizeof kFatalSignals[0]];
bool g_handlers_installed = false;
bool g_atexit_registered = false;

// Read by the signal handler: the length is published last, so it never sees a half-copied text.
char g_exit_bytes[kMaxExitRestoreBytes];
std::atomic<std::size_t> g_exit_len{0};
std::atomic<int> g_exit_fd{-1};

// Async-signal-safe: write(2) only.
void write_exit_bytes() {
  const std::size_t len = g_exit_len.exchange(0);
  const int fd = g_exit_fd.load();
  std::size_t done = 0;
  while (fd >= 0 && done < len) {
    ssize_t n = ::write(fd, g_exit_bytes + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void restore_from_signal(int sig) {
  if (g_active.exchange(false)) {
    write_exit_bytes();
    ::tcsetattr(g_fd, TCSANOW, &g_saved);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void restore_at_exit() {
  if (g_active) write_exit_bytes();
  (void)restore_local_terminal();
}

void install_handlers() {
  if (g_handlers_installed) return;
  struct sigaction sa {};
  sa.sa_handler = restore_from_signal;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &sa, &g_old_actions[i]);
  }
  g_handlers_installed = true;
}

void remove_handlers() {
  if (!g_handlers_installed) return;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &g_old_actions[i], nullptr);
  }
  g_handlers_installed = false;
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<TermSize> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return TermSize{ws.ws_col, ws.ws_row};
}

namespace {

// Switches `fd` to the mode `change` makes of its current one, which is saved for
// restore_local_terminal() and the exit paths.
template <class Change>
Result<void> enter_local_mode(int fd, Change change) {
  std::lock_guard lock(g_mode_mutex);
  if (g_active) return {};
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail(std::string("tcgetattr: ") + std::strerror(errno));
  termios raw = saved;
  change(raw);
  g_saved = saved;
  g_fd = fd;
  install_handlers();
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    int err = errno;
    remove_handlers();
    return fail(std::string("tcsetattr: ") + std::strerror(err));
  }
  g_active = true;
  if (!g_atexit_registered) {
    std::atexit(restore_at_exit);
    g_atexit_registered = true;
  }
  return {};
}

}  // namespace

Result<void> enable_local_raw_mode(int fd, bool keep_output_processing) {
  return enter_local_mode(fd, [keep_output_processing](termios& raw) {
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    if (!keep_output_processing) raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
  });
}

Result<void> enable_local_quiet_input(int fd) {
  return enter_local_mode(fd, [](termios& quiet) { quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL); });
}

void discard_typed_input(int fd) { (void)::tcflush(fd, TCIFLUSH); }

Result<void> restore_local_terminal() {
  std::lock_guard lock(g_mode_mutex);
  if (!g_active.exchange(false)) return {};
  remove_handlers();
  if (::tcsetattr(g_fd, TCSANOW, &g_saved) != 0) return fail(std::string("tcsetattr: ") + std::strerror(errno));
  return {};
}

bool local_raw_mode_active() { return g_active; }

bool set_exit_restore_bytes(int fd, std::string_view bytes) {
  if (bytes.size() > kMaxExitRestoreBytes) return false;
  g_exit_len = 0;
  std::memcpy(g_exit_bytes, bytes.data(), bytes.size());
  g_exit_fd = fd;
  g_exit_len = bytes.size();
  return true;
}

std::mutex& stdout_mutex() {
  static std::mutex mu;
  return mu;
}

int write_stdout(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes.data(), bytes.size()); }

}  // namespace qv::platform
