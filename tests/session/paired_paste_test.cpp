#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "session/input_task.hpp"
#include "session/relay_harness.hpp"
#include "support/fs.hpp"
#include "support/relay_test_util.hpp"

namespace qv::session {
namespace paired_paste_test {

using namespace std::chrono_literals;

std::uintmax_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A paste into a child that is busy for a while before it reads, over the loopback relay: each
// event reaches the child exactly once and in order, each is acknowledged once written, with no
// further input from the app and without a single reconnect.
TEST(PairedPaste, APasteIntoABusyChildIsWrittenAndAcknowledgedAsTheChildReads) {
  struct Case {
    const char* what;
    std::size_t event_bytes;
    std::uint64_t events;
  };
  const Case cases[] = {
      // The pty's backlog takes the first ones; the last waits for the child behind them.
      {"the end of a paste beyond the pty's backlog", 300u << 10, 5},
      // More than the session holds for the child: the relay connection keeps the rest.
      {"a paste beyond what the session holds", 512u << 10,
       (kPtyInputBacklogBytes + kHeldInputBytes) / (512u << 10) + 4},
  };
  (void)link::testing::relay_test_log();  // this binary's log, opened before any session
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::testing::TempDir dir;
    const auto sink = dir.path() / "pasted";
    // Raw, so the terminal passes every byte as it is; busy first, as after typing `sleep`. Its
    // "ready" comes after the switch: before it the line discipline keeps 4095 bytes of a line.
    qv::LaunchTarget target{"/bin/sh",
                            {"-c", "stty raw -echo; echo ready; sleep 2; exec cat > '" + sink.string() + "'"},
                            "tool",
                            dir.path(),
                            std::nullopt};
    auto mark = link::testing::log_mark();
    test::RelaySessionHarness s(target, RunnerOptions{});
    s.send(proto::ResumeV2{});
    if (!s.read_until([&] { return s.shows("ready"); }, "the child to be ready")) return;

    std::string pasted;
    for (std::uint64_t seq = 1; seq <= c.events; ++seq) {
      // Each event distinct, so a lost, repeated or reordered one shows in what the child got.
      std::string event(c.event_bytes, static_cast<char>('a' + seq % 26));
      event.replace(0, std::to_string(seq).size(), std::to_string(seq));
      pasted += event;
      s.type(seq, event);
    }
    auto acked = [&] {
      for (auto it = s.received.rbegin(); it != s.received.rend(); ++it)
        if (auto* a = std::get_if<proto::InputAckV2>(&*it)) return a->highest_contiguous_input_seq;
      return std::uint64_t{0};
    };
    if (!s.read_until([&] { return acked() >= c.events; }, "every pasted event to be acknowledged")) return;

    auto end = std::chrono::steady_clock::now() + 30s;
    while (file_size_or_zero(sink) < pasted.size() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    auto got = read_file(sink);
    EXPECT_EQ(got.size(), pasted.size()) << "waited 30 s for the child to get every pasted byte";
    EXPECT_TRUE(got == pasted) << "the child got the paste out of order or twice";
    EXPECT_EQ(s.relay().cli_joins().size(), 1u) << "the program reconnected during the paste";
    auto log = link::testing::log_since(mark);
    EXPECT_EQ(log.find("sequence gap"), std::string::npos) << log;

    qv::testing::kill_child_processes();
    auto result = s.finish();
    ASSERT_TRUE(result);
  }
}

// A child that reads its input only once the test lets it (`go`), into `sink`, at once or slowly;
// raw, so every byte arrives as it is sent.
struct WaitingChild {
  qv::testing::TempDir dir;
  std::filesystem::path sink = dir.path() / "got";
  std::filesystem::path go = dir.path() / "go";
  bool slow = false;  // 64 KiB at a time, with a pause between
  qv::LaunchTarget target() const {
    std::string reader = slow ? "while head -c 65536 >> '" + sink.string() + "'; do sleep 0.02; done"
                              : "exec cat > '" + sink.string() + "'";
    return {"/bin/sh",
            {"-c", "stty raw -echo; echo ready; while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; " + reader},
            "tool",
            dir.path(),
            std::nullopt};
  }
  void let_read() const { std::ofstream(go).put('\n'); }
  // Waits (up to 30 s) for `want` bytes, then 300 ms for any more, and returns what came.
  std::string got(std::size_t want) const {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (file_size_or_zero(sink) < want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    return read_file(sink);
  }
};

// Pasted events, each one distinct, so a lost, repeated or reordered one shows.
std::vector<std::string> paste_events(std::size_t count, std::size_t bytes) {
  std::vector<std::string> out;
  for (std::size_t seq = 1; seq <= count; ++seq) {
    std::string event(bytes, static_cast<char>('a' + seq % 26));
    event.replace(0, std::to_string(seq).size(), std::to_string(seq));
    out.push_back(std::move(event));
  }
  return out;
}

std::string joined(const std::vector<std::string>& events, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += events[i];
  return out;
}

// The highest acknowledgement for `stream` since the message at `from`.
std::uint64_t acked(const test::RelaySessionHarness& s, std::string_view stream = "app", std::size_t from = 0) {
  std::uint64_t top = 0;
  for (std::size_t i = from; i < s.received.size(); ++i)
    if (auto* a = std::get_if<proto::InputAckV2>(&s.received[i]); a && a->input_stream_id == stream)
      top = std::max(top, a->highest_contiguous_input_seq);
  return top;
}

template <class T>
bool is(const proto::PlainMsg& m) {
  return std::holds_alternative<T>(m);
}

// A message since the one at `from` meets `pred`.
template <class Pred>
bool since(const test::RelaySessionHarness& s, std::size_t from, Pred pred) {
  return std::any_of(s.received.begin() + static_cast<std::ptrdiff_t>(from), s.received.end(), pred);
}

bool log_shows(std::size_t mark, std::string_view line, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (link::testing::log_since(mark).find(line) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

constexpr std::size_t kPasteEvent = 512u << 10;

// While a 6 MiB paste waits for a child that does not read, the user's keys are not stuck behind
// it: Ctrl+G switches at once, typed keys reach the child right after the event under way, and in
// Local mode the rest of the paste waits, unwritten, until the app is on again; then it arrives
// once, in order, and is acknowledged.
TEST(PairedPaste, TheLocalKeyboardIsNeverStuckBehindTheAppsInput) {
  (void)link::testing::relay_test_log();
  WaitingChild child;
  test::RelaySessionHarness s(child.target(), RunnerOptions{}, platform::TermSize{80, 24});
  s.send(proto::ResumeV2{});
  if (!s.read_until([&] { return s.shows("ready"); }, "the child to be ready")) return;
  auto events = paste_events(12, kPasteEvent);
  for (std::size_t i = 0; i < events.size(); ++i) s.type(i + 1, events[i]);
  // The child's input has taken what it holds: the rest waits in the session.
  if (!s.read_until([&] { return acked(s) >= 2; }, "the child's input to take the paste's start")) return;

  auto mark = link::testing::log_mark();
  s.type_locally("LOCAL");
  std::this_thread::sleep_for(100ms);  // a read of its own, as typed
  s.type_locally("\x07");
  EXPECT_TRUE(log_shows(mark, "entering LocalMode from Ctrl-G", 10s))
      << "waited 10 s for Ctrl+G to switch while the child does not read";
  EXPECT_EQ(file_size_or_zero(child.sink), 0u) << "the child read before the test let it";

  // The event under way is finished, the user's keys follow, the app's input waits.
  child.let_read();
  auto local = child.got(kPasteEvent + 5);
  EXPECT_EQ(local.size(), kPasteEvent + 5) << "in Local mode the child got more or less than its keys";
  EXPECT_TRUE(local == events[0] + "LOCAL") << "the user's keys are not right after the event under way";

  // Back to Remote: the program connects again, the app resumes and resends what it has no
  // acknowledgement for (the connection was closed with some of it on the way).
  std::size_t rejoins = s.rejoined_at.size();
  s.type_locally("\x07");
  if (!s.read_until([&] { return s.rejoined_at.size() > rejoins; }, "the program's connection in Remote mode")) return;
  s.send_resume();
  for (std::size_t seq = acked(s) + 1; seq <= events.size(); ++seq) s.type(seq, events[seq - 1]);
  if (!s.read_until([&] { return acked(s) >= events.size(); }, "every pasted event to be acknowledged")) return;
  auto all = child.got(kPasteEvent * events.size() + 5);
  EXPECT_EQ(all.size(), kPasteEvent * events.size() + 5);
  EXPECT_TRUE(all == events[0] + "LOCAL" + joined(events, 1, events.size())) << "the paste came out of order or twice";

  qv::testing::kill_child_processes();
  ASSERT_TRUE(s.finish());
}

// The Ctrl-C rule holds while the app's paste waits for a child that does not read: two Ctrl+C
// in a row end it at once.
TEST(PairedPaste, TwoCtrlCEndAChildThatAPasteWaitsFor) {
  (void)link::testing::relay_test_log();
  WaitingChild child;
  test::RelaySessionHarness s(child.target(), RunnerOptions{}, platform::TermSize{80, 24});
  s.send(proto::ResumeV2{});
  if (!s.read_until([&] { return s.shows("ready"); }, "the child to be ready")) return;
  auto events = paste_events(12, kPasteEvent);
  for (std::size_t i = 0; i < events.size(); ++i) s.type(i + 1, events[i]);
  if (!s.read_until([&] { return acked(s) >= 2; }, "the child's input to take the paste's start")) return;
  s.type_locally("\x03");
  std::this_thread::sleep_for(200ms);
  s.type_locally("\x03");
  s.read_until([&] { return s.got<proto::ProcessExit>(); }, "the child's end after two Ctrl+C", 10s);
  ASSERT_TRUE(s.finish());
}

// Lines of text making up `count` pasted events of `bytes` each: a terminal that reads lines
// takes them until its buffer is full, then nothing more.
std::vector<std::string> pasted_lines(std::size_t count, std::size_t bytes) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string event;
    while (event.size() < bytes) event += "# " + std::string(97, 'x') + "\n";
    event.resize(bytes - 1);
    out.push_back(event + "\n");
  }
  return out;
}

// One local Ctrl+C interrupts a child whose terminal turns it into SIGINT, as the line discipline
// would, also while a 6 MiB paste of the app waits for the child: what waits unread is dropped
// and the signal goes at once, as with nothing waiting.
TEST(PairedPaste, ALocalCtrlCInterruptsAChildThatAPasteWaitsFor) {
  (void)link::testing::relay_test_log();
  for (bool pasted : {false, true}) {
    SCOPED_TRACE(pasted ? "a 6 MiB paste waits" : "nothing waits");
    qv::testing::TempDir dir;
    const qv::LaunchTarget sleeper{"/bin/sh", {"-c", "echo ready; exec sleep 120"}, "tool", dir.path(), std::nullopt};
    test::RelaySessionHarness s(sleeper, RunnerOptions{}, platform::TermSize{80, 24});
    s.send(proto::ResumeV2{});
    if (!s.read_until([&] { return s.shows("ready"); }, "the child to be ready")) return;
    if (pasted) {
      auto events = pasted_lines(12, kPasteEvent);
      for (std::size_t i = 0; i < events.size(); ++i) s.type(i + 1, events[i]);
      if (!s.read_until([&] { return acked(s) >= 2; }, "the child's input to take the paste's start")) return;
    }
    s.type_locally("\x03");
    if (!s.read_until([&] { return s.got<proto::ProcessExit>(); }, "the child's end after one Ctrl+C", 20s)) return;
    ASSERT_TRUE(s.finish());
  }
}

// Where the child's terminal is raw, a local Ctrl+C is its input like any key: right after the
// app's event under way, ahead of the rest of the paste.
TEST(PairedPaste, ALocalCtrlCToARawChildIsInputInItsPlace) {
  (void)link::testing::relay_test_log();
  WaitingChild child;
  test::RelaySessionHarness s(child.target(), RunnerOptions{}, platform::TermSize{80, 24});
  s.send(proto::ResumeV2{});
  if (!s.read_until([&] { return s.shows("ready"); }, "the child to be ready")) return;
  auto events = paste_events(4, kPasteEvent);
  for (std::size_t i = 0; i < events.size(); ++i) s.type(i + 1, events[i]);
  if (!s.read_until([&] { return acked(s) >= 2; }, "the child's input to take the paste's start")) return;
  s.type_locally("\x03");
  std::this_thread::sleep_for(200ms);  // taken before the child reads
  child.let_read();
  auto got = child.got(kPasteEvent * events.size() + 1);
  EXPECT_EQ(got.size(), kPasteEvent * events.size() + 1);
  EXPECT_TRUE(got == events[0] + "\x03" + joined(events, 1, events.size()))
      << "Ctrl+C was not the child's input right after the event under way";
  qv::testing::kill_child_processes();
  ASSERT_TRUE(s.finish());
}

// App A pastes into a busy child, app B joins with keys of its own and resumes on its own stream,
// then A comes back with new keys, resumes at its last acknowledgement and resends: what was
// held of A's paste is written once, and A's resend is acknowledged, not written again.
TEST(PairedPaste, HeldInputOfAStreamThatWasLeftIsWrittenOnce) {
  (void)link::testing::relay_test_log();
  WaitingChild child;
  test::RelaySessionHarness s(child.target(), RunnerOptions{});
  s.send(proto::ResumeV2{});
  if (!s.read_until([&] { return s.shows("ready"); }, "the child to be ready")) return;
  auto events = paste_events(7, kPasteEvent);
  for (std::size_t i = 0; i < events.size(); ++i) s.type(i + 1, events[i]);
  if (!s.read_until([&] { return acked(s) >= 2; }, "the child's input to take the paste's start")) return;
  // Answered after every event before it: all of A's paste is in, and all that was sent to A.
  const std::size_t asked = s.received.size();
  s.send(proto::Heartbeat{});
  if (!s.read_until([&] { return since(s, asked, is<proto::Heartbeat>); }, "A's heartbeat answer")) return;
  const std::uint64_t seen = acked(s);
  ASSERT_LT(seen, events.size()) << "nothing of the paste is held";

  // Frames the program sealed for the app before it learnt of the next one's join may still be
  // on the way, and the new app cannot open them, as a real app could not: counted, not failed on.
  s.count_unopened = true;
  s.app_rejoin_with_new_keys();  // app B
  proto::ResumeV2 b;
  b.input_stream_id = "b";
  s.send(b);
  s.type(1, "B", "b");  // held behind A's paste: the child reads nothing yet
  // B leaves once it has its screen, so nothing sealed for B is left on the way to A.
  const std::size_t b_joined = s.rejoined_at.back();
  if (!s.read_until([&] { return since(s, b_joined, is<proto::TerminalSnapshotV2>); }, "B's snapshot")) return;

  s.app_rejoin_with_new_keys();  // app A again, with new keys
  std::size_t back = s.received.size();
  proto::ResumeV2 a;
  a.input_stream_id = "app";
  a.last_input_ack = seen;
  s.send(a);
  for (std::uint64_t seq = seen + 1; seq <= events.size(); ++seq) s.type(seq, events[seq - 1]);
  child.let_read();
  if (!s.read_until([&] { return acked(s, "app", back) >= events.size(); }, "A's resend to be acknowledged")) return;
  auto got = child.got(kPasteEvent * events.size() + 1);
  EXPECT_EQ(got.size(), kPasteEvent * events.size() + 1) << "held input was lost or written twice";
  EXPECT_TRUE(got == joined(events, 0, events.size()) + "B") << "the child got the input out of order";

  qv::testing::kill_child_processes();
  ASSERT_TRUE(s.finish());
}

// A paste many times what the session holds, into a child that reads slowly once the session
// holds all it may: reading from the relay stops and starts again many times while the child
// works through it, and the log says so once.
TEST(PairedPaste, ALongPasteTellsOnceThatReadingFromTheRelayPauses) {
  (void)link::testing::relay_test_log();
  WaitingChild child;
  child.slow = true;
  auto mark = link::testing::log_mark();
  test::RelaySessionHarness s(child.target(), RunnerOptions{});
  s.send(proto::ResumeV2{});
  if (!s.read_until([&] { return s.shows("ready"); }, "the child to be ready")) return;
  auto events = paste_events(3 * (kPtyInputBacklogBytes + kHeldInputBytes) / kPasteEvent, kPasteEvent);
  // The app's writes wait while the program does not read the relay: a thread of their own.
  std::thread app([&] {
    for (std::size_t i = 0; i < events.size(); ++i) s.type(i + 1, events[i]);
  });
  const std::string_view paused = "reading from the relay pauses until it reads";
  bool told = log_shows(mark, paused, 60s);
  child.let_read();
  app.join();
  EXPECT_TRUE(told) << "waited 60 s for reading from the relay to pause";
  if (!s.read_until([&] { return acked(s) >= events.size(); }, "every pasted event to be acknowledged", 60s)) return;
  auto got = child.got(kPasteEvent * events.size());
  EXPECT_EQ(got.size(), kPasteEvent * events.size());
  EXPECT_TRUE(got == joined(events, 0, events.size())) << "the child got the paste out of order or twice";

  auto log = link::testing::log_since(mark);
  std::size_t lines = 0;
  for (auto at = log.find(paused); at != std::string::npos; at = log.find(paused, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u);

  qv::testing::kill_child_processes();
  ASSERT_TRUE(s.finish());
}

}  // namespace paired_paste_test
}  // namespace qv::session
