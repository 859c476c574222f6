// Real child output through a real pty into the mirror; the app model must end up showing
// exactly what the mirror shows, screen and scrollback.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/mirror_test_util.hpp"

namespace qv::mirror {
namespace pty_test {

// Runs argv in a new pty of the given size and hands each chunk of output to `on_chunk`.
template <class F>
int run_in_pty(const std::vector<std::string>& argv, uint16_t cols, uint16_t rows, F on_chunk) {
  struct winsize ws {};
  ws.ws_col = cols;
  ws.ws_row = rows;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    unsetenv("LS_COLORS");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  std::vector<uint8_t> buf(4096);
  for (;;) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n > 0) {
      on_chunk(std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child side is closed
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Mirror {
  TerminalCore core;
  test::AppModel app;
  size_t chunks = 0;
  Mirror(uint16_t cols, uint16_t rows) : core(test::make_core(cols, rows)) {
    auto first = build_resync_messages(core, false);
    EXPECT_TRUE(first.ok());
    app.apply_all(test::checked(*first));
  }
  void chunk(std::string_view bytes) {
    ++chunks;
    app.apply_all(test::feed(core, bytes));
  }
};

TEST(RealPty, SeqOutputMirrorsScreenAndScrollback) {
  Mirror m(80, 24);
  int rc = run_in_pty({"seq", "1", "5000"}, 80, 24, [&](std::string_view b) { m.chunk(b); });
  ASSERT_EQ(rc, 0);
  ASSERT_GT(m.chunks, 0u);
  test::expect_in_sync(m.app, m.core);
  // Screen: the last 23 numbers, then the empty line the cursor sits on.
  for (int r = 0; r < 23; ++r) EXPECT_EQ(test::row_text(state_of(m.core).synced.rows[r]), std::to_string(4978 + r));
  EXPECT_EQ(test::row_text(state_of(m.core).synced.rows[23]), "");
  // The app saw every scrolled line, in order.
  ASSERT_EQ(m.app.scrollback.size(), 4977u);
  for (size_t i = 0; i < m.app.scrollback.size(); ++i) {
    ASSERT_EQ(test::row_text(m.app.scrollback[i]), std::to_string(i + 1));
  }
  EXPECT_EQ(state_of(m.core).history.size(), 2048u);
}

TEST(RealPty, ColouredListingMirrorsAttributes) {
  Mirror m(100, 20);
  int rc = run_in_pty({"ls", "--color=always", "-la", "/usr/bin", "/etc", "/dev"}, 100, 20,
                      [&](std::string_view b) { m.chunk(b); });
  ASSERT_EQ(rc, 0);
  test::expect_in_sync(m.app, m.core);
  EXPECT_GT(state_of(m.core).attr_table.entries.size(), 2u);  // colours arrived
  EXPECT_GT(m.app.scrollback.size(), 100u);
}

}  // namespace pty_test
}  // namespace qv::mirror
