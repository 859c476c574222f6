// A diff's scrolled rows held either way (packed records from the screen's bytes, or row
// objects) must read alike through every cut the transcript and the patches make: the same
// sums, the same stored rows, the same append_scrollback bytes, the same history and ids.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mirror/core_state.hpp"
#include "protocol/codec.hpp"
#include "support/hex.hpp"
#include "support/mirror_test_util.hpp"

namespace qv::mirror {
namespace scrolled_rows_test {

struct Case {
  const char* name;
  uint16_t cols;
  std::string bytes;
  size_t keep_last;  // rows the history keeps, at most
};

std::string lines(int n, std::string_view text) {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("{}{}\r\n", text, i % 10);
  return s;
}

// A core of `c.cols` x 2 fed `c.bytes` with the fast paths on or off, its scrolled rows taken
// straight from the screen.
struct Taken {
  TerminalCore core;
  ScrolledRows rows;
  Taken(const Case& c, bool fast) : core(test::make_core(c.cols, 2)) {
    CoreState& st = state_of(core);
    screen_set_fast_paths(*st.screen, fast);
    screen_feed(*st.screen, std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    const size_t n = drain_captured(*st.screen);
    const size_t keep_from = n > c.keep_last ? n - c.keep_last : 0;
    AttrMemo memo;
    rows.take({*st.screen, st.attr_table, memo, st.row_builder, st.next_line_id, st.history, n, keep_from});
  }
};

std::string op_bytes(proto::PatchOp op) {
  proto::TerminalPatchV2 patch{};
  patch.ops.push_back(std::move(op));
  auto bytes = proto::encode(patch);
  EXPECT_TRUE(bytes.ok());
  return bytes ? qv::testing::hex(*bytes) : std::string();
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"plain lines", 12, lines(20, "yes"), 100},
      {"plain lines the history keeps only the newest of", 12, lines(20, "yes"), 5},
      {"plain lines the history keeps none of", 12, lines(20, "yes"), 0},
      {"coloured and bold lines among plain ones", 12,
       lines(4, "a") + "\x1b[31m" + lines(3, "red") + "\x1b[1m" + lines(3, "b") + "\x1b[m" + lines(4, "p"), 6},
      {"wide characters and wrapped lines", 6, "\xe4\xbd\xa0\xe5\xa5\xbd\r\n0123456789ab\r\n" + lines(5, "w"), 3},
      {"blank and empty lines", 12, lines(4, "   ") + "\r\n\r\n\r\n" + lines(3, "e"), 100},
      {"lines longer than the room kept for a run", 4000, lines(26, std::string(3000, 'x')), 12},
      {"ids growing a byte in a run", 8, lines(140, "i"), 300},
  };
  return all;
}

TEST(ScrolledRows, BothWaysReadAlikeThroughEveryCut) {
  for (const Case& c : cases()) {
    Taken fast(c, true), slow(c, false);
    const size_t n = slow.rows.size();
    ASSERT_GT(n, 0u) << c.name;
    ASSERT_EQ(fast.rows.size(), n) << c.name;
    EXPECT_EQ(state_of(fast.core).next_line_id, state_of(slow.core).next_line_id) << c.name;
    EXPECT_TRUE(state_of(fast.core).history == state_of(slow.core).history) << c.name << ": history";
    EXPECT_EQ(state_of(slow.core).history.size(), std::min(n, c.keep_last)) << c.name;
    // Every span the transcript may store, sized alike.
    const size_t step = n > 24 ? n / 7 : 1;
    for (size_t p = 0; p < n; p += step) {
      for (size_t k = 1; p + k <= n; k += step) {
        const std::string what = fmt::format("{}: rows [{}, {})", c.name, p, p + k);
        ASSERT_EQ(fast.rows.wire(p, k), slow.rows.wire(p, k)) << what;
        ASSERT_EQ(fast.rows.cells(p, k), slow.rows.cells(p, k)) << what;
        const StoredRows a = fast.rows.stored(p, k), b = slow.rows.stored(p, k);
        ASSERT_EQ(a.size(), k) << what;
        ASSERT_EQ(a.cells(), b.cells()) << what;
        ASSERT_EQ(a.rows_len(), b.rows_len()) << what;
        ASSERT_TRUE(a.unpack() == b.unpack()) << what;
      }
    }
  }
}

// The patches take each row once, whole or cut into pieces of any size.
TEST(ScrolledRows, BothWaysSendTheSameRowsCutIntoPatches) {
  for (const Case& c : cases()) {
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
      Taken fast(c, true), slow(c, false);
      const size_t n = slow.rows.size();
      for (size_t p = 0; p < n; p += piece) {
        const size_t k = std::min(piece, n - p);
        const std::string what = fmt::format("{}: pieces of {}, rows [{}, {})", c.name, piece, p, p + k);
        ASSERT_EQ(op_bytes(fast.rows.take_op(p, k)), op_bytes(slow.rows.take_op(p, k))) << what;
      }
      fast.rows.release();
      slow.rows.release();
      EXPECT_EQ(fast.rows.size(), 0u) << c.name;
      EXPECT_EQ(slow.rows.size(), 0u) << c.name;
    }
  }
}

}  // namespace scrolled_rows_test
}  // namespace qv::mirror
