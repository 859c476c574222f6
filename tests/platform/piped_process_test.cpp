#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/piped_process.hpp"
#include "support/fs.hpp"

namespace qv::platform {
namespace piped_process_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every run carries its own deadline, so no test can hang on a child.
PipedRunOptions bounded() {
  PipedRunOptions o;
  o.time_limit = 20s;
  o.join_wait = 5s;
  return o;
}

SpawnRequest sh(const std::string& script) { return {"sh", {"-c", script}, std::nullopt, current_environment()}; }

PipedRun run_ok(const SpawnRequest& req, const PipedRunOptions& o) {
  auto r = run_piped(req, o);
  if (!r) ADD_FAILURE() << r.error().error.message();
  return r ? std::move(r).value() : PipedRun{};
}

using testing::read_file;
using testing::TempDir;

// The live (not zombie) processes of group `pgid`, from /proc/<pid>/stat: each one's /proc
// directory and "pid (name) state ppid N".
struct Member {
  fs::path dir;
  std::string what;
};
std::vector<Member> group_live(pid_t pgid) {
  std::vector<Member> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    if (e.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z') {
      out.push_back({e.path(), stat.substr(0, close + 1) + " " + state + " ppid " + std::to_string(ppid)});
    }
  }
  return out;
}

bool group_alive(pid_t pgid) { return !group_live(pgid).empty(); }

// The live members of group `pgid` with their signal masks, for a failure message.
std::string group_members(pid_t pgid) {
  std::string out;
  for (const Member& m : group_live(pgid)) {
    out += m.what;
    const std::string status = read_file(m.dir / "status");
    for (const char* key : {"SigBlk:", "SigIgn:", "SigPnd:", "ShdPnd:"}) {
      auto at = status.find(key);
      if (at != std::string::npos) out += " " + status.substr(at, status.find('\n', at) - at);
    }
    out += "\n";
  }
  return out;
}

// True once no live process of the group `pgid` is left; members signalled a moment ago may still
// be on their way out.
bool group_gone(pid_t pgid) {
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (!group_alive(pgid)) return true;
  }
  return false;
}

// Waits for `pidfile` to hold a pid.
pid_t read_pid(const fs::path& pidfile) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    std::string text = read_file(pidfile);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
  }
  ADD_FAILURE() << "no pid appeared in " << pidfile;
  return -1;
}

TEST(PipedProcess, DrainsBothStreamsTogetherAndReportsTheExitCode) {
  // 3 MiB on each stream, written alternately: a runner that read one stream after the other
  // would stall the child on the other's full pipe.
  auto run = run_ok(sh("for i in 1 2 3; do head -c 1048576 /dev/zero | tr '\\0' o; "
                       "head -c 1048576 /dev/zero | tr '\\0' e >&2; done; exit 7"),
                    bounded());
  EXPECT_EQ(run.end, PipedRun::End::Exited);
  EXPECT_EQ(run.status, (ExitStatus{7, std::nullopt}));
  ASSERT_TRUE(run.out && run.err);
  EXPECT_TRUE(run.out->bytes == std::string(3 << 20, 'o'));
  EXPECT_TRUE(run.err->bytes == std::string(3 << 20, 'e'));
  EXPECT_FALSE(run.out->exceeded || run.err->exceeded);
}

TEST(PipedProcess, CapsKeepThePrefixAndDrainPastIt) {
  struct Case {
    std::size_t written, cap;
    bool exceeded;
  };
  for (const auto& c : std::vector<Case>{{2097152, 2097152, false},
                                         {2097153, 2097152, true},
                                         {3 << 20, 2097152, true},
                                         {0, 0, false},
                                         {1, 0, true}}) {
    auto o = bounded();
    o.stdout_cap = o.stderr_cap = c.cap;
    std::string n = std::to_string(c.written);
    // The child only ends after everything is written, so reading must go on past the cap.
    auto run =
        run_ok(sh("head -c " + n + " /dev/zero | tr '\\0' a; head -c " + n + " /dev/zero >&2; echo done >&2"), o);
    ASSERT_EQ(run.end, PipedRun::End::Exited) << n;
    ASSERT_TRUE(run.out && run.err);
    EXPECT_TRUE(run.out->bytes == std::string(std::min(c.written, c.cap), 'a')) << n;
    EXPECT_EQ(run.out->exceeded, c.exceeded) << n;
    EXPECT_EQ(run.err->exceeded, c.written + 5 > c.cap) << n;
    EXPECT_TRUE(run.status.success()) << n;
  }
}

TEST(PipedProcess, StopPastCapEndsAChildThatNeverStops) {
  auto o = bounded();
  o.stdout_cap = 1000;
  o.stop_past_cap = true;
  auto run = run_ok({"yes", {}, std::nullopt, current_environment()}, o);
  EXPECT_EQ(run.end, PipedRun::End::OverCap);
  ASSERT_TRUE(run.out);
  EXPECT_EQ(run.out->bytes.size(), 1000u);
  EXPECT_TRUE(run.out->exceeded);
  EXPECT_FALSE(run.status.success());
}

