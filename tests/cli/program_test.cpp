// The built program run as a child, for what only the whole process shows: its exit status, its
// standard streams and what it leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/recent_store.hpp"
#include "link/pairing.hpp"
#include "link/qr.hpp"
#include "link/session_file.hpp"
#include "platform/piped_process.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "qr_drawing.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/lock_holder.hpp"
#include "support/loopback_relay.hpp"
#include "support/sh_env.hpp"
#include "support/terminal_input.hpp"

namespace qv::cli {
namespace program_test {

namespace fs = std::filesystem;
using testing::TempDir;

// `req` run to its end with pipes for its output but a terminal of its own on standard input, as
// a launch needs one.
Result<platform::PipedRun, platform::ProcessError> run_piped_with_terminal_input(
    platform::SpawnRequest req, const platform::PipedRunOptions& options) {
  auto input = testing::TerminalInput::open();
  if (!input) return fail(platform::ProcessError{platform::ProcessError::Stage::Start, EIO, input.error()});
  return platform::run_piped(input->wrap(std::move(req)), options);
}

TEST(BuiltProgram, ABadRelayAddressIsTheOnlyOutputAndNothingStarts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "the relay address is empty; give a ws:// or wss:// URL"},
      {"relay.example", "relay address `relay.example` must start with ws:// or wss://"},
      {"ws://127.0.0.1:1ws://x.invalid:1",
       "relay address `ws://127.0.0.1:1ws://x.invalid:1` has the port `1ws:`; a port is a number from 1 to 65535"},
  };
  for (const auto& [relay, message] : cases) {
    TempDir home, project, bin;
    // A `codex` of our own that leaves a mark if anything starts it.
    const fs::path mark = bin / "codex-ran";
    testing::write_file(bin / "codex", "#!/bin/sh\ntouch '" + mark.string() + "'\n");
    fs::permissions(bin / "codex", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    platform::SpawnRequest req{
        QV_BINARY_DIR "/quorvane",
        {"codex", "--project", project.path().string(), "--relay", relay},
        std::nullopt,
        testing::sh_environment({"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "LANG=C", "PATH=" + bin.path().string() + ":" + (path ? path : "/bin")})};
    platform::PipedRunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto run = run_piped_with_terminal_input(req, options);
    ASSERT_TRUE(run) << run.error().error.message();
    ASSERT_EQ(run->end, platform::PipedRun::End::Exited) << "quorvane did not end within 60 s for `" << relay << "`";
    EXPECT_EQ(run->status.code, 1u) << relay;
    ASSERT_TRUE(run->out && run->err);
    EXPECT_EQ(run->out->bytes, "");
    EXPECT_EQ(run->err->bytes, "Error: " + message + "\n");
    // No log, no pairing files, no recent-session record, no child.
    EXPECT_TRUE(fs::is_empty(project.path())) << relay;
    EXPECT_FALSE(fs::exists(home / "config")) << relay;
    EXPECT_FALSE(fs::exists(mark)) << relay;
  }
}

// Where standard output is no terminal, the program's output is the child's alone: nothing is
// added to switch off what the child switched on.
TEST(BuiltProgram, OutputThatIsNoTerminalIsTheChildsAlone) {
  TempDir home, project;
  const std::string modes = "\x1b[?1049h\x1b[?1000h\x1b[?25l\x1b[1;20r\x1b[1mdone";
  platform::SpawnRequest req{
      QV_BINARY_DIR "/quorvane",
      {"tool", "qvtest", "--cmd", "/bin/sh", "--project", project.path().string(), "--", "-c",
       R"(printf '\033[?1049h\033[?1000h\033[?25l\033[1;20r\033[1mdone')"},
      std::nullopt,
      testing::sh_environment({"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string()})};
  platform::PipedRunOptions options;
  options.time_limit = std::chrono::seconds(60);
  auto run = run_piped_with_terminal_input(req, options);
  ASSERT_TRUE(run) << run.error().error.message();
  ASSERT_EQ(run->end, platform::PipedRun::End::Exited) << "quorvane did not end within 60 s";
  EXPECT_EQ(run->status, platform::ExitStatus{});
  ASSERT_TRUE(run->out && run->err);
  EXPECT_EQ(run->out->bytes, modes);
  EXPECT_EQ(run->err->bytes, "");
}

// The launcher needs a terminal to draw on: `quorvane | cat` is refused before anything is
// written, so the pipe gets none of the full screen's switches.
TEST(BuiltProgram, TheLauncherWritesNothingIntoAnOutputThatIsNoTerminal) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"tui"}}) {
    SCOPED_TRACE(args.empty() ? "quorvane" : "quorvane tui");
    TempDir home;
    platform::PipedRunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto run = run_piped_with_terminal_input(
        platform::SpawnRequest{QV_BINARY_DIR "/quorvane", args, std::nullopt,
                               testing::sh_environment({"HOME=" + home.path().string(), "LANG=C"})},
        options);
    ASSERT_TRUE(run) << run.error().error.message();
    ASSERT_EQ(run->end, platform::PipedRun::End::Exited) << "quorvane did not end within 60 s";
    ASSERT_TRUE(run->out && run->err);
    EXPECT_EQ(run->status.code, 1u);
    EXPECT_EQ(run->out->bytes, "");
    EXPECT_NE(run->err->bytes.find("the output is not a terminal"), std::string::npos) << run->err->bytes;
  }
}

// A launch that cannot start (the program is missing or may not be run, its #! interpreter is
// missing or may not be run, the kernel runs no such format, the project directory is mistyped)
// is refused before anything else, with or without --relay: the same error, no pairing shown,
// nothing written to the project or its parents, no recent-session record.
TEST(BuiltProgram, ALaunchThatCannotStartIsRefusedAlikeWithOrWithoutRelay) {
  struct Case {
    std::string label;
    std::vector<std::string> launch;  // the subcommand and its options; --project follows
    std::string project;              // relative to the case's directory
    std::string message;              // the report; {project} stands for the project's path
  };
  const Case cases[] = {
      {"a tool that is not installed",
       {"tool", "ghost", "--cmd", "qv-ghost-tool"},
       "p",
       "Error: failed to spawn qv-ghost-tool\n\nCaused by:\n    qv-ghost-tool: No such file or directory\n"},
      {"an agent that is not installed",
       {"gemini"},
       "p",
       "Error: failed to spawn gemini\n\nCaused by:\n    gemini: No such file or directory\n"},
      {"a script that may not be run",
       {"shell", "--cmd", "./notes.txt"},
       "p",
       "Error: failed to spawn ./notes.txt\n\nCaused by:\n    ./notes.txt: Permission denied\n"},
      {"a script whose interpreter is missing",
       {"shell", "--cmd", "./no-interpreter"},
       "p",
       "Error: failed to spawn ./no-interpreter\n\nCaused by:\n    ./no-interpreter: interpreter /qv-nonexistent/sh: "
       "No "
       "such file or directory\n"},
      {"a script whose interpreter may not be run",
       {"shell", "--cmd", "./locked-interpreter"},
       "p",
       "Error: failed to spawn ./locked-interpreter\n\nCaused by:\n    ./locked-interpreter: interpreter "
       "{project}/notes.txt: Permission denied\n"},
      {"an executable the kernel runs no format of",
       {"tool", "plain", "--cmd", "./plain-text"},
       "p",
       "Error: failed to spawn ./plain-text\n\nCaused by:\n    ./plain-text: neither a #! script nor an ELF program: "
       "Exec format error\n"},
      {"a mistyped project",
       {"shell", "--cmd", "/bin/sh"},
       "typo/deeper",
       "Error: project directory {project} does not exist\n"},
  };
  link::testing::LoopbackRelay relay;
  for (const auto& c : cases) {
    for (bool paired : {false, true}) {
      SCOPED_TRACE(c.label + (paired ? ", with --relay" : ", without --relay"));
      TempDir home, dir;
      fs::create_directory(dir / "p");
      testing::write_file(dir / "p/notes.txt", "not a program\n");
      for (const auto& [name, text] : std::initializer_list<std::pair<const char*, std::string>>{
               {"no-interpreter", "#!/qv-nonexistent/sh\n"},
               {"locked-interpreter", "#!" + (dir / "p/notes.txt").string() + "\n"},
               {"plain-text", "echo hello\n"}}) {
        testing::write_file(dir / "p" / name, text);
        fs::permissions(dir / "p" / name, fs::perms::owner_all);
      }
      const fs::path project = dir / c.project;
      std::vector<std::string> args = c.launch;
      args.insert(args.end(), {"--project", project.string()});
      if (paired) args.insert(args.end(), {"--relay", relay.url()});
      // PATH holds only the shell's directory: no gemini, no qv-ghost-tool.
      platform::SpawnRequest req{
          QV_BINARY_DIR "/quorvane", args, std::nullopt,
          testing::sh_environment({"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                   "LANG=C", "PATH=/bin"})};
      platform::PipedRunOptions options;
      options.time_limit = std::chrono::seconds(30);
      auto run = run_piped_with_terminal_input(req, options);
      ASSERT_TRUE(run) << run.error().error.message();
      if (run->end != platform::PipedRun::End::Exited) {
        ADD_FAILURE() << "quorvane did not end within 30 s: it went on (to pair with an app) instead of refusing the "
                         "launch";
      } else {
        EXPECT_EQ(run->status.code, 1u);
        ASSERT_TRUE(run->out && run->err);
        EXPECT_EQ(run->out->bytes, "");
        std::string message = c.message;
        if (auto at = message.find("{project}"); at != std::string::npos) message.replace(at, 9, project.string());
        EXPECT_EQ(run->err->bytes.find("Pairing URL"), std::string::npos) << "a pairing was shown";
        EXPECT_EQ(run->err->bytes, message);
      }
      // Nothing written: no .quorvane, no project made up, no recent-session record.
      EXPECT_FALSE(fs::exists(dir / "p/.quorvane"));
      EXPECT_FALSE(fs::exists(dir / "typo"));
      EXPECT_FALSE(fs::exists(home / "config"));
    }
  }
  EXPECT_TRUE(relay.cli_joins().empty()) << "a launch that cannot start still joined the relay";
}

// A launch needs a terminal to type into: with standard input from a pipe or /dev/null the child
// would wait for ever, so every launch is refused at once, before anything is written or paired.
// The GUI host drives its runs without one, and commands that start nothing need none.
TEST(BuiltProgram, ALaunchWithoutATerminalOnStandardInputIsRefusedAtOnce) {
  link::testing::LoopbackRelay relay;
  struct Case {
    std::string label;
    std::vector<std::string> args;  // {project} is the case's project
    std::vector<std::string> env;
    int status;
    std::string err;  // what standard error is; none checked when empty, and then no refusal
  };
  const std::string refusal = "Error: standard input is not a terminal\n";
  const Case cases[] = {
      {"a local shell", {"shell", "--cmd", "/bin/sh", "--project", "{project}"}, {}, 1, refusal},
      {"a paired shell",
       {"shell", "--cmd", "/bin/sh", "--project", "{project}", "--relay", relay.url()},
       {},
       1,
       refusal},
      {"a tool",
       {"tool", "qvtest", "--cmd", "/bin/sh", "--project", "{project}", "--", "-c", "exit 3"},
       {},
       1,
       refusal},
      {"a recent session", {"run", "1"}, {}, 1, refusal},
      {"the launcher", {}, {}, 1, refusal},
      {"the launcher by name", {"tui"}, {}, 1, refusal},
      {"a tool the GUI host drives",
       {"tool", "qvtest", "--cmd", "/bin/sh", "--project", "{project}", "--", "-c", "exit 3"},
       {"QUORVANE_GUI_BRIDGE=1"},
       3,
       ""},
      {"the help", {"--help"}, {}, 0, ""},
      {"the configuration path", {"config", "--path"}, {}, 0, ""},
      {"the recent sessions", {"recent"}, {}, 0, ""},
  };
  for (const auto& c : cases) {
    for (const bool piped : {true, false}) {
      SCOPED_TRACE(c.label + (piped ? ", input from a pipe" : ", input from /dev/null"));
      TempDir home, project;
      const fs::path recent = home / "config/quorvane/recent.json";
      ASSERT_TRUE(
          app::save_recent_store({{"shell-a", "shell", "/bin/sh", {}, project.path(), relay.url(), 2, 1}}, recent));
      std::vector<std::string> args = c.args;
      for (auto& a : args)
        if (a == "{project}") a = project.path().string();
      std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                      "LANG=C", "PATH=/usr/bin:/bin"};
      env.insert(env.end(), c.env.begin(), c.env.end());
      platform::PipedRunOptions options;
      options.time_limit = std::chrono::seconds(30);
      if (piped) options.input = "exit 3\n";
      auto run = platform::run_piped(
          platform::SpawnRequest{QV_BINARY_DIR "/quorvane", args, std::nullopt, testing::sh_environment(env)}, options);
      ASSERT_TRUE(run) << run.error().error.message();
      ASSERT_EQ(run->end, platform::PipedRun::End::Exited) << "quorvane did not end within 30 s";
      ASSERT_TRUE(run->out && run->err);
      EXPECT_EQ(run->status.shell_status(), c.status) << run->err->bytes;
      if (!c.err.empty()) {
        EXPECT_EQ(run->err->bytes, c.err);
        EXPECT_EQ(run->out->bytes, "");
        EXPECT_TRUE(fs::is_empty(project.path())) << "the project was written to";
      } else {
        EXPECT_EQ(run->err->bytes.find("not a terminal"), std::string::npos) << run->err->bytes;
      }
      EXPECT_EQ(app::load_recent_store(recent)->at(0).use_count, 1u);
    }
  }
  EXPECT_TRUE(relay.cli_joins().empty()) << "a launch without a terminal joined the relay";
}

// A parent's signal state is not the program's. With SIGCHLD ignored and the ending signals
// blocked (as `env --ignore-signal --block-signal` leaves them), the child's exit status still
// comes back, and a SIGTERM still ends the run in order.
TEST(BuiltProgram, ASignalStateItsParentLeftCostsNeitherTheExitStatusNorAnEnd) {
  struct Case {
    std::string label;
    std::string script;
    int status;
  };
  const Case cases[] = {
      {"the child's exit", "exit 3", 3},
      {"a SIGTERM to the program", "kill -TERM $PPID; sleep 60", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home, project;
    const std::vector<std::string> env = {"HOME=" + home.path().string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string(), "LANG=C",
                                          "PATH=/usr/bin:/bin", "QUORVANE_GUI_BRIDGE=1"};
    const std::vector<std::string> args = {"--ignore-signal=CHLD",
                                           "--block-signal=HUP,INT,TERM,WINCH,TSTP",
                                           QV_BINARY_DIR "/quorvane",
                                           "tool",
                                           "qvtest",
                                           "--cmd",
                                           "/bin/sh",
                                           "--project",
                                           project.path().string(),
                                           "--",
                                           "-c",
                                           c.script};
    platform::PipedRunOptions options;
    options.time_limit = std::chrono::seconds(30);
    auto run = platform::run_piped(
        platform::SpawnRequest{"/usr/bin/env", args, std::nullopt, testing::sh_environment(env)}, options);
    ASSERT_TRUE(run) << run.error().error.message();
    ASSERT_EQ(run->end, platform::PipedRun::End::Exited) << "quorvane did not end within 30 s";
    ASSERT_TRUE(run->err);
    EXPECT_EQ(run->status.shell_status(), c.status) << run->err->bytes;
  }
}

// `quorvane` with `args` on a pseudo terminal of `size` (its output is a terminal of that width);
// everything it writes until it ends, or nothing after `limit`. The terminal is read from
// `read_late` on: until then it takes only what its buffer holds.
std::optional<std::string> run_in_terminal(const std::vector<std::string>& args, platform::TermSize size,
                                           const std::vector<std::string>& env, std::chrono::seconds limit,
                                           std::chrono::seconds read_late = std::chrono::seconds(0)) {
  auto pty = platform::open_pty(size);
  if (!pty) {
    ADD_FAILURE() << pty.error().message();
    return std::nullopt;
  }
  auto child = platform::spawn_on_tty(platform::SpawnRequest{QV_BINARY_DIR "/quorvane", args, std::nullopt, env},
                                      pty->slave.get());
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return std::nullopt;
  }
  pty->slave.reset();
  auto reader = pty->master.take_reader();
  if (!reader) {
    ADD_FAILURE() << reader.error().message();
    return std::nullopt;
  }
  // The reader sees the end of output once the program has let go of the terminal.
  auto collected = std::async(std::launch::async, [r = std::move(*reader), read_late]() mutable {
    std::this_thread::sleep_for(read_late);
    std::string out;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = r.read(buf);
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  });
  if (!child->wait_exit_for(limit)) {
    (void)child->kill();
    (void)child->wait();
    pty->master.close();
    ADD_FAILURE() << "quorvane did not end within " << limit.count() << " s";
    return std::nullopt;
  }
  (void)child->wait();
  if (collected.wait_for(limit) != std::future_status::ready) {
    pty->master.close();
    ADD_FAILURE() << "the output did not end within " << limit.count() << " s";
    return std::nullopt;
  }
  return collected.get();
}

// Every byte the child wrote is out before quorvane exits, however late its output is read:
// through a pipe (the reader of `quorvane tool t --cmd seq -- 1 12000 | { sleep 6; cat; }`) and
// on a terminal nobody reads for 6 s. The exit status is the child's.
TEST(BuiltProgram, TheChildsLastOutputIsOutBeforeTheExitHoweverLateItIsRead) {
  TempDir home, project;
  const std::vector<std::string> env = testing::sh_environment(
      {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(), "LANG=C"});
  for (const int late : {0, 6}) {
    SCOPED_TRACE("read " + std::to_string(late) + " s late");
    {
      SCOPED_TRACE("through a pipe");
      auto tty = platform::open_pty({80, 24});
      ASSERT_TRUE(tty) << tty.error().message();
      const fs::path status = home / "status";
      std::vector<std::string> run_env = env;
      run_env.push_back("QV_TEST_TTY=" + tty->slave_path);
      platform::PipedRunOptions options;
      options.time_limit = std::chrono::seconds(60);
      auto run = platform::run_piped(
          platform::SpawnRequest{
              "/bin/sh",
              {"-c",
               R"({ "$0" tool t --cmd seq --project "$1" -- 1 12000 <"$QV_TEST_TTY"; echo $? >"$2"; })"
               R"( | { sleep "$3"; cat; } | tail -2)",
               QV_BINARY_DIR "/quorvane", project.path().string(), status.string(), std::to_string(late)},
              std::nullopt,
              run_env},
          options);
      ASSERT_TRUE(run) << run.error().error.message();
      ASSERT_EQ(run->end, platform::PipedRun::End::Exited) << "the pipeline did not end within 60 s";
      ASSERT_TRUE(run->out && run->err);
      EXPECT_EQ(run->out->bytes, "11999\r\n12000\r\n");
      EXPECT_EQ(run->err->bytes, "");
      EXPECT_EQ(testing::read_file(status), "0\n");
    }
    {
      SCOPED_TRACE("on a terminal");
      auto out =
          run_in_terminal({"tool", "t", "--cmd", "seq", "--project", project.path().string(), "--", "1", "15000"},
                          {80, 24}, env, std::chrono::seconds(60), std::chrono::seconds(late));
      ASSERT_TRUE(out);
      std::string lines;
      for (char ch : *out)
        if (ch != '\r') lines += ch;
      std::string want;
      for (int i = 1; i <= 15000; ++i) want += std::to_string(i) + "\n";
      EXPECT_NE(lines.find(want), std::string::npos)
          << "ends with: " << lines.substr(lines.size() - std::min<std::size_t>(lines.size(), 40));
    }
  }
}

// The qr command draws the code to fit the terminal it writes to: where the usual drawing (two
// columns per module) would wrap, half blocks draw two module rows per line in one column per
// module, with the widest quiet zone that fits down to two modules; the code read back from any
// of them is the pairing's, and no line is wider than the terminal. Narrower still, a line says
// so and names the command that writes the image.
TEST(BuiltProgram, TheQrCommandFitsItsDrawingToTheTerminal) {
  TempDir home, project;
  // The usual pairing address gives a code of 53 modules: 61 with the quiet zone, 122 columns.
  const link::PairingSession session = link::new_pairing_session("wss://relay.example.com", "shell");
  ASSERT_TRUE(link::save_pairing_session(link::pairing_session_path(project.path(), "shell"),
                                         link::to_stored(session, link::unix_now_secs())));
  auto code = link::encode_qr(link::pairing_uri(session));
  ASSERT_TRUE(code);
  ASSERT_EQ(code->width, 53);
  const struct {
    std::uint16_t cols;
    bool half_blocks;
    int quiet;  // 0: no drawing fits
  } cases[] = {{200, false, 4}, {122, false, 4}, {121, true, 4}, {80, true, 4}, {61, true, 4}, {60, true, 3},
               {57, true, 2},   {56, true, 0},   {55, true, 0},  {54, true, 0}, {40, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("a terminal of " + std::to_string(c.cols) + " columns");
    auto out =
        run_in_terminal({"qr", "--project", project.path().string()}, {c.cols, 70},
                        testing::sh_environment({"HOME=" + home.path().string(), "LANG=C"}), std::chrono::seconds(30));
    ASSERT_TRUE(out);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out->find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(out->substr(at, end - at));
    ASSERT_GE(lines.size(), 2u) << *out;
    EXPECT_EQ(lines[0], link::pairing_uri(session));
    lines.erase(lines.begin());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (c.quiet == 0) {
      ASSERT_EQ(lines.size(), 1u) << *out;
      EXPECT_EQ(lines[0], "The terminal is too narrow to draw the QR code (" + std::to_string(c.cols) +
                              " columns; it needs 57). For an image to scan, run: quorvane qr --project " +
                              project.path().string() + " --png");
      continue;
    }
    const int side = code->width + 2 * c.quiet;
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.half_blocks ? (side + 1) / 2 : side));
    std::size_t columns = 0;
    auto rows = read_qr_drawing(lines, columns);
    EXPECT_EQ(columns, static_cast<std::size_t>(c.half_blocks ? side : 2 * side));
    EXPECT_LE(columns, c.cols) << "the drawing wraps";
    // The half-block drawing's last line has a light lower half below the code.
    if (c.half_blocks && rows.size() == static_cast<std::size_t>(side) + 1) {
      EXPECT_EQ(rows.back(), std::vector<bool>(static_cast<std::size_t>(side), false));
      rows.pop_back();
    }
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(side));
    for (int r = 0; r < side; ++r) {
      ASSERT_EQ(rows[static_cast<std::size_t>(r)].size(), static_cast<std::size_t>(side)) << "row " << r;
      for (int col = 0; col < side; ++col) {
        const int mr = r - c.quiet, mc = col - c.quiet;
        const bool dark = mr >= 0 && mc >= 0 && mr < code->width && mc < code->width && code->at(mr, mc);
        ASSERT_EQ(rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(col)], dark)
            << "module " << r << "," << col;
      }
    }
  }
}

// The drawing fits the terminal's height too, under the URI, which stays in view, with the
// blank line, the image's line (with --png) and the cursor's line below it; where it cannot, a
// line says so and names the command that writes the image. A terminal that reports no size
// (0x0, as serial consoles do, or a single side of 0) is taken as 80x24.
TEST(BuiltProgram, TheQrCommandKeepsItsDrawingAndTheUriOnTheScreen) {
  TempDir home, project;
  const link::PairingSession session = link::new_pairing_session("wss://relay.example.com", "shell");
  ASSERT_TRUE(link::save_pairing_session(link::pairing_session_path(project.path(), "shell"),
                                         link::to_stored(session, link::unix_now_secs())));
  auto code = link::encode_qr(link::pairing_uri(session));
  ASSERT_TRUE(code);
  ASSERT_EQ(code->width, 53);
  ASSERT_EQ(link::pairing_uri(session).size(), 164u);  // 3 lines at 80 columns, 2 at 100, 1 at 200
  const struct {
    std::uint16_t cols, rows;
    bool png;
    int quiet;  // 0: no drawing fits; -1: two-space blocks, 4 modules
    std::string refusal;
  } cases[] = {
      {80, 36, false, 4, ""},
      {80, 35, false, 3, ""},
      {80, 34, false, 2, ""},
      {80, 33, false, 0, "The terminal is too short to draw the QR code under the URL (33 rows; it needs 34)."},
      {0, 0, false, 0, "The terminal is too short to draw the QR code under the URL (24 rows; it needs 34)."},
      {0, 70, false, 0, "The terminal is too short to draw the QR code under the URL (24 rows; it needs 34)."},
      {100, 0, false, 0, "The terminal is too short to draw the QR code under the URL (24 rows; it needs 34)."},
      {200, 64, false, -1, ""},
      {200, 63, false, 4, ""},
      {200, 65, true, -1, ""},
      {200, 64, true, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + (c.png ? " --png" : ""));
    std::vector<std::string> args = {"qr", "--project", project.path().string()};
    if (c.png) args.push_back("--png");
    auto out = run_in_terminal(args, {c.cols, c.rows},
                               testing::sh_environment({"HOME=" + home.path().string(), "LANG=C.UTF-8"}),
                               std::chrono::seconds(30));
    ASSERT_TRUE(out);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out->find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(out->substr(at, end - at));
    ASSERT_GE(lines.size(), 2u) << *out;
    EXPECT_EQ(lines[0], link::pairing_uri(session));
    // All of it on the screen: every line's rows, and the cursor's line under the last.
    const int cols = c.cols ? c.cols : 80, rows = c.rows ? c.rows : 24;
    int used = 1;
    for (const auto& line : lines) {
      int width = 0;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
          i = line.find('m', i);
        } else if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
          ++width;
        }
      }
      if (line.starts_with("\x1b[")) {
        EXPECT_LE(width, cols) << "the drawing wraps";
      }
      used += std::max(1, (width + cols - 1) / cols);
    }
    if (c.quiet != 0) {
      EXPECT_LE(used, rows) << *out;
    }
    lines.erase(lines.begin());
    if (c.png) {
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with("pairing QR PNG: ")) << *out;
      lines.pop_back();
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (c.quiet == 0) {
      ASSERT_EQ(lines.size(), 1u) << *out;
      EXPECT_EQ(lines[0],
                c.refusal + " For an image to scan, run: quorvane qr --project " + project.path().string() + " --png");
      continue;
    }
    const int quiet = c.quiet < 0 ? 4 : c.quiet;
    const int side = code->width + 2 * quiet;
    std::size_t columns = 0;
    auto drawn = read_qr_drawing(lines, columns);
    EXPECT_EQ(columns, static_cast<std::size_t>(c.quiet < 0 ? 2 * side : side));
    if (drawn.size() == static_cast<std::size_t>(side) + 1) drawn.pop_back();
    ASSERT_EQ(drawn.size(), static_cast<std::size_t>(side));
    for (int r = 0; r < side; ++r) {
      ASSERT_EQ(drawn[static_cast<std::size_t>(r)].size(), static_cast<std::size_t>(side)) << "row " << r;
      for (int col = 0; col < side; ++col) {
        const int mr = r - quiet, mc = col - quiet;
        const bool dark = mr >= 0 && mc >= 0 && mr < code->width && mc < code->width && code->at(mr, mc);
        ASSERT_EQ(drawn[static_cast<std::size_t>(r)][static_cast<std::size_t>(col)], dark)
            << "module " << r << "," << col;
      }
    }
  }
}

