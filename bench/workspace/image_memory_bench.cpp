// Sixteen thumbnail requests at once, as an app opening a gallery sends them: eight GIFs and
// eight 1-bit PNGs of 7071 x 7071, each a few KB on disk and hundreds of MiB decoded, served by
// the workspace service on the blocking pool. Counters: the process's peak resident set while
// they run (peak_rss_mib, from the kernel's high-water mark reset before the burst), the peak of
// the decode budget's own accounting (budget_peak_mib), and how many came back as thumbnails.
// The run fails when the peak passes 1 GiB. The smoke run uses 2000 x 2000 images and checks
// only that every request is answered (sanitizers inflate the resident set).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/peak_rss.hpp"
#include "workspace/blocking_pool.hpp"
#include "workspace/decode_budget.hpp"
#include "workspace/image_fixtures.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/service.hpp"

namespace image_memory_bench {

using namespace qv::workspace;
namespace proto = qv::proto;
namespace fs = std::filesystem;

const bool kSmoke = std::getenv("QV_BENCH_SMOKE") != nullptr;
constexpr int kRequests = 16;
constexpr double kPeakLimitMib = 1024;

struct Gallery {
  qv::testing::TempDir dir;
  std::string root;
  std::vector<std::string> names;
};

const Gallery& gallery() {
  static Gallery g;
  static const bool made = [](Gallery* out) {
    out->root = fs::canonical(out->dir.path()).string();
    const uint16_t side = kSmoke ? 2000 : 7071;
    const auto gif = test::make_flat_gif(side, side);
    const auto png = test::make_png_bomb(side, side);
    for (int i = 0; i < kRequests; ++i) {
      const bool is_gif = i % 2 == 0;
      out->names.push_back(fmt::format("img{:02}.{}", i, is_gif ? "gif" : "png"));
      const auto& bytes = is_gif ? gif : png;
      qv::testing::write_file(fs::path(out->root) / out->names.back(), std::string(bytes.begin(), bytes.end()));
    }
    return true;
  }(&g);
  (void)made;
  return g;
}

uint64_t far_deadline_ms() {
  const auto now = std::chrono::system_clock::now() + std::chrono::hours(1);
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

void BM_SixteenLargeThumbnailsAtOnce(benchmark::State& state) {
  const Gallery& g = gallery();
  auto config = workspace_config_for(g.root);
  if (!config) return state.SkipWithError("the gallery cannot be served");
  auto service = new_workspace_service(std::move(*config), 0);
  int thumbnails = 0;
  double peak = 0;
  double budget_peak = 0;
  for (auto _ : state) {
    BlockingPool pool;
    thumbnails = 0;
    process_decode_budget().reset_peak();
    const bool reset = qv::testing::reset_peak_rss();
    std::vector<std::future<proto::WorkspaceResponseEnvelope>> answers;
    for (int i = 0; i < kRequests; ++i) {
      auto done = std::make_shared<std::promise<proto::WorkspaceResponseEnvelope>>();
      answers.push_back(done->get_future());
      proto::WorkspaceRequestEnvelope request{
          fmt::format("r{}", i), service->config().project_id, far_deadline_ms(), std::nullopt,
          proto::req::ReadFile{g.names[static_cast<size_t>(i)], 1048576, proto::ImageVariant::Thumbnail}};
      pool.submit([service, done, request = std::move(request)]() mutable {
        done->set_value(service->serve_workspace_request(std::move(request)));
      });
    }
    for (auto& a : answers) {
      if (a.wait_for(std::chrono::minutes(10)) != std::future_status::ready)
        return state.SkipWithError("a thumbnail request was not answered within 10 minutes");
      const auto answer = a.get();
      const auto* response = std::get_if<proto::WorkspaceResponse>(&answer.result);
      const auto* file = response ? std::get_if<proto::FilePreview>(response) : nullptr;
      const auto* image = file ? std::get_if<proto::ImagePreview>(file) : nullptr;
      if (!image)
        return state.SkipWithError(fmt::format("request {} was not answered with an image", answer.request_id).c_str());
      if (image->mime == "image/jpeg") ++thumbnails;
    }
    peak = reset ? qv::testing::peak_rss_mib() : 0;
    budget_peak = static_cast<double>(process_decode_budget().peak()) / (1 << 20);
  }
  state.counters["peak_rss_mib"] = peak;
  state.counters["budget_peak_mib"] = budget_peak;
  state.counters["thumbnails"] = thumbnails;
  if (thumbnails != kRequests)
    return state.SkipWithError(fmt::format("only {} of 16 became thumbnails", thumbnails).c_str());
  if (!kSmoke && peak > kPeakLimitMib)
    state.SkipWithError(fmt::format("the peak resident set was {:.0f} MiB, over 1 GiB", peak).c_str());
}
BENCHMARK(BM_SixteenLargeThumbnailsAtOnce)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace image_memory_bench
