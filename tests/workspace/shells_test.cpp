// Workspace shells on real pseudo terminals, with /bin/sh as the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/deadline.hpp"
#include "support/sh_env.hpp"
#include "workspace/shells.hpp"
#include "ws_test_util.hpp"

namespace qv::workspace {
namespace shells_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using qv::testing::eventually;

ShellOptions sh_options(std::vector<std::string> extra = {}) {
  return ShellOptions{[extra] { return qv::testing::sh_environment(extra); }};
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

uint64_t id_number(const std::string& id) { return std::stoull(id.substr(id.find('-') + 1)); }

// What this process holds of the shells: threads named after them, pty masters, children that
// ended without being reaped.
struct Leftovers {
  int shell_threads = 0;
  int masters = 0;
  int zombies = 0;
  bool operator==(const Leftovers&) const = default;
};

Leftovers leftovers() {
  Leftovers l;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.starts_with("qv-shell-")) ++l.shell_threads;
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      std::string stat;
      std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
      auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') ++l.zombies;
    }
  }
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && (target == "/dev/ptmx" || target == "/dev/pts/ptmx")) ++l.masters;
  }
  return l;
}

bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Polls one manager and keeps every event, in order.
class Poller {
 public:
  explicit Poller(ShellManager& shells) : shells_(shells) {}

  // Polls until `done` holds for the events so far; fails naming `what` after `limit`.
  bool until(const std::function<bool()>& done, const std::string& what, std::chrono::milliseconds limit = 30s) {
    for (auto end = Clock::now() + limit;; std::this_thread::sleep_for(2ms)) {
      poll();
      if (done()) return true;
      if (Clock::now() >= end) {
        ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what
                      << "; output so far: " << output_.substr(0, 2000);
        return false;
      }
    }
  }
  std::vector<ShellEvent> poll() {
    auto got = shells_.poll_shell_events();
    for (const auto& e : got) {
      if (auto* o = std::get_if<shell_event::Output>(&e)) output_.append(o->bytes.begin(), o->bytes.end());
      events.push_back(e);
    }
    return got;
  }
  // The first prompt: typed input is echoed before it otherwise.
  bool ready() {
    return until([&] { return saw("$ "); }, "the first prompt");
  }
  void forget() {
    events.clear();
    output_.clear();
  }
  bool saw(std::string_view text) const { return output_.find(text) != std::string::npos; }
  // Every Output chunk so far, joined.
  const std::string& output() const { return output_; }
  // The number the shell printed as "{tag}={number}." (the typed command shows no digits there).
  std::optional<long> number(const std::string& tag) const {
    std::smatch m;
    if (!std::regex_search(output_, m, std::regex(tag + "=([0-9]+)\\."))) return std::nullopt;
    return std::stol(m[1]);
  }

  std::vector<ShellEvent> events;

 private:
  ShellManager& shells_;
  std::string output_;
};

class Shells : public ::testing::Test {
 protected:
  void SetUp() override { before_ = leftovers(); }
  void TearDown() override {
    (void)shells_.close_all_shells();
    eventually([&] { return leftovers() == before_; }, "the shells' threads, masters and processes to go");
    for (pid_t pid : strays_) ::kill(pid, SIGKILL);
  }
  // Types `command`, which prints "{tag}={number}.", and returns the number.
  pid_t ask_number(Poller& p, const std::string& tag, const std::string& command) {
    EXPECT_TRUE(shells_.write_live_shell_input(bytes_of(command + "\r")).ok());
    if (!p.until([&] { return p.number(tag).has_value(); }, tag + "=")) return -1;
    return static_cast<pid_t>(*p.number(tag));
  }

  test::Project project_;
  ShellManager shells_{project_.files().root, sh_options()};
  Leftovers before_;
  std::vector<pid_t> strays_;  // background jobs a test leaves behind on purpose
};

