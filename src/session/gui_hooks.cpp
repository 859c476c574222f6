/*
 * Picks the terminal size a session starts with and moves traffic between a desktop GUI host and
 * the workspace shell. The forwarding loop pulls commands from its source on a fixed tick, and
 * apply_gui_terminal_command turns each into a call on GuiShellControl.
 * GuiCommandsInFlight::take() charges a command and its input bytes to shared atomic counters, and
 * done() must release the same amounts afterwards. In the other direction, gui_event_for
 * translates shell events for the bridge.
 */
#include "session/gui_hooks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/overloaded.hpp"
#include "session/mode_banner.hpp"
#include "session/state.hpp"
#include "workspace/service.hpp"

namespace qv::session {

namespace gb = qv::gui_bridge;

FirstSize first_terminal_size(std::optional<platform::TermSize> host, std::optional<platform::TermSize> variables) {
  platform::TermSize first{80, 24};
  auto source = FirstSize::Source::Default;
  if (host) {
    first = *host;
    source = FirstSize::Source::GuiHost;
  } else if (variables) {
    first = *variables;
    source = FirstSize::Source::SizeVariables;
  }
  // The word packs the size before clamping: the 80 x 24 default gives 80 * 65536 + 24 = 5242904.
  // Only the second member goes through the clamp, so the two can differ for extreme sizes.
  return {size_word(first), clamp_term_size(first.cols, first.rows), source};
}

std::string_view first_size_source_text(FirstSize::Source source) {
  switch (source) {
    case FirstSize::Source::GuiHost: return "the GUI host";
    case FirstSize::Source::SizeVariables: return "QUORVANE_GUI_BRIDGE_COLS/ROWS";
    case FirstSize::Source::Default: break;
  }
  return "the default until the app sends its size";
}

namespace {

class WorkspaceGuiShells final : public GuiShellControl {
 public:
  explicit WorkspaceGuiShells(std::shared_ptr<workspace::WorkspaceService> service) : service_(std::move(service)) {}

  Result<void> open_shell(std::uint16_t cols, std::uint16_t rows) override {
    return done(service_->shells().handle_shell_create(cols, rows));
  }
  Result<GuiCommandOutcome> write_live_shell_input(std::span<const std::uint8_t> bytes) override {
    auto r = service_->shells().write_live_shell_input(bytes);
    // Busy has to be tested before the general failure: it means the input can be offered again,
    // while any other error ends up as a failed Result.
    if (!r && r.error().code == workspace::WorkspaceErrorCode::Busy) return GuiCommandOutcome::ShellFull;
    if (!r) return fail(r.error().message);
    return GuiCommandOutcome::Done;
  }
  Result<void> resize_live_shell(std::uint16_t cols, std::uint16_t rows) override {
    return done(service_->shells().resize_live_shell(cols, rows));
  }
  Result<void> close_live_shell() override { return done(service_->shells().close_live_shell()); }

 private:
  // Drops the success value, whatever its type, and keeps only the message of an error, so the
  // error code is lost here.
  template <class T>
  static Result<void> done(const workspace::WsResult<T>& r) {
    if (!r) return fail(r.error().message);
    return {};
  }

  std::shared_ptr<workspace::WorkspaceService> service_;
};

}  // namespace

std::shared_ptr<GuiShellControl> workspace_gui_shells(std::shared_ptr<workspace::WorkspaceService> service) {
  return std::make_shared<WorkspaceGuiShells>(std::move(service));
}

Result<GuiCommandOutcome> apply_gui_terminal_command(GuiShellControl* shells,
                                                     const gb::GuiWorkspaceTerminalCommand& cmd) {
  // Without shells each command counts as carried out, input included, so the caller gets no error
  // and no ShellFull to retry on.
  if (shells == nullptr) return GuiCommandOutcome::Done;
  auto done = [](Result<void> r) -> Result<GuiCommandOutcome> {
    if (!r) return fail(r.error());
    return GuiCommandOutcome::Done;
  };
  // Input is returned as it comes because it alone can yield ShellFull; the other calls pass
  // through done(), which knows just success or failure.
  return std::visit(Overloaded{
                        [&](const gb::gui_cmd::Attach&) { return done(shells->open_shell(80, 24)); },
                        [&](const gb::gui_cmd::Detach&) { return Result<GuiCommandOutcome>(GuiCommandOutcome::Done); },
                        [&](const gb::gui_cmd::Input& c) { return shells->write_live_shell_input(c.bytes); },
                        [&](const gb::gui_cmd::Resize& c) { return done(shells->resize_live_shell(c.cols, c.rows)); },
                        [&](const gb::gui_cmd::Close&) { return done(shells->close_live_shell()); },
                    },
                    cmd);
}

std::optional<gb::GuiWorkspaceTerminalCommand> GuiCommandsInFlight::take(GuiHost& host) {
  // Only the forwarder adds: the counts can fall meanwhile, never rise.
  const bool room = commands_.load() < max_commands_ && bytes_.load() < max_bytes_;
  // The close drops what the session holds, and so makes room; until then a resize would pass the
  // attach sent before it and find no shell.
  if (room) closed_past_bounds_ = false;
  if (closed_past_bounds_) return std::nullopt;
  auto cmd = host.take_command(room);
  if (cmd) {
    commands_.fetch_add(1);
    // Room was judged before this command's size was known, so the byte bound can be overshot by
    // one command: one byte below the bound, a 100-byte input still enters and leaves the count 99
    // above it.
    bytes_.fetch_add(gb::gui_command_input_bytes(*cmd));
    closed_past_bounds_ = !room && std::holds_alternative<gb::gui_cmd::Close>(*cmd);
  }
  return cmd;
}

// Needs the command with its input bytes unchanged since take(), once per command. A different
// size would leave the count off, and subtracting too much would wrap the unsigned counter to a
// huge value and shut out input.
void GuiCommandsInFlight::done(const gb::GuiWorkspaceTerminalCommand& cmd) {
  commands_.fetch_sub(1);
  bytes_.fetch_sub(gb::gui_command_input_bytes(cmd));
}

gb::GuiWorkspaceTerminalEvent gui_event_for(const mirror::WorkspaceShellEvent& event) {
  switch (event.kind) {
    case mirror::WorkspaceShellEvent::Kind::Start: return gb::gui_event::Started{event.shell_id};
    case mirror::WorkspaceShellEvent::Kind::Output: return gb::gui_event::Output{event.shell_id, event.bytes};
    case mirror::WorkspaceShellEvent::Kind::Exit: return gb::gui_event::Exit{event.shell_id, event.code};
  }
  return gb::gui_event::Exit{event.shell_id, event.code};
}

boost::asio::awaitable<Result<void>> forward_gui_bridge_events(
    std::function<bool(gb::GuiWorkspaceTerminalCommand)> deliver, GuiCommandSource take, std::function<bool()> closed,
    std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // With no command to deliver a closed channel would never be noticed: look at each tick.
    if (closed && closed()) co_return Result<void>{};
    while (auto cmd = take()) {
      if (!deliver(std::move(*cmd))) co_return Result<void>{};
    }
    // Advances from the planned time rather than from now, so ticks don't drift. After a 50 ms
    // drain with a 20 ms period, the overdue ticks expire at once until the schedule has caught
    // up.
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace qv::session
