#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "late_reader.hpp"
#include "platform/pty.hpp"
#include "session/local_run.hpp"
#include "session/state.hpp"
#include "support/deadline.hpp"

namespace qv::session {
namespace local_run_test {

using namespace std::chrono_literals;

// A pseudo terminal standing in for the user's terminal: the run gets its slave side as its
// console, the test types into and reads from the master side.
struct FakeConsole {
  platform::PtyPair pty;
  std::string seen;

  FakeConsole() {
    auto p = platform::open_pty({120, 40});
    EXPECT_TRUE(p.ok());
    pty = std::move(*p);
  }
  LocalConsole console() const { return {pty.slave.get(), pty.slave.get()}; }
  void type(std::string_view bytes) const {
    ASSERT_EQ(::write(pty.master.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `needle` has been seen (false when the console stays quiet for 10 s).
  bool wait_for(std::string_view needle) {
    while (seen.find(needle) == std::string::npos) {
      pollfd pfd{pty.master.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(pty.master.fd(), buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void drain() {
    for (;;) {
      pollfd pfd{pty.master.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) return;
      char buf[4096];
      ssize_t n = ::read(pty.master.fd(), buf, sizeof buf);
      if (n <= 0) return;
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
};

qv::LaunchTarget target(std::string program, std::vector<std::string> args, std::string kind = "shell") {
  return {std::move(program), std::move(args), std::move(kind), {}, std::nullopt};
}

std::future<Result<platform::ExitStatus>> start(const qv::LaunchTarget& t, LocalConsole c,
                                                std::optional<platform::TermSize> gui = std::nullopt) {
  return std::async(std::launch::async, [t, c, gui] { return run_local_pty(t, c, gui); });
}

// Declared before the run it guards, so it is still armed while an early return waits for that
// run: then it kills the child, which ends the run.
void kill_children() { testing::kill_child_processes(); }

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

TEST(LocalRun, ChildSeesTheTerminalEnvironmentAndSize) {
  testing::Watchdog deadline(90s, "the local run to end", kill_children);
  ::setenv("COLUMNS", "99", 1);
  ::setenv("LINES", "9", 1);
  ::setenv("COLORTERM", "other", 1);
  const std::string script = "echo \"T=$TERM C=$COLORTERM W=${COLUMNS-none} H=${LINES-none}\"; stty size; pwd";
  struct Case {
    std::optional<platform::TermSize> gui;
    std::string size_line;
  };
  // The console is a 120 x 40 terminal; a GUI host's size wins over it.
  for (const auto& c : std::vector<Case>{{std::nullopt, "40 120"},
                                         {platform::TermSize{100, 30}, "30 100"},
                                         {platform::TermSize{5000, 100}, "64 4096"}}) {
    FakeConsole con;
    auto t = target("sh", {"-c", script});
    t.project = "/tmp";
    auto run = start(t, con.console(), c.gui);
    ASSERT_TRUE(con.wait_for("/tmp\r\n")) << con.seen;
    ASSERT_TRUE(run.get().ok());
    EXPECT_NE(con.seen.find("T=xterm-256color C=truecolor W=none H=none\r\n" + c.size_line + "\r\n"), std::string::npos)
        << con.seen;
  }
  ::unsetenv("COLUMNS");
  ::unsetenv("LINES");
  ::unsetenv("COLORTERM");
}

TEST(LocalRun, TypedLineIsEchoedOnceAndTheTerminalModeComesBack) {
  testing::Watchdog deadline(90s, "the local run to end", kill_children);
  FakeConsole con;
  termios before{};
  ASSERT_EQ(::tcgetattr(con.pty.slave.get(), &before), 0);
  auto run = start(target("sh", {}), con.console());
  ASSERT_TRUE(con.wait_for("# ") || con.seen.find("$ ") != std::string::npos) << con.seen;
  con.type("echo hi\r");
  ASSERT_TRUE(con.wait_for("\r\nhi\r\n")) << con.seen;
  con.type("exit\r");
  ASSERT_TRUE(run.get().ok());
  con.drain();
  EXPECT_EQ(count(con.seen, "echo hi"), 1u) << con.seen;
  EXPECT_EQ(count(con.seen, "\nhi\r\n"), 1u) << con.seen;
  termios after{};
  ASSERT_EQ(::tcgetattr(con.pty.slave.get(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(LocalRun, EnterReachesTheChildAsCarriageReturn) {
  testing::Watchdog deadline(90s, "the local run to end", kill_children);
  FakeConsole con;
  auto run = start(target("sh", {"-c", "stty raw -echo; echo ready; head -c 1 | od -An -tx1"}), con.console());
  ASSERT_TRUE(con.wait_for("ready"));
  con.type("\r");
  ASSERT_TRUE(con.wait_for("0d")) << con.seen;
  ASSERT_TRUE(run.get().ok());
}

TEST(LocalRun, CtrlCKillsClaudeAtOnceAndOtherKindsOnTheSecondPress) {
  testing::Watchdog deadline(90s, "the local run to end", kill_children);
  {
    FakeConsole con;
    auto run = start(target("sh", {"-c", "echo ready; exec sleep 30"}, "claude"), con.console());
    ASSERT_TRUE(con.wait_for("ready"));
    con.type("\x03");
    ASSERT_EQ(run.wait_for(std::chrono::seconds(25)), std::future_status::ready) << "Ctrl-C did not kill";
    EXPECT_TRUE(run.get().ok());
  }
  {
    // The child reads its terminal raw, so the first Ctrl-C shows up as the byte 03.
    FakeConsole con;
    auto run =
        start(target("sh", {"-c", "stty raw -echo; echo ready; head -c 1 | od -An -tx1; exec sleep 30"}, "codex"),
              con.console());
    ASSERT_TRUE(con.wait_for("ready"));
    con.type("\x03");
    ASSERT_TRUE(con.wait_for("03")) << con.seen;
    con.type("\x03");
    ASSERT_EQ(run.wait_for(std::chrono::seconds(25)), std::future_status::ready) << "second Ctrl-C did not kill";
    EXPECT_TRUE(run.get().ok());
  }
}

TEST(LocalRun, WithoutATerminalNoInputIsForwardedAndOutputStillArrives) {
  testing::Watchdog deadline(90s, "the local run to end", kill_children);
  int null_in = ::open("/dev/null", O_RDONLY);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // A background process still holding the pty does not hold up the end, and the exit code comes
  // back; without a terminal the child is 80 x 24.
  auto r = run_local_pty(target("sh", {"-c", "sleep 3 & printf 'out\\n'; stty size; exit 7"}), {null_in, pipefd[1]});
  EXPECT_TRUE(r.ok());
  if (r.ok()) {
    EXPECT_EQ(*r, (platform::ExitStatus{7, std::nullopt}));
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  ::close(null_in);
  EXPECT_EQ(got, "out\r\n24 80\r\n");
}

// Every byte the child wrote is out before the run ends, however late or slowly the output is
// read: the run waits for as long as the output keeps taking bytes. Only an output that takes
// nothing for the stall limit is given up on, and that fails the run.
TEST(LocalRun, TheChildsLastOutputIsOutBeforeTheRunEndsHoweverSlowlyItIsRead) {
  using Pace = test::LateReader::Pace;
  struct Case {
    std::string label;
    std::optional<Pace> pace;  // none: never read
    std::chrono::milliseconds stall_limit;
  };
  const Case cases[] = {
      {"read at once", Pace{}, kOutputStallLimit},
      {"read 6 s late", Pace{6s}, kOutputStallLimit},
      // Some 2 s in all, over the limit, but never a second without a byte taken.
      {"read a little at a time", Pace{0ms, 4096, 600ms}, 1s},
      {"never read", std::nullopt, 1s},
  };
  // More than the pipe holds, little enough for the pty to take the rest: the child exits while
  // its output is still on the way.
  constexpr int kLast = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::Watchdog deadline(90s, "the local run to end", kill_children);
    int null_in = ::open("/dev/null", O_RDONLY);
    test::LateReader out(c.pace);
    LocalConsole console{null_in, out.fd()};
    console.output_stall_limit = c.stall_limit;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_local_pty(target("seq", {"1", std::to_string(kLast)}), console);
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(null_in);
    if (c.pace) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, platform::ExitStatus{});
      const std::string got = out.finish();
      EXPECT_EQ(got.size(), test::seq_through_pty(kLast).size());
      EXPECT_TRUE(got == test::seq_through_pty(kLast))
          << "ends with: " << got.substr(got.size() - std::min<std::size_t>(got.size(), 40));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "the output took nothing for 1 s; the end of the child's output is lost");
      EXPECT_LT(took, 30s);
      out.release();
    }
  }
}

TEST(LocalRun, StartFailures) {
  struct Case {
    qv::LaunchTarget t;
    std::string message;
    std::string cause;
  };
  std::vector<Case> cases = {
      {target(" \t ", {}), "target command cannot be empty", ""},
      {target("qv-no-such-tool", {}), "failed to spawn qv-no-such-tool", "No such file or directory"},
  };
  for (const auto& c : cases) {
    int null_in = ::open("/dev/null", O_RDONLY);
    auto r = run_local_pty(c.t, {null_in, null_in});
    ::close(null_in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    if (!c.cause.empty()) {
      ASSERT_FALSE(r.error().causes().empty());
      EXPECT_NE(r.error().causes()[0].find(c.cause), std::string::npos) << r.error().causes()[0];
    }
  }
}

TEST(CtrlCRule, WindowOfTheSecondPress) {
  using clock = std::chrono::steady_clock;
  const clock::time_point t0{};
  struct Step {
    std::string bytes;
    clock::duration at;
    bool kill;
  };
  struct Case {
    const char* kind;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"claude", {{"\x03", 0ms, true}}},
      {"codex", {{"a", 0ms, false}, {"\x03", 10ms, false}, {"x\x03y", 910ms, true}}},
      {"shell", {{"\x03", 0ms, false}, {"\x03", 901ms, false}, {"\x03", 1700ms, true}}},
      {"Claude", {{"\x03", 0ms, false}}},
      {"gemini", {{"abc", 0ms, false}, {"def", 1ms, false}}},
      // Two presses that one read brings are two, wherever they stand in it.
      {"shell", {{"\x03\x03", 0ms, true}}},
      {"codex", {{"x\x03y\x03z", 0ms, true}}},
      {"shell", {{"\x03", 0ms, false}, {"\x03\x03", 1000ms, true}}},
  };
  for (const auto& c : cases) {
    CtrlCRule rule(c.kind);
    for (const auto& s : c.steps)
      EXPECT_EQ(rule.should_kill(s.bytes, t0 + s.at), s.kill) << c.kind << " at " << s.at.count();
  }
}

}  // namespace local_run_test
}  // namespace qv::session
