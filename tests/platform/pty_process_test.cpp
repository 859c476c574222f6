/*
 * Runs real children on fresh ptys, switches real terminals to raw mode and reads the live process
 * table, comparing what the kernel shows with fixed expectations. Tests that read a child's output
 * open a pair, spawn on the slave, drop the parent's slave descriptor and then take a reader from
 * the master. Dropping the slave comes before reading, because the master sees no end while a
 * slave is still open. Where a grandchild keeps the slave open, a second thread reads while the
 * main thread waits for the child and closes the master. Program search and the parsing and group
 * rules of the process table are checked on made-up files and rows.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "platform/console.hpp"
#include "platform/event.hpp"
#include "platform/process.hpp"
#include "platform/proc.hpp"
#include "platform/pty.hpp"

namespace qv::platform {
namespace pty_process_test {

// Collects until a zero-length read, which is how the reader must report the end: an error, such
// as the EIO Linux gives once the last slave is closed, fails the expectation. What came before an
// error is still returned, so the caller can print it.
std::string read_to_end(PtyReader& reader) {
  std::string out;
  std::uint8_t buf[8192];
  for (;;) {
    auto n = reader.read(buf);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message());
    if (!n.ok() || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// The slave path is kept here because the pair itself is gone when run_sh returns.
struct Ran {
  std::string output;
  ExitStatus status;
  std::string slave_path;
};

// Runs `sh -c script` on a fresh pty and collects everything it writes.
Ran run_sh(const std::string& script, TermSize size = {}, std::vector<std::string> env = current_environment()) {
  auto pair = open_pty(size);
  EXPECT_TRUE(pair.ok());
  SpawnRequest req{"sh", {"-c", script}, std::nullopt, std::move(env)};
  auto child = spawn_on_tty(req, pair->slave.get());
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message());
  // The child has its own copies by now. Left open here, this descriptor would keep the pty alive
  // and read_to_end would block after the child's exit.
  pair->slave.reset();
  auto reader = pair->master.take_reader();
  EXPECT_TRUE(reader.ok());
  Ran ran;
  ran.slave_path = pair->slave_path;
  // Reading comes before waiting: a child that writes more than the pty buffers blocks until
  // someone reads, so waiting first could hang both sides.
  ran.output = read_to_end(*reader);
  auto st = child->wait();
  EXPECT_TRUE(st.ok());
  ran.status = *st;
  return ran;
}

TEST(PtyProcess, ChildRunsInItsOwnSessionWithThePtyAsControllingTerminal) {
  // Descriptor the test leaves open without close-on-exec: the child must not inherit it.
  int leak = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the child's own stdio, so a leak could not be told apart there.
  ASSERT_GE(leak, 3);
  // Field 6 of the stat line is the session id, which equals the shell's pid only if the shell
  // leads its session. The last command shows grep's own signal state, which it inherits from the
  // shell across fork and exec.
  std::string script =
      "tty; "
      "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo session-leader; "
      "[ -e /proc/$$/fd/" +
      std::to_string(leak) +
      " ] && echo leaked-fd; "
      "stty size; "
      "grep -E '^Sig(Blk|Ign):' /proc/self/status";
  // Disturb the parent's mask and dispositions; the child must start clean regardless.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // An ignored signal stays ignored across exec, while a handled one goes back to its default, so
  // SIG_IGN is the disposition that could reach the child.
  auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
  Ran ran = run_sh(script, {100, 30});
  std::signal(SIGUSR2, old_usr2);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leak);

  // The terminal's output processing turns each newline into a carriage return and newline.
  EXPECT_NE(ran.output.find(ran.slave_path + "\r\n"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("session-leader"), std::string::npos) << ran.output;
  EXPECT_EQ(ran.output.find("leaked-fd"), std::string::npos) << ran.output;
  // TermSize takes columns first, whereas stty prints rows first: {100, 30} reads back as 30 100.
  EXPECT_NE(ran.output.find("30 100\r\n"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("SigBlk:\t0000000000000000"), std::string::npos) << ran.output;
  // The whole mask must be zero, so signals that the test process itself was started with as
  // ignored have to be reset too, not just SIGUSR2.
  EXPECT_NE(ran.output.find("SigIgn:\t0000000000000000"), std::string::npos) << ran.output;
  EXPECT_TRUE(ran.status.success());
}

TEST(PtyProcess, OutputArrivesWholeUpToTheLastByteAfterExit) {
  // The output is far larger than a pty buffers, so the child depends on the reader to get on. No
  // newline is written, so nothing is expanded and the size is exactly 300000 plus the 3 bytes of
  // END.
  Ran ran = run_sh("head -c 300000 /dev/zero | tr '\\0' x; printf END; exit 3");
  ASSERT_EQ(ran.output.size(), 300003u);
  EXPECT_EQ(ran.output.find_first_not_of('x'), 300000u);
  EXPECT_EQ(ran.output.substr(300000), "END");
  EXPECT_EQ(ran.status, (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(to_string(ran.status), "Exited with code 3");
}

// How a child ended, and what a shell would report for it ($?), which is what we pass on.
TEST(PtyProcess, ExitStatusAsAShellReportsIt) {
  struct Case {
    std::string script;
    ExitStatus status;
    int shell_status;
  };
  // A child killed by a signal carries code 1 and the signal's name and number, but its shell
  // status is 128 plus the number: SIGTERM is 15 and gives 143, SIGKILL is 9 and gives 137.
  const Case cases[] = {
      {"exit 0", {0, std::nullopt, 0}, 0},
      {"exit 3", {3, std::nullopt, 0}, 3},
      {"exit 255", {255, std::nullopt, 0}, 255},
      {"kill -TERM $$", {1, "SIGTERM", SIGTERM}, 128 + SIGTERM},
      {"kill -KILL $$", {1, "SIGKILL", SIGKILL}, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    Ran ran = run_sh(c.script);
    EXPECT_EQ(ran.status, c.status) << c.script;
    EXPECT_EQ(ran.status.shell_status(), c.shell_status) << c.script;
  }
}

TEST(PtyProcess, GrandchildHoldingThePtyDoesNotHangTheEndOnceTheMasterCloses) {
  auto pair = open_pty({});
  ASSERT_TRUE(pair.ok());
  // The background sleep inherits the slave as its stdio and holds it open for seconds after the
  // shell has exited, so the child's exit alone does not end the output.
  SpawnRequest req{"sh", {"-c", "sleep 5 & echo parent-done"}, std::nullopt, current_environment()};
  auto child = spawn_on_tty(req, pair->slave.get());
  ASSERT_TRUE(child.ok());
  pair->slave.reset();
  auto reader = pair->master.take_reader();
  ASSERT_TRUE(reader.ok());
  std::string out;
  std::thread pump([&] { out = read_to_end(*reader); });
  ASSERT_TRUE(child->wait().ok());
  // The close has to end the read on the other thread, yet the line written before it must still
  // arrive. The string is looked at after the join, since nothing else orders the two threads.
  pair->master.close();
  pump.join();
  EXPECT_NE(out.find("parent-done"), std::string::npos) << out;
}

TEST(PtyProcess, TerminalOnAStandardDescriptorStillBecomesTheChildsStdio) {
  // A caller whose own stdin was closed can get the slave as descriptor 0, close-on-exec.
  auto pair = open_pty({});
  ASSERT_TRUE(pair.ok());
  int saved = ::dup(0);
  // Duplicating a descriptor onto itself with dup2 leaves its close-on-exec flag set, so a spawn
  // that relied on dup2 alone would lose the child's stdin at exec.
  ASSERT_EQ(::dup3(pair->slave.get(), 0, O_CLOEXEC), 0);
  auto child = spawn_on_tty({"sh", {"-c", "tty; echo in-ok"}, std::nullopt, current_environment()}, 0);
  ::dup2(saved, 0);
  ::close(saved);
  // Checked after descriptor 0 has been put back, so a failed spawn does not leave the test
  // process with the pty as its stdin. Restoring it also dropped the extra slave copy.
  ASSERT_TRUE(child.ok()) << child.error().message();
  pair->slave.reset();
  auto reader = pair->master.take_reader();
  std::string out = read_to_end(*reader);
  EXPECT_EQ(out, pair->slave_path + "\r\nin-ok\r\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(PtyProcess, AGrandchildThatNeverStopsWritingCannotKeepTheReaderAlive) {
  auto pair = open_pty({});
  ASSERT_TRUE(pair.ok());
  auto child =
      spawn_on_tty({"sh", {"-c", "yes & echo started"}, std::nullopt, current_environment()}, pair->slave.get());
  ASSERT_TRUE(child.ok());
  pair->slave.reset();
  auto reader = pair->master.take_reader();
  ASSERT_TRUE(reader.ok());
  std::size_t total = 0;
  // Counts the bytes instead of keeping them, as the output has no end of its own, and takes a
  // read error as an end too.
  std::thread pump([&] {
    std::uint8_t buf[8192];
    for (;;) {
      auto n = reader->read(buf);
      if (!n.ok() || *n == 0) return;
      total += *n;
    }
  });
  // This reaps the shell; the yes it started still holds the slave and goes on writing.
  ASSERT_TRUE(child->wait().ok());
  pair->master.close();
  pump.join();  // `yes` dies on EIO once the last master descriptor is gone
  EXPECT_GT(total, 0u);
}

TEST(PtyProcess, KillEndsTheChildAndIsHarmlessAfterItWasReaped) {
  auto pair = open_pty({});
  ASSERT_TRUE(pair.ok());
  auto child = spawn_on_tty({"sleep", {"60"}, std::nullopt, current_environment()}, pair->slave.get());
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->try_wait().has_value());
  // The kill below is sent while another thread is waiting for the same child, so the two must not
  // block each other.
  auto waited = child->wait_on_thread();
  ASSERT_TRUE(child->kill().ok());
  auto st = waited.get();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, std::optional<std::string>("SIGKILL"));
  EXPECT_EQ(to_string(*st), "Terminated by SIGKILL");
  EXPECT_TRUE(child->kill().ok());
  // The kernel hands out a child's status once, so a later try_wait has to answer from a kept
  // copy.
  EXPECT_EQ(child->try_wait(), st.value());
}

TEST(PtyProcess, StartFailuresAreReportedBySpawn) {
  auto pair = open_pty({});
  ASSERT_TRUE(pair.ok());
  auto env = current_environment();
  struct Case {
    SpawnRequest req;
    std::string expect;
  };
  // The first program goes through the PATH search, the next two name a path directly. Executing a
  // directory gives a permission error, and a missing working directory must be reported as a
  // chdir failure, not blamed on the program.
  std::vector<Case> cases = {
      {{"qv-no-such-program-xyz", {}, std::nullopt, env}, "No such file or directory"},
      {{"/nonexistent/prog", {}, std::nullopt, env}, "exec /nonexistent/prog: No such file or directory"},
      {{"/tmp", {}, std::nullopt, env}, "exec /tmp: Permission denied"},
      {{"sh", {"-c", "true"}, std::string("/nonexistent-dir"), env}, "chdir /nonexistent-dir: No such file"},
  };
  for (const auto& c : cases) {
    // The same slave serves all cases, so a failed spawn must leave the caller's descriptor open.
    auto r = spawn_on_tty(c.req, pair->slave.get());
    ASSERT_FALSE(r.ok()) << c.req.program;
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message();
  }
}

TEST(PtyProcess, SpawnSearchesThePathOfTheChildEnvironmentAndRunsInCwd) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the file before it is run: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream f(dir / "qv-hello");
    f << "#!/bin/sh\necho from-tool \"$1\"; pwd\n";
  }
  ::chmod((dir / "qv-hello").c_str(), 0755);
  auto pair = open_pty({});
  ASSERT_TRUE(pair.ok());
  // The new directory is put into the PATH of the child's environment alone, so a search of the
  // parent's PATH would not find the tool.
  auto child = spawn_on_tty({"qv-hello", {"arg1"}, std::string("/tmp"), {"PATH=" + dir.string() + ":/usr/bin:/bin"}},
                            pair->slave.get());
  ASSERT_TRUE(child.ok()) << child.error().message();
  pair->slave.reset();
  auto reader = pair->master.take_reader();
  std::string out = read_to_end(*reader);
  EXPECT_EQ(out, "from-tool arg1\r\n/tmp\r\n");
  (void)child->wait();
  std::filesystem::remove_all(dir);
}

TEST(ProgramSearch, FindsOnlyExecutableRegularFilesInPathOrder) {
  auto base = std::filesystem::temp_directory_path() / ("qv-search-" + std::to_string(::getpid()));
  auto a = base / "a", b = base / "b", c = base / "c";
  for (auto& d : {a, b, c}) std::filesystem::create_directories(d);
  // The mode is set after creation because a file made by ofstream never gets execute bits.
  auto touch = [](const std::filesystem::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  };
  touch(a / "plain", 0644);                         // not executable
  std::filesystem::create_directories(b / "tool");  // a directory is no program
  touch(b / "plain", 0755);
  touch(c / "tool", 0755);
  std::string path = a.string() + ":" + b.string() + ":" + c.string();
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // For plain, a/plain lacks the execute bit, so the search moves on to b. For tool, b/tool is a
  // directory, whose execute bits would satisfy a plain access check, so c/tool is the answer. An
  // empty name must not match a directory of the path itself.
  for (const auto& [name, want] : std::vector<Case>{{"plain", (b / "plain").string()},
                                                    {"tool", (c / "tool").string()},
                                                    {"missing", std::nullopt},
                                                    {"", std::nullopt},
                                                    {"b/plain", std::nullopt}}) {
    EXPECT_EQ(find_program_in_path(name, path), want) << name;
  }
  std::filesystem::remove_all(base);
}

// A write the child does not take all of, stopped half way, says how much went: exactly what the
// child then reads, so whoever writes the rest sends nothing twice.
TEST(PtyWriter, AWriteStoppedHalfWaySaysHowMuchWent) {
  auto pair = open_pty({});
  ASSERT_TRUE(pair.ok());
  // In the default line mode the terminal would hold back input without a newline and echo it, so
  // the bytes read from the slave could not be compared with those written.
  termios raw{};
  ASSERT_EQ(::tcgetattr(pair->slave.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pair->slave.get(), TCSANOW, &raw), 0);
  auto writer = pair->master.take_writer();
  ASSERT_TRUE(writer.ok());
  auto stop = WakeEvent::create();
  ASSERT_TRUE(stop.ok());
  // One MiB is far more than a pty buffers, so the write has to stall part way.
  const std::string bytes(1u << 20, 'x');
  std::size_t written = 0;
  Result<bool> done = false;
  std::thread w([&] {
    done = writer->write_all_unless(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), *stop,
                                    &written);
  });
  // The child reads nothing: the writer waits for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop->signal();
  w.join();
  ASSERT_TRUE(done.ok()) << done.error().message();
  // Being stopped is a result, not an error: the call succeeds with false, and the count tells how
  // far it got.
  EXPECT_FALSE(*done);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, bytes.size());
  std::size_t read = 0;
  char buf[65536];
  // The master is still open, so the slave never reports an end; 200 ms without input is taken as
  // drained.
  for (;;) {
    pollfd p{pair->slave.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    const ssize_t n = ::read(pair->slave.get(), buf, sizeof buf);
    if (n <= 0) break;
    read += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(read, written);
}

TEST(LocalTerminal, RawModeClearsLineEditingAndRestoresIt) {
  auto pair = open_pty({});
  ASSERT_TRUE(pair.ok());
  int tty = pair->slave.get();
  EXPECT_TRUE(is_terminal(tty));
  int null_fd = ::open("/dev/null", O_RDONLY);
  EXPECT_FALSE(is_terminal(null_fd));
  ::close(null_fd);
  // An empty TermSize stands for 80 columns by 24 rows.
  EXPECT_EQ(terminal_size(tty), (TermSize{80, 24}));
  termios before{};
  ASSERT_EQ(::tcgetattr(tty, &before), 0);
  // The flag must be on beforehand, or seeing it cleared and restored would prove nothing.
  ASSERT_TRUE(before.c_iflag & ICRNL);
  {
    ASSERT_TRUE(enable_local_raw_mode(tty).ok());
    // Raw mode is already on at this point; the guard's part is to restore the saved settings at
    // the end of the scope.
    RawModeGuard guard(true);
    termios raw{};
    ASSERT_EQ(::tcgetattr(tty, &raw), 0);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_TRUE(local_raw_mode_active());
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(tty, &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_FALSE(local_raw_mode_active());
}

TEST(LocalTerminal, RawModeIsRestoredWhenASignalEndsTheProcess) {
  for (int sig : {SIGTERM, SIGHUP}) {
    auto pair = open_pty({});
    ASSERT_TRUE(pair.ok());
    int tty = pair->slave.get();
    // The signal has to end a whole process, so a fork takes it. Terminal settings belong to the
    // tty rather than to a process, so the parent can inspect them through its own descriptor
    // afterwards.
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!enable_local_raw_mode(tty).ok()) ::_exit(10);
      ::raise(sig);
      ::_exit(11);
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    // Restoring must not swallow the signal: the child still has to die of it. Exit code 10 means
    // raw mode could not be set, 11 that the child outlived the signal.
    ASSERT_TRUE(WIFSIGNALED(ws)) << ws;
    EXPECT_EQ(WTERMSIG(ws), sig);
    termios now{};
    ASSERT_EQ(::tcgetattr(tty, &now), 0);
    EXPECT_TRUE(now.c_lflag & ICANON);
    EXPECT_TRUE(now.c_iflag & ICRNL);
  }
}

TEST(ProcessTable, ParsesStatLinesAndFindsThisProcess) {
  // The name holds spaces and parentheses, so it ends at the last closing one. CPU time is user
  // plus system ticks, 250 + 50 = 300, and memory is the 12 resident pages times 4096, not the
  // virtual size of 1000.
  auto info =
      parse_proc_stat("4242 (a (weird) name) S 17 1 1 0 -1 0 0 0 0 0 250 50 0 0 20 0 3 0 99 1000 12 0 0\n", 4096);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pid, 4242u);
  EXPECT_EQ(info->name, "a (weird) name");
  EXPECT_EQ(info->ppid, 17u);
  EXPECT_EQ(info->group, 1u);
  EXPECT_EQ(info->session, 1u);
  EXPECT_FALSE(info->exited);
  EXPECT_EQ(info->cpu_ticks, 300u);
  EXPECT_EQ(info->memory_bytes, 12u * 4096);
  EXPECT_FALSE(parse_proc_stat("garbage", 4096).has_value());
  // A line cut off after the state is refused, not filled up with zeros.
  EXPECT_FALSE(parse_proc_stat("12 (x) S", 4096).has_value());

  auto table = read_process_table();
  auto self = std::find_if(table.begin(), table.end(), [](const ProcessInfo& p) { return p.pid == current_pid(); });
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(self->group, static_cast<std::uint32_t>(::getpgrp()));
  EXPECT_EQ(self->session, static_cast<std::uint32_t>(::getsid(0)));
  EXPECT_GT(self->memory_bytes, 0u);
  EXPECT_GT(clock_ticks_per_second(), 0u);
}

// A group is orphaned when none of its live members has a parent, other than init, in another
// group of the same session: then no shell is there to continue it, and the kernel throws a stop
// signal sent to it away.
TEST(ProcessTable, TellsAnOrphanedProcessGroup) {
  auto proc = [](std::uint32_t pid, std::uint32_t ppid, std::uint32_t group, std::uint32_t session,
                 bool exited = false) {
    ProcessInfo p;
    p.pid = pid;
    p.ppid = ppid;
    p.group = group;
    p.session = session;
    p.exited = exited;
    return p;
  };
  // A terminal (session 2), the shell it runs (session 10) and a job of that shell; a tmux
  // server and a program it runs in a pane directly (a session of its own).
  const std::vector<ProcessInfo> base = {proc(2, 1, 2, 2), proc(10, 2, 10, 10), proc(20, 10, 20, 10),
                                         proc(30, 2, 30, 30)};
  struct Case {
    const char* name;
    std::vector<ProcessInfo> more;
    std::uint32_t group;
    bool orphaned;
  };
  // In the pipeline case 70 has init as parent, but 71 has the shell, 10, in another group of
  // session 10, which is enough. The shell's own parent, 2, is in another session, so it does not
  // count. Process 22 adds nothing, its parent being in its own group, but 20 is still held by the
  // shell.
  const Case cases[] = {
      {"a shell's job", {}, 20, false},
      {"a pipeline whose first member lost its parent", {proc(70, 1, 70, 10), proc(71, 10, 70, 10)}, 70, false},
      {"the shell's own group", {}, 10, true},
      {"a pane's own command", {}, 30, true},
      {"a job whose shell is gone", {proc(40, 1, 40, 10)}, 40, true},
      {"held only by a member that has exited", {proc(50, 1, 50, 10), proc(51, 10, 50, 10, true)}, 50, true},
      {"a parent out of sight", {proc(60, 0, 60, 10)}, 60, true},
      {"a child in the group of its parent", {proc(22, 20, 20, 10)}, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = base;
    table.insert(table.end(), c.more.begin(), c.more.end());
    EXPECT_EQ(group_orphaned(table, c.group), c.orphaned);
  }
}

// The same of the process's own group, for real: a child that leads a session of its own is
// orphaned; one in a group of its own under its parent's session is not.
TEST(ProcessTable, TellsWhetherItsOwnGroupIsOrphaned) {
  for (bool new_session : {true, false}) {
    SCOPED_TRACE(new_session ? "a session of its own" : "a group of its own");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A forked child leads no group, which setsid requires. Exit code 2 means the move failed, 1
      // orphaned and 0 not orphaned; the parent stays alive in waitpid, so it can hold the second
      // child's group.
      const bool moved = new_session ? ::setsid() > 0 : ::setpgid(0, 0) == 0;
      ::_exit(!moved ? 2 : own_group_orphaned() ? 1 : 0);
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws)) << ws;
    EXPECT_EQ(WEXITSTATUS(ws), new_session ? 1 : 0);
  }
}

}  // namespace pty_process_test
}  // namespace qv::platform
