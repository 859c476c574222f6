#include "platform/hangup.hpp"
#include "platform/keyboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

namespace qv::platform {
namespace hangup_test {

using namespace std::chrono_literals;

struct Terminal {
  Fd master, slave;
  Terminal() {
    master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) std::abort();
    slave = Fd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) std::abort();
  }
  void mode(bool canonical, cc_t min) const {
    termios t{};
    ::tcgetattr(slave.get(), &t);
    ::cfmakeraw(&t);
    if (canonical) t.c_lflag |= ICANON;
    t.c_cc[VMIN] = min;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(slave.get(), TCSANOW, &t);
  }
  void type(const std::string& keys) const {
    ASSERT_EQ(::write(master.get(), keys.data(), keys.size()), ssize_t(keys.size()));
  }
  bool readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }
};

// What one read_keys gives, or "(waited)" when it was still waiting 5 s later: the keys typed
// then release it.
std::string read_once(const Terminal& t, int fd) {
  auto got = std::async(std::launch::async, [fd] {
    std::uint8_t buf[64];
    auto n = read_keys(fd, buf);
    if (!n) return "error: " + n.error().message();
    if (!*n) return std::string("(nothing)");
    return **n == 0 ? std::string("(hung up)") : std::string(reinterpret_cast<char*>(buf), **n);
  });
  if (got.wait_for(5s) == std::future_status::ready) return got.get();
  t.type("\n");
  return "(waited) " + got.get();
}

// Another reader of the terminal (a pager after the program) may take the key poll saw, and put
// the terminal back in line mode: the keyboard's own description never waits for a line. The
// keys it does get, a mode with no minimum, and a terminal that goes away read as they should.
TEST(Keyboard, AKeyAnotherReaderTookLeavesTheReadWithNothing) {
  Terminal t;
  auto own = reopen_keyboard(t.slave.get());
  ASSERT_TRUE(own.has_value()) << "a terminal can be opened again";
  t.mode(false, 1);
  t.type("k");
  ASSERT_TRUE(t.readable(own->get()));
  EXPECT_EQ(read_once(t, own->get()), "k");

  for (bool canonical : {false, true}) {
    t.mode(false, 1);
    t.type("x");
    ASSERT_TRUE(t.readable(own->get()));
    char taken = 0;
    ASSERT_EQ(::read(t.slave.get(), &taken, 1), 1) << "the other reader takes the key";
    t.mode(canonical, 1);
    EXPECT_EQ(read_once(t, own->get()), "(nothing)") << (canonical ? "line mode" : "raw mode");
    if (canonical) {
      t.type("ab");
      EXPECT_EQ(read_once(t, own->get()), "(nothing)") << "half a line";
      t.type("\n");
      EXPECT_EQ(read_once(t, own->get()), "ab\n");
    }
  }
  t.mode(false, 0);
  EXPECT_EQ(read_once(t, own->get()), "(nothing)") << "an empty read with no minimum is no hangup";

  t.master.reset();
  EXPECT_EQ(read_once(t, own->get()), "(hung up)");
  EXPECT_EQ(read_once(t, t.slave.get()), "(hung up)");
}

// What one Keyboard::read gives, as read_once; "(waited)" when it took longer than a shared read
// may.
std::string read_keyboard(const Terminal& t, Keyboard& keys) {
  const auto start = std::chrono::steady_clock::now();
  auto got = std::async(std::launch::async, [&keys] {
    std::uint8_t buf[64];
    auto n = keys.read(buf);
    if (!n) return "error: " + n.error().message();
    if (!*n) return std::string("(nothing)");
    return **n == 0 ? std::string("(hung up)") : std::string(reinterpret_cast<char*>(buf), **n);
  });
  if (got.wait_for(5s) != std::future_status::ready) {
    t.type("\n");
    return "(waited) " + got.get();
  }
  std::string text = got.get();
  if (std::chrono::steady_clock::now() - start > 2s) return "(waited) " + text;
  return text;
}

// A pty master on standard input is read itself: a new open would be a new pty. A key typed on
// its other side arrives; one another reader took leaves the read with nothing, at once; the other
// side gone is a hangup.
TEST(Keyboard, APtyMasterIsReadItselfWithoutEverWaiting) {
  Terminal t;
  t.mode(false, 1);
  auto keys = Keyboard::open(t.master.get());
  EXPECT_EQ(keys.fd(), t.master.get());
  EXPECT_NE(keys.shared_because().find("pty master"), std::string::npos) << keys.shared_because();
  ASSERT_EQ(::write(t.slave.get(), "k", 1), 1);
  ASSERT_TRUE(t.readable(keys.fd()));
  EXPECT_EQ(read_keyboard(t, keys), "k");

  ASSERT_EQ(::write(t.slave.get(), "x", 1), 1);
  ASSERT_TRUE(t.readable(keys.fd()));
  char taken = 0;
  ASSERT_EQ(::read(t.master.get(), &taken, 1), 1) << "the other reader takes the key";
  EXPECT_EQ(read_keyboard(t, keys), "(nothing)");

  t.slave.reset();
  EXPECT_EQ(read_keyboard(t, keys), "(hung up)");
}

// A slave is read from an open of its own; what is no terminal as it is.
TEST(Keyboard, ATerminalIsReadFromAnOpenOfItsOwn) {
  Terminal t;
  t.mode(false, 1);
  auto keys = Keyboard::open(t.slave.get());
  EXPECT_NE(keys.fd(), t.slave.get());
  EXPECT_EQ(keys.shared_because(), "");
  t.type("k");
  ASSERT_TRUE(t.readable(keys.fd()));
  EXPECT_EQ(read_keyboard(t, keys), "k");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  auto piped = Keyboard::open(r.get());
  EXPECT_EQ(piped.fd(), r.get());
  EXPECT_EQ(piped.shared_because(), "");
}

TEST(Keyboard, WhatIsNoTerminalIsReadAsItIs) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  EXPECT_FALSE(reopen_keyboard(r.get()).has_value());
  w.reset();
  std::uint8_t buf[4];
  auto n = read_keys(r.get(), buf);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ(**n, 0u) << "the end of a pipe is its end";
}

}  // namespace hangup_test
}  // namespace qv::platform