TEST(PipedProcess, InputIsFedWhileOutputIsReadAndStdinIsNullWithoutIt) {
  // 4 MiB through `cat`: both pipes fill long before the input ends.
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::optional<std::string> input;
    std::string script, want;
  };
  for (const auto& c : std::vector<Case>{
           {big, "cat", big},
           {std::string(), "cat; echo end", "end\n"},  // empty input: stdin closed at once
           {std::nullopt, "readlink /proc/self/fd/0", "/dev/null\n"},
       }) {
    auto o = bounded();
    o.input = c.input;
    auto run = run_ok(sh(c.script), o);
    ASSERT_TRUE(run.out);
    EXPECT_EQ(run.out->bytes.size(), c.want.size()) << c.script;
    EXPECT_TRUE(run.out->bytes == c.want) << c.script;
    EXPECT_TRUE(run.status.success()) << c.script;
  }
}

TEST(PipedProcess, ChildStartsInItsOwnSessionWithCleanSignalsAndNoStrayDescriptors) {
  int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the child
  ASSERT_GE(leak, 3);
  auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
  // ls writes the shell's descriptors straight to the output: a pipeline or a redirection would
  // make the shell hold descriptors of its own for a moment.
  auto run = run_ok(sh("[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo session-leader; "
                       "ls /proc/$$/fd; "
                       "grep -E '^SigIgn:' /proc/self/status; tty || true"),
                    bounded());
  std::signal(SIGUSR2, old_usr2);
  ::close(leak);
  ASSERT_TRUE(run.out);
  EXPECT_EQ(run.out->bytes, "session-leader\n0\n1\n2\nSigIgn:\t0000000000000000\nnot a tty\n");
  // And SIGPIPE is off here from now on: a write to a gone reader fails instead of killing us.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(PipedProcess, StartFailuresCarryTheirErrnoAndStartNothing) {
  TempDir dir;
  { std::ofstream(dir.path() / "noexec") << "#!/bin/sh\ntouch " << (dir.path() / "ran").string() << "\n"; }
  ::chmod((dir.path() / "noexec").c_str(), 0644);
  auto env = current_environment();
  std::vector<std::string> path_env = {"PATH=" + dir.path().string()};
  std::string marker = (dir.path() / "ran").string();
  struct Case {
    SpawnRequest req;
    int os_error;
    std::string text;
  };
  std::vector<Case> cases = {
      {{"qv-no-such-program-xyz", {}, std::nullopt, env}, ENOENT, "qv-no-such-program-xyz: No such file or directory"},
      {{"/nonexistent/prog", {}, std::nullopt, env}, ENOENT, "exec /nonexistent/prog: No such file or directory"},
      {{"/tmp", {}, std::nullopt, env}, EACCES, "exec /tmp: Permission denied"},
      {{"sh", {"-c", "true"}, std::string("/nonexistent-dir"), env}, ENOENT, "chdir /nonexistent-dir: No such file"},
      {{"sh", {"-c", std::string("touch ") + marker + std::string("\0x", 2)}, std::nullopt, env}, EINVAL, "NUL"},
      {{"sh", {"-c", "touch " + marker}, std::nullopt, {std::string("A=\0B", 4)}}, EINVAL, "NUL"},
  };
  if (::geteuid() != 0) {  // root may run anything
    cases.push_back({{"noexec", {}, std::nullopt, path_env}, EACCES, "noexec: Permission denied"});
    cases.push_back({{(dir.path() / "noexec").string(), {}, std::nullopt, env}, EACCES, "Permission denied"});
  }
  for (const auto& c : cases) {
    auto r = run_piped(c.req, bounded());
    ASSERT_FALSE(r.ok()) << c.req.program;
    EXPECT_EQ(r.error().stage, ProcessError::Stage::Start) << c.req.program;
    EXPECT_EQ(r.error().os_error, c.os_error) << r.error().error.message();
    EXPECT_NE(r.error().error.message().find(c.text), std::string::npos) << r.error().error.message();
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(PipedProcess, CancelStopsTheWholeGroupWithinTicks) {
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  std::atomic<bool> cancel{false};
  auto o = bounded();
  o.cancelled = [&] { return cancel.load(); };
  Clock::time_point asked;
  std::thread canceller([&] {
    (void)read_pid(pidfile);
    asked = Clock::now();
    cancel = true;
  });
  // Grandchildren in the same group must go too, even one that ignores SIGTERM while the
  // child itself ends at once on it (the pid is written once that one ignores it).
  const std::string ready = (dir.path() / "ready").string();
  auto run = run_ok(sh("sleep 30 & (trap '' TERM; : > " + ready + "; exec sleep 30) & while [ ! -e " + ready +
                       " ]; do sleep 0.01; done; echo $$ > " + pidfile.string() + "; wait"),
                    o);
  auto answered = Clock::now();
  canceller.join();
  EXPECT_EQ(run.end, PipedRun::End::Cancelled);
  EXPECT_EQ(run.status.signal, std::optional<std::string>("SIGTERM"));
  EXPECT_LT(answered - asked, 10s) << "cancel was not seen before the 30 s sleeps ended";
  EXPECT_TRUE(group_gone(read_pid(pidfile)));
}

TEST(PipedProcess, TimeLimitStopsAndAChildIgnoringSigtermIsKilledAfterTheGrace) {
  auto o = bounded();
  o.time_limit = 100ms;
  o.stop_grace = 300ms;
  auto start = Clock::now();
  auto run = run_ok(sh("trap '' TERM; echo started; sleep 30"), o);
  EXPECT_EQ(run.end, PipedRun::End::TimedOut);
  EXPECT_EQ(run.status.signal, std::optional<std::string>("SIGKILL"));
  EXPECT_GE(Clock::now() - start, 400ms);  // the limit, then the whole grace
  ASSERT_TRUE(run.out);
  EXPECT_EQ(run.out->bytes, "started\n");
}

TEST(PipedProcess, AGrandchildHoldingStdoutCostsOnlyTheJoinWait) {
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  auto o = bounded();
  // Longer than the default, so a run that ignores it is seen; load can only make it longer.
  o.join_wait = PipedRunOptions{}.join_wait + 2s;
  auto start = Clock::now();
  auto run = run_ok(sh("sleep 600 & echo $! > " + pidfile.string() + "; echo parent; echo err >&2"), o);
  auto took = Clock::now() - start;
  pid_t grandchild = read_pid(pidfile);
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(run.end, PipedRun::End::Exited);
  EXPECT_TRUE(run.status.success());
  EXPECT_FALSE(run.out.has_value()) << "stdout is still open in the grandchild";
  EXPECT_FALSE(run.err.has_value());
  EXPECT_GE(took, o.join_wait) << "the streams were not given the join wait asked for";
  EXPECT_LT(took, o.join_wait + 60s) << "the run waited for the grandchild that holds stdout for 600 s";
}

// Without a join wait, what the child wrote before it ended is still all read; a held stream
// comes back with it under keep_unclosed, and stderr past its cap keeps its end.
TEST(PipedProcess, WhatTheChildWroteIsKeptWhenAGrandchildHoldsItsStreams) {
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  auto o = bounded();
  o.join_wait = 0ms;
  o.keep_unclosed = true;
  o.stderr_cap = 100000;
  o.stderr_keep_tail = true;
  auto run = run_ok(sh("sleep 30 & echo $! > " + pidfile.string() +
                       "; echo parent; yes x | head -c 3000000 >&2; echo reason >&2; exit 3"),
                    o);
  ::kill(read_pid(pidfile), SIGKILL);
  EXPECT_EQ(run.status.code, 3);
  ASSERT_TRUE(run.out.has_value());
  EXPECT_EQ(run.out->bytes, "parent\n");
  EXPECT_TRUE(run.out->unclosed);
  ASSERT_TRUE(run.err.has_value());
  EXPECT_TRUE(run.err->exceeded);
  EXPECT_EQ(run.err->bytes.size(), 100000u);
  EXPECT_TRUE(run.err->bytes.ends_with("x\nx\nreason\n"));
}

long own_threads() {
  const std::string status = read_file("/proc/self/status");
  auto at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 8));
}

