// A large snapshot (200x60 screen plus 2000 scrollback rows): encode beside memcpy of the
// encoded bytes, predict, and decode beside nlohmann's from_msgpack of the same bytes. The
// encode runs into a reused buffer that grows without zeroing, as the secure frames do; the
// same into a std::vector (whose growth zeroes) is shown beside it.
// That prediction allocates nothing is checked by the protocol tests (predict_no_alloc_test).
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "protocol/codec.hpp"
#include "protocol/encoded_len.hpp"
#include "protocol/plain_msg.hpp"

using namespace qv::proto;

namespace snapshot_bench {

constexpr uint16_t kCols = 200;
constexpr uint16_t kRows = 60;
constexpr size_t kScrollback = 2000;

TerminalRow make_row(uint64_t line_id) {
  std::vector<CellRun> runs;
  // Runs of 25 cells over 8 attributes; some wide characters.
  for (uint16_t col = 0; col < kCols; col += 25) {
    // Since 25 % 8 is 1, neighbouring runs differ by one attribute: row 0 uses 0, 1, 2 and so on
    // to 7, and row 1 starts at 1.
    CellRun run{static_cast<uint32_t>((line_id + col) % 8), {}};
    for (uint16_t i = 0; i < 25; ++i) {
      // True at columns 10, 60, 110 and 160, so four of the eight runs hold one wide character
      // each. It falls at i = 10 of its run, which leaves room for its second column.
      if ((col + i) % 50 == 10) {
        run.cells.push_back(TerminalCell{"\xe4\xb8\xad", 2});
        // The empty cell of width 0 stands for the wide character's second column; the extra ++i
        // counts it, so the run still covers 25 columns.
        run.cells.push_back(TerminalCell{"", 0});
        ++i;
      } else {
        // The letter depends on the row as well as the column, so neighbouring rows differ in
        // their text.
        run.cells.push_back(TerminalCell{std::string(1, static_cast<char>('a' + (line_id + i) % 26)), 1});
      }
    }
    runs.push_back(std::move(run));
  }
  return TerminalRow{line_id, line_id % 7 == 0, runs};
}

const TerminalSnapshotV2& big_snapshot() {
  // Built on the first call and shared by every benchmark here, which must therefore leave it
  // unchanged.
  static const TerminalSnapshotV2 snap = [] {
    TerminalSnapshotV2 s;
    s.terminal_run_id = "run-0123456789abcdef";
    s.snapshot_id = 42;
    s.state_seq = 100000;
    s.cols = kCols;
    s.rows = kRows;
    s.title = "bench";
    for (int i = 0; i < 256; ++i) s.palette.ansi.push_back(TerminalColor::indexed(static_cast<uint16_t>(i)));
    // Eight attributes, to match the % 8 in make_row; the two numbers have to change together, or
    // runs would name attributes that are not in the list.
    for (int i = 0; i < 8; ++i) {
      CellAttr a;
      a.fg = TerminalColor::indexed(static_cast<uint16_t>(i));
      a.bold = i % 2 == 1;
      s.attrs.push_back(a);
    }
    for (size_t i = 0; i < kScrollback; ++i) s.scrollback_window.push_back(make_row(i));
    // Line ids run on from the scrollback: 0 to 1999 there, 2000 to 2059 on the screen.
    for (size_t i = 0; i < kRows; ++i) s.screen_rows.push_back(make_row(kScrollback + i));
    return s;
  }();
  return snap;
}

const std::vector<uint8_t>& big_encoding() {
  static const std::vector<uint8_t> bytes = [] {
    auto r = encode_plain_msg(PlainMsg{big_snapshot()});
    // A failed encoding becomes an empty vector, which BM_SnapshotPredict then reports as a
    // mismatch for any prediction other than 0.
    return r.ok() ? r.value() : std::vector<uint8_t>{};
  }();
  return bytes;
}

void BM_SnapshotEncode(benchmark::State& state) {
  // The message holds its own copy of the snapshot, made before the loop so that the copying is
  // not timed.
  const PlainMsg msg{big_snapshot()};
  qv::ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    if (!encode_plain_msg_into(out, msg).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last encoding here, and the message never changes, so its size stands for
  // every iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SnapshotEncode)->Unit(benchmark::kMillisecond);

void BM_SnapshotEncodeIntoVector(benchmark::State& state) {
  const PlainMsg msg{big_snapshot()};
  // Declared outside the loop and only cleared inside it, so its capacity is reused and growth
  // falls on the first pass.
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    if (!encode_plain_msg_into(out, msg).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SnapshotEncodeIntoVector)->Unit(benchmark::kMillisecond);

void BM_SnapshotPredict(benchmark::State& state) {
  const auto& snap = big_snapshot();
  // Encoding for the expected length happens here, before the timing starts.
  const uint64_t want = big_encoding().size();
  for (auto _ : state) {
    uint64_t n = predict_snapshot_msg_len(snap);
    benchmark::DoNotOptimize(n);
    // Every iteration checks the prediction against the real encoded length, so a change to the
    // encoder without the matching change to the predictor shows up as an error.
    if (n != want) state.SkipWithError("prediction differs from the encoding");
  }
  // Prediction writes no output; counting the bytes it predicts lets its rate be set beside those
  // of encode and memcpy.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * want));
}
BENCHMARK(BM_SnapshotPredict)->Unit(benchmark::kMillisecond);

void BM_SnapshotDecode(benchmark::State& state) {
  const auto& bytes = big_encoding();
  for (auto _ : state) {
    auto r = decode_plain_msg(bytes);
    if (!r.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SnapshotDecode)->Unit(benchmark::kMillisecond);

// Anchors on the same bytes.
void BM_SnapshotMemcpyAnchor(benchmark::State& state) {
  const auto& bytes = big_encoding();
  // Allocated and zeroed before the loop, so the anchor measures the copy alone.
  std::vector<uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SnapshotMemcpyAnchor)->Unit(benchmark::kMillisecond);

void BM_SnapshotNlohmannDecodeAnchor(benchmark::State& state) {
  const auto& bytes = big_encoding();
  for (auto _ : state) {
    // Builds a generic JSON tree rather than typed rows and cells, and by default throws on
    // malformed input instead of returning an error.
    auto j = nlohmann::json::from_msgpack(bytes);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SnapshotNlohmannDecodeAnchor)->Unit(benchmark::kMillisecond);

}  // namespace snapshot_bench
