#include "platform/console.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <poll.h>
#include <unistd.h>
#include <utility>

#include "platform/proc.hpp"
#include "platform/terminal_resize.hpp"
#include "platform/termination.hpp"

namespace qv::platform {

namespace {

// Saved state lives in plain globals so the signal handler can reach it.
termios g_saved{};
termios g_raw{};
// How g_raw is made of a mode found on the terminal, for a take-back after a stop.
std::function<void(termios&)> g_change;
int g_fd = -1;
std::atomic<bool> g_active{false};
// Given back early (give_back_local_terminal): the handlers stay until restore_local_terminal().
bool g_given_back = false;
std::mutex g_mode_mutex;

// The terminating signals and SIGABRT (restore the terminal, then end the process), then the
// job-control ones (handled on the job thread).
constexpr std::size_t kMaxHandled = 96;
int g_handled[kMaxHandled];
std::size_t g_handled_count = 0;
struct sigaction g_old_actions[kMaxHandled];
bool g_handlers_installed = false;
bool g_atexit_registered = false;

// Job control. The handler records the stop signal (or the continue) and wakes the job thread.
std::atomic<int> g_stop_requested{0};
std::atomic<bool> g_continued{false};
std::atomic<int> g_job_wake{-1};
// The terminal was given back for a stop, or left to the shell by a continue in the background,
// and is not taken back yet.
std::atomic<bool> g_handed_over{false};
// Held while a stop or a take-back runs, and while the handover changes.
std::mutex g_handover_mutex;
TerminalHandover g_handover;
int g_handover_fd = -1;

// Read by the signal handler: the length is published last, so it never sees a half-copied text.
char g_exit_bytes[kMaxExitRestoreBytes];
std::atomic<std::size_t> g_exit_len{0};
std::atomic<int> g_exit_fd{-1};

// `now` with each setting of our switch (from `before` to `ours`) that it still holds put back as
// it was; a setting someone else changed since (a pager sharing the terminal) stays theirs. A
// field of several bits counts as one setting. Async-signal-safe.
tcflag_t put_back_flags(tcflag_t now, tcflag_t ours, tcflag_t before, tcflag_t fields) {
  for (tcflag_t f : {CSIZE, NLDLY, CRDLY, TABDLY, BSDLY, VTDLY, FFDLY}) {
    if ((fields & f) != f || (ours & f) == (before & f) || (now & f) != (ours & f)) continue;
    now = (now & ~f) | (before & f);
  }
  const tcflag_t held = (ours ^ before) & ~(now ^ ours) & ~fields;
  return (now & ~held) | (before & held);
}

termios put_back(termios now, const termios& ours, const termios& before) {
  constexpr tcflag_t kOutFields = NLDLY | CRDLY | TABDLY | BSDLY | VTDLY | FFDLY;
  now.c_iflag = put_back_flags(now.c_iflag, ours.c_iflag, before.c_iflag, 0);
  now.c_oflag = put_back_flags(now.c_oflag, ours.c_oflag, before.c_oflag, kOutFields);
  now.c_cflag = put_back_flags(now.c_cflag, ours.c_cflag, before.c_cflag, CSIZE);
  now.c_lflag = put_back_flags(now.c_lflag, ours.c_lflag, before.c_lflag, 0);
  for (std::size_t i = 0; i < NCCS; ++i)
    if (ours.c_cc[i] != before.c_cc[i] && now.c_cc[i] == ours.c_cc[i]) now.c_cc[i] = before.c_cc[i];
  return now;
}

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Puts back what the terminal still holds of our switch; nothing is written where it holds none
// of it. Async-signal-safe.
int put_back_mode(int when) {
  termios now{};
  if (::tcgetattr(g_fd, &now) != 0) return -1;
  const termios back = put_back(now, g_raw, g_saved);
  return same_mode(back, now) ? 0 : ::tcsetattr(g_fd, when, &back);
}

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

// The process is in the background of the terminal `fd`: another process group is in front, and
// changing the terminal (or reading it) would stop the process. Without job control there (not
// our controlling terminal) it never is. Async-signal-safe.
bool behind(int fd) {
  // Only our own session's terminal can stop us; a pty master answers with the foreground group
  // of its other side, another session's.
  if (::tcgetsid(fd) != ::getsid(0)) return false;
  const pid_t front = ::tcgetpgrp(fd);
  return front > 0 && front != ::getpgrp();
}

void restore_from_signal(int sig) {
  // A terminal given back for a stop, or the shell's while we are in the background, is not ours
  // to write to.
  if (g_active.exchange(false) && !g_handed_over && !behind(g_fd)) {
    write_exit_bytes();
    (void)put_back_mode(TCSANOW);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void restore_at_exit() {
  if (g_active && !terminal_handed_over()) write_exit_bytes();
  (void)restore_local_terminal();
}

void on_job_signal(int sig) {
  const int saved_errno = errno;
  if (sig == SIGCONT) {
    // As the kernel does: a continue cancels the stops before it (they asked for the stop that
    // just ended, or for one that no longer happens).
    g_stop_requested = 0;
    g_continued = true;
  } else {
    g_stop_requested = sig;
  }
  if (const int fd = g_job_wake.load(); fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  errno = saved_errno;
}

void set_action(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

bool is_job_signal(int sig) {
  const auto stops = stop_signals();
  return sig == SIGCONT || std::find(stops.begin(), stops.end(), sig) != stops.end();
}

// The stop signals are caught only while the terminal is ours to give back (raw mode on, in
// front, not given back). Otherwise they stop the process as the kernel does: in the background
// a read or a change of the terminal stops it at once, with no handler that records a stop and
// a restarted call that raises the signal again.
void catch_stops(bool on) {
  for (int sig : stop_signals()) set_action(sig, on ? on_job_signal : SIG_DFL);
}

void job_thread_body();

// The job thread lives for the rest of the process once raw mode was first on; it blocks in a
// read of its eventfd while nothing happens.
bool start_job_thread() {
  if (g_job_wake.load() >= 0) return true;
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return false;
  g_job_wake = fd;
  std::thread(job_thread_body).detach();
  return true;
}

// The terminating signals' handlers; the job-control signals' actions are only saved here, and
// taken over once raw mode is on (take_job_control).
void install_handlers() {
  if (g_handlers_installed) return;
  if (g_handled_count == 0) {
    for (int sig : terminating_signals())
      if (g_handled_count < kMaxHandled) g_handled[g_handled_count++] = sig;
    if (g_handled_count < kMaxHandled) g_handled[g_handled_count++] = SIGABRT;
    for (int sig : stop_signals())
      if (g_handled_count < kMaxHandled) g_handled[g_handled_count++] = sig;
    if (g_handled_count < kMaxHandled) g_handled[g_handled_count++] = SIGCONT;
  }
  struct sigaction sa {};
  sa.sa_handler = restore_from_signal;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < g_handled_count; ++i) {
    if (is_job_signal(g_handled[i])) {
      ::sigaction(g_handled[i], nullptr, &g_old_actions[i]);
    } else {
      ::sigaction(g_handled[i], &sa, &g_old_actions[i]);
    }
  }
  g_handlers_installed = true;
}

// Without the thread a stop stays the kernel's (the terminal as it is).
void take_job_control() {
  if (!start_job_thread()) return;
  set_action(SIGCONT, on_job_signal);
  catch_stops(true);
}

void remove_handlers() {
  if (!g_handlers_installed) return;
  for (std::size_t i = 0; i < g_handled_count; ++i) ::sigaction(g_handled[i], &g_old_actions[i], nullptr);
  g_handlers_installed = false;
}

void write_handover(const std::function<std::string()>& bytes) {
  if (!bytes || g_handover_fd < 0) return;
  const std::string out = bytes();
  (void)write_all(g_handover_fd, out.data(), out.size());
}

// The continue of a stop of our own whose handler had not run when the stop returned: that
// continue is taken care of already. Job thread only.
bool g_late_continue = false;

// How often the job thread looks whether the process was brought to the front, while the
// terminal is the shell's.
constexpr int kFrontPoll = 100;

// Whether what the handover writes (else the standard output) reaches a terminal: only then does
// a stop or take-back take stdout_mutex(), which an output thread stuck on a pipe nobody reads
// may hold for ever (g_handover_mutex held).
bool output_on_terminal() { return is_terminal(g_handover_fd >= 0 ? g_handover_fd : STDOUT_FILENO); }

// After a continue (g_handover_mutex and g_mode_mutex held). In front: raw mode back, the screen
// taken back (after a stop that left it) and repainted, the child's size read again (a resize
// while stopped signalled the shell, not us). In the background the terminal is the shell's (it
// took it at the stop, also at one we could not catch): nothing touches it until a continue
// finds us in front.
// `out` holds stdout_mutex() when the stop left the screen: nothing is written until it is back.
void resume(std::unique_lock<std::mutex> out) {
  if (!g_active) return;
  if (behind(g_fd)) {
    if (!g_handed_over.exchange(true)) catch_stops(false);
    return;
  }
  if (!out.owns_lock() && output_on_terminal()) out = std::unique_lock(stdout_mutex());
  const bool left = g_handed_over.exchange(false);
  // Taken from the mode found now. What the next give-back leaves: each setting raw mode switches
  // as it was at the start, so the terminal is never left raw (a `stty -echo` typed meanwhile is
  // one of them, and undone: it cannot be told from raw mode still held), and every other setting
  // as others left it meanwhile (the shell's `stty intr`, a pager's).
  if (termios now{}; g_change && ::tcgetattr(g_fd, &now) == 0) {
    g_saved = put_back(now, g_raw, g_saved);
    g_raw = g_saved;
    g_change(g_raw);
  }
  (void)::tcsetattr(g_fd, TCSANOW, &g_raw);
  if (left) write_handover(g_handover.reenter);
  catch_stops(true);
  if (out.owns_lock()) out.unlock();
  notify_terminal_resized();
  if (g_handover.resumed) g_handover.resumed();
}

// Stops the process as `sig` would have by default: the action is set aside for the raise.
// Returns once the process is continued (at once where the kernel discards the stop, in an
// orphaned process group).
void stop_as(int sig) {
  struct sigaction dfl {
  }, was{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, &was);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::sigaction(sig, &was, nullptr);
}

void handle_stop(int sig) {
  std::lock_guard handover(g_handover_mutex);
  std::lock_guard mode(g_mode_mutex);
  std::unique_lock<std::mutex> out;
  if (g_active && !g_handed_over && !behind(g_fd)) {
    // Nothing else reaches the terminal from the screen's leaving until it is taken back.
    if (output_on_terminal()) out = std::unique_lock(stdout_mutex());
    write_handover(g_handover.leave);
    (void)put_back_mode(TCSADRAIN);
    g_handed_over = true;
    catch_stops(false);
    stop_as(sig);
  } else {
    // Nothing of ours to give back: a plain stop. The stdout lock is not taken, a writer that the
    // terminal's TOSTOP stopped may hold it.
    if (g_active && !g_handed_over.exchange(true)) catch_stops(false);
    stop_as(sig);
  }
  // Continued, or the stop never happened: the stops recorded up to here asked for this one.
  g_stop_requested = 0;
  // A stop ends with a continue whose handler may run on another thread after this; that
  // continue is this stop's. One the kernel discarded (an orphaned group) has none: the next
  // continue ends a stop of its own (SIGSTOP), which the terminal must be taken back for.
  g_late_continue = !g_continued.exchange(false) && !own_group_orphaned();
  resume(std::move(out));
}

void handle_continue() {
  std::lock_guard handover(g_handover_mutex);
  std::lock_guard mode(g_mode_mutex);
  resume({});
}

void job_thread_body() {
  // The job thread never takes a signal meant for the process: a raise of its own aside, they go
  // to threads that are not busy stopping the process.
  sigset_t all;
  sigfillset(&all);
  for (int sig : stop_signals()) sigdelset(&all, sig);
  sigdelset(&all, SIGCONT);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    // While the terminal is the shell's, it is watched: `fg` of a job that is running in the
    // background gives it the terminal without a SIGCONT (bash up to 5.2, zsh, ksh93).
    pollfd wake{g_job_wake.load(), POLLIN, 0};
    const int ready = ::poll(&wake, 1, g_active && g_handed_over ? kFrontPoll : -1);
    if (ready < 0 && errno != EINTR) return;
    if (ready == 0) {
      if (!behind(g_fd)) handle_continue();
      continue;
    }
    std::uint64_t count = 0;
    if (ready > 0 && ::read(g_job_wake.load(), &count, sizeof count) < 0 && errno != EINTR) return;
    if (const int sig = g_stop_requested.exchange(0); sig != 0) {
      handle_stop(sig);
    } else if (g_continued.exchange(false) && !std::exchange(g_late_continue, false)) {
      handle_continue();
    }
  }
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool in_background(int fd) { return behind(fd); }

bool is_controlling_terminal(int fd) {
  const pid_t session = ::getsid(0);
  return session > 0 && ::tcgetsid(fd) == session;
}

bool signal_keys_on(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ISIG) != 0;
}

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
  g_raw = raw;
  g_change = change;
  g_fd = fd;
  g_given_back = false;
  g_handed_over = false;
  install_handlers();
  // From the background this stops the process (SIGTTOU at its default action), as it stops any
  // program that changes its terminal there; `fg` goes on from here, in front.
  sigset_t ttou, was;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_UNBLOCK, &ttou, &was);
  const int set = ::tcsetattr(fd, TCSANOW, &raw);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  if (set != 0) {
    remove_handlers();
    return fail(std::string("tcsetattr: ") + std::strerror(err));
  }
  g_active = true;
  take_job_control();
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

void discard_typed_input(int fd) {
  // From the background the flush would stop the process; what is typed there is the shell's.
  if (!in_background(fd)) (void)::tcflush(fd, TCIFLUSH);
}

Result<void> give_back_local_terminal() {
  std::lock_guard lock(g_mode_mutex);
  if (!g_active.exchange(false)) return {};
  g_given_back = true;
  if (g_handed_over || behind(g_fd)) return {};
  if (put_back_mode(TCSANOW) != 0) return fail(std::string("tcsetattr: ") + std::strerror(errno));
  return {};
}

Result<void> restore_local_terminal() {
  std::lock_guard lock(g_mode_mutex);
  if (std::exchange(g_given_back, false)) remove_handlers();
  if (!g_active.exchange(false)) return {};
  remove_handlers();
  // Given back for a stop, the mode is restored already; in the background the terminal is the
  // shell's, which restores its own mode.
  if (g_handed_over || behind(g_fd)) return {};
  if (put_back_mode(TCSANOW) != 0) return fail(std::string("tcsetattr: ") + std::strerror(errno));
  return {};
}

bool local_raw_mode_active() { return g_active; }

bool terminal_handed_over() { return g_handed_over || (g_fd >= 0 && behind(g_fd)); }

TerminalHandoverScope::TerminalHandoverScope(int out_fd, TerminalHandover handover) {
  std::lock_guard lock(g_handover_mutex);
  g_handover = std::move(handover);
  g_handover_fd = out_fd;
}

TerminalHandoverScope::~TerminalHandoverScope() {
  std::lock_guard lock(g_handover_mutex);
  g_handover = {};
  g_handover_fd = -1;
}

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
