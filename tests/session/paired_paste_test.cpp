#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "session/input_task.hpp"
#include "session/relay_harness.hpp"
#include "support/fs.hpp"
#include "support/relay_test_util.hpp"

namespace qv::session {
namespace {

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
    // Raw, so the terminal passes every byte as it is; busy first, as after typing `sleep`.
    qv::LaunchTarget target{"/bin/sh",
                            {"-c", "stty raw -echo; echo ready; sleep 2; exec cat > '" + sink.string() + "'"},
                            "tool",
                            dir.path(),
                            std::nullopt};
    auto mark = link::testing::log_mark();
    test::RelaySessionHarness s(target, RunnerOptions{});
    s.send(proto::ResumeV2{});
    if (!s.read_until([&] { return s.model.snapshots > 0; }, "the first snapshot")) return;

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

}  // namespace
}  // namespace qv::session
