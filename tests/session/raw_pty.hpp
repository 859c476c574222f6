#pragma once
// A pty for session tests whose child side is raw, so bytes written to the master arrive there
// exactly as written; nothing reads it until the test does.
#include <gtest/gtest.h>
#include <termios.h>

#include "platform/pty.hpp"

namespace qv::session::test {

inline platform::PtyPair open_raw_pty() {
  auto p = platform::open_pty({80, 24});
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  if (!p.ok()) return {};
  termios t{};
  tcgetattr(p->slave.get(), &t);
  cfmakeraw(&t);
  tcsetattr(p->slave.get(), TCSANOW, &t);
  return std::move(*p);
}

}  // namespace qv::session::test