TEST_F(Shells, IdsComeFromOneProcessCounterAndTitlesCountTheTable) {
  auto first = shells_.handle_shell_create(0, 0);
  ASSERT_TRUE(first.ok()) << test::error_of(first);
  const uint64_t n = id_number(first->descriptor.shell_id);
  EXPECT_EQ(first->descriptor, (proto::ShellDescriptor{"shell-" + std::to_string(n), "Shell 1", 1, 1, 0, false, {}}));
  EXPECT_EQ(first->first_output_seq, 0u);
  EXPECT_TRUE(first->bytes.empty());
  EXPECT_FALSE(first->complete_screen);

  // Reuse answers the live shell as it stands: no new shell, no resize.
  Poller p(shells_);
  ASSERT_TRUE(p.until([&] { return !p.output().empty(); }, "the prompt"));
  auto reused = shells_.handle_shell_create(120, 40);
  ASSERT_TRUE(reused.ok());
  const uint64_t seq = reused->descriptor.last_output_seq;
  EXPECT_EQ(reused->descriptor.shell_id, first->descriptor.shell_id);
  EXPECT_EQ(reused->descriptor.cols, 1);
  EXPECT_EQ(reused->descriptor.rows, 1);
  EXPECT_EQ(reused->first_output_seq, seq);
  EXPECT_EQ(reused->last_output_seq, seq);
  EXPECT_TRUE(reused->bytes.empty());
  EXPECT_FALSE(reused->complete_screen);

  // At the limit no number is drawn; a failed start after the check draws one.
  EXPECT_EQ(test::error_of(shells_.create_shell(80, 24)), "busy: workspace is busy (retryable)");
  {
    ShellManager broken(project_.files().root, sh_options({"SHELL=/nonexistent/sh"}));
    auto failed = broken.create_shell(80, 24);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, WorkspaceErrorCode::Internal);
    EXPECT_TRUE(failed.error().retryable);
    EXPECT_NE(failed.error().message.find("/nonexistent/sh"), std::string::npos) << failed.error().message;
    EXPECT_TRUE(broken.list_shells().empty());
  }

  ASSERT_TRUE(shells_.close_shell(first->descriptor.shell_id).ok());
  EXPECT_EQ(test::error_of(shells_.close_shell(first->descriptor.shell_id)), "not_found: shell was not found");
  auto next = shells_.create_or_reuse_shell_descriptor(80, 24);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->shell_id, "shell-" + std::to_string(n + 2));
  EXPECT_EQ(next->title, "Shell 1");
}

TEST_F(Shells, StartsTheShellInTheProjectWithTheTerminalVariables) {
  ShellManager shells(project_.files().root, sh_options({"TERM=dumb", "COLUMNS=5", "LINES=7", "COLORTERM=no"}));
  ASSERT_TRUE(shells.create_shell(100, 30).ok());
  Poller p(shells);
  ASSERT_TRUE(p.ready());
  ASSERT_TRUE(shells
                  .write_live_shell_input(bytes_of("echo \"<$TERM $COLORTERM ${COLUMNS-none} ${LINES-none}>\"; "
                                                   "pwd; stty size\r"))
                  .ok());
  EXPECT_TRUE(p.until([&] { return p.saw("\r\n30 100\r\n"); }, "the terminal size"));
  EXPECT_TRUE(p.saw("<xterm-256color truecolor none none>")) << p.output();
  EXPECT_TRUE(p.saw("\r\n" + project_.root() + "\r\n")) << p.output();
}

TEST_F(Shells, OutputComesInOrderAndTheLastChunksComeWithTheExit) {
  auto created = shells_.create_shell(80, 24);
  ASSERT_TRUE(created.ok());
  const std::string id = created->descriptor.shell_id;
  Poller p(shells_);
  ASSERT_TRUE(p.ready());
  ASSERT_TRUE(shells_.write_live_shell_input(bytes_of("echo hi\r")).ok());
  // The next prompt too: input typed before it is echoed before it.
  ASSERT_TRUE(p.until([&] { return p.saw("\r\nhi\r\n$ "); }, "hi and the next prompt"));
  ASSERT_TRUE(std::holds_alternative<shell_event::Started>(p.events.front()));
  EXPECT_EQ(std::get<shell_event::Started>(p.events.front()).descriptor.shell_id, id);

  // Nobody polls while the shell says goodbye and exits: one poll then has all of it.
  ASSERT_TRUE(shells_.write_live_shell_input(bytes_of("echo bye; exit\r")).ok());
  ASSERT_TRUE(eventually([&] { return shells_.list_shells().empty(); }, "the shell to exit"));
  EXPECT_EQ(shells_.find_live_shell_id(), std::nullopt);
  p.forget();
  auto last = p.poll();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), ShellEvent(shell_event::Exit{id, std::nullopt}));
  EXPECT_TRUE(p.saw("\r\nbye\r\n")) << p.output();
  for (size_t i = 0; i + 1 < last.size(); ++i) {
    auto* chunk = std::get_if<shell_event::Output>(&last[i]);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->shell_id, id);
    EXPECT_FALSE(chunk->bytes.empty());
  }
  // Gone from the table in that same poll.
  EXPECT_EQ(test::error_of(shells_.close_shell(id)), "not_found: shell was not found");
  EXPECT_TRUE(p.poll().empty());
}

