#include "gui_bridge/terminal_connection.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"
#include "gui_bridge/bridge_env.hpp"

namespace qv::gui_bridge {

namespace {

std::size_t input_bytes(const GuiWorkspaceTerminalCommand& cmd) {
  const auto* in = std::get_if<gui_cmd::Input>(&cmd);
  return in != nullptr ? in->bytes.size() : 0;
}

}  // namespace

bool GuiCommandQueue::push(GuiWorkspaceTerminalCommand cmd) {
  std::size_t n = input_bytes(cmd);
  if (commands_.size() >= max_commands_ || n > max_bytes_ - bytes_) return false;
  bytes_ += n;
  commands_.push_back(std::move(cmd));
  return true;
}

std::optional<GuiWorkspaceTerminalCommand> GuiCommandQueue::pop() {
  if (commands_.empty()) return std::nullopt;
  auto cmd = std::move(commands_.front());
  commands_.pop_front();
  bytes_ -= input_bytes(cmd);
  return cmd;
}

struct WorkspaceTerminalShared {
  GuiSocketAddr addr;
  std::string token;
  WorkspaceTerminalOptions options;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<GuiWorkspaceTerminalEvent> events;
  GuiCommandQueue commands;
  std::size_t readers = 0;
  bool ended = false;  // the connection thread has ended
  std::atomic<bool> stop{false};
  std::thread connection;

  // Sleeps `d` unless stopped first; true when stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return stop.load(); });
  }

  // The next event, a heartbeat after `idle` without one, or none when stopped.
  std::optional<GuiWorkspaceTerminalEvent> next_event(std::chrono::milliseconds idle) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, idle, [&] { return stop.load() || !events.empty(); })) return gui_event::Heartbeat{};
    if (stop) return std::nullopt;
    auto ev = std::move(events.front());
    events.pop_front();
    return ev;
  }

  void queue_command(GuiWorkspaceTerminalCommand cmd) {
    std::lock_guard lock(mu);
    (void)commands.push(std::move(cmd));
  }

  void reader_ended() {
    {
      std::lock_guard lock(mu);
      --readers;
    }
    cv.notify_all();
  }
};

namespace {

// What a reader does with one line: false ends the reader.
bool handle_line(WorkspaceTerminalShared& s, const std::string& line) {
  if (!is_valid_utf8(line)) return false;
  auto env = decode_gui_terminal_envelope(line);
  if (!env) return true;  // dropped; the connection goes on
  if (env->token != s.token) return false;
  if (auto* cmd = std::get_if<GuiWorkspaceTerminalCommand>(&env->message.body)) s.queue_command(std::move(*cmd));
  return true;
}

void workspace_terminal_reader(const std::shared_ptr<WorkspaceTerminalShared>& s, LoopbackSocket sock) {
  std::array<char, kGuiReadChunkBytes> buf;
  std::string line;
  while (!s->stop) {
    auto r = sock.read_some(buf, s->options.read_timeout);
    // A pause inside a line keeps what came before it.
    if (r.status == ReadStatus::TimedOut) continue;
    if (r.status == ReadStatus::Ended) {
      if (!line.empty()) handle_line(*s, line);  // a last line without LF still counts
      return;
    }
    if (r.status == ReadStatus::Failed) return;
    std::string_view chunk(buf.data(), r.bytes);
    while (!chunk.empty()) {
      auto lf = chunk.find('\n');
      std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
      line.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (line.size() > kGuiMaxLineBytes) return;
      if (lf == std::string_view::npos) break;
      if (!handle_line(*s, line)) return;
      line.clear();
    }
  }
}

bool write_event(WorkspaceTerminalShared& s, LoopbackSocket& sock, const GuiWorkspaceTerminalEvent& ev) {
  auto line = encode_gui_terminal_envelope(s.token, GuiWorkspaceTerminalMessage{ev});
  return line && sock.write_all(*line, s.stop).ok();
}

void workspace_terminal_connection(const std::shared_ptr<WorkspaceTerminalShared>& s) {
  while (!s->stop) {
    auto conn = LoopbackSocket::connect(s->addr, s->options.connect);
    if (!conn) {
      if (s->pause(s->options.retry_pause)) return;
      continue;
    }
    conn->set_nodelay();
    auto dup = conn->dup_handle();
    if (!dup) continue;
    auto reader_sock = LoopbackSocket::adopt(std::move(*dup));
    if (!reader_sock) continue;
    {
      std::lock_guard lock(s->mu);
      ++s->readers;
    }
    try {
      std::thread([s, sock = std::move(*reader_sock)]() mutable {
        workspace_terminal_reader(s, std::move(sock));
        s->reader_ended();
      }).detach();
    } catch (const std::system_error&) {
      s->reader_ended();
      return;
    }
    if (!write_event(*s, *conn, gui_event::Ready{})) continue;
    for (;;) {
      auto ev = s->next_event(s->options.heartbeat);
      if (!ev) return;
      // A failed event is not sent again: the new connection starts with ready.
      if (!write_event(*s, *conn, *ev)) break;
    }
  }
}

}  // namespace

WorkspaceTerminal::WorkspaceTerminal(GuiSocketAddr addr, std::string token, WorkspaceTerminalOptions options)
    : shared_(std::make_shared<WorkspaceTerminalShared>()) {
  shared_->addr = addr;
  shared_->token = std::move(token);
  shared_->options = options;
  shared_->connection = std::thread([s = shared_] {
    workspace_terminal_connection(s);
    {
      std::lock_guard lock(s->mu);
      s->ended = true;
      s->events.clear();
    }
  });
}

WorkspaceTerminal::~WorkspaceTerminal() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  if (shared_->connection.joinable()) shared_->connection.join();
  // Readers notice the stop within one read time-out.
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->readers == 0; });
}

std::unique_ptr<WorkspaceTerminal> WorkspaceTerminal::from_env(const Env& env, WorkspaceTerminalOptions options) {
  auto endpoint = read_gui_endpoint(env, kTerminalAddrVar, kTerminalTokenVar);
  if (!endpoint) return nullptr;
  return std::make_unique<WorkspaceTerminal>(endpoint->addr, std::move(endpoint->token), options);
}

bool WorkspaceTerminal::send_event(GuiWorkspaceTerminalEvent event) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->ended || shared_->events.size() >= kGuiEventQueueCapacity) return false;
    shared_->events.push_back(std::move(event));
  }
  shared_->cv.notify_all();
  return true;
}

std::optional<GuiWorkspaceTerminalCommand> WorkspaceTerminal::take_command() {
  std::lock_guard lock(shared_->mu);
  return shared_->commands.pop();
}

}  // namespace qv::gui_bridge
