// The built program in a pipeline, with a terminal of its own on standard input as a user's shell
// gives it: an output that stops taking data (a reader that is gone, a full disk) and a
// termination signal while the output waits both end the run, as they end a Unix filter.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/secure_session.hpp"
#include "platform/fd.hpp"
#include "platform/piped_process.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "protocol/outer_frame.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/own_terminal.hpp"
#include "support/loopback_relay.hpp"
#include "support/scripted_app.hpp"
#include "support/sh_env.hpp"

namespace qv::cli {
namespace output_end_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;

// `seq 1 n` as the child's terminal gives it.
std::string seq_on_terminal(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

// A reader gone (EPIPE) ends the run at once, the child hung up, and quorvane ends as a filter
// SIGPIPE ended does (128 + SIGPIPE, nothing said); any other write error ends it with the error
// on standard error and status 1. Each pipeline ends as it would with the child alone (`seq
// 10000000 | head -1` ends at once), beside a pipe that reads everything.
TEST(OutputEnd, AnOutputThatStopsTakingDataEndsTheRunAsAFilterDoes) {
  struct Case {
    std::string label;
    std::string pipeline;
    std::string out;
    std::string status;
    std::string err;  // what standard error holds; empty: nothing
  };
  const std::string q = R"("$0" tool t --project "$1" <"$QV_TEST_TTY")";
  auto launch = [&](const std::string& child) { return "{ " + q + " --cmd " + child + "; echo $? >\"$2\"; }"; };
  const Case cases[] = {
      {"seq 10000000 | head -1", launch("seq -- 10000000") + " | head -1", "1\r\n", "141\n", ""},
      {"yes | head -c 10", launch("yes") + " | head -c 10", "y\r\ny\r\ny\r\ny", "141\n", ""},
      {"seq 100 >/dev/full", launch("seq -- 100 >/dev/full"), "", "1\n", "No space left on device"},
      {"yes >/dev/full", launch("yes >/dev/full"), "", "1\n", "No space left on device"},
      {"seq 100 | cat, read whole", launch("seq -- 100") + " | cat", seq_on_terminal(100), "0\n", ""},
      // The program's own output, buffered until it ends, fails as the child's does.
      {"--version >/dev/full", R"("$0" --version >/dev/full; echo $? >"$2")", "", "1\n", "No space left on device"},
      {"--help >&-", R"("$0" --help >&-; echo $? >"$2")", "", "1\n", "Bad file descriptor"},
      {"--version >/dev/null", R"("$0" --version >/dev/null; echo $? >"$2")", "", "0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home, project;
    auto tty = platform::open_pty({80, 24});
    ASSERT_TRUE(tty) << tty.error().message();
    const fs::path status = home / "status";
    platform::PipedRunOptions options;
    options.time_limit = 60s;
    auto run = platform::run_piped(
        platform::SpawnRequest{
            "/bin/sh",
            {"-c", c.pipeline, QV_BINARY_DIR "/quorvane", project.path().string(), status.string()},
            std::nullopt,
            testing::sh_environment({"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "LANG=C", "QV_TEST_TTY=" + tty->slave_path})},
        options);
    ASSERT_TRUE(run) << run.error().error.message();
    if (run->end != platform::PipedRun::End::Exited) {
      ADD_FAILURE() << "the pipeline did not end within 60 s: quorvane waited for a child nothing read";
      continue;
    }
    ASSERT_TRUE(run->out && run->err);
    EXPECT_EQ(run->out->bytes, c.out);
    EXPECT_EQ(testing::read_file(status), c.status);
    if (c.err.empty()) {
      EXPECT_EQ(run->err->bytes, "");
    } else {
      EXPECT_NE(run->err->bytes.find(c.err), std::string::npos) << run->err->bytes;
      EXPECT_NE(run->err->bytes.find("failed to write the output"), std::string::npos) << run->err->bytes;
    }
  }
}

// `quorvane tool t --cmd <child> >fifo` on a terminal of its own (its controlling terminal, as a
// shell's foreground job has), the fifo held open by a reader that never reads: a stuck pager.
// With `relay`, the run is paired through it (`--relay`).
class StuckOutput {
 public:
  static constexpr int kFifoBytes = 8192;

  explicit StuckOutput(const std::vector<std::string>& child, const std::string& relay = "") {
    const fs::path fifo = dir_ / "out";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
      return;
    }
    // Opened first without blocking, so the program's open for writing finds a reader.
    reader_ = platform::Fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Two pages (a write of up to a page goes whole into a free one): how much waits in the
    // program and in the child's terminal no longer rests on how the writes fill a larger pipe.
    if (reader_.valid()) (void)::fcntl(reader_.get(), F_SETPIPE_SZ, kFifoBytes);
    if (!reader_.valid() || !terminal_.opened()) {
      ADD_FAILURE() << "no fifo reader or terminal";
      return;
    }
    const std::string paired = relay.empty() ? "" : " --relay \"$QV_RELAY\"";
    std::vector<std::string> args = {
        "-c", R"(p=$1; shift; exec "$0" tool t --project "$p")" + paired + R"( --cmd "$@" >"$QV_OUT")",
        QV_BINARY_DIR "/quorvane", project_.path().string()};
    args.insert(args.end(), child.begin(), child.end());
    // What reaches the terminal (standard error) is collected.
    (void)terminal_.start(platform::SpawnRequest{
        "/bin/sh", args, std::nullopt,
        testing::sh_environment({"HOME=" + dir_.path().string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                 "LANG=C", "QV_OUT=" + fifo.string(), "QV_RELAY=" + relay})});
  }

  bool started() const { return terminal_.started(); }
  const fs::path& project() const { return project_.path(); }
  const platform::ChildProcess& program() { return terminal_.process(); }
  // Until the fifo holds what a pipe takes: the program's output thread is stuck in its write.
  bool wait_full() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Full: half of it at least, and nothing more for half a second.
    int held = 0, before = -1;
    while (std::chrono::steady_clock::now() < end) {
      if (::ioctl(reader_.get(), FIONREAD, &held) == 0 && held >= kFifoBytes / 2 && held == before) return true;
      before = held;
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << "timed out after 30 s waiting for the program to fill its output; it holds " << held << " bytes";
    return false;
  }
  // The pairing URL the program showed on its terminal; none, and the test fails, after 30 s.
  std::optional<link::testing::PairingUriFields> pairing_uri() {
    const std::string label = "Pairing URL:\r\n  ";
    if (!terminal_.wait_text(label)) return std::nullopt;
    const std::string text = terminal_.text();
    const auto at = text.find(label) + label.size();
    if (!terminal_.wait_text("\r\n", at)) return std::nullopt;
    const std::string now = terminal_.text();
    return link::testing::parse_pairing_uri(now.substr(at, now.find("\r\n", at) - at));
  }
  // As the user types `bytes` on the program's terminal.
  void type(std::string_view bytes) { ASSERT_TRUE(terminal_.type(bytes)) << "the terminal is gone"; }
  // The terminal's signal keys work again (the program no longer holds it raw).
  bool signal_keys_on() const { return (terminal_.modes().c_lflag & ISIG) != 0; }
  // Everything the fifo gets until the program lets go of it, read now.
  std::string read_to_end() {
    (void)::fcntl(reader_.get(), F_SETFL, 0);
    std::string all;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(reader_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return all;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }
  // As a terminal window closing: the program gets SIGHUP from the kernel.
  void close_terminal() { terminal_.close(); }

 private:
  TempDir dir_, project_;
  platform::Fd reader_;
  testing::OwnTerminal terminal_;
};

void kill_children() { testing::kill_child_processes(); }

// `app` joins the paired run and asks for its screen, as the app does.
bool join_app(StuckOutput& run, link::testing::ScriptedApp& app) {
  auto uri = run.pairing_uri();
  if (!uri) return false;
  app.join(*uri);
  auto secure = link::new_secure_session(uri->room, app.await_cli());
  for (proto::PlainMsg m : {proto::PlainMsg(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState}}),
                            proto::PlainMsg(proto::ResumeV2{})}) {
    auto f = link::encode_secure_frame(secure, proto::Direction::AppToCli, std::move(m));
    if (!f.ok()) {
      ADD_FAILURE() << f.error().message();
      return false;
    }
    app.send(*f);
  }
  return true;
}

// A termination signal ends the run within a second or two with 128 + the signal, whatever output
// still waits for a reader, while the child runs (`yes`) or after it ended by itself with its
// last output not yet taken; the terminal closing does the same with SIGHUP (and the SIGCONT the
// kernel sends with it). Every byte is out first only for a run that ends by itself and is not
// asked to end (see TheChildsLastOutputIsOutBeforeTheExitHoweverLateItIsRead).
TEST(OutputEnd, ATerminationSignalEndsTheRunWhateverOutputWaits) {
  struct Case {
    std::vector<std::string> child;
    int sig;  // 0: the terminal closes
  };
  const std::vector<std::string> yes = {"yes"};
  // About 23 KB: more than the fifo and the program's read buffer take, far less than the child's
  // terminal holds besides: the child ends, its last lines still waiting for the reader.
  const std::vector<std::string> ended = {"sh", "--", "-c", "seq 1 4000; : >done"};
  const Case cases[] = {
      {yes, SIGTERM}, {yes, SIGHUP},    {yes, SIGINT},   {yes, SIGQUIT},  {yes, SIGUSR1},
      {yes, 0},       {ended, SIGTERM}, {ended, SIGHUP}, {ended, SIGINT}, {ended, 0},
  };
  // A hang is minutes (the stall limit) or for ever; the end takes a second or two.
  constexpr auto kEndLimit = 15s;
  for (const auto& c : cases) {
    const std::string what = c.sig == 0 ? "the terminal closing" : platform::signal_name(c.sig);
    SCOPED_TRACE(c.child[0] + ", " + what);
    qv::testing::Watchdog deadline(120s, "the program to end", kill_children);
    StuckOutput run(c.child);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_full());
    if (c.child == ended && !qv::testing::eventually([&] { return fs::exists(run.project() / "done"); },
                                                     "the child to end by itself", 30s, 50ms))
      continue;
    if (c.sig == 0) {
      run.close_terminal();
    } else {
      ASSERT_EQ(::kill(static_cast<pid_t>(run.program().pid()), c.sig), 0);
    }
    if (!run.program().wait_exit_for(kEndLimit)) {
      ADD_FAILURE() << "quorvane did not end within " << kEndLimit.count() << " s of " << what
                    << " while its output waited for a reader";
      continue;
    }
    auto status = run.program().wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signal) << "the program died of " << *status->signal;
    EXPECT_EQ(status->code, static_cast<std::uint32_t>(128 + (c.sig == 0 ? SIGHUP : c.sig)));
  }
}

// Once the child is gone nothing more goes to it and the keyboard is the user's again: Ctrl+C ends
// `yes` through its terminal, and then the interrupt or quit key ends the wait for an output
// nobody takes within a second or two, with 128 + the signal, instead of the stall limit
// (minutes) with no key doing anything; in a paired run too. Beside it, a child that ends by itself: the terminal is
// given back while its last output waits, and a reader that comes late still gets every byte.
TEST(OutputEnd, AfterTheChildIsGoneTheSignalKeysEndAWaitForTheOutput) {
  struct Case {
    std::string_view key;
    int sig;
    bool paired;
  };
  constexpr auto kEndLimit = 15s;
  for (const Case& c : {Case{"\x03", SIGINT, false}, Case{"\x1c", SIGQUIT, false}, Case{"\x03", SIGINT, true}}) {
    const std::string what = platform::signal_name(c.sig);
    SCOPED_TRACE(what + (c.paired ? ", paired" : ""));
    qv::testing::Watchdog deadline(120s, "the program to end", kill_children);
    std::optional<link::testing::LoopbackRelay> relay;
    if (c.paired) relay.emplace();
    StuckOutput run({"yes"}, relay ? relay->url() : "");
    ASSERT_TRUE(run.started());
    link::testing::ScriptedApp app;
    if (c.paired) {
      ASSERT_TRUE(join_app(run, app));
    }
    ASSERT_TRUE(run.wait_full());
    run.type("\x03");
    (void)qv::testing::eventually([&] { return run.signal_keys_on(); },
                                  "the terminal given back once the child ended of Ctrl+C", 10s, 50ms);
    run.type(c.key);
    if (!run.program().wait_exit_for(kEndLimit)) {
      ADD_FAILURE() << "quorvane did not end within " << kEndLimit.count() << " s of the " << what
                    << " key after its child ended, while its output waited for a reader";
      continue;
    }
    auto status = run.program().wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signal) << "the program died of " << *status->signal;
    EXPECT_EQ(status->code, static_cast<std::uint32_t>(128 + c.sig));
  }
  {
    SCOPED_TRACE("the child ends by itself, its output read late");
    qv::testing::Watchdog deadline(120s, "the program to end", kill_children);
    StuckOutput run({"seq", "--", "1", "4000"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_full());
    EXPECT_TRUE(qv::testing::eventually([&] { return run.signal_keys_on(); },
                                        "the terminal given back while the last output waits", 30s, 50ms));
    EXPECT_EQ(run.read_to_end(), seq_on_terminal(4000));
    ASSERT_TRUE(run.program().wait_exit_for(kEndLimit)) << "quorvane did not end once its output was read";
    auto status = run.program().wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0u);
  }
}

// The same in a paired run, with the app joined and then reading nothing more: a termination
// signal ends the run within a second or two with 128 + the signal, whatever waits for the output
// or for delivery. The relay's event loop never waits on the output (the banner it refreshes each
// second is skipped while nothing takes it), so it sees the signal and the child's end.
TEST(OutputEnd, ATerminationSignalEndsAPairedRunWhateverOutputWaits) {
  constexpr auto kEndLimit = 15s;
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    const std::string what = platform::signal_name(sig);
    SCOPED_TRACE(what);
    qv::testing::Watchdog deadline(120s, "the paired program to end", kill_children);
    link::testing::LoopbackRelay relay;
    StuckOutput run({"yes"}, relay.url());
    ASSERT_TRUE(run.started());
    link::testing::ScriptedApp app;
    ASSERT_TRUE(join_app(run, app));
    ASSERT_TRUE(run.wait_full());
    // Past a refresh of the banner, which must not wait on the stuck output.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::kill(static_cast<pid_t>(run.program().pid()), sig), 0);
    if (!run.program().wait_exit_for(kEndLimit)) {
      ADD_FAILURE() << "the paired quorvane did not end within " << kEndLimit.count() << " s of " << what
                    << " while its output waited for a reader";
      continue;
    }
    auto status = run.program().wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signal) << "the program died of " << *status->signal;
    EXPECT_EQ(status->code, static_cast<std::uint32_t>(128 + sig));
  }
}

}  // namespace output_end_test
}  // namespace qv::cli
