// Child output through feed + diff + patch encoding, against libvterm fed the same bytes at the
// same size. Counters: bytes of child output per second, and encoded patch bytes per raw byte.
// Arguments: workload (0 plain text, 1 coloured, 2 full-screen redraws) and terminal size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <vterm.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mirror/terminal_sync.hpp"
#include "protocol/plain_msg.hpp"

namespace mirror_bench {

struct Size {
  uint16_t cols, rows;
};
constexpr Size kSizes[] = {{80, 24}, {120, 40}, {200, 50}};
constexpr size_t kChunk = 4096;

// The ctest smoke run only checks that everything works; it gets a small workload.
size_t workload_size() { return std::getenv("QV_BENCH_SMOKE") ? (32u << 10) : (256u << 10); }

std::string plain_text() {
  std::string s;
  for (int i = 0; s.size() < workload_size(); ++i)
    s += fmt::format("{:06d} the quick brown fox jumps over the lazy dog {}\r\n", i, i * 7);
  return s;
}

std::string coloured() {
  std::string s;
  for (int i = 0; s.size() < workload_size(); ++i) {
    s += fmt::format(
        "\x1b[1;3{}m{:06d}\x1b[0m \x1b[38;5;{}mcompiling\x1b[0m src/file_{}.cpp \x1b[48;2;{};40;40m ok \x1b[0m\r\n",
        i % 8, i, i % 256, i, i % 256);
  }
  return s;
}

// Every row of the screen rewritten per frame, lines as long as the width allows.
std::string redraws(Size size) {
  std::string s;
  for (int frame = 0; s.size() < workload_size(); ++frame) {
    s += "\x1b[H";
    for (int r = 0; r < size.rows; ++r) {
      s += fmt::format("\x1b[{};1H\x1b[3{}m{:>4} {}\x1b[K", r + 1, (r + frame) % 8, frame,
                       std::string((r * 7 + frame) % (size.cols - 5), '='));
    }
  }
  return s;
}

const std::string& workload(int which, int size) {
  static const std::string text[2] = {plain_text(), coloured()};
  static const std::string redraw[3] = {redraws(kSizes[0]), redraws(kSizes[1]), redraws(kSizes[2])};
  return which < 2 ? text[which] : redraw[size];
}

void BM_Mirror(benchmark::State& state) {
  const auto which = static_cast<int>(state.range(0));
  const Size size = kSizes[state.range(1)];
  const std::string& data = workload(which, static_cast<int>(state.range(1)));
  qv::mirror::TerminalCoreConfig cfg{"ab12", 4096, size.cols, size.rows};
  qv::mirror::TerminalCore core = qv::mirror::new_terminal_core_with_default_palette(cfg);
  uint64_t patch_bytes = 0;
  uint64_t raw = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < data.size(); off += kChunk) {
      size_t n = std::min(kChunk, data.size() - off);
      auto r = qv::mirror::feed_pty_bytes(
          core, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()) + off, n));
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      for (auto& p : r->patches) {
        auto bytes = qv::proto::encode_plain_msg(qv::proto::PlainMsg(std::move(p)));
        patch_bytes += bytes ? bytes->size() : 0;
      }
      raw += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(raw));
  state.counters["patch_bytes_per_raw_byte"] = raw ? static_cast<double>(patch_bytes) / static_cast<double>(raw) : 0;
}

void BM_LibVTerm(benchmark::State& state) {
  const Size size = kSizes[state.range(1)];
  const std::string& data = workload(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  VTerm* vt = vterm_new(size.rows, size.cols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  uint64_t raw = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < data.size(); off += kChunk) {
      size_t n = std::min(kChunk, data.size() - off);
      vterm_input_write(vt, data.data() + off, n);
      raw += n;
    }
    vterm_screen_flush_damage(screen);
  }
  vterm_free(vt);
  state.SetBytesProcessed(static_cast<int64_t>(raw));
}

void workloads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"workload", "size"});  // size: 0 80x24, 1 120x40, 2 200x50
  for (int i = 0; i < 3; ++i) {
    for (int z = 0; z < 3; ++z) b->Args({i, z});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Mirror)->Apply(workloads);
BENCHMARK(BM_LibVTerm)->Apply(workloads);

}  // namespace mirror_bench
