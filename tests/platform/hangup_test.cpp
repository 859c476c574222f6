#include "platform/hangup.hpp"
#include "platform/keyboard.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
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

// The end of a read running on another thread. Still waiting 5 s later, it is released by a line
// typed on `other` (the side it does not read); still waiting 5 s after that, the test fails and
// closes `other`, a hangup, which ends any read of the terminal.
std::string released(std::future<std::string>& got, Fd& other) {
  if (got.wait_for(5s) == std::future_status::ready) return got.get();
  if (other.valid()) (void)::write(other.get(), "\n", 1);
  if (got.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "a read of the terminal still waited 5 s after a line was typed; released by a hangup";
    other.reset();
  }
  return "(waited) " + got.get();
}

// What one read_keys of `fd` (a slave, or an open of its own) gives, or "(waited) ..." when it
// was still waiting 5 s later.
std::string read_once(Terminal& t, int fd) {
  auto got = std::async(std::launch::async, [fd] {
    std::uint8_t buf[64];
    auto n = read_keys(fd, buf);
    if (!n) return "error: " + n.error().message();
    if (!*n) return std::string("(nothing)");
    return **n == 0 ? std::string("(hung up)") : std::string(reinterpret_cast<char*>(buf), **n);
  });
  return released(got, t.master);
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
// may. `other` is the side it does not read.
std::string read_keyboard(Keyboard& keys, Fd& other) {
  const auto start = std::chrono::steady_clock::now();
  auto got = std::async(std::launch::async, [&keys] {
    std::uint8_t buf[64];
    auto n = keys.read(buf);
    if (!n) return "error: " + n.error().message();
    if (!*n) return std::string("(nothing)");
    return **n == 0 ? std::string("(hung up)") : std::string(reinterpret_cast<char*>(buf), **n);
  });
  std::string text = released(got, other);
  if (std::chrono::steady_clock::now() - start > 2s && text.rfind("(waited)", 0) != 0) return "(waited) " + text;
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
  EXPECT_EQ(read_keyboard(keys, t.slave), "k");

  ASSERT_EQ(::write(t.slave.get(), "x", 1), 1);
  ASSERT_TRUE(t.readable(keys.fd()));
  char taken = 0;
  ASSERT_EQ(::read(t.master.get(), &taken, 1), 1) << "the other reader takes the key";
  EXPECT_EQ(read_keyboard(keys, t.slave), "(nothing)");

  t.slave.reset();
  EXPECT_EQ(read_keyboard(keys, t.slave), "(hung up)");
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
  EXPECT_EQ(read_keyboard(keys, t.master), "k");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  auto piped = Keyboard::open(r.get());
  EXPECT_EQ(piped.fd(), r.get());
  EXPECT_EQ(piped.shared_because(), "");
}

// Runs `body` on the slave of `t` in a child process that is the user nobody, in a session of its
// own, with the slave as its controlling terminal or with none; the slave is a login terminal,
// root's and written to by the group tty only, which nobody cannot open again. The child holds the
// only master. What `body` says, "" when all was well; none when this cannot be arranged here.
std::optional<std::string> as_nobody_on(Terminal& t, bool controlling,
                                        const std::function<std::string(int slave, Fd& master)>& body) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) return std::nullopt;
  if (::fchown(t.slave.get(), 0, static_cast<gid_t>(-1)) != 0 || ::fchmod(t.slave.get(), 0620) != 0)
    return std::nullopt;
  int p[2];
  if (::pipe(p) != 0) return std::nullopt;
  Fd report_r(p[0]), report_w(p[1]);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    report_r.reset();
    std::string said;
    if (::setsid() < 0 || (controlling && ::ioctl(t.slave.get(), TIOCSCTTY, 0) != 0) || ::setgroups(0, nullptr) != 0 ||
        ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      said = "(not arranged)";
    } else {
      said = body(t.slave.get(), t.master);
    }
    (void)!::write(report_w.get(), said.data(), said.size());
    ::_exit(0);
  }
  report_w.reset();
  t.master.reset();
  std::string said;
  char buf[256];
  for (;;) {
    pollfd r{report_r.get(), POLLIN, 0};
    if (::poll(&r, 1, 30000) != 1) {
      (void)::kill(pid, SIGKILL);
      said = "the child said nothing within 30 s";
      break;
    }
    const ssize_t n = ::read(report_r.get(), buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  if (said == "(not arranged)") return std::nullopt;
  return said;
}

// After su or runuser the terminal is another user's: it cannot be opened again through /proc.
// Where it is the controlling terminal, /dev/tty reaches it, and it is read from that open.
TEST(Keyboard, AnotherUsersControllingTerminalIsReadThroughDevTty) {
  for (const bool controlling : {true, false}) {
    SCOPED_TRACE(controlling ? "the controlling terminal" : "no controlling terminal");
    Terminal t;
    auto said = as_nobody_on(t, controlling, [controlling](int slave, Fd&) -> std::string {
      if (reopen_keyboard(slave)) return "nobody opened root's terminal again; nothing to test";
      auto keys = Keyboard::open(slave);
      const bool own = keys.shared_because().empty() && keys.fd() != slave;
      if (own == controlling) return "";
      return own ? "read from an open of its own" : "read itself: " + keys.shared_because();
    });
    if (!said) GTEST_SKIP() << "cannot become nobody here (root and the user nobody are needed)";
    EXPECT_EQ(*said, "");
  }
}

// Standard input itself, read where it cannot be opened again: no state of the terminal in which
// poll says readable may leave what woke it there, or the loop around the read would spin. An
// end-of-file mark (Ctrl-D on an empty line, which FIONREAD does not count), a key another reader
// took, a line, then the hangup.
TEST(Keyboard, SharedReadsTakeWhatMadePollSayReadable) {
  Terminal t;
  auto said = as_nobody_on(t, false, [](int slave, Fd& master) -> std::string {
    auto keys = Keyboard::open(slave);
    if (keys.shared_because().empty()) return "not read itself";
    std::string faults;
    // Reads while poll says readable: how many it takes to be quiet, and what they gave.
    auto drain = [&](const std::string& what, const std::string& expected) {
      std::string got;
      for (int reads = 0;; ++reads) {
        pollfd p{keys.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) break;
        if (reads == 4) {
          faults += what + ": poll still says readable after 4 reads (" + got + ")\n";
          return;
        }
        std::uint8_t buf[64];
        auto n = keys.read(buf);
        if (!n) {
          faults += what + ": " + n.error().message() + "\n";
          return;
        }
        if (!*n) continue;
        if (**n == 0) {
          got += "(hung up)";
          break;
        }
        got.append(reinterpret_cast<char*>(buf), **n);
      }
      if (got != expected) faults += what + ": read \"" + got + "\", not \"" + expected + "\"\n";
    };
    auto mode = [slave](bool canonical) {
      termios m{};
      ::tcgetattr(slave, &m);
      ::cfmakeraw(&m);
      if (canonical) m.c_lflag |= ICANON;
      m.c_cc[VMIN] = 1;
      m.c_cc[VTIME] = 0;
      ::tcsetattr(slave, TCSANOW, &m);
    };
    auto type = [&master](const char* typed) { return ::write(master.get(), typed, std::strlen(typed)) > 0; };
    auto wait_readable = [&keys] {
      pollfd p{keys.fd(), POLLIN, 0};
      return ::poll(&p, 1, 5000) == 1;
    };
    mode(true);
    if (!type("\x04") || !wait_readable()) return "the end-of-file mark never made poll say readable";
    drain("an end-of-file mark in line mode", "");
    mode(false);
    if (!type("x") || !wait_readable()) return "the key never made poll say readable";
    char taken = 0;
    if (::read(slave, &taken, 1) != 1) return "the other reader took nothing";
    drain("a key another reader took", "");
    mode(true);
    if (!type("ab\n") || !wait_readable()) return "the line never made poll say readable";
    drain("a line", "ab\n");
    master.reset();
    drain("the hangup", "(hung up)");
    return faults;
  });
  if (!said) GTEST_SKIP() << "cannot become nobody here (root and the user nobody are needed)";
  EXPECT_EQ(*said, "");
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
