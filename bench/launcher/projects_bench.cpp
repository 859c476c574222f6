// The launcher's project list from a large recent.json: one rebuild of the entries, as after a
// change of the store or of the favourites, and one pass of the launcher's loop while nothing
// changed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/recent_store.hpp"
#include "launcher/launcher.hpp"
#include "launcher/projects.hpp"
#include "support/fs.hpp"

namespace projects_bench {

namespace fs = std::filesystem;

// Records of distinct projects, newest first, as the store keeps them.
qv::app::RecentList distinct_projects(int count) {
  qv::app::RecentList list;
  list.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    list.push_back(qv::app::RecentRecord{"codex-p" + std::to_string(i),
                                         "codex",
                                         "codex",
                                         {"--no-daemon"},
                                         fs::path("/home/user/src/project-" + std::to_string(i)),
                                         "wss://relay/x",
                                         static_cast<uint64_t>(count - i),
                                         1});
  }
  return list;
}

void BM_BuildProjectItems(benchmark::State& state) {
  const auto recent = distinct_projects(static_cast<int>(state.range(0)));
  const std::vector<fs::path> favorites = {"/home/user/src/project-7/", "/home/user/fav", "/home/user/src/project-3"};
  const std::optional<fs::path> cwd = fs::path("/home/user/src/project-1");
  for (auto _ : state) {
    auto items = qv::launcher::build_project_items(recent, favorites, qv::UiLanguage::English, cwd);
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildProjectItems)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_IdleLauncherPass(benchmark::State& state) {
  const qv::testing::TempDir dir;
  const qv::Env env = qv::Env::fixed({{"XDG_CONFIG_HOME", dir.path().string()}});
  // Writing and reading the store is most of a smoke run; a pass costs the same at any size.
  const int records = std::getenv("QV_BENCH_SMOKE") ? 100 : static_cast<int>(state.range(0));
  if (!qv::app::save_recent_store(distinct_projects(records), dir / "quorvane/recent.json")) {
    std::abort();
  }
  qv::app::Config config;
  qv::launcher::LauncherContext ctx{config, std::nullopt, qv::UiLanguage::English, env, fs::path("/home/user"), {}, {},
                                    {}};
  ctx.refresh_projects();
  for (auto _ : state) {
    ctx.refresh_changed_projects();
    benchmark::DoNotOptimize(ctx.items.data());
  }
}
BENCHMARK(BM_IdleLauncherPass)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace projects_bench
