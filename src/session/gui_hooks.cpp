#include "session/gui_hooks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/overloaded.hpp"
#include "gui_bridge/bridge_env.hpp"
#include "session/state.hpp"
#include "workspace/service.hpp"

namespace qv::session {

namespace gb = qv::gui_bridge;

FirstSize first_terminal_size(const qv::Env& env) {
  if (gb::gui_bridge_enabled(env)) {
    if (auto s = gb::read_gui_env_size(env)) gb::store_gui_size(s->cols, s->rows);
  }
  gb::GuiSize first{80, 24};
  auto source = FirstSize::Source::Default;
  if (auto s = gb::current_gui_size()) {
    first = *s;
    source = FirstSize::Source::GuiHost;
  } else if (auto v = gb::read_gui_env_size(env)) {
    first = *v;
    source = FirstSize::Source::SizeVariables;
  }
  return {(static_cast<std::uint32_t>(first.cols) << 16) | first.rows, clamp_term_size(first.cols, first.rows), source};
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
  Result<void> write_live_shell_input(std::span<const std::uint8_t> bytes) override {
    return done(service_->shells().write_live_shell_input(bytes));
  }
  Result<void> resize_live_shell(std::uint16_t cols, std::uint16_t rows) override {
    return done(service_->shells().resize_live_shell(cols, rows));
  }
  Result<void> close_live_shell() override { return done(service_->shells().close_live_shell()); }

 private:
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

Result<void> apply_gui_terminal_command(GuiShellControl* shells, const gb::GuiWorkspaceTerminalCommand& cmd) {
  if (shells == nullptr) return {};
  return std::visit(Overloaded{
                        [&](const gb::gui_cmd::Attach&) { return shells->open_shell(80, 24); },
                        [&](const gb::gui_cmd::Detach&) { return Result<void>{}; },
                        [&](const gb::gui_cmd::Input& c) { return shells->write_live_shell_input(c.bytes); },
                        [&](const gb::gui_cmd::Resize& c) { return shells->resize_live_shell(c.cols, c.rows); },
                        [&](const gb::gui_cmd::Close&) { return shells->close_live_shell(); },
                    },
                    cmd);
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
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace qv::session