TEST_F(Shells, AnEndedShellsExitComesBeforeTheNextShellsStart) {
  auto old_shell = shells_.create_shell(80, 24);
  ASSERT_TRUE(old_shell.ok());
  Poller p(shells_);
  p.poll();
  ASSERT_TRUE(shells_.write_live_shell_input(bytes_of("exit\r")).ok());
  ASSERT_TRUE(eventually([&] { return shells_.list_shells().empty(); }, "the first shell to exit"));

  // The ended shell is still in the table until a poll hands out its exit: it counts for the title.
  auto new_shell = shells_.create_shell(80, 24);
  ASSERT_TRUE(new_shell.ok()) << test::error_of(new_shell);
  EXPECT_EQ(new_shell->descriptor.title, "Shell 2");
  auto got = p.poll();
  auto at = [&](const ShellEvent& e) { return std::find(got.begin(), got.end(), e) - got.begin(); };
  auto exit_at = at(shell_event::Exit{old_shell->descriptor.shell_id, std::nullopt});
  auto start_at = std::find_if(got.begin(), got.end(),
                               [&](const ShellEvent& e) {
                                 auto* started = std::get_if<shell_event::Started>(&e);
                                 return started && started->descriptor.shell_id == new_shell->descriptor.shell_id;
                               }) -
                  got.begin();
  EXPECT_LT(exit_at, start_at);
  EXPECT_LT(start_at, static_cast<std::ptrdiff_t>(got.size()));
}

TEST_F(Shells, AShellNobodyPollsIsHeldAtSixtyFourChunksWithoutLoss) {
  ASSERT_TRUE(shells_.create_shell(80, 24).ok());
  ASSERT_TRUE(shells_.write_live_shell_input(bytes_of("yes\r")).ok());
  auto seq = [&] { return shells_.list_shells().front().last_output_seq; };
  // The reader counts the chunk it waits to queue: 64 queued and one held.
  ASSERT_TRUE(eventually([&] { return seq() >= kShellQueueChunks + 1; }, "65 chunks read"));
  EXPECT_EQ(seq(), kShellQueueChunks + 1);

  Poller p(shells_);
  auto chunks = [&] {
    return std::count_if(p.events.begin(), p.events.end(),
                         [](const auto& e) { return std::holds_alternative<shell_event::Output>(e); });
  };
  p.poll();
  EXPECT_EQ(chunks(), static_cast<std::ptrdiff_t>(kShellQueueChunks));
  ASSERT_TRUE(eventually([&] { return seq() >= 2 * kShellQueueChunks + 1; }, "the next 64 chunks"));
  p.poll();
  EXPECT_EQ(chunks(), static_cast<std::ptrdiff_t>(2 * kShellQueueChunks));
  for (const auto& e : p.events) {
    if (auto* o = std::get_if<shell_event::Output>(&e)) {
      EXPECT_LE(o->bytes.size(), kShellReadBytes);
    }
  }
  // Every byte arrived: past the echo of the command the lines are whole.
  auto out = p.output();
  auto first_y = out.find("y\r\n");
  ASSERT_NE(first_y, std::string::npos);
  auto tail = out.substr(first_y, out.rfind("y\r\n") + 3 - first_y);
  EXPECT_EQ(tail.size() % 3, 0u);
  for (size_t i = 0; i < tail.size(); i += 3) ASSERT_EQ(tail.compare(i, 3, "y\r\n"), 0) << "at " << i;
}

TEST_F(Shells, InputForAShellThatReadsNothingWaitsInABoundedQueue) {
  ASSERT_TRUE(shells_.create_shell(80, 24).ok());
  Poller p(shells_);
  const pid_t sleeper = ask_number(p, "job", "sleep 1000 & echo job=$!.; wait");
  ASSERT_GT(sleeper, 0);
  strays_.push_back(sleeper);
  // The shell waits for its job and reads nothing: whole lines of input fill the terminal.
  std::string line(4095, 'x');
  line.push_back('\n');
  std::string chunk;
  while (chunk.size() < 65536) chunk += line;
  qv::testing::Watchdog dog(30s, "input to a busy shell to be refused", [&] { (void)shells_.close_all_shells(); });
  size_t accepted = 0;
  WsResult<void> r;
  while ((r = shells_.write_live_shell_input(bytes_of(chunk))).ok() && accepted < 64 * chunk.size()) {
    accepted += chunk.size();
  }
  dog.disarm();
  EXPECT_EQ(test::error_of(r), "busy: workspace is busy (retryable)");
  // The queue takes its bound; the terminal itself holds some more.
  EXPECT_GE(accepted, kShellInputBacklogBytes);
  EXPECT_LE(accepted, kShellInputBacklogBytes + 16 * chunk.size());
  // Closing frees the writer stuck on the full terminal (checked by the fixture).
  ASSERT_TRUE(shells_.close_live_shell().ok());
}

