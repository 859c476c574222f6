/*
 * Runs pty_output_pump against a real shell on a pty, so that replies have to travel through the
 * terminal back to the child. run_pump starts the child, collects both outputs through callbacks
 * and runs the pump on the calling thread, while a second thread waits for the child and then
 * closes the master to end the output.
 */
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "session/output_pump.hpp"
#include "support/deadline.hpp"

namespace qv::session {
namespace output_pump_test {

// The title slot and mouse modes are shared with the pump, so a test can read what it left there
// after it returns.
struct PumpRun {
  std::string local;
  std::string remote;
  Result<void> result;
  std::shared_ptr<TitleSlot> title = std::make_shared<TitleSlot>();
  std::shared_ptr<SharedMouseModes> mouse = std::make_shared<SharedMouseModes>();
};

struct PumpSetup {
  bool tui = false;
  bool codex = false;
  bool opencode = false;
  std::optional<PaletteState> palette;
  std::size_t remote_capacity = SIZE_MAX;  // sends accepted before the queue reports closed
};

// Runs `sh -c script` on a real pty with the pump reading it, until the child's output ends.
PumpRun run_pump(const std::string& script, const PumpSetup& setup) {
  PumpRun run;
  auto pty = platform::open_pty({120, 40});
  EXPECT_TRUE(pty.ok());
  auto child =
      platform::spawn_on_tty({"sh", {"-c", script}, std::nullopt, platform::current_environment()}, pty->slave.get());
  EXPECT_TRUE(child.ok());
  // The child now holds the slave; a copy kept open here would keep the terminal in use after the
  // child exits.
  pty->slave.reset();
  OutputPumpInputs in;
  in.query_palette = setup.palette;
  // Reader and writer must be taken before the master is moved into the waiter thread.
  in.reader = pty->master.take_reader().value();
  in.input = PtyInput::start(pty->master.take_writer().value()).value();
  in.title = run.title;
  in.mouse = run.mouse;
  in.size = std::make_shared<PtySizeCells>(platform::TermSize{120, 40});
  in.codex_card = setup.codex;
  in.tui_agent = setup.tui;
  in.track_mouse = setup.opencode;
  std::size_t sends = 0;
  in.send_remote = [&](std::string bytes) {
    // The count before this send is compared, so a capacity of 0 refuses the very first one.
    if (sends++ >= setup.remote_capacity) return false;
    run.remote += bytes;
    return true;
  };
  in.write_local = [&](std::string_view bytes) {
    run.local += bytes;
    return 0;
  };
  // The pump's writer keeps the pty open, so the end comes when the master closes after exit.
  std::thread waiter([&, c = *child, m = std::move(pty->master)]() mutable {
    (void)c.wait();
    m.close();
  });
  {
    using namespace std::chrono_literals;
    // Killing the child lets the waiter close the master, which in turn ends a stuck pump. The
    // block ends the watchdog before the join.
    testing::Watchdog deadline(30s, "the end of the child's output: " + script,
                               [c = *child]() mutable { (void)c.kill(); });
    run.result = pty_output_pump(std::move(in));
  }
  // The pump can return before the child exits, as when the queue closes, so the thread must still
  // be joined here.
  waiter.join();
  return run;
}

TEST(OutputPump, AnswersQueriesThroughThePtyAndSplitsTheRest) {
  // The child asks, reads the answers back raw, and prints them in hex.
  const std::string script =
      "stty raw -echo; printf 'A\\033[6nB\\033[c\\033]0;title\\007\\033]11;?\\007'; "
      "head -c 39 | od -An -tx1 | tr -d ' \\n'; printf '\\nEND'";
  // The 39 bytes read by head are the three replies together: 6 + 9 + 24. If a reply changes
  // length, the script's number must change with it, or head waits for more or cuts the last one
  // off.
  PumpSetup codex{true, true, false, light_palette()};
  auto run = run_pump(script, codex);
  ASSERT_TRUE(run.result.ok());
  // ESC[1;1R, ESC[?62;22c, ESC]11;rgb:ffff/ffff/ffff BEL
  EXPECT_NE(run.local.find("1b5b313b31521b5b3f36323b3232631b5d31313b7267623a666666662f666666662f6666666607"),
            std::string::npos)
      << run.local;
  EXPECT_TRUE(run.local.starts_with("AB")) << run.local;
  EXPECT_TRUE(run.local.ends_with("END")) << run.local;
  EXPECT_NE(run.remote.find("AB\x1b]0;title\x07"), std::string::npos);
  EXPECT_TRUE(run.remote.ends_with("END"));
  EXPECT_FALSE(run.title->last_title.has_value());
}

TEST(OutputPump, TracksMouseModesForOpencodeOnly) {
  const std::string script = "printf '\\033[?1000;1006h'";
  auto opencode = run_pump(script, {true, false, true, std::nullopt});
  EXPECT_EQ(read_wheel_encoding(opencode.mouse->state), WheelEncoding::Sgr);
  auto other = run_pump(script, {true, false, false, std::nullopt});
  EXPECT_EQ(read_wheel_encoding(other.mouse->state), WheelEncoding::Disabled);
}

TEST(OutputPump, DeliversHeldBytesAtTheEndAndStopsQuietlyWhenTheQueueCloses) {
  // These are the first two bytes of a three-byte character. They can't be completed, so they must
  // come out unchanged when the output ends.
  auto held = run_pump("printf 'x\\342\\225'", {false, true, false, std::nullopt});
  ASSERT_TRUE(held.result.ok());
  EXPECT_EQ(held.local, "x\xE2\x95");
  EXPECT_EQ(held.remote, "x\xE2\x95");

  // The sleep puts the words in separate reads. "one" is written locally before its remote send is
  // refused; the pump then stops without an error, so "two" never appears.
  auto closed = run_pump("printf one; sleep 0.2; printf two", {false, false, false, std::nullopt, 0});
  EXPECT_TRUE(closed.result.ok());
  EXPECT_EQ(closed.remote, "");
  EXPECT_EQ(closed.local, "one");
}

}  // namespace output_pump_test
}  // namespace qv::session
