#include "session/gui_hooks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "gui_bridge/bridge_env.hpp"
#include "session/session_events.hpp"

namespace qv::session {
namespace {

namespace gb = qv::gui_bridge;
using namespace std::chrono_literals;

qv::Env env_of(std::map<std::string, std::string, std::less<>> vars) { return qv::Env::fixed(std::move(vars)); }

// The size word is process-wide: each case starts from a known word and the test leaves it as
// it found it.
struct WordGuard {
  std::uint32_t saved = gb::gui_size_word().load();
  ~WordGuard() { gb::gui_size_word().store(saved); }
};

TEST(GuiFirstSize, VariablesStoredOnlyInBridgeModeTheWordWinsThenClamped) {
  WordGuard guard;
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> vars;
    std::uint32_t word_before;
    std::uint32_t want_word;
    platform::TermSize want_pty;
    std::uint32_t want_stored;
  };
  const std::uint32_t w120x40 = (120u << 16) | 40u;
  const std::vector<Case> cases = {
      {"bridge",
       {{"QUORVANE_GUI_BRIDGE", "PiPe"}, {"QUORVANE_GUI_BRIDGE_COLS", " +120"}, {"QUORVANE_GUI_BRIDGE_ROWS", "040"}},
       0,
       w120x40,
       {120, 40},
       w120x40},
      {"no bridge",
       {{"QUORVANE_GUI_BRIDGE_COLS", "120"}, {"QUORVANE_GUI_BRIDGE_ROWS", "40"}},
       0,
       w120x40,
       {120, 40},
       0},
      {"clamped",
       {{"QUORVANE_GUI_BRIDGE", "1"}, {"QUORVANE_GUI_BRIDGE_COLS", "5000"}, {"QUORVANE_GUI_BRIDGE_ROWS", "100"}},
       0,
       (5000u << 16) | 100u,
       {4096, 64},
       (5000u << 16) | 100u},
      {"a zero side",
       {{"QUORVANE_GUI_BRIDGE", "1"}, {"QUORVANE_GUI_BRIDGE_COLS", "120"}, {"QUORVANE_GUI_BRIDGE_ROWS", "0"}},
       0,
       (80u << 16) | 24u,
       {80, 24},
       0},
      {"nothing", {}, 0, (80u << 16) | 24u, {80, 24}, 0},
      {"word wins over the variables",
       {{"QUORVANE_GUI_BRIDGE_COLS", "120"}, {"QUORVANE_GUI_BRIDGE_ROWS", "40"}},
       (100u << 16) | 30u,
       (100u << 16) | 30u,
       {100, 30},
       (100u << 16) | 30u},
      {"bridge stores the variables over an old word",
       {{"QUORVANE_GUI_BRIDGE", "1"}, {"QUORVANE_GUI_BRIDGE_COLS", "120"}, {"QUORVANE_GUI_BRIDGE_ROWS", "40"}},
       (100u << 16) | 30u,
       w120x40,
       {120, 40},
       w120x40},
  };
  for (const auto& c : cases) {
    gb::gui_size_word().store(c.word_before);
    FirstSize got = first_terminal_size(env_of(c.vars));
    EXPECT_EQ(got.word, c.want_word) << c.name;
    EXPECT_EQ(got.pty.cols, c.want_pty.cols) << c.name;
    EXPECT_EQ(got.pty.rows, c.want_pty.rows) << c.name;
    EXPECT_EQ(gb::gui_size_word().load(), c.want_stored) << c.name;
  }
}

// Records what the commands asked of the shell; fails where the test says.
struct RecordingShells : GuiShellControl {
  std::vector<std::string> calls;
  bool refuse = false;
  Result<void> answer() { return refuse ? Result<void>(fail("no live shell")) : Result<void>(); }
  Result<void> open_shell(std::uint16_t c, std::uint16_t r) override {
    calls.push_back("open " + std::to_string(c) + "x" + std::to_string(r));
    return answer();
  }
  Result<void> write_live_shell_input(std::span<const std::uint8_t> b) override {
    calls.push_back("input " + std::string(b.begin(), b.end()));
    return answer();
  }
  Result<void> resize_live_shell(std::uint16_t c, std::uint16_t r) override {
    calls.push_back("resize " + std::to_string(c) + "x" + std::to_string(r));
    return answer();
  }
  Result<void> close_live_shell() override {
    calls.push_back("close");
    return answer();
  }
};

TEST(GuiTerminalCommands, DriveTheWorkspaceShell) {
  RecordingShells shells;
  const std::vector<gb::GuiWorkspaceTerminalCommand> cmds = {gb::gui_cmd::Attach{}, gb::gui_cmd::Detach{},
                                                             gb::gui_cmd::Input{{'l', 's', '\r'}},
                                                             gb::gui_cmd::Resize{100, 30}, gb::gui_cmd::Close{}};
  for (const auto& c : cmds) EXPECT_TRUE(apply_gui_terminal_command(&shells, c).ok());
  EXPECT_EQ(shells.calls, (std::vector<std::string>{"open 80x24", "input ls\r", "resize 100x30", "close"}));
  shells.refuse = true;
  auto refused = apply_gui_terminal_command(&shells, gb::gui_cmd::Input{{'x'}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "no live shell");
  // Without workspace shells the commands do nothing.
  for (const auto& c : cmds) EXPECT_TRUE(apply_gui_terminal_command(nullptr, c).ok());
}

TEST(GuiTerminalEvents, ShellEventsInTheHostsVocabulary) {
  using K = mirror::WorkspaceShellEvent::Kind;
  mirror::WorkspaceShellEvent start{K::Start, "s1", 80, 24, {}, std::nullopt};
  mirror::WorkspaceShellEvent out{K::Output, "s1", 0, 0, {'o', 'k'}, std::nullopt};
  mirror::WorkspaceShellEvent exit_none{K::Exit, "s1", 0, 0, {}, std::nullopt};
  mirror::WorkspaceShellEvent exit_code{K::Exit, "s1", 0, 0, {}, -3};
  EXPECT_EQ(gui_event_for(start), gb::GuiWorkspaceTerminalEvent(gb::gui_event::Started{"s1"}));
  EXPECT_EQ(gui_event_for(out), gb::GuiWorkspaceTerminalEvent(gb::gui_event::Output{"s1", {'o', 'k'}}));
  EXPECT_EQ(gui_event_for(exit_none), gb::GuiWorkspaceTerminalEvent(gb::gui_event::Exit{"s1", std::nullopt}));
  EXPECT_EQ(gui_event_for(exit_code), gb::GuiWorkspaceTerminalEvent(gb::gui_event::Exit{"s1", -3}));
}

TEST(GuiCommandForwarder, MovesEveryQueuedCommandInOrderEachTickAndEndsWithTheChannel) {
  boost::asio::io_context ctx;
  std::deque<gb::GuiWorkspaceTerminalCommand> queued = {gb::gui_cmd::Attach{}, gb::gui_cmd::Resize{100, 30},
                                                        gb::gui_cmd::Close{}};
  std::vector<gb::GuiWorkspaceTerminalCommand> delivered;
  bool open = true;
  std::optional<Result<void>> ended;
  auto take = [&]() -> std::optional<gb::GuiWorkspaceTerminalCommand> {
    if (queued.empty()) return std::nullopt;
    auto c = queued.front();
    queued.pop_front();
    return c;
  };
  auto deliver = [&](gb::GuiWorkspaceTerminalCommand c) {
    if (!open) return false;
    delivered.push_back(std::move(c));
    return true;
  };
  boost::asio::co_spawn(ctx,
                        forward_gui_bridge_events(
                            deliver, take, [] { return false; }, 20ms),
                        [&](std::exception_ptr e, Result<void> r) {
                          if (e) std::rethrow_exception(e);
                          ended = std::move(r);
                        });
  // The first tick fires at once and takes all three.
  ctx.run_one();
  EXPECT_EQ(delivered, (std::vector<gb::GuiWorkspaceTerminalCommand>{
                           gb::gui_cmd::Attach{}, gb::gui_cmd::Resize{100, 30}, gb::gui_cmd::Close{}}));
  // A command after the session's channel closed ends the forwarder.
  open = false;
  queued.push_back(gb::gui_cmd::Detach{});
  ctx.run_for(2s);
  ASSERT_TRUE(ended.has_value()) << "timed out waiting for the forwarder to end";
  EXPECT_TRUE(ended->ok());
  EXPECT_EQ(delivered.size(), 3u);
}

TEST(GuiCommandForwarder, EndsAtTheTickAfterTheChannelClosedWhileTheHostIsSilent) {
  boost::asio::io_context ctx;
  bool closed = false;
  int taken = 0;
  std::optional<Result<void>> ended;
  auto take = [&]() -> std::optional<gb::GuiWorkspaceTerminalCommand> {
    ++taken;
    return std::nullopt;
  };
  auto deliver = [&](gb::GuiWorkspaceTerminalCommand) { return !closed; };
  boost::asio::co_spawn(ctx,
                        forward_gui_bridge_events(
                            deliver, take, [&] { return closed; }, 20ms),
                        [&](std::exception_ptr e, Result<void> r) {
                          if (e) std::rethrow_exception(e);
                          ended = std::move(r);
                        });
  ctx.run_one();
  ASSERT_EQ(taken, 1);
  ASSERT_FALSE(ended.has_value());
  // No command ever comes: the closed channel alone ends it, at its next tick.
  closed = true;
  ctx.run_for(2s);
  ASSERT_TRUE(ended.has_value()) << "timed out waiting for the forwarder to end";
  EXPECT_TRUE(ended->ok());
  EXPECT_EQ(taken, 1);
}

}  // namespace
}  // namespace qv::session
