#include "workspace/shells.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include "base/env.hpp"
#include "base/launch_target.hpp"
#include "platform/event.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/thread_name.hpp"

namespace qv::workspace {

namespace {

// Numbers shells over the whole process: ids are never reused, also across services.
std::atomic<uint64_t> shell_counter{1};

WorkspaceError internal_error(const Error& e) { return make_error(WorkspaceErrorCode::Internal, e.message(), true); }
WorkspaceError not_found_error() { return make_error(WorkspaceErrorCode::NotFound, "shell was not found", false); }

// A shell's output chunks between its reader and the poll.
class ChunkQueue {
 public:
  // Waits while the queue is full. False once it is closed: the chunk is dropped.
  bool push(std::vector<uint8_t> chunk) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || chunks_.size() < kShellQueueChunks; });
    if (closed_) return false;
    chunks_.push_back(std::move(chunk));
    return true;
  }

  // What is queued now, oldest first; never waits for more.
  std::deque<std::vector<uint8_t>> take_all() {
    std::deque<std::vector<uint8_t>> out;
    {
      std::lock_guard lock(mu_);
      out.swap(chunks_);
    }
    room_.notify_all();
    return out;
  }

  // Drops what is queued and releases a waiting reader for good.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      chunks_.clear();
    }
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::vector<uint8_t>> chunks_;
  bool closed_ = false;
};

// A shell's input: queued by any caller without waiting, written in order by a thread of its own
// that holds the writer until it is closed or the terminal refuses input.
class InputWriter {
 public:
  enum class Push { Queued, Full, Ended };

  InputWriter(platform::PtyWriter writer, platform::WakeEvent stop)
      : writer_(std::move(writer)), stop_(std::move(stop)) {}

  Push push(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return Push::Queued;
    {
      std::lock_guard lock(mu_);
      if (ended_) return Push::Ended;
      if (backlog_ >= kShellInputBacklogBytes) return Push::Full;
      backlog_ += bytes.size();
      queue_.emplace_back(bytes.begin(), bytes.end());
    }
    changed_.notify_one();
    return Push::Queued;
  }

  // Drops what is queued; the thread ends at once, even inside a write the shell does not read.
  void close() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      queue_.clear();
    }
    stop_.signal();
    changed_.notify_one();
  }

  static void run(std::shared_ptr<InputWriter> self, std::string name) {
    platform::name_current_thread(name);
    for (;;) {
      std::vector<uint8_t> chunk;
      {
        std::unique_lock lock(self->mu_);
        self->changed_.wait(lock, [&] { return self->ended_ || !self->queue_.empty(); });
        if (self->ended_) return;
        // Counted in the backlog until it is written.
        chunk = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      auto written = self->writer_.write_all_unless(chunk, self->stop_);
      std::lock_guard lock(self->mu_);
      if (!written || !*written) {
        self->ended_ = true;
        self->queue_.clear();
        return;
      }
      self->backlog_ -= chunk.size();
    }
  }

 private:
  platform::PtyWriter writer_;
  platform::WakeEvent stop_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> queue_;
  std::size_t backlog_ = 0;
  bool ended_ = false;
};

// Makes sure a shell whose terminal has ended (or that was closed) exits, then reaps it: SIGHUP
// to its process group when it has not exited within the grace, SIGKILL after another.
void end_shell_process(const platform::ChildProcess& child) {
  if (!child.wait_exit_for(kShellCloseGrace)) {
    (void)child.signal(SIGHUP);
    if (!child.wait_exit_for(kShellCloseGrace)) (void)child.signal(SIGKILL);
  }
  (void)child.wait();
}

// The process environment with the terminal variables a shell on our terminal needs.
std::vector<std::string> shell_environment(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) {
    for (std::string_view name : {"TERM", "COLORTERM", "COLUMNS", "LINES"}) {
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return true;
    }
    return false;
  });
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  return env;
}

std::string shell_program(const std::vector<std::string>& env) {
  std::map<std::string, std::string, std::less<>> vars;
  for (const auto& e : env) {
    if (auto eq = e.find('='); eq != std::string::npos) vars.emplace(e.substr(0, eq), e.substr(eq + 1));
  }
  return build_default_shell_command(Env::fixed(std::move(vars))).program;
}

}  // namespace

struct ShellManager::Shell {
  std::mutex state_mu;
  proto::ShellDescriptor state;
  ChunkQueue output;
  std::shared_ptr<InputWriter> input;
  std::mutex pty_mu;
  platform::PtyMaster pty;
  std::mutex child_mu;
  platform::ChildProcess child;
  std::atomic<bool> started_reported{false};
  std::atomic<bool> exit_reported{false};

  ~Shell() {
    if (input) input->close();
  }

  proto::ShellDescriptor descriptor() {
    std::lock_guard lock(state_mu);
    return state;
  }
  bool exited() {
    std::lock_guard lock(state_mu);
    return state.exited;
  }

