#include "platform/termination.hpp"

#include <atomic>
#include <csignal>
#include <iterator>

namespace qv::platform {

namespace {

constexpr int kHeld[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction g_previous[std::size(kHeld)];
// The first held signal's number; 0 while none came. Lock-free, so the handler may store it.
std::atomic<int> g_requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

void record(int sig) {
  int none = 0;
  (void)g_requested.compare_exchange_strong(none, sig);
}

}  // namespace

HeldTermination::HeldTermination() {
  g_requested = 0;
  struct sigaction sa {};
  sa.sa_handler = record;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kHeld); ++i) ::sigaction(kHeld[i], &sa, &g_previous[i]);
}

HeldTermination::~HeldTermination() {
  for (std::size_t i = 0; i < std::size(kHeld); ++i) ::sigaction(kHeld[i], &g_previous[i], nullptr);
  if (int sig = g_requested.exchange(0); sig != 0) ::raise(sig);
}

bool HeldTermination::requested() const { return g_requested.load() != 0; }

}  // namespace qv::platform
