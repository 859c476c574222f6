// Previews of large files. A photo-sized JPEG thumbnail with its three steps timed apart
// (decode, Lanczos scale, JPEG encode), and a tar.gz whose first member is large, listed beside
// `tar -tzf | head -50` and `gzip -dc` on the same file.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <stb_image_write.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "workspace/file_preview.hpp"
#include "workspace/image_preview.hpp"
#include "workspace/image_scale.hpp"

namespace preview_bench {

using namespace qv::workspace;

// Times thumbnailing and archive listing on generated inputs. The photo and the archive are each
// built once, on first use and before a timed loop starts, then shared read-only. Each thumbnail
// step takes its input from the stored result of the step before, so its time excludes that step,
// while one more benchmark runs the whole path from the JPEG. The archive listing and the two
// shell references read the same file and report the same byte count.
const bool kSmoke = std::getenv("QV_BENCH_SMOKE") != nullptr;

// A camera-sized frame: smooth light, some texture and grain, encoded at the best quality that
// keeps the file within the 1 MiB image limit.
struct Photo {
  uint32_t width = kSmoke ? 1000 : 4000;
  uint32_t height = kSmoke ? 750 : 3000;
  std::vector<uint8_t> jpeg;
  RgbImage decoded;
  RgbImage scaled;
};

const Photo& photo() {
  static const Photo p = [] {
    Photo out;
    std::vector<uint8_t> px(static_cast<size_t>(out.width) * out.height * 3);
    uint32_t seed = 7;
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x) {
        // Unsigned overflow wraps, so the generator is well defined, and the fixed seed gives the
        // same photo on each run.
        seed = seed * 1103515245 + 12345;
        const double fx = static_cast<double>(x) / out.width, fy = static_cast<double>(y) / out.height;
        const double texture = 18 * std::sin(x * 0.05) * std::cos(y * 0.03);
        const int grain = static_cast<int>((seed >> 16) % 9) - 4;
        uint8_t* at = &px[(static_cast<size_t>(y) * out.width + x) * 3];
        // Texture stays within 18 either way and grain within 4, so red runs from 38 to below 232;
        // the clamp keeps the cast in range if the constants change.
        at[0] = static_cast<uint8_t>(std::clamp(60 + 150 * fx + texture + grain, 0.0, 255.0));
        at[1] = static_cast<uint8_t>(std::clamp(90 + 120 * fy - texture + grain, 0.0, 255.0));
        at[2] = static_cast<uint8_t>(std::clamp(140 + 80 * fx * fy + grain, 0.0, 255.0));
      }
    // Stops at the first quality whose file fits in 1048576 bytes; if none does, the quality 10
    // file is kept.
    for (int quality = 90; quality >= 10; quality -= 5) {
      // The write callback appends piece by piece, so the previous attempt has to go first.
      out.jpeg.clear();
      stbi_write_jpg_to_func(
          [](void* ctx, void* data, int n) {
            auto* v = static_cast<std::vector<uint8_t>*>(ctx);
            v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
          },
          &out.jpeg, static_cast<int>(out.width), static_cast<int>(out.height), 3, px.data(), quality);
      if (out.jpeg.size() <= 1048576) break;
    }
    out.decoded = decode_image_rgb(out.jpeg).value();
    const PixelSize fit = fit_within(out.width, out.height, kThumbnailSide);
    out.scaled = RgbImage{fit.width, fit.height,
                          resize_lanczos3(out.decoded.pixels, out.width, out.height, fit.width, fit.height)};
    return out;
  }();
  return p;
}

