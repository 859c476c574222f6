#include "platform/termination.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/hangup.hpp"

namespace qv::platform {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers read and store these");

// SIGRTMAX is known only at run time; this many real-time signals at most.
constexpr std::size_t kMaxRealTime = 64;
constexpr int kFixedTerminating[] = {SIGTERM,   SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                     SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT};
constexpr std::size_t kMaxTerminating = std::size(kFixedTerminating) + kMaxRealTime;
struct TerminatingSignals {
  int list[kMaxTerminating] = {};
  std::size_t count = 0;
  TerminatingSignals() {
    for (int sig : kFixedTerminating) list[count++] = sig;
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && count < std::size(list); ++sig) list[count++] = sig;
  }
};

constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The handlers HeldTermination found, and the first held signal's number (0 while none came).
struct sigaction g_previous[kMaxTerminating];
std::atomic<int> g_requested{0};

void record(int sig) {
  int none = 0;
  (void)g_requested.compare_exchange_strong(none, sig);
}

struct sigaction g_found[kMaxTerminating];
std::mutex g_watch_mutex;
bool g_watch_open = false;
// The open watch's eventfd, -1 while none is open.
std::atomic<int> g_watch_fd{-1};
// Handlers running now: the watch closes its eventfd only once none can still be writing to it.
std::atomic<int> g_in_end_handler{0};
// The first signal while the current watch is open, and the first one of the process.
std::atomic<int> g_watch_signal{0};
std::atomic<int> g_caught{0};

// What a caught signal does, also for a hangup the kernel did not signal; the caller counts itself
// in g_in_end_handler.
void note_termination(int sig) {
  int none = 0;
  (void)g_watch_signal.compare_exchange_strong(none, sig);
  none = 0;
  (void)g_caught.compare_exchange_strong(none, sig);
  if (const int fd = g_watch_fd.load(); fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
}

void on_termination(int sig) {
  const int saved_errno = errno;
  g_in_end_handler.fetch_add(1);
  note_termination(sig);
  g_in_end_handler.fetch_sub(1);
  errno = saved_errno;
}

}  // namespace

std::span<const int> terminating_signals() {
  static const TerminatingSignals signals;
  return std::span<const int>(signals.list, signals.count);
}

std::span<const int> stop_signals() { return kStopSignals; }

void reset_inherited_signal_state() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction found {};
  if (::sigaction(SIGCHLD, nullptr, &found) == 0 && (found.sa_handler == SIG_IGN || (found.sa_flags & SA_NOCLDWAIT)))
    ::sigaction(SIGCHLD, &dfl, nullptr);
  for (int sig : kStopSignals) {
    if (::sigaction(sig, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) ::sigaction(sig, &dfl, nullptr);
  }
}

HeldTermination::HeldTermination() {
  g_requested = 0;
  struct sigaction sa {};
  sa.sa_handler = record;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  const auto held = terminating_signals();
  for (std::size_t i = 0; i < held.size(); ++i) ::sigaction(held[i], &sa, &g_previous[i]);
}

HeldTermination::~HeldTermination() {
  const auto held = terminating_signals();
  for (std::size_t i = 0; i < held.size(); ++i) ::sigaction(held[i], &g_previous[i], nullptr);
  if (int sig = g_requested.exchange(0); sig != 0) ::raise(sig);
}

bool HeldTermination::requested() const { return g_requested.load() != 0; }

Result<TerminationWatch> TerminationWatch::open() {
  Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return fail(std::string("eventfd: ") + std::strerror(errno));
  std::lock_guard lock(g_watch_mutex);
  if (g_watch_open) return fail("a termination watch is already open");
  g_watch_signal = 0;
  g_watch_fd = fd.get();
  struct sigaction sa {};
  sa.sa_handler = on_termination;
  sigemptyset(&sa.sa_mask);
  // Other threads' blocking calls go on; the ones that poll see EINTR and poll again.
  sa.sa_flags = SA_RESTART;
  const auto watched = terminating_signals();
  for (std::size_t i = 0; i < watched.size(); ++i) {
    if (::sigaction(watched[i], &sa, &g_found[i]) != 0) {
      const int err = errno;
      while (i-- > 0) ::sigaction(watched[i], &g_found[i], nullptr);
      g_watch_fd = -1;
      return fail(std::string("sigaction: ") + std::strerror(err));
    }
  }
  g_watch_open = true;
  return TerminationWatch(std::move(fd));
}

TerminationWatch::TerminationWatch(TerminationWatch&& o) noexcept : fd_(std::move(o.fd_)) {}

TerminationWatch::~TerminationWatch() {
  if (!fd_.valid()) return;
  std::lock_guard lock(g_watch_mutex);
  const auto watched = terminating_signals();
  for (std::size_t i = 0; i < watched.size(); ++i) ::sigaction(watched[i], &g_found[i], nullptr);
  g_watch_fd = -1;
  g_watch_open = false;
  // A handler that read the descriptor before it was cleared is still counted; it is one write
  // away from done.
  while (g_in_end_handler.load() != 0) std::this_thread::yield();
}

int TerminationWatch::signal() const { return g_watch_signal.load(); }

int caught_termination_signal() { return g_caught.load(); }

void end_as_signal(int sig) {
  int none = 0;
  (void)g_caught.compare_exchange_strong(none, sig);
}

// Declared in hangup.hpp: the hangup is told the way a caught SIGHUP is.
void report_terminal_hangup() {
  g_in_end_handler.fetch_add(1);
  note_termination(SIGHUP);
  g_in_end_handler.fetch_sub(1);
}

}  // namespace qv::platform
