#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <optional>
#include <vector>

#include "platform/terminal_resize.hpp"

namespace qv::platform {
namespace terminal_resize_test {

bool readable(const TerminalResizeWatch& w) {
  pollfd p{w.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// SIGWINCH reaches every open watch once, however often it came, and a closed watch's slot is
// free again.
TEST(TerminalResizeWatch, EveryOpenWatchSeesEachResizeOnce) {
  std::vector<TerminalResizeWatch> watches;
  for (int i = 0; i < 2; ++i) {
    auto w = TerminalResizeWatch::open();
    ASSERT_TRUE(w.ok()) << w.error().message();
    watches.push_back(std::move(*w));
  }
  for (const auto& w : watches) EXPECT_FALSE(w.take());
  // raise() runs the handler on this thread before it returns.
  ASSERT_EQ(std::raise(SIGWINCH), 0);
  ASSERT_EQ(std::raise(SIGWINCH), 0);
  for (const auto& w : watches) {
    EXPECT_TRUE(readable(w));
    EXPECT_TRUE(w.take());
    EXPECT_FALSE(readable(w));
    EXPECT_FALSE(w.take());
  }

  // Up to the limit at once; a closed one makes room.
  std::vector<TerminalResizeWatch> more;
  for (std::size_t i = watches.size(); i < kMaxTerminalResizeWatches; ++i) {
    auto w = TerminalResizeWatch::open();
    ASSERT_TRUE(w.ok()) << w.error().message();
    more.push_back(std::move(*w));
  }
  auto refused = TerminalResizeWatch::open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "too many terminal resize watches");
  more.pop_back();
  auto again = TerminalResizeWatch::open();
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(std::raise(SIGWINCH), 0);
  EXPECT_TRUE(again->take());
  EXPECT_TRUE(watches.front().take());
}

}  // namespace terminal_resize_test
}  // namespace qv::platform