// A stream a grandchild still holds once the child has gone is closed, not read on: the
// grandchild writing to it meets a broken pipe and ends, and the run leaves no thread behind.
TEST(PipedProcess, AStreamAGrandchildStillWritesIsClosedOnceTheChildHasGone) {
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  auto o = bounded();
  o.join_wait = 0ms;
  o.keep_unclosed = true;
  const long threads = own_threads();
  auto run = run_ok(sh("yes >&2 & echo $$ > " + pidfile.string() + "; echo parent"), o);
  const pid_t group = read_pid(pidfile);
  ASSERT_TRUE(run.out.has_value());
  EXPECT_EQ(run.out->bytes, "parent\n");
  for (auto until = Clock::now() + 30s; group_alive(group) && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(group_alive(group)) << "the writer still writes, 30 s on:\n" << group_members(group);
  if (group_alive(group)) ::kill(-group, SIGKILL);
  EXPECT_LE(own_threads(), threads) << "a thread outlived the run";
}

TEST(PipedProcess, AFailedInputWriteStopsAndReapsTheChildFirst) {
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  auto o = bounded();
  o.input = std::string(1 << 20, 'x');
  // The child drops its stdin and lingers: only the runner can end it.
  auto r = run_piped(sh("echo $$ > " + pidfile.string() + "; exec 0<&-; sleep 30"), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().stage, ProcessError::Stage::Input);
  EXPECT_EQ(r.error().os_error, EPIPE) << r.error().error.message();
  const pid_t pid = read_pid(pidfile);
  EXPECT_TRUE(group_gone(pid)) << "the child outlived the failed write:\n" << group_members(pid);
}

}  // namespace piped_process_test
}  // namespace qv::platform