TEST_F(Shells, ResizeClampsToOneAndIsKept) {
  ASSERT_TRUE(shells_.create_shell(80, 24).ok());
  ASSERT_TRUE(shells_.resize_live_shell(0, 0).ok());
  EXPECT_EQ(shells_.list_shells().front().cols, 1);
  EXPECT_EQ(shells_.list_shells().front().rows, 1);
  ASSERT_TRUE(shells_.resize_live_shell(132, 43).ok());
  EXPECT_EQ(shells_.list_shells().front().cols, 132);
  Poller p(shells_);
  ASSERT_TRUE(p.ready());
  ASSERT_TRUE(shells_.write_live_shell_input(bytes_of("stty size\r")).ok());
  EXPECT_TRUE(p.until([&] { return p.saw("\r\n43 132\r\n"); }, "stty size 43 132"));
  EXPECT_EQ(test::error_of(shells_.resize_shell("shell-0", 10, 10)), "not_found: shell was not found");
}

TEST_F(Shells, WithoutALiveShell) {
  const std::string not_found = "not_found: shell was not found";
  EXPECT_EQ(test::error_of(shells_.write_live_shell_input(bytes_of("x"))), not_found);
  EXPECT_EQ(test::error_of(shells_.resize_live_shell(80, 24)), not_found);
  EXPECT_EQ(test::error_of(shells_.close_shell("shell-1")), not_found);
  EXPECT_TRUE(shells_.close_live_shell().ok());
  EXPECT_TRUE(shells_.close_all_shells().ok());
  EXPECT_TRUE(shells_.list_shells().empty());
  EXPECT_TRUE(shells_.poll_shell_events().empty());
}

// Closing hangs the shell up: its threads end, the master is freed and the shell is reaped, also
// while a job keeps the terminal (a background job holding it, output that fills the queue).
TEST_F(Shells, CloseLeavesNoThreadMasterOrZombie) {
  struct Case {
    const char* name;
    const char* job;
  };
  for (const Case& c : {Case{"background sleep", "sleep 1000 &"}, Case{"yes filling the queue", "yes &"}}) {
    SCOPED_TRACE(c.name);
    auto created = shells_.create_shell(80, 24);
    ASSERT_TRUE(created.ok()) << test::error_of(created);
    Poller p(shells_);
    const pid_t shell = ask_number(p, "shell", "echo shell=$$.");
    const pid_t job = ask_number(p, "job", std::string(c.job) + " echo job=$!.");
    ASSERT_GT(shell, 0);
    ASSERT_GT(job, 0);
    strays_.push_back(job);
    ASSERT_TRUE(shells_.close_shell(created->descriptor.shell_id).ok());
    EXPECT_EQ(p.poll().front(), ShellEvent(shell_event::Exit{created->descriptor.shell_id, std::nullopt}));
    EXPECT_TRUE(eventually([&] { return leftovers() == before_ && process_gone(shell); },
                           "the reader, the writer, the master and the shell to go"));
    EXPECT_TRUE(p.poll().empty());
  }
}

TEST_F(Shells, TheManagersEndClosesItsShells) {
  pid_t shell = -1;
  {
    ShellManager shells(project_.files().root, sh_options());
    ASSERT_TRUE(shells.create_shell(80, 24).ok());
    ASSERT_TRUE(shells.write_live_shell_input(bytes_of("echo shell=$$.\r")).ok());
    Poller p(shells);
    ASSERT_TRUE(p.until([&] { return p.number("shell").has_value(); }, "the shell's pid"));
    shell = static_cast<pid_t>(*p.number("shell"));
  }
  EXPECT_TRUE(eventually([&] { return leftovers() == before_ && process_gone(shell); }, "the shell to go"));
}

}  // namespace shells_test
}  // namespace qv::workspace
