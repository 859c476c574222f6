// Search and one listing page over a generated tree, beside the tools a user would reach for:
// `find | grep -i` for the search, `ls -U -l` for the listing, and `rg --files | grep -i` when
// ripgrep is installed. Every benchmark reports the time per directory entry it examines, so the
// service and its anchor compare directly.
//
// The tree: 80 directories of 1000 files and one directory ("wide") of 20000 files, 100000 files
// in all. The search examines its limit of 20000 entries; find walks the whole tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "workspace/listing.hpp"
#include "workspace/project_paths.hpp"
#include "support/fs.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
  int dirs = 80;
  int files_per_dir = 1000;
  int wide = 20000;
};

// The ctest smoke run only checks that everything works; it gets a tree a twentieth the size.
Tree tree_shape() {
  if (std::getenv("QV_BENCH_SMOKE")) return Tree{40, 25, 1000};
  return Tree{};
}

uint64_t tree_entries(const Tree& t) { return uint64_t(t.dirs) * (t.files_per_dir + 1) + t.wide + 1; }

void make_files(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    int fd = ::open((dir / fmt::format("file_{:05d}.txt", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
}

// Made once per process and removed at exit.
class GeneratedTree {
 public:
  GeneratedTree() {
    for (int d = 0; d < shape_.dirs; ++d) make_files(root_ / fmt::format("d{:02d}", d), shape_.files_per_dir);
    make_files(root_ / "wide", shape_.wide);
    files_ = qv::workspace::FilePart{qv::workspace::ProjectRoot::open(root_.string()).value(),
                                     qv::workspace::project_id_for_root(root_.string())};
  }
  const fs::path& root() const { return root_; }
  const Tree& shape() const { return shape_; }
  const qv::workspace::FilePart& files() const { return files_; }

 private:
  Tree shape_ = tree_shape();
  qv::testing::TempDir tmp_;
  fs::path root_ = tmp_.path();
  qv::workspace::FilePart files_;
};

const GeneratedTree& tree() {
  static GeneratedTree t;
  return t;
}

void per_entry(benchmark::State& state, uint64_t entries) {
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(entries) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_shell(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
  }
}

constexpr const char* kQuery = "file_00042";

void BM_SearchFiles(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    auto page = qv::workspace::handle_search_files(t.files(), kQuery, 100);
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  per_entry(state, std::min<uint64_t>(qv::workspace::kSearchExamineLimit, tree_entries(t.shape()) - 1));
}
BENCHMARK(BM_SearchFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindGrep(benchmark::State& state) {
  const auto& t = tree();
  run_shell(state, fmt::format("find '{}' | grep -i '{}' >/dev/null", t.root().string(), kQuery));
  per_entry(state, tree_entries(t.shape()));
}
BENCHMARK(BM_FindGrep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RgFilesGrep(benchmark::State& state) {
  if (std::system("command -v rg >/dev/null 2>&1") != 0) {
    state.SkipWithError("rg is not installed");
    return;
  }
  const auto& t = tree();
  run_shell(state, fmt::format("rg --files '{}' | grep -i '{}' >/dev/null", t.root().string(), kQuery));
  per_entry(state, tree_entries(t.shape()));
}
BENCHMARK(BM_RgFilesGrep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListDirectoryPage(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    auto page = qv::workspace::handle_list_directory(t.files(), "wide", 0, 100);
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  per_entry(state, static_cast<uint64_t>(t.shape().wide));
}
BENCHMARK(BM_ListDirectoryPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LsUnsortedLong(benchmark::State& state) {
  const auto& t = tree();
  run_shell(state, fmt::format("ls -U -l '{}' >/dev/null", (t.root() / "wide").string()));
  per_entry(state, static_cast<uint64_t>(t.shape().wide));
}
BENCHMARK(BM_LsUnsortedLong)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
