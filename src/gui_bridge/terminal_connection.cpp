#include "gui_bridge/terminal_connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "gui_bridge/bridge_env.hpp"

namespace qv::gui_bridge {

bool GuiCommandQueue::fits(const GuiWorkspaceTerminalCommand& cmd) const {
  if (gui_command_overtakes_input(cmd)) return overtaking_ < max_overtaking_;
  return in_line_ < max_commands_ && gui_command_input_bytes(cmd) <= max_bytes_ - bytes_;
}

bool GuiCommandQueue::push(GuiWorkspaceTerminalCommand cmd) {
  if (!fits(cmd)) return false;
  ++(gui_command_overtakes_input(cmd) ? overtaking_ : in_line_);
  bytes_ += gui_command_input_bytes(cmd);
  commands_.push_back(std::move(cmd));
  return true;
}

void GuiCommandQueue::taken(const GuiWorkspaceTerminalCommand& cmd) {
  --(gui_command_overtakes_input(cmd) ? overtaking_ : in_line_);
  bytes_ -= gui_command_input_bytes(cmd);
}

std::optional<GuiWorkspaceTerminalCommand> GuiCommandQueue::pop(bool input_room) {
  auto it = input_room ? commands_.begin() : std::find_if(commands_.begin(), commands_.end(), [](const auto& c) {
    return gui_command_overtakes_input(c);
  });
  if (it == commands_.end()) return std::nullopt;
  if (std::holds_alternative<gui_cmd::Close>(*it)) {
    for (auto before = commands_.begin(); before != it; ++before) taken(*before);
    it = commands_.erase(commands_.begin(), it);
  }
  auto cmd = std::move(*it);
  commands_.erase(it);
  taken(cmd);
  return cmd;
}

struct WorkspaceTerminalShared {
  GuiSocketAddr addr;
  std::string token;
  WorkspaceTerminalOptions options;

  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable room;  // readers wait here for room in `commands`, and for their turn
  std::deque<GuiWorkspaceTerminalEvent> events;
  GuiCommandQueue commands;
  // Connections are numbered from 1 as they open; these are the ones whose reader still runs.
  // The oldest of them alone queues commands that keep their place.
  std::set<std::uint64_t> readers;
  std::uint64_t connections = 0;
  // The newest connection that queued a close, and a resize: an older one's lines (resizes) are
  // stale once they come.
  std::uint64_t closed_by = 0;
  std::uint64_t resized_by = 0;
  bool ended = false;  // the connection thread has ended
  std::atomic<bool> stop{false};
  std::atomic<unsigned> told{0};  // the bad lines logged, one bit a cause
  std::thread connection;

  // Waits until fewer than kGuiMaxOpenReaders readers run; true when stopped.
  bool wait_for_reader_room() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop.load() || readers.size() < kGuiMaxOpenReaders; });
    return stop;
  }

  // Sleeps `d` unless stopped first; true when stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return stop.load(); });
  }

  // The next event, a heartbeat after `idle` without one, or none when stopped or when the
  // reader has closed the connection (`closed`, guarded by `mu`).
  std::optional<GuiWorkspaceTerminalEvent> next_event(std::chrono::milliseconds idle, const bool& closed) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, idle, [&] { return stop.load() || closed || !events.empty(); })) {
      return gui_event::Heartbeat{};
    }
    if (stop || closed) return std::nullopt;
    auto ev = std::move(events.front());
    events.pop_front();
    return ev;
  }

  // Waits for room rather than dropping: what the host sent is carried out, after everything of
  // earlier connections unless it overtakes them. A line a later connection made stale is dropped.
  // False when stopped.
  bool queue_command(std::uint64_t conn, GuiWorkspaceTerminalCommand cmd) {
    const bool overtakes = gui_command_overtakes_input(cmd);
    const bool resize = std::holds_alternative<gui_cmd::Resize>(cmd);
    std::unique_lock lock(mu);
    auto stale = [&] { return conn < closed_by || (resize && conn < resized_by); };
    auto turn = [&] { return overtakes || readers.empty() || *readers.begin() == conn; };
    room.wait(lock, [&] { return stop.load() || stale() || (turn() && commands.fits(cmd)); });
    if (stop) return false;
    if (stale()) return true;
    if (std::holds_alternative<gui_cmd::Close>(cmd)) closed_by = conn;
    if (resize) resized_by = conn;
    commands.push(std::move(cmd));
    lock.unlock();
    // Older readers that wait may hold a line this made stale.
    if (overtakes) room.notify_all();
    return true;
  }

  // One log line for each cause of a bad line, however many lines have it.
  void tell_once(unsigned cause, std::string_view what) {
    if ((told.fetch_or(1u << cause) & (1u << cause)) == 0) qv::write_log_line("WARN", what);
  }

  void mark_closed(bool& closed) {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }

  void reader_ended(std::uint64_t conn) {
    {
      std::lock_guard lock(mu);
      readers.erase(conn);
    }
    cv.notify_all();
    room.notify_all();  // the next connection's turn
  }
};

