#include "platform/terminal_resize.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qv::platform {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads these");

// Each slot holds an open watch's eventfd plus one, so the zero of static storage means empty.
std::atomic<int> g_slots[kMaxTerminalResizeWatches];
// Notices being written now: a watch closes its eventfd only once none can still be writing to it.
std::atomic<int> g_in_handler{0};
std::mutex g_register_mutex;
bool g_handler_installed = false;

void on_winch(int) { notify_terminal_resized(); }

}  // namespace

void notify_terminal_resized() {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  for (auto& slot : g_slots) {
    const int v = slot.load();
    if (v <= 0) continue;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(v - 1, &one, sizeof one);
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

Result<TerminalResizeWatch> TerminalResizeWatch::open() {
  Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return fail(std::string("eventfd: ") + std::strerror(errno));
  std::lock_guard lock(g_register_mutex);
  if (!g_handler_installed) {
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    // Other threads' blocking calls go on; the ones that poll see EINTR and poll again.
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGWINCH, &sa, nullptr) != 0)
      return fail(std::string("sigaction SIGWINCH: ") + std::strerror(errno));
    g_handler_installed = true;
  }
  for (std::size_t i = 0; i < kMaxTerminalResizeWatches; ++i) {
    if (g_slots[i].load() != 0) continue;
    g_slots[i].store(fd.get() + 1);
    return TerminalResizeWatch(std::move(fd), i);
  }
  return fail("too many terminal resize watches");
}

TerminalResizeWatch::TerminalResizeWatch(TerminalResizeWatch&& o) noexcept
    : fd_(std::move(o.fd_)), slot_(std::exchange(o.slot_, kMaxTerminalResizeWatches)) {}

TerminalResizeWatch::~TerminalResizeWatch() {
  if (slot_ >= kMaxTerminalResizeWatches) return;
  {
    std::lock_guard lock(g_register_mutex);
    g_slots[slot_].store(0);
  }
  // A handler that read the slot before it was cleared is still counted; it is one write away
  // from done.
  while (g_in_handler.load() != 0) std::this_thread::yield();
}

bool TerminalResizeWatch::take() const {
  std::uint64_t count = 0;
  return ::read(fd_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

}  // namespace qv::platform
