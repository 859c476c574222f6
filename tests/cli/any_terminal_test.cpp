// The built program reading its keys from whatever terminal standard input is: one of another
// user's that it cannot open again (after su or runuser), one that is not its controlling
// terminal, a pty master. Keys typed there reach the child, and a reader beside it (a pager after
// the program in a pipeline) that takes a key the program was told of never leaves it waiting.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/own_terminal.hpp"
#include "support/sh_env.hpp"

namespace qv::cli {
namespace any_terminal_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;

constexpr auto kTestLimit = 120s;
// A hang is for ever; an end takes a second or two (the child's hangup grace at most).
constexpr auto kEndLimit = 15s;
// How long the program is held between seeing keys and reading them, and when within it the other
// reader takes them: once the program's poll has seen them (taken before, they would only leave
// it waiting in its poll).
constexpr int kHeldAfterPollMicros = 500000;
constexpr auto kTakenAfter = 150ms;

void kill_children() { testing::kill_child_processes(); }

// Its pid, then "ready"; what it reads as a line is shown as got=LINE, then it sleeps until killed.
constexpr const char* kChild = R"(echo $$ >"$QV_DIR/pid"; echo ready; IFS= read -r x; echo "got=$x"; exec sleep 1000)";

std::string program() { return QV_BINARY_DIR "/quorvane"; }

bool has_program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// The terminal given to a user's login: root's, written to by the group tty only.
void make_login_terminal(int slave) {
  ASSERT_EQ(::fchown(slave, 0, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
  ASSERT_EQ(::fchmod(slave, 0620), 0) << std::strerror(errno);
}

struct Account {
  const char* label;
  // Run before the program: who it runs as and where its terminal stands.
  std::string prefix;
  bool other_user;
};

// The terminal's owner; as root also the user nobody, with the terminal as its controlling
// terminal and with none (`setsid` with `setsid_options`), for a terminal the program cannot open
// again. Says so where only the owner can be tried.
std::vector<Account> accounts(const std::string& setsid_options) {
  std::vector<Account> out = {{"the terminal's owner", "", false}};
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() == 0 && nobody && has_program("setpriv") && has_program("setsid")) {
    const std::string as_nobody =
        "setpriv --reuid=nobody --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups ";
    out.push_back({"another user, its controlling terminal", as_nobody, true});
    out.push_back({"another user, no controlling terminal", "setsid " + setsid_options + as_nobody, true});
  } else {
    std::cout << "[ NOTE     ] only the terminal's owner: a terminal the program cannot open again needs root, "
                 "the user nobody, setpriv and setsid\n";
  }
  return out;
}

// A reader beside the program takes a key the program was told of (the program is held between
// its poll and its read: strace delays every poll's return), then puts the terminal back in line
// mode, as a pager that quits does. The child's end must still end the run, on the terminal's
// owner's own terminal and on one of another user's, which the program cannot open again, with
// or without it as the controlling terminal. Keys typed before reach the child in every case.
TEST(AnyTerminal, AKeyAnotherReaderTookNeverLeavesTheProgramWaiting) {
  if (!has_program("strace")) GTEST_SKIP() << "strace is needed to hold the program between its poll and its read";
  const passwd* nobody = ::getpwnam("nobody");
  for (const auto& a : accounts("")) {
    SCOPED_TRACE(a.label);
    qv::testing::Watchdog deadline(kTestLimit, "the program to end (" + std::string(a.label) + ")", kill_children);
    TempDir home, project;
    qv::testing::OwnTerminal terminal;
    ASSERT_TRUE(terminal.opened());
    termios cooked{};
    ASSERT_EQ(::tcgetattr(terminal.slave(), &cooked), 0);
    make_login_terminal(terminal.slave());
    if (a.other_user) {
      for (const fs::path& dir : {home.path(), project.path()})
        ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
    }
    // The other reader, as a pager opens /dev/tty.
    platform::Fd other(::open(terminal.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(other.valid()) << std::strerror(errno);
    const std::string script = "exec strace -f -qq -o /dev/null -e trace=poll -e inject=poll:delay_exit=" +
                               std::to_string(kHeldAfterPollMicros) + " " + a.prefix +
                               R"("$0" tool t --project "$1" --cmd sh -- -c ')" + kChild + "'";
    ASSERT_TRUE(terminal.start(platform::SpawnRequest{
        "/bin/sh",
        {"-c", script, program(), project.path().string()},
        std::nullopt,
        testing::sh_environment({"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "LANG=C", "QV_DIR=" + project.path().string()})}));
    ASSERT_TRUE(terminal.wait_text("ready"));
    ASSERT_TRUE(terminal.type("hello\r"));
    ASSERT_TRUE(terminal.wait_text("got=hello")) << "the keys did not reach the child";
    // Back in its poll for the keys.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(terminal.type("q"));
    std::this_thread::sleep_for(kTakenAfter);
    pollfd p{other.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the key never reached the other reader";
    char key = 0;
    ASSERT_EQ(::read(other.get(), &key, 1), 1) << std::strerror(errno);
    EXPECT_EQ(key, 'q');
    // The program reads now, and finds the key gone; then the pager quits.
    std::this_thread::sleep_for(std::chrono::microseconds(2 * kHeldAfterPollMicros));
    ASSERT_EQ(::tcsetattr(other.get(), TCSANOW, &cooked), 0) << std::strerror(errno);
    std::string pid = testing::read_file(project / "pid");
    pid.erase(pid.find_last_not_of('\n') + 1);
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    if (!terminal.process().wait_exit_for(kEndLimit)) {
      ADD_FAILURE() << "quorvane did not end within " << kEndLimit.count()
                    << " s of its child: it waits in a read of the terminal for a key another reader took";
    }
  }
}

// A shared read's limit holds from the read's own start, however late that is after the timer
// that cuts it was armed (the thread descheduled in between: strace holds every arming for longer
// than the limit). The program, told of a key another reader then takes while it arms the timer,
// must not wait in its read for the next key: its child's end still ends it.
TEST(AnyTerminal, ASharedReadStartedLateIsStillCutShort) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!has_program("strace")) GTEST_SKIP() << "strace is needed to hold the program between arming and reading";
  if (::geteuid() != 0 || !nobody || !has_program("setpriv") || !has_program("setsid"))
    GTEST_SKIP() << "a terminal the program cannot open again needs root, the user nobody, setpriv and setsid";
  constexpr int kArmHeldMicros = 400000;
  qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
  TempDir home, project;
  qv::testing::OwnTerminal terminal;
  ASSERT_TRUE(terminal.opened());
  make_login_terminal(terminal.slave());
  for (const fs::path& dir : {home.path(), project.path()})
    ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
  platform::Fd other(::open(terminal.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(other.valid()) << std::strerror(errno);
  const std::string script =
      "exec strace -f -qq -o /dev/null -e trace=timer_settime -e inject=timer_settime:delay_exit=" +
      std::to_string(kArmHeldMicros) + " setsid -w setpriv --reuid=nobody --regid=" + std::to_string(nobody->pw_gid) +
      R"( --clear-groups "$0" tool t --project "$1" --cmd sh -- -c ')" + kChild + "'";
  ASSERT_TRUE(terminal.start(platform::SpawnRequest{
      "/bin/sh",
      {"-c", script, program(), project.path().string()},
      std::nullopt,
      testing::sh_environment({"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "LANG=C", "QV_DIR=" + project.path().string()})}));
  ASSERT_TRUE(terminal.wait_text("ready"));
  ASSERT_TRUE(terminal.type("hello\r"));
  ASSERT_TRUE(terminal.wait_text("got=hello")) << "the keys did not reach the child";
  // Back in its poll for the keys (past the disarming of the last read's timer).
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(terminal.type("q"));
  // Taken while the program arms the timer, after it counted the key.
  std::this_thread::sleep_for(std::chrono::microseconds(kArmHeldMicros / 2));
  pollfd p{other.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the key never reached the other reader";
  char key = 0;
  ASSERT_EQ(::read(other.get(), &key, 1), 1) << std::strerror(errno);
  EXPECT_EQ(key, 'q');
  std::this_thread::sleep_for(std::chrono::microseconds(kArmHeldMicros));
  std::string pid = testing::read_file(project / "pid");
  pid.erase(pid.find_last_not_of('\n') + 1);
  ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
  if (!terminal.process().wait_exit_for(kEndLimit)) {
    ADD_FAILURE() << "quorvane did not end within " << kEndLimit.count()
                  << " s of its child: its read of the terminal outlasted the limit and waits for a key";
  }
}

// The program's CPU time so far, in clock ticks (all its threads); none once it is gone.
std::optional<long> cpu_ticks(const std::string& pid) {
  const fs::path stat = "/proc/" + pid + "/stat";
  if (!fs::exists(stat)) return std::nullopt;
  const std::string text = testing::read_file(stat);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Ctrl-D on an empty line, once the terminal is back in line mode (`stty sane` from another shell,
// or a pager beside the program that quits): the end-of-file mark it leaves makes poll say
// readable and is counted by no FIONREAD; only a read takes it. The program, idle meanwhile, must
// not spin on it, whether it reads an open of its own or standard input itself (another user's
// terminal it cannot open again, with no controlling terminal).
TEST(AnyTerminal, ACtrlDInLineModeCostsTheWaitingProgramNoCpu) {
  const passwd* nobody = ::getpwnam("nobody");
  // A busy loop takes a core whenever it runs, even on a loaded machine far more than this; an idle
  // program takes next to nothing.
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  constexpr auto kWatched = 2s;
  const long busy = ticks_per_second * kWatched.count() / 10;
  // Waited for: the shell it replaces leads the terminal's session, so setsid starts another process.
  for (const auto& a : accounts("-w ")) {
    SCOPED_TRACE(a.label);
    qv::testing::Watchdog deadline(kTestLimit, "the program to end (" + std::string(a.label) + ")", kill_children);
    TempDir home, project;
    qv::testing::OwnTerminal terminal;
    ASSERT_TRUE(terminal.opened());
    termios cooked{};
    ASSERT_EQ(::tcgetattr(terminal.slave(), &cooked), 0);
    make_login_terminal(terminal.slave());
    if (a.other_user) {
      for (const fs::path& dir : {home.path(), project.path()})
        ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
    }
    // The other shell's open of the terminal.
    platform::Fd other(::open(terminal.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(other.valid()) << std::strerror(errno);
    const std::string child = R"(echo $PPID >"$QV_DIR/program"; echo $$ >"$QV_DIR/pid"; echo ready; exec sleep 1000)";
    const std::string script = "exec " + a.prefix + R"("$0" tool t --project "$1" --cmd sh -- -c ')" + child + "'";
    ASSERT_TRUE(terminal.start(platform::SpawnRequest{
        "/bin/sh",
        {"-c", script, program(), project.path().string()},
        std::nullopt,
        testing::sh_environment({"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "LANG=C", "QV_DIR=" + project.path().string()})}));
    ASSERT_TRUE(terminal.wait_text("ready"));
    std::string program_pid = testing::read_file(project / "program");
    program_pid.erase(program_pid.find_last_not_of('\n') + 1);
    ASSERT_EQ(::tcsetattr(other.get(), TCSANOW, &cooked), 0) << std::strerror(errno);
    ASSERT_TRUE(terminal.type("\x04"));
    // Past the read that takes the mark.
    std::this_thread::sleep_for(200ms);
    const auto before = cpu_ticks(program_pid);
    ASSERT_TRUE(before) << "the program ended";
    std::this_thread::sleep_for(kWatched);
    const auto after = cpu_ticks(program_pid);
    ASSERT_TRUE(after) << "the program ended";
    EXPECT_LT(*after - *before, busy) << "the program spun on the end-of-file mark: " << *after - *before
                                      << " ticks of CPU in " << kWatched.count() << " s, " << ticks_per_second
                                      << " a second";
    std::string pid = testing::read_file(project / "pid");
    pid.erase(pid.find_last_not_of('\n') + 1);
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    EXPECT_TRUE(terminal.process().wait_exit_for(kEndLimit)) << "quorvane did not end after its child";
  }
}

// Standard input a pty master, a key typed on its other side reaches the child, as one typed on
// a slave on standard input does (which is not the controlling terminal either): a new open of a
// master would be a new pty that nothing types into. Its other side may be the controlling
// terminal of another session: that session's foreground group does not put the program in the
// background. Python holds the pty and types for the test.
TEST(AnyTerminal, KeysTypedOnTheOtherSideOfAPtyMasterReachTheChild) {
  if (!has_program("python3")) GTEST_SKIP() << "python3 is needed to hand the program a pty master";
  // argv: side on standard input, then the program and its arguments. What the test types on
  // the terminal is typed on the pty's other side, a line at a time.
  const std::string relay = R"(
import fcntl, os, sys, termios, threading
master, slave = os.openpty()
on_stdin, typed_on = (slave, master) if sys.argv[1] == "slave" else (master, slave)
if sys.argv[1] == "session":
    if os.fork() == 0:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        # Gone with the master's last close, which hangs its terminal up.
        os.close(master)
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.execv("/bin/sleep", ["sleep", "1000"])
pid = os.fork()
if pid == 0:
    os.dup2(on_stdin, 0)
    os.execv(sys.argv[2], sys.argv[2:])
os.close(on_stdin)
def relay():
    while True:
        data = os.read(0, 1024)
        if not data:
            return
        os.write(typed_on, data)
threading.Thread(target=relay, daemon=True).start()
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
)";
  // session: the master of a terminal that is another session's (a shell's behind a terminal
  // emulator), whose foreground group is none of the program's.
  for (const char* side : {"master", "slave", "session"}) {
    SCOPED_TRACE(std::string("a pty ") + side + " on standard input");
    qv::testing::Watchdog deadline(kTestLimit, std::string("the program to end (") + side + ")", kill_children);
    TempDir home, project;
    qv::testing::OwnTerminal terminal;
    ASSERT_TRUE(terminal.start(platform::SpawnRequest{
        "python3",
        {"-c", relay, side, program(), "tool", "t", "--project", project.path().string(), "--cmd", "sh", "--", "-c",
         kChild},
        std::nullopt,
        testing::sh_environment({"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "LANG=C", "QV_DIR=" + project.path().string()})}));
    ASSERT_TRUE(terminal.wait_text("ready"));
    ASSERT_TRUE(terminal.type("hello\r"));
    EXPECT_TRUE(terminal.wait_text("got=hello", 0, 10s)) << "the key never reached the child";
    std::string pid = testing::read_file(project / "pid");
    pid.erase(pid.find_last_not_of('\n') + 1);
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    EXPECT_TRUE(terminal.process().wait_exit_for(kEndLimit)) << "quorvane did not end after its child";
  }
}

}  // namespace any_terminal_test
}  // namespace qv::cli