// Only Linux's variables choose the configuration directory: the Windows ones are no home, and
// a relative XDG_CONFIG_HOME or HOME would follow whatever directory the program starts in.
TEST(BuiltProgram, TheConfigDirectoryFollowsLinuxRulesOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> env;  // {home} is the home directory
    bool home_dir;                 // the answer is {home}/.config/quorvane/config.json
    std::string err;
  };
  const std::string no_dir = "Error: HOME is not set and XDG_CONFIG_HOME is not an absolute path\n";
  const Case cases[] = {
      {"APPDATA", {"APPDATA=/tmp/x", "HOME={home}"}, true, ""},
      {"USERPROFILE", {"USERPROFILE=/tmp/u", "HOME={home}"}, true, ""},
      {"relative XDG_CONFIG_HOME", {"XDG_CONFIG_HOME=rel/cfg", "HOME={home}"}, true, ""},
      {"only APPDATA", {"APPDATA=/tmp/x", "USERPROFILE=/tmp/u"}, false, no_dir},
      {"relative HOME", {"HOME=rel"}, false, no_dir},
      {"relative HOME and XDG_CONFIG_HOME", {"XDG_CONFIG_HOME=rel/cfg", "HOME=rel"}, false, no_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, cwd;
    std::vector<std::string> env{"LANG=C", "PATH=/usr/bin:/bin"};
    for (std::string e : c.env) {
      if (const size_t at = e.find("{home}"); at != std::string::npos) e.replace(at, 6, home.path().string());
      env.push_back(e);
    }
    platform::PipedRunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto run = platform::run_piped(
        platform::SpawnRequest{QV_BINARY_DIR "/quorvane", {"config", "--path"}, cwd.path().string(), env}, options);
    ASSERT_TRUE(run) << run.error().error.message();
    ASSERT_EQ(run->end, platform::PipedRun::End::Exited) << "timed out after 60 s waiting for `config --path`";
    ASSERT_TRUE(run->out && run->err);
    EXPECT_EQ(run->out->bytes, c.home_dir ? (home / ".config/quorvane/config.json").string() + "\n" : "");
    EXPECT_EQ(run->err->bytes, c.err);
    EXPECT_EQ(run->status.code, c.home_dir ? 0u : 1u);
    EXPECT_TRUE(fs::is_empty(cwd.path()));
  }
}

