// Size prediction runs on the mirror's hot path for every trial size: it must not allocate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "protocol/encoded_len.hpp"
#include "protocol/plain_msg.hpp"

namespace predict_no_alloc_test {
// Constant-initialised, so allocations made by static constructors before main are counted
// correctly whatever the initialisation order.
std::atomic<uint64_t> g_allocations{0};
}  // namespace predict_no_alloc_test

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Replaces the global allocator for the whole test program. The default `new[]` forwards here, so
// array allocations are counted too; direct calls to malloc are not.
void* operator new(std::size_t n) {
  predict_no_alloc_test::g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for failure and throw, so a zero request asks
  // for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace predict_no_alloc_test {

using namespace qv::proto;

TerminalRow row_with_text(uint64_t line_id) {
  std::vector<CellRun> runs;
  // Four runs of 20 single cells, one wide cell and its continuation give 4 * 22 = 88 columns, the
  // snapshot's `cols`.
  for (uint32_t attr = 0; attr < 4; ++attr) {
    CellRun run{attr, {}};
    for (int i = 0; i < 20; ++i) run.cells.push_back(TerminalCell{std::string(1, static_cast<char>('a' + i)), 1});
    run.cells.push_back(TerminalCell{"\xe4\xb8\xad", 2});
    run.cells.push_back(TerminalCell{"", 0});
    runs.push_back(std::move(run));
  }
  return TerminalRow{line_id, line_id % 3 == 0, runs};
}

TEST(Prediction, AllocatesNothing) {
  TerminalSnapshotV2 snap;
  snap.terminal_run_id = "run-1";
  snap.cols = 88;
  snap.rows = 30;
  snap.title = "title";
  for (int i = 0; i < 256; ++i) snap.palette.ansi.push_back(TerminalColor::indexed(static_cast<uint16_t>(i)));
  for (int i = 0; i < 5; ++i) snap.attrs.push_back(CellAttr{});
  for (uint64_t i = 0; i < 300; ++i) snap.scrollback_window.push_back(row_with_text(i));
  for (uint64_t i = 0; i < 30; ++i) snap.screen_rows.push_back(row_with_text(300 + i));
  const PlainMsg msg{snap};
  auto encoded = encode_plain_msg(msg);
  ASSERT_TRUE(encoded.ok());

  const uint64_t before = g_allocations.load();
  // A zero difference below would prove nothing if this operator new were not the one linked in.
  ASSERT_GT(before, 0u) << "the counting allocator is not in use";
  const uint64_t snapshot_len = predict_snapshot_msg_len(snap);
  const uint64_t plain_len = predict_plain_msg_len(msg);
  const uint64_t row_len = predict_terminal_row_len(snap.screen_rows[0]);
  // Read before the EXPECT lines, whose own allocations would otherwise be counted.
  const uint64_t after = g_allocations.load();

  EXPECT_EQ(after - before, 0u);
  EXPECT_EQ(snapshot_len, encoded->size());
  EXPECT_EQ(plain_len, encoded->size());
  EXPECT_GT(row_len, 0u);
}

}  // namespace predict_no_alloc_test
