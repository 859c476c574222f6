#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/pty.hpp"
#include "session/pty_input.hpp"
#include "support/deadline.hpp"
#include "raw_pty.hpp"

namespace qv::session {
namespace pty_input_test {

using namespace std::chrono_literals;

// A pty whose child side nobody reads until the test does; raw, so bytes arrive as written.
struct QuietChild {
  platform::PtyPair pty = test::open_raw_pty();
  std::shared_ptr<PtyInput> input(std::size_t limit) {
    return PtyInput::start(pty.master.take_writer().value(), limit).value();
  }
  // Reads `want` bytes (false after 10 s).
  bool read(std::size_t want, std::string& into) {
    auto end = std::chrono::steady_clock::now() + 10s;
    char buf[65536];
    while (into.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{pty.slave.get(), POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      auto n = ::read(pty.slave.get(), buf, std::min(sizeof buf, want - into.size()));
      if (n <= 0) return false;
      into.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
};

// Waits until `pred` holds (false after 10 s).
template <class Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The user's keys at the child's terminal's signal keys: with ISIG each one acts and, unless
// NOFLSH, drops what came before it; every other byte is input, in order.
TEST(PtyInput, SignalKeysAreCutFromTheKeysAsTheTerminalHasThem) {
  platform::LineSignalKeys cooked;
  cooked.isig = true;
  cooked.intr = '\x03';
  cooked.quit = '\x1c';
  cooked.susp = '\x1a';
  platform::LineSignalKeys noflsh = cooked;
  noflsh.noflsh = true;
  platform::LineSignalKeys raw = cooked;
  raw.isig = false;
  platform::LineSignalKeys no_intr = cooked;
  no_intr.intr.reset();
  struct Case {
    const char* name;
    const platform::LineSignalKeys& line;
    std::string bytes;
    std::string keys;
    std::string input;
    bool discard;
  };
  const Case cases[] = {
      {"no key", cooked, "ls\r", "", "ls\r", false},
      {"interrupt", cooked, "\x03", "\x03", "", true},
      {"what follows the last key is input", cooked,
       "ab\x03"
       "cd\x1a"
       "ef",
       "\x03\x1a", "ef", true},
      {"quit", cooked, "x\x1c", "\x1c", "", true},
      {"NOFLSH keeps the rest in order", noflsh,
       "ab\x03"
       "cd",
       "\x03", "abcd", false},
      {"ISIG off: plain input", raw,
       "ab\x03"
       "cd",
       "",
       "ab\x03"
       "cd",
       false},
      {"a disabled key is plain input", no_intr, "\x03", "", "\x03", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cut = cut_signal_keys(c.bytes, c.line);
    EXPECT_EQ(cut.keys, c.keys);
    EXPECT_EQ(cut.input, c.input);
    EXPECT_EQ(cut.discard, c.discard);
  }
}

TEST(PtyInput, ChunksArriveWholeAndInOrderAndTheBacklogIsBounded) {
  QuietChild child;
  // Far more than the pty itself buffers, so the writer is stuck until the child reads. The
  // terminal may take its share at once; the rest is queued whole.
  const std::size_t limit = 256u << 10;
  auto input = child.input(limit);
  const std::string first(400u << 10, 'a');
  EXPECT_EQ(input->try_push(first), PtyInput::Queued::Yes);  // below the limit: taken whole
  EXPECT_EQ(input->try_push("b"), PtyInput::Queued::Full);
  EXPECT_LE(input->backlog(), first.size());
  EXPECT_GE(input->backlog(), limit);

  // An OS thread waits for room instead, and goes first once the child has read enough.
  std::atomic<bool> pushed{false};
  std::thread local([&] { pushed = input->push_wait("local"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  std::string got;
  ASSERT_TRUE(child.read(first.size(), got));
  ASSERT_TRUE(eventually([&] { return pushed.load(); })) << "the waiting push never got room";
  local.join();
  EXPECT_EQ(input->try_push("after"), PtyInput::Queued::Yes);
  ASSERT_TRUE(child.read(first.size() + 10, got));
  EXPECT_TRUE(got == first + "localafter") << got.substr(first.size());
  EXPECT_TRUE(eventually([&] { return input->backlog() == 0; }));
}

// The user's keys never wait behind the app's input: they go ahead of every app chunk not yet
// started (never inside the one under way) and wait only for room in their own lane. A held app
// lane (Local mode) keeps its chunks, unwritten, until it is let go.
TEST(PtyInput, LocalInputGoesAheadOfTheAppsAndAHeldAppLaneWaits) {
  QuietChild child;
  auto input = child.input(kPtyInputBacklogBytes);
  const std::string under_way(400u << 10, '1'), queued(1000, '2'), filling(kPtyInputBacklogBytes, '3');
  for (std::string app : {under_way, queued, filling}) EXPECT_EQ(input->try_take(app), PtyInput::Queued::Yes);
  std::string refused = "4";
  EXPECT_EQ(input->try_take(refused), PtyInput::Queued::Full);
  EXPECT_EQ(refused, "4");

  // The app's lane is full and the child reads nothing; the user's keys are taken at once.
  EXPECT_EQ(input->try_push("answer"), PtyInput::Queued::Yes);
  std::atomic<bool> typed{false};
  std::thread keyboard([&] { typed = input->push_wait("typed"); });
  bool taken = eventually([&] { return typed.load(); });
  keyboard.join();
  ASSERT_TRUE(taken) << "the user's keys waited for the app's input";
  input->hold_app_input(true);

  std::string got;
  ASSERT_TRUE(child.read(under_way.size() + 11, got)) << "got " << got.size() << " bytes";
  EXPECT_TRUE(got == under_way + "answertyped") << got.substr(under_way.size() - 4, 20);
  pollfd p{child.pty.slave.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "the held app lane was written";

  input->hold_app_input(false);
  got.clear();
  ASSERT_TRUE(child.read(queued.size() + filling.size(), got)) << "got " << got.size() << " bytes";
  EXPECT_TRUE(got == queued + filling);
  EXPECT_TRUE(eventually([&] { return input->backlog() == 0; }));
}

TEST(PtyInput, CloseReleasesWaitersAndTheStuckWriterAtOnce) {
  QuietChild child;
  auto input = child.input(1);
  EXPECT_EQ(input->try_push(std::string(1u << 20, 'x')), PtyInput::Queued::Yes);
  std::atomic<int> waited{-1};
  std::thread local([&] { waited = input->push_wait("late") ? 1 : 0; });
  testing::Watchdog dog(10s, "close to release the waiting push and the writer", [&] { child.pty.slave.reset(); });
  std::this_thread::sleep_for(50ms);
  input->close();
  local.join();
  input.reset();  // joins the writer thread, which was blocked on the full pty
  EXPECT_EQ(waited, 0);
}

TEST(PtyInput, AFailedWriteEndsItWithTheCause) {
  QuietChild child;
  auto input = child.input(kPtyInputBacklogBytes);
  child.pty.slave.reset();  // the child side is gone: writes fail
  EXPECT_EQ(input->try_push("x"), PtyInput::Queued::Yes);
  ASSERT_TRUE(eventually([&] { return input->failure().has_value(); }));
  EXPECT_NE(input->failure()->message().find("write pty"), std::string::npos) << input->failure()->message();
  EXPECT_EQ(input->try_push("y"), PtyInput::Queued::Ended);
  EXPECT_FALSE(input->push_wait("z"));
}

}  // namespace pty_input_test
}  // namespace qv::session