// A relay address may carry a password: the terminal and the log show it as "***", and the log
// says why the first connection failed (the message sends the user there).
TEST(BuiltProgram, AFailedRelayConnectionIsLoggedWithoutThePassword) {
  const struct {
    std::string relay;
    std::string said;  // in the error shown
    bool logged;       // the failure reaches the log (an address refused before it is opened does not)
  } cases[] = {
      {"ws://user:secret@127.0.0.1:1/", "failed to connect relay ws://user:***@127.0.0.1:1/ws?room_id=", true},
      {"ws://user:secret@127.0.0.1:0/", "relay address `ws://user:***@127.0.0.1:0/` has the port `0`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    TempDir home, project;
    auto out = run_in_terminal({"shell", "--cmd", "/bin/sh", "--project", project.path().string(), "--relay", c.relay},
                               {100, 40},
                               testing::sh_environment({"HOME=" + home.path().string(),
                                                        "XDG_CONFIG_HOME=" + (home / "config").string(), "LANG=C"}),
                               std::chrono::seconds(60));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->find("secret"), std::string::npos) << *out;
    EXPECT_NE(out->find(c.said), std::string::npos) << *out;
    const fs::path log = project / ".quorvane/cli.log";
    if (!c.logged) {
      EXPECT_FALSE(fs::exists(log));
      continue;
    }
    const std::string text = testing::read_file(log);
    EXPECT_NE(text.find(" ERROR quorvane: initial relay connection failed; /bin/sh was not started. Start or check "
                        "the relay, then run quorvane again: failed to connect relay ws://user:***@127.0.0.1:1/ws?"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(BuiltProgram, ForgetSaysWhatItWaitsForOnceTheWaitPassesASecond) {
  struct Case {
    std::string lang;
    bool held;
    std::string forgot;
    std::string said;  // {} is the lock file
  };
  const Case cases[] = {
      {"C", true, "forgot shell-a\n", "waiting for another quorvane process to release {}...\n"},
      {"zh_CN.UTF-8", true, "已删除 shell-a\n", "正在等待另一个 quorvane 进程释放 {}……\n"},
      {"C", false, "forgot shell-a\n", ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    const fs::path recent = home / ".config/quorvane/recent.json";
    const fs::path lock_file = home / ".config/quorvane/recent.json.lock";
    ASSERT_TRUE(app::save_recent_store({{"shell-a", "shell", "sh", {}, "/w/a", "ws://r", 2, 1},
                                        {"shell-b", "shell", "sh", {}, "/w/b", "ws://r", 1, 1}},
                                       recent));
    std::optional<testing::LockHolder> holder;
    if (c.held) holder.emplace(lock_file);
    // Standard error goes to a file, to be watched while the program runs.
    const fs::path err_file = home / "stderr";
    platform::PipedRunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto running = std::async(std::launch::async, [&] {
      return platform::run_piped(
          platform::SpawnRequest{"sh",
                                 {"-c", "exec \"$0\" forget 1 2>\"$1\"", QV_BINARY_DIR "/quorvane", err_file.string()},
                                 std::nullopt,
                                 {"HOME=" + home.path().string(), "LANG=" + c.lang, "PATH=/usr/bin:/bin"}},
          options);
    });
    std::string said = c.said;
    if (const size_t at = said.find("{}"); at != std::string::npos) said.replace(at, 2, lock_file.string());
    if (c.held) {
      EXPECT_TRUE(testing::eventually([&] { return testing::read_file(err_file) == said; },
                                      "`forget` to say what it waits for", std::chrono::seconds(30)))
          << testing::read_file(err_file);
      holder->release();
    }
    auto run = running.get();
    ASSERT_TRUE(run) << run.error().error.message();
    ASSERT_EQ(run->end, platform::PipedRun::End::Exited) << "timed out after 60 s waiting for `forget 1`";
    EXPECT_TRUE(run->status.success()) << testing::read_file(err_file);
    ASSERT_TRUE(run->out);
    EXPECT_EQ(run->out->bytes, c.forgot);
    EXPECT_EQ(testing::read_file(err_file), said);
    auto left = app::load_recent_store(recent);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->at(0).id, "shell-b");
  }
}

}  // namespace program_test
}  // namespace qv::cli