namespace {

// One connection as its connection thread and its reader share it.
struct GuiConnection {
  std::uint64_t number = 0;
  bool closed = false;  // by the reader, after a bad line; guarded by the shared mutex
};

enum class LineOutcome { Next, Bad, Stopped };
enum BadLine : unsigned { kNotUtf8, kTooLong, kWrongToken, kNotDecoded };

LineOutcome handle_line(WorkspaceTerminalShared& s, std::uint64_t conn, const std::string& line) {
  if (!is_valid_utf8(line)) {
    s.tell_once(kNotUtf8,
                "GUI workspace terminal: a line from the host is not UTF-8; its connection is closed "
                "(further such lines are not logged)");
    return LineOutcome::Bad;
  }
  auto env = decode_gui_terminal_envelope(line);
  if (!env) {
    // Dropped; the connection goes on.
    s.tell_once(kNotDecoded, fmt::format("GUI workspace terminal: dropping a line from the host: {} (further such "
                                         "lines are not logged)",
                                         env.error().message()));
    return LineOutcome::Next;
  }
  if (env->token != s.token) {
    s.tell_once(kWrongToken,
                "GUI workspace terminal: a line from the host has the wrong token; its connection is "
                "closed (further such lines are not logged)");
    return LineOutcome::Bad;
  }
  if (auto* cmd = std::get_if<GuiWorkspaceTerminalCommand>(&env->message.body)) {
    if (!s.queue_command(conn, std::move(*cmd))) return LineOutcome::Stopped;
  }
  return LineOutcome::Next;
}

// Whether a bad line ended the read; the other ends leave the connection to the writer.
bool read_commands(WorkspaceTerminalShared& s, std::uint64_t conn, LoopbackSocket& sock) {
  std::array<char, kGuiReadChunkBytes> buf;
  std::string line;
  while (!s.stop) {
    auto r = sock.read_some(buf, s.options.read_timeout);
    // A pause inside a line keeps what came before it.
    if (r.status == ReadStatus::TimedOut) continue;
    if (r.status == ReadStatus::Ended) {
      // A last line without LF still counts.
      return !line.empty() && handle_line(s, conn, line) == LineOutcome::Bad;
    }
    if (r.status == ReadStatus::Failed) return false;
    std::string_view chunk(buf.data(), r.bytes);
    while (!chunk.empty()) {
      auto lf = chunk.find('\n');
      std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
      line.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (line.size() > kGuiMaxLineBytes) {
        s.tell_once(kTooLong, fmt::format("GUI workspace terminal: a line from the host is longer than {} bytes; its "
                                          "connection is closed (further such lines are not logged)",
                                          kGuiMaxLineBytes));
        return true;
      }
      if (lf == std::string_view::npos) break;
      switch (handle_line(s, conn, line)) {
        case LineOutcome::Next: break;
        case LineOutcome::Bad: return true;
        case LineOutcome::Stopped: return false;
      }
      line.clear();
    }
  }
  return false;
}

// After a bad line no later command on this connection could be trusted: closing it tells the
// host, and the connection thread greets a new one.
void workspace_terminal_reader(WorkspaceTerminalShared& s, GuiConnection& conn, LoopbackSocket sock) {
  if (!read_commands(s, conn.number, sock)) return;
  sock.shutdown();
  s.mark_closed(conn.closed);
}

bool write_event(WorkspaceTerminalShared& s, LoopbackSocket& sock, const GuiWorkspaceTerminalEvent& ev) {
  auto line = encode_gui_terminal_envelope(s.token, GuiWorkspaceTerminalMessage{ev});
  return line && sock.write_all(*line, s.stop).ok();
}

enum class Served { Something, Nothing, Ended };

// Greets one connection and writes events to it until it fails. Something: a line past `ready`
// was written. Ended: stopped, or no reader thread could start.
Served serve(const std::shared_ptr<WorkspaceTerminalShared>& s, LoopbackSocket& sock) {
  sock.set_nodelay();
  auto dup = sock.dup_handle();
  if (!dup) return Served::Nothing;
  auto reader_sock = LoopbackSocket::adopt(std::move(*dup));
  if (!reader_sock) return Served::Nothing;
  auto conn = std::make_shared<GuiConnection>();
  {
    std::lock_guard lock(s->mu);
    conn->number = ++s->connections;
    s->readers.insert(conn->number);
  }
  try {
    std::thread([s, conn, rs = std::move(*reader_sock)]() mutable {
      workspace_terminal_reader(*s, *conn, std::move(rs));
      s->reader_ended(conn->number);
    }).detach();
  } catch (const std::system_error&) {
    s->reader_ended(conn->number);
    return Served::Ended;
  }
  if (!write_event(*s, sock, gui_event::Ready{})) return s->stop ? Served::Ended : Served::Nothing;
  auto served = Served::Nothing;
  for (;;) {
    auto ev = s->next_event(s->options.heartbeat, conn->closed);
    if (s->stop) return Served::Ended;
    if (!ev) return served;
    // A failed event is not sent again: the new connection starts with ready.
    if (!write_event(*s, sock, *ev)) return s->stop ? Served::Ended : served;
    served = Served::Something;
  }
}

// The pause after the `failures`-th connection in a row that failed before it did anything.
std::chrono::milliseconds retry_pause_after(const WorkspaceTerminalOptions& o, std::size_t failures) {
  auto pause = o.retry_pause;
  for (std::size_t i = 1; i < failures && pause < o.max_retry_pause; ++i) pause *= 2;
  return std::min(pause, o.max_retry_pause);
}

void workspace_terminal_connection(const std::shared_ptr<WorkspaceTerminalShared>& s) {
  std::size_t failures = 0;  // connections in a row that failed before they served
  while (!s->stop) {
    if (s->wait_for_reader_room()) return;
    auto served = Served::Nothing;
    {
      ConnectFailure why = ConnectFailure::NotTaken;
      auto sock = LoopbackSocket::connect(s->addr, s->options.connect, &why);
      if (!sock) {
        // A host that resets before our connect returns is one that resets at once: the pauses grow.
        const auto pause =
            why == ConnectFailure::EndedByListener ? retry_pause_after(s->options, ++failures) : s->options.retry_pause;
        if (s->pause(pause)) return;
        continue;
      }
      const auto opened = std::chrono::steady_clock::now();
      served = serve(s, *sock);
      // A host that fails on the first output it gets while the shell writes on is as one that
      // resets at once: only a connection that lasted a heartbeat has served.
      if (served == Served::Something && std::chrono::steady_clock::now() - opened < s->options.heartbeat) {
        served = Served::Nothing;
      }
    }
    if (served == Served::Ended) return;
    if (served == Served::Something) {
      failures = 0;
      continue;
    }
    // A host that accepts and resets at once would otherwise see us connect without pause.
    if (s->pause(retry_pause_after(s->options, ++failures))) return;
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
  shared_->room.notify_all();
  if (shared_->connection.joinable()) shared_->connection.join();
  // Readers notice the stop within one read time-out.
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->readers.empty(); });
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

std::optional<GuiWorkspaceTerminalCommand> WorkspaceTerminal::take_command(bool input_room) {
  std::optional<GuiWorkspaceTerminalCommand> cmd;
  {
    std::lock_guard lock(shared_->mu);
    cmd = shared_->commands.pop(input_room);
  }
  if (cmd) shared_->room.notify_all();
  return cmd;
}

}  // namespace qv::gui_bridge
