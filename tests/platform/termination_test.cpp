#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <csignal>

#include "platform/termination.hpp"

namespace qv::platform {
namespace termination_test {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

std::atomic<int> g_seen_by_outer{0};
void outer_handler(int sig) { g_seen_by_outer = sig; }

// A watch opened inside another handler's scope (raw mode's, in a session) records SIGTERM and
// SIGHUP instead of letting them end the process, and closing it puts that handler back.
TEST(TerminationWatch, TakesTheSignalsOverAndGivesBackTheHandlersItFound) {
  struct sigaction outer {
  }, saved_term{}, saved_hup{};
  g_seen_by_outer = 0;  // a repeat starts from nothing seen
  outer.sa_handler = outer_handler;
  sigemptyset(&outer.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &outer, &saved_term), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &outer, &saved_hup), 0);
  {
    auto watch = TerminationWatch::open();
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    auto second = TerminationWatch::open();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "a termination watch is already open");
    EXPECT_FALSE(readable(watch->fd()));
    EXPECT_EQ(watch->signal(), 0);
    // raise() runs the handler on this thread before it returns.
    ASSERT_EQ(std::raise(SIGHUP), 0);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(readable(watch->fd()));
    EXPECT_EQ(watch->signal(), SIGHUP) << "the first one counts";
    EXPECT_EQ(caught_termination_signal(), SIGHUP);
    EXPECT_EQ(g_seen_by_outer, 0);
    TerminationWatch moved(std::move(*watch));
    EXPECT_TRUE(readable(moved.fd()));
  }
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_EQ(g_seen_by_outer, SIGTERM);
  {
    auto again = TerminationWatch::open();
    ASSERT_TRUE(again.ok()) << "a closed watch leaves room for the next";
    EXPECT_EQ(again->signal(), 0);
    EXPECT_EQ(caught_termination_signal(), SIGHUP) << "what the process was asked stays";
  }
  ::sigaction(SIGTERM, &saved_term, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
}

}  // namespace termination_test
}  // namespace qv::platform
