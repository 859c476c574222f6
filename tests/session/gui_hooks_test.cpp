#include "session/gui_hooks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "gui_bridge/terminal_connection.hpp"
#include "gui_bridge/terminal_protocol.hpp"
#include "session/session_events.hpp"

namespace qv::session {
namespace gui_hooks_test {

namespace gb = qv::gui_bridge;
using namespace std::chrono_literals;

TEST(GuiFirstSize, TheHostsSizeWinsThenTheVariablesThenClamped) {
  const struct {
    std::string name;
    std::optional<platform::TermSize> host, variables;
    std::uint32_t want_word;
    platform::TermSize want_pty;
    FirstSize::Source want_source;
  } cases[] = {
      {"host",
       platform::TermSize{100, 30},
       platform::TermSize{120, 40},
       (100u << 16) | 30u,
       {100, 30},
       FirstSize::Source::GuiHost},
      {"variables",
       std::nullopt,
       platform::TermSize{120, 40},
       (120u << 16) | 40u,
       {120, 40},
       FirstSize::Source::SizeVariables},
      {"clamped",
       platform::TermSize{5000, 100},
       std::nullopt,
       (5000u << 16) | 100u,
       {4096, 64},
       FirstSize::Source::GuiHost},
      {"nothing", std::nullopt, std::nullopt, (80u << 16) | 24u, {80, 24}, FirstSize::Source::Default},
  };
  for (const auto& c : cases) {
    FirstSize got = first_terminal_size(c.host, c.variables);
    EXPECT_EQ(got.word, c.want_word) << c.name;
    EXPECT_EQ(got.pty, c.want_pty) << c.name;
    EXPECT_EQ(got.source, c.want_source) << c.name;
  }
  // No host at all: the default.
  EXPECT_EQ(GuiHost().first_size().pty, (platform::TermSize{80, 24}));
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
  Result<GuiCommandOutcome> write_live_shell_input(std::span<const std::uint8_t> b) override {
    calls.push_back("input " + std::string(b.begin(), b.end()));
    if (auto r = answer(); !r) return fail(r.error());
    return GuiCommandOutcome::Done;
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

// A host whose commands wait in the bridge's own queue.
struct QueuedHost : GuiHost {
  gb::GuiCommandQueue queue;
  std::optional<gb::GuiWorkspaceTerminalCommand> take_command(bool input_room) override {
    return queue.pop(input_room);
  }
};

TEST(GuiCommandsInFlight, WhatFollowsACloseTakenPastTheBoundsKeepsItsOrder) {
  // The session holds all the input it may for a shell that reads nothing; the host closes it,
  // attaches a new one and sizes that. The close is taken at once, but the resize must not pass
  // the attach before it: it would find no shell, and the new one would keep its first size.
  const gb::GuiWorkspaceTerminalCommand typed = gb::gui_cmd::Input{{'x', '\r'}};
  QueuedHost host;
  GuiCommandsInFlight in_flight(2);
  for (const gb::GuiWorkspaceTerminalCommand& c : std::vector<gb::GuiWorkspaceTerminalCommand>{
           typed, typed, typed, gb::gui_cmd::Close{}, gb::gui_cmd::Attach{}, gb::gui_cmd::Resize{120, 33}, typed}) {
    ASSERT_TRUE(host.queue.push(c));
  }
  ASSERT_EQ(in_flight.take(host), typed);
  ASSERT_EQ(in_flight.take(host), typed);
  // At the bound: the close overtakes the input that waits, and nothing after it comes yet.
  EXPECT_EQ(in_flight.take(host), gb::GuiWorkspaceTerminalCommand(gb::gui_cmd::Close{}));
  EXPECT_EQ(in_flight.take(host), std::nullopt);
  // The session carries out the close, dropping the input it held: the rest comes in order.
  in_flight.done(typed);
  in_flight.done(typed);
  in_flight.done(gb::gui_cmd::Close{});
  EXPECT_EQ(in_flight.take(host), gb::GuiWorkspaceTerminalCommand(gb::gui_cmd::Attach{}));
  EXPECT_EQ(in_flight.take(host), gb::GuiWorkspaceTerminalCommand(gb::gui_cmd::Resize{120, 33}));
  EXPECT_EQ(in_flight.take(host), std::nullopt) << "past the bound again, input waits";
  in_flight.done(gb::gui_cmd::Attach{});
  EXPECT_EQ(in_flight.take(host), typed);

  // A resize at the bound, with no close before it, still overtakes what waits.
  for (const gb::GuiWorkspaceTerminalCommand& c :
       std::vector<gb::GuiWorkspaceTerminalCommand>{typed, gb::gui_cmd::Resize{90, 20}}) {
    ASSERT_TRUE(host.queue.push(c));
  }
  EXPECT_EQ(in_flight.take(host), gb::GuiWorkspaceTerminalCommand(gb::gui_cmd::Resize{90, 20}));
}

}  // namespace gui_hooks_test
}  // namespace qv::session