// Takes the pixels of one iteration; the counter flag multiplies by the iteration count and
// divides by the time. 4000 x 3000 pixels in 100 ms read as 120 Mpx_per_s.
void pixels_counter(benchmark::State& state, uint64_t pixels) {
  state.counters["Mpx_per_s"] =
      benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ThumbnailDecode(benchmark::State& state) {
  const Photo& p = photo();
  for (auto _ : state) benchmark::DoNotOptimize(decode_image_rgb(p.jpeg));
  pixels_counter(state, uint64_t{p.width} * p.height);
  state.counters["jpeg_KiB"] = static_cast<double>(p.jpeg.size()) / 1024;
}
BENCHMARK(BM_ThumbnailDecode)->Unit(benchmark::kMillisecond);

void BM_ThumbnailScale(benchmark::State& state) {
  const Photo& p = photo();
  for (auto _ : state)
    benchmark::DoNotOptimize(resize_lanczos3(p.decoded.pixels, p.width, p.height, p.scaled.width, p.scaled.height));
  pixels_counter(state, uint64_t{p.width} * p.height);
}
BENCHMARK(BM_ThumbnailScale)->Unit(benchmark::kMillisecond);

void BM_ThumbnailEncode(benchmark::State& state) {
  const Photo& p = photo();
  for (auto _ : state) benchmark::DoNotOptimize(encode_thumbnail_jpeg(p.scaled));
  // Counts thumbnail pixels, not source pixels, so this rate does not compare directly with those
  // of decode and scale.
  pixels_counter(state, uint64_t{p.scaled.width} * p.scaled.height);
}
BENCHMARK(BM_ThumbnailEncode)->Unit(benchmark::kMillisecond);

void BM_ThumbnailWhole(benchmark::State& state) {
  const Photo& p = photo();
  for (auto _ : state) benchmark::DoNotOptimize(make_image_thumbnail(p.jpeg));
  pixels_counter(state, uint64_t{p.width} * p.height);
}
BENCHMARK(BM_ThumbnailWhole)->Unit(benchmark::kMillisecond);

// <tmp>/big.tar.gz: a log-like first member, then 100 small files.
struct BigTarGz {
  qv::testing::TempDir dir;
  std::string root;
  std::string path;
  uint64_t first_member = kSmoke ? (2u << 20) : (60u << 20);
};

const BigTarGz& big_tar_gz() {
  static BigTarGz t;  // a static object: its directory is removed when the benchmark exits
  static const bool made = [](BigTarGz* out) {
    out->root = std::filesystem::canonical(out->dir.path()).string();
    out->path = out->root + "/big.tar.gz";
    archive* w = archive_write_new();
    archive_write_set_format_pax_restricted(w);
    archive_write_add_filter_gzip(w);
    archive_write_open_filename(w, out->path.c_str());
    // Writes one regular file member. The header carries the size and goes out before the data, so
    // the loop then writes exactly that many bytes.
    auto add = [&](const std::string& name, uint64_t size, auto fill) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(size));
      archive_write_header(w, e);
      std::string chunk;
      for (uint64_t line = 0, written = 0; written < size; ++line) {
        chunk.clear();
        while (chunk.size() < 65536) fill(chunk, line++);
        // Trims the last chunk to what is left: a 2000-byte member fills a chunk of at least 65536
        // bytes and writes only its first 2000.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - written));
        archive_write_data(w, chunk.data(), n);
        written += n;
      }
      archive_entry_free(e);
    };
    add("server.log", out->first_member, [](std::string& s, uint64_t line) {
      s += fmt::format("2024-03-01T12:{:02}:{:02}.{:03}Z INFO request id={} path=/api/v1/items/{} took={}ms\n",
                       line / 60000 % 60, line / 1000 % 60, line % 1000, line * 2654435761u % 1000003, line % 977,
                       line * 31 % 250);
    });
    // These follow the large member, so a reader going through the gzip stream has to decompress
    // that member before it reaches their headers.
    for (int i = 0; i < 100; ++i)
      add(fmt::format("src/file{:03}.txt", i), 2000,
          [](std::string& s, uint64_t line) { s += fmt::format("{}\n", line); });
    // Closing writes the end of the archive and flushes the gzip stream, so the file is complete
    // before its path is handed out.
    archive_write_close(w);
    archive_write_free(w);
    return true;
  }(&t);
  (void)made;
  return t;
}

void BM_TarGzListing(benchmark::State& state) {
  const BigTarGz& t = big_tar_gz();
  const FilePart files{qv::workspace::ProjectRoot::open(t.root).value(), "0123456789abcdef0123456789abcdef"};
  size_t entries = 0;
  for (auto _ : state) {
    auto r = handle_read_file(files, "big.tar.gz", 0, qv::proto::ImageVariant::Original);
    if (!r) {
      state.SkipWithError("listing failed");
      break;
    }
    entries = std::get<qv::proto::ArchivePreview>(*r).entries.size();
  }
  // Counts the first member's uncompressed bytes; the 200,000 bytes of small files are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.first_member));
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_TarGzListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shell startup is part of each iteration. The work happens in child processes, which this
// thread's CPU time would miss, so the callers are registered with UseRealTime.
void run_shell(benchmark::State& state, const std::string& command) {
  const BigTarGz& t = big_tar_gz();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.first_member));
}

// The pipeline's exit status is that of head, so tar ending early does not count as a failure in
// run_shell.
void BM_TarTzfHead50Reference(benchmark::State& state) {
  // tar dies of SIGPIPE once head has its 50 lines, as a shell pipeline does.
  run_shell(state, fmt::format("tar -tzf '{}' 2>/dev/null | head -50 >/dev/null", big_tar_gz().path));
}
BENCHMARK(BM_TarTzfHead50Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decompresses the archive to its end, the cost for a reader that does not stop early.
void BM_GzipDcReference(benchmark::State& state) {
  run_shell(state, fmt::format("gzip -dc '{}' >/dev/null", big_tar_gz().path));
}
BENCHMARK(BM_GzipDcReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace preview_bench
