// A workspace shell printing `head -c 100M /dev/zero | tr '\0' a` as fast as the session could
// take it (poll_shell_events in a loop), beside the same command read straight from a pty master
// in the same run. Both report bytes per second; the shell also reports the most bytes one poll
// found queued, which the reader's queue bounds at 64 chunks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "support/sh_env.hpp"
#include "workspace/shells.hpp"

namespace shell_bench {

namespace fs = std::filesystem;

// The ctest smoke run only checks that everything works.
uint64_t flood_bytes() { return std::getenv("QV_BENCH_SMOKE") ? (1u << 20) : (100u << 20); }

std::string flood_command(uint64_t bytes) { return "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' a"; }

void BM_ShellFloodThroughPoll(benchmark::State& state) {
  const uint64_t total = flood_bytes();
  const std::string line = flood_command(total) + "; exit\r";
  uint64_t max_poll = 0, chunks = 0, flood = 0;
  for (auto _ : state) {
    qv::workspace::ShellManager shells(qv::workspace::ProjectRoot::open(fs::temp_directory_path().string()).value(),
                                       qv::workspace::ShellOptions{[] { return qv::testing::sh_environment(); }});
    if (!shells.create_shell(80, 24)) {
      state.SkipWithError("the shell did not start");
      return;
    }
    (void)shells.write_live_shell_input({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
    uint64_t seen = 0;
    for (bool exited = false; !exited;) {
      uint64_t polled = 0;
      for (auto& e : shells.poll_shell_events()) {
        if (auto* o = std::get_if<qv::workspace::shell_event::Output>(&e)) {
          polled += o->bytes.size();
          seen += static_cast<uint64_t>(std::count(o->bytes.begin(), o->bytes.end(), 'a'));
          ++chunks;
        }
        exited = exited || std::holds_alternative<qv::workspace::shell_event::Exit>(e);
      }
      max_poll = std::max(max_poll, polled);
      if (polled == 0) std::this_thread::yield();
    }
    flood += seen;
  }
  state.SetBytesProcessed(static_cast<int64_t>(flood));
  state.counters["max_queued_bytes"] = static_cast<double>(max_poll);
  state.counters["chunk_bytes"] = chunks ? static_cast<double>(flood) / static_cast<double>(chunks) : 0.0;
}
BENCHMARK(BM_ShellFloodThroughPoll)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same command on a fresh pty, its master read until the end of output.
void BM_RawPtyMasterReads(benchmark::State& state) {
  const uint64_t total = flood_bytes();
  uint64_t flood = 0;
  std::vector<uint8_t> buf(qv::workspace::kShellReadBytes);
  for (auto _ : state) {
    auto pair = qv::platform::open_pty({80, 24});
    if (!pair) {
      state.SkipWithError("no pty");
      return;
    }
    qv::platform::SpawnRequest req{
        "/bin/sh", {"-c", flood_command(total)}, std::nullopt, qv::testing::sh_environment()};
    auto child = qv::platform::spawn_on_tty(req, pair->slave.get());
    pair->slave.reset();
    auto reader = pair->master.take_reader();
    if (!child || !reader) {
      state.SkipWithError("the command did not start");
      return;
    }
    for (;;) {
      auto n = reader->read(buf);
      if (!n || *n == 0) break;
      flood += static_cast<uint64_t>(std::count(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n), 'a'));
    }
    (void)child->wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(flood));
}
BENCHMARK(BM_RawPtyMasterReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace shell_bench