  // Closing the master wakes the reader, which drains what is buffered and ends; the queues
  // release a reader waiting for room and the input writer.
  void hang_up() {
    {
      std::lock_guard lock(child_mu);
      (void)child.signal(SIGHUP);
    }
    {
      std::lock_guard lock(pty_mu);
      pty.close();
    }
    output.close();
    input->close();
  }

  static void read_output(std::shared_ptr<Shell> self, platform::PtyReader reader, platform::ChildProcess child,
                          std::string name) {
    platform::name_current_thread(name);
    std::vector<uint8_t> buf(kShellReadBytes);
    for (;;) {
      auto n = reader.read(buf);
      if (!n || *n == 0) {
        std::lock_guard lock(self->state_mu);
        self->state.exited = true;
        break;
      }
      {
        std::lock_guard lock(self->state_mu);
        if (self->state.last_output_seq != std::numeric_limits<uint64_t>::max()) ++self->state.last_output_seq;
      }
      if (!self->output.push(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)))) break;
    }
    // Our descriptor of the master goes first: a background job that still holds the terminal
    // must not keep it open.
    reader = platform::PtyReader();
    self.reset();
    end_shell_process(child);
  }
};

ShellManager::ShellManager(ProjectRoot root, ShellOptions options)
    : root_(std::move(root)), options_(std::move(options)) {
  if (!options_.environment) options_.environment = [] { return platform::current_environment(); };
}

ShellManager::~ShellManager() { (void)close_all_shells(); }

WsResult<proto::ShellSnapshot> ShellManager::create_shell(uint16_t cols, uint16_t rows) {
  // Held throughout, so two creations cannot both pass the limit; the table itself is locked
  // only to count and to insert, so polls and input never wait for a shell to start.
  std::lock_guard creating(creating_mu_);
  std::string id, title;
  {
    std::lock_guard lock(sessions_mu_);
    auto live = std::count_if(sessions_.begin(), sessions_.end(), [](auto& s) { return !s.second->exited(); });
    if (static_cast<std::size_t>(live) >= kShellLimit) return fail(busy_error());
    id = "shell-" + std::to_string(shell_counter.fetch_add(1));
    title = "Shell " + std::to_string(sessions_.size() + 1);
  }
  cols = std::max<uint16_t>(cols, 1);
  rows = std::max<uint16_t>(rows, 1);
  // Never in whatever directory this process happens to be in.
  if (!root_.is_open()) return fail(map_io_error(EBADF));

  auto pair = platform::open_pty({cols, rows});
  if (!pair) return fail(internal_error(pair.error()));
  auto reader = pair->master.take_reader();
  if (!reader) return fail(internal_error(reader.error()));
  auto writer = pair->master.take_writer();
  if (!writer) return fail(internal_error(writer.error()));
  auto stop = platform::WakeEvent::create();
  if (!stop) return fail(internal_error(stop.error()));

  auto env = shell_environment(options_.environment());
  platform::SpawnRequest request{shell_program(env), {}, std::nullopt, std::move(env), root_.fd()};
  auto child = platform::spawn_on_tty(request, pair->slave.get());
  if (!child) return fail(internal_error(child.error()));
  pair->slave.reset();

  const proto::ShellDescriptor made{id, title, cols, rows, 0, false, std::nullopt};
  auto shell = std::make_shared<Shell>();
  shell->state = made;
  shell->input = std::make_shared<InputWriter>(std::move(*writer), std::move(*stop));
  shell->pty = std::move(pair->master);
  shell->child = *child;
  try {
    std::thread(Shell::read_output, shell, std::move(*reader), *child, "qv-" + id).detach();
  } catch (const std::system_error& e) {
    // Nothing reads the shell: it must not outlive this failure.
    shell->hang_up();
    (void)child->signal(SIGKILL);
    (void)child->wait();
    return fail(map_io_error(e.code()));
  }
  try {
    std::thread(InputWriter::run, shell->input, "qv-" + id + "-in").detach();
  } catch (const std::system_error& e) {
    // The reader ends once hung up, and reaps the shell.
    shell->hang_up();
    return fail(map_io_error(e.code()));
  }
  // Reaps the shell as soon as it exits, even while a background job keeps its terminal open.
  try {
    (void)child->wait_on_thread();
  } catch (const std::system_error&) {
    // The reader reaps it once the output ends.
  }
  {
    std::lock_guard lock(sessions_mu_);
    sessions_.emplace_back(id, shell);
  }
  return proto::ShellSnapshot{made, 0, 0, {}, false};
}

WsResult<proto::ShellSnapshot> ShellManager::handle_shell_create(uint16_t cols, uint16_t rows) {
  auto listed = list_shells();
  if (listed.empty()) return create_shell(cols, rows);
  uint64_t seq = listed.front().last_output_seq;
  return proto::ShellSnapshot{std::move(listed.front()), seq, seq, {}, false};
}

WsResult<proto::ShellDescriptor> ShellManager::create_or_reuse_shell_descriptor(uint16_t cols, uint16_t rows) {
  auto snapshot = handle_shell_create(cols, rows);
  if (!snapshot) return fail(std::move(snapshot).error());
  return std::move(snapshot->descriptor);
}

