#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "session/console_input.hpp"
#include "raw_pty.hpp"

namespace qv::session {
namespace paired_console_input_test {

struct ConsoleHarness {
  ConsoleInputParts h{.kind = "claude",
                      .switches = {},
                      .child = {},
                      .pty_master = std::make_shared<SharedPtyMaster>(),
                      .pty_input = nullptr,
                      .control = std::make_shared<SharedControlState>(),
                      .pty_size = std::make_shared<PtySizeCells>(),
                      .gui = std::make_shared<GuiHost>(),
                      .observer = std::make_shared<SessionObserver>(),
                      .first_size_word = size_word({120, 40}),
                      .title = std::make_shared<TitleSlot>(),
                      .console = [this](std::string_view b) { console.emplace_back(b); },
                      .events = Sender<SessionEvent>(std::make_shared<Channel<SessionEvent>>()),
                      .reconnect = Sender<ReconnectRequest>(std::make_shared<Channel<ReconnectRequest>>())};
  std::vector<std::string> console;

  ConsoleHarness() { h.switches.not_shell = true; }

  std::vector<std::size_t> kinds() {
    std::vector<std::size_t> k;
    while (auto e = h.events->try_receive()) k.push_back(e->index());
    return k;
  }
};

// A GUI host that only gives a size.
struct SizedGuiHost : GuiHost {
  explicit SizedGuiHost(std::optional<platform::TermSize> s) : held(s) {}
  std::optional<platform::TermSize> size() const override { return held; }
  std::optional<platform::TermSize> held;
};

// Variant indexes of the session events.
constexpr std::size_t kResize = 5, kLocalResize = 8, kEnterLocal = 9, kEnterRemote = 10, kSettle = 11, kFreeze = 12;

TEST(PairedConsoleInput, CtrlGSwitchesSendTheirEventsInOrder) {
  ConsoleHarness t;
  t.h.title->notice_shown = true;
  toggle_mode(t.h);  // to Local: the banner is forced over a notice
  EXPECT_EQ(t.h.control->state.mode, ControlMode::Local);
  EXPECT_FALSE(t.h.title->notice_shown);
  ASSERT_EQ(t.console.size(), 1u);
  EXPECT_NE(t.console[0].find("Local/App off"), std::string::npos);
  EXPECT_EQ(t.kinds(), (std::vector<std::size_t>{kEnterLocal, kFreeze, kLocalResize, kSettle}));
  EXPECT_EQ(t.h.pty_size->load().cols, 120);
  EXPECT_EQ(t.h.reconnect->size(), 0u);

  toggle_mode(t.h);  // back to Remote with no cached size: waits for the app's
  EXPECT_TRUE(t.h.control->state.await_app_size);
  EXPECT_EQ(t.kinds(), (std::vector<std::size_t>{kFreeze, kSettle, kEnterRemote}));
  EXPECT_EQ(t.h.reconnect->size(), 1u);

  // A cached app size is applied again; one that is too small is not.
  struct Case {
    platform::TermSize cached;
    std::vector<std::size_t> events;
  };
  for (const auto& c : std::vector<Case>{{{100, 30}, {kFreeze, kResize, kSettle, kEnterRemote}},
                                         {{30, 4}, {kFreeze, kSettle, kEnterRemote}}}) {
    t.h.control->state = ControlState{c.cached, ControlMode::Local, false};
    toggle_mode(t.h);
    EXPECT_EQ(t.kinds(), c.events);
    EXPECT_FALSE(t.h.control->state.await_app_size);
  }
}

// With a terminal as the local keyboard, Local mode starts at that terminal's size and follows its
// resizes; Remote mode and a GUI host's size keep theirs.
TEST(PairedConsoleInput, LocalModeTakesAndFollowsTheTerminalsSize) {
  struct Case {
    const char* name;
    bool local;
    std::optional<platform::TermSize> gui;
    platform::TermSize entered;  // the size Local mode starts at (when the case enters it)
    platform::TermSize resized;  // the terminal's next size
    std::vector<std::size_t> events;
    platform::TermSize pty;
  };
  const Case cases[] = {
      {"local", true, std::nullopt, {100, 30}, {132, 50}, {kFreeze, kLocalResize, kSettle}, {132, 50}},
      {"local, clamped", true, std::nullopt, {100, 30}, {5000, 100}, {kFreeze, kLocalResize, kSettle}, {4096, 64}},
      {"local, same size", true, std::nullopt, {100, 30}, {100, 30}, {}, {100, 30}},
      {"remote", false, std::nullopt, {0, 0}, {132, 50}, {}, {80, 24}},
      {"local, GUI size", true, platform::TermSize{90, 20}, {90, 20}, {132, 50}, {}, {90, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kbd = platform::open_pty({100, 30});
    ASSERT_TRUE(kbd.ok());
    ConsoleHarness t;  // its first size is 120 x 40
    t.h.console_terminal = kbd->slave.get();
    t.h.gui = std::make_shared<SizedGuiHost>(c.gui);
    if (c.local) {
      toggle_mode(t.h);
      EXPECT_EQ(t.kinds(), (std::vector<std::size_t>{kEnterLocal, kFreeze, kLocalResize, kSettle}));
      EXPECT_EQ(t.h.pty_size->load().cols, c.entered.cols);
      EXPECT_EQ(t.h.pty_size->load().rows, c.entered.rows);
    }
    ASSERT_TRUE(kbd->master.resize(c.resized).ok());
    // Where nothing is resized, the pump passes the SIGWINCH on instead.
    EXPECT_EQ(follow_terminal_size(t.h), !c.events.empty());
    std::vector<std::size_t> got;
    std::optional<platform::TermSize> applied;
    while (auto e = t.h.events->try_receive()) {
      got.push_back(e->index());
      if (auto* r = std::get_if<LocalResize>(&*e)) applied = r->size;
    }
    EXPECT_EQ(got, c.events);
    if (applied) {
      EXPECT_EQ(*applied, c.pty);
    }
    EXPECT_EQ(t.h.pty_size->load().cols, c.pty.cols);
    EXPECT_EQ(t.h.pty_size->load().rows, c.pty.rows);
  }
}

TEST(PairedConsoleInput, PumpFiltersWritesAndStopsOnRequest) {
  ConsoleHarness t;
  t.h.kind = "shell";
  auto pty = test::open_raw_pty();
  ASSERT_TRUE(pty.slave.valid());
  t.h.pty_input = PtyInput::start(pty.master.take_writer().value()).value();
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  ConsoleInputThread thread;
  ASSERT_TRUE(thread.start(t.h, keys[0]).ok());
  std::string typed = "ls\x1b[I\x07";  // a focus report dropped, one Ctrl+G
  ASSERT_EQ(write(keys[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string got;
  char buf[64];
  while (got.size() < 2) {
    pollfd p{pty.slave.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "timed out after 10 s waiting for the typed bytes at the child; got '" << got
                                     << "'";
    auto n = read(pty.slave.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "ls");
  // The switch happened before the bytes were written; the pump still runs, so read it under its lock.
  EXPECT_TRUE(is_local_mode(*t.h.control));
  // Stopping returns although the keyboard is still open; nothing typed later is taken.
  thread.stop();
  ASSERT_EQ(write(keys[1], "x", 1), 1);
  char left = 0;
  EXPECT_EQ(read(keys[0], &left, 1), 1);
  EXPECT_EQ(left, 'x');
  close(keys[0]);
  close(keys[1]);
}

}  // namespace paired_console_input_test
}  // namespace qv::session