std::vector<proto::ShellDescriptor> ShellManager::list_shells() {
  std::vector<proto::ShellDescriptor> out;
  {
    std::lock_guard lock(sessions_mu_);
    for (auto& [id, shell] : sessions_) {
      auto d = shell->descriptor();
      if (!d.exited) out.push_back(std::move(d));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.title < b.title; });
  return out;
}

std::optional<std::string> ShellManager::find_live_shell_id() {
  std::lock_guard lock(sessions_mu_);
  for (auto& [id, shell] : sessions_) {
    if (!shell->exited()) return id;
  }
  return std::nullopt;
}

WsResult<ShellManager::ShellPtr> ShellManager::get_shell(const std::string& id) {
  std::lock_guard lock(sessions_mu_);
  for (auto& [sid, shell] : sessions_) {
    if (sid == id) return shell;
  }
  return fail(not_found_error());
}

WsResult<void> ShellManager::write_live_shell_input(std::span<const uint8_t> bytes) {
  auto id = find_live_shell_id();
  if (!id) return fail(not_found_error());
  auto shell = get_shell(*id);
  if (!shell) return fail(std::move(shell).error());
  switch ((*shell)->input->push(bytes)) {
    case InputWriter::Push::Queued: return {};
    case InputWriter::Push::Full: return fail(busy_error());
    case InputWriter::Push::Ended: break;
  }
  // The terminal's other side is gone: nothing will read this input.
  return fail(map_io_error(EIO));
}

WsResult<void> ShellManager::resize_live_shell(uint16_t cols, uint16_t rows) {
  auto id = find_live_shell_id();
  if (!id) return fail(not_found_error());
  return resize_shell(*id, cols, rows);
}

WsResult<void> ShellManager::resize_shell(const std::string& id, uint16_t cols, uint16_t rows) {
  auto shell = get_shell(id);
  if (!shell) return fail(std::move(shell).error());
  cols = std::max<uint16_t>(cols, 1);
  rows = std::max<uint16_t>(rows, 1);
  {
    std::lock_guard lock((*shell)->pty_mu);
    if (auto r = (*shell)->pty.resize({cols, rows}); !r) return fail(internal_error(r.error()));
  }
  std::lock_guard lock((*shell)->state_mu);
  (*shell)->state.cols = cols;
  (*shell)->state.rows = rows;
  return {};
}

WsResult<void> ShellManager::close_shell(const std::string& id) {
  ShellPtr shell;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](auto& s) { return s.first == id; });
    if (it == sessions_.end()) return fail(not_found_error());
    shell = std::move(it->second);
    sessions_.erase(it);
  }
  shell->hang_up();
  if (!shell->exit_reported.exchange(true)) {
    auto code = shell->descriptor().exit_code;
    std::lock_guard lock(pending_mu_);
    pending_events_.push_back(shell_event::Exit{id, code});
  }
  return {};
}

WsResult<void> ShellManager::close_live_shell() {
  auto id = find_live_shell_id();
  if (!id) return {};
  return close_shell(*id);
}

WsResult<void> ShellManager::close_all_shells() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(sessions_mu_);
    for (auto& s : sessions_) ids.push_back(s.first);
  }
  for (const auto& id : ids) {
    if (auto r = close_shell(id); !r) return r;
  }
  return {};
}

std::vector<ShellEvent> ShellManager::poll_shell_events() {
  std::vector<ShellEvent> out;
  {
    std::lock_guard lock(pending_mu_);
    out.swap(pending_events_);
  }
  std::vector<ShellPtr> shells;
  {
    std::lock_guard lock(sessions_mu_);
    for (auto& s : sessions_) shells.push_back(s.second);
  }
  // Ended shells first, then those already announced, then new ones: an old shell's Exit comes
  // before a new shell's Started.
  auto rank = [](const ShellPtr& s) { return s->exited() ? 0 : s->started_reported.load() ? 1 : 2; };
  std::vector<std::pair<int, ShellPtr>> ranked;
  for (auto& s : shells) ranked.emplace_back(rank(s), std::move(s));
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> gone;
  for (auto& [r, shell] : ranked) {
    // Read before the chunks: every chunk of an ended shell is already queued.
    auto d = shell->descriptor();
    if (!shell->started_reported.exchange(true)) out.push_back(shell_event::Started{d});
    for (auto& chunk : shell->output.take_all()) out.push_back(shell_event::Output{d.shell_id, std::move(chunk)});
    if (d.exited) {
      if (!shell->exit_reported.exchange(true)) out.push_back(shell_event::Exit{d.shell_id, d.exit_code});
      gone.push_back(d.shell_id);
    }
  }
  if (!gone.empty()) {
    std::lock_guard lock(sessions_mu_);
    std::erase_if(sessions_, [&](auto& s) {
      return std::find(gone.begin(), gone.end(), s.first) != gone.end() && s.second->exit_reported.load() &&
             s.second->exited();
    });
  }
  return out;
}

}  // namespace qv::workspace
