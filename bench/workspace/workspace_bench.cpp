// Search and one listing page over a generated tree, beside the tools a user would reach for:
// `find | grep -i` for the search, `ls -U -l` for the listing, and `rg --files | grep -i` when
// ripgrep is installed. Every benchmark reports the time per directory entry it examines, so the
// service and its anchor compare directly.
//
// The tree: 80 directories of 1000 files and one directory ("wide") of 20000 files, 100000 files
// in all. The search examines its limit of 20000 entries; find walks the whole tree.
//
// Two more trees of directories only, each walked whole by both the search and find: a deep one
// (a chain 1900 directories deep with 18000 empty directories at its bottom), where a walk that
// found each directory again from the root would cost entries x depth, and a wide one (100
// directories of 198 empty directories) of the same size next to the root.
//
// And two chains 2000 directories deep with one side directory at every level: named to sort
// after the chain, each waits while the whole chain below it is walked and its parent must be
// found again once the walk comes back up; named to sort first, each is walked before the chain
// goes on. The two should cost about the same per entry, and about what find costs.
//
// Links: a listing of the bottom of a chain 1900 directories deep that holds ten links, each out
// of the project through its parent and back to a file beside them, beside `ls -L -l` of that
// directory (the kernel following the same links). Time per link. And a search of that whole
// tree, which follows the same links, beside `find -L` of it. Time per entry.
//
// Every search runs as a request does, with a deadline (far off) to look at before each
// directory and each link. The side-directory chain is also searched with few descriptors free
// (a soft limit 40 above those in use), where the search holds fewer directories open and finds
// more of the way again; find walks it in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/checked_reporter.hpp"
#include "platform/fd.hpp"
#include "workspace/errors.hpp"
#include "workspace/listing.hpp"
#include "workspace/project_paths.hpp"
#include "support/fs.hpp"

namespace workspace_bench {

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

// A tree of directories only, made once per process and removed at exit.
class DirectoryTree {
 public:
  struct Shape {
    int depth;  // the chain above the fan-out, one directory per level
    int fans;   // directories at the bottom of the chain
    int fan;    // empty directories in each of them (none: the bottom holds `fan` itself)
    // When not empty, an empty directory of this name at every level of the chain, beside the
    // next level ("d"): "c" sorts before it, "z" after.
    const char* side = "";
  };
  explicit DirectoryTree(Shape shape) : shape_(shape) {
    int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Made through descriptors: a path to the bottom of the chain is thousands of bytes long.
    for (int level = 0; level < shape_.depth && fd >= 0; ++level) {
      if (*shape_.side) ::mkdirat(fd, shape_.side, 0700);
      ::mkdirat(fd, "d", 0700);
      int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    // One file the query finds, at the bottom: find | grep succeeds, and the search has the
    // same one match.
    if (fd >= 0) ::close(::openat(fd, "file_00042.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    for (int f = 0; f < std::max(shape_.fans, 1) && fd >= 0; ++f) {
      int at = fd;
      if (shape_.fans > 0) {
        const std::string name = fmt::format("fan{:03d}", f);
        ::mkdirat(fd, name.c_str(), 0700);
        at = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      for (int i = 0; i < shape_.fan && at >= 0; ++i) ::mkdirat(at, fmt::format("e{:05d}", i).c_str(), 0700);
      if (at != fd && at >= 0) ::close(at);
    }
    if (fd >= 0) ::close(fd);
    files_ = qv::workspace::FilePart{qv::workspace::ProjectRoot::open(root_.string()).value(),
                                     qv::workspace::project_id_for_root(root_.string())};
  }
  // Below the root.
  uint64_t entries() const {
    const uint64_t sides = *shape_.side ? uint64_t(shape_.depth) : 0;
    return uint64_t(shape_.depth) + sides + 1 + uint64_t(shape_.fans) + uint64_t(std::max(shape_.fans, 1)) * shape_.fan;
  }
  const fs::path& root() const { return root_; }
  const qv::workspace::FilePart& files() const { return files_; }

 private:
  Shape shape_;
  qv::testing::TempDir tmp_;
  fs::path root_ = fs::canonical(tmp_.path());
  qv::workspace::FilePart files_;
};

const DirectoryTree& deep_tree() {
  static DirectoryTree t(std::getenv("QV_BENCH_SMOKE") ? DirectoryTree::Shape{60, 0, 300}
                                                       : DirectoryTree::Shape{1900, 0, 18000});
  return t;
}

const DirectoryTree& wide_tree() {
  static DirectoryTree t(std::getenv("QV_BENCH_SMOKE") ? DirectoryTree::Shape{0, 20, 15}
                                                       : DirectoryTree::Shape{0, 100, 198});
  return t;
}

DirectoryTree::Shape side_chain(const char* side) { return {std::getenv("QV_BENCH_SMOKE") ? 100 : 2000, 0, 0, side}; }

const DirectoryTree& side_after_tree() {
  static DirectoryTree t(side_chain("z"));
  return t;
}

const DirectoryTree& side_first_tree() {
  static DirectoryTree t(side_chain("c"));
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
    qv::bench::skip(state, "rg is not installed");
    return;
  }
  const auto& t = tree();
  run_shell(state, fmt::format("rg --files '{}' | grep -i '{}' >/dev/null", t.root().string(), kQuery));
  per_entry(state, tree_entries(t.shape()));
}
BENCHMARK(BM_RgFilesGrep)->Unit(benchmark::kMillisecond)->UseRealTime();

// A far deadline, read from the real wall clock, as every request has.
class FarDeadline {
 public:
  FarDeadline() : scope_(~0ULL >> 1, wall_) {}

 private:
  qv::workspace::WallClock wall_ = [] { return std::chrono::system_clock::now(); };
  qv::workspace::ScopedRequestDeadline scope_;
};

// The whole tree is searched (one file matches), so the search and find see the same entries.
void search_tree(benchmark::State& state, const DirectoryTree& t) {
  FarDeadline deadline;
  for (auto _ : state) {
    auto page = qv::workspace::handle_search_files(t.files(), kQuery, 100);
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    if (page->capped) {
      state.SkipWithError("the search did not walk the whole tree");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  per_entry(state, t.entries());
}

void find_tree(benchmark::State& state, const DirectoryTree& t) {
  run_shell(state, fmt::format("find '{}' | grep -i '{}' >/dev/null", t.root().string(), kQuery));
  per_entry(state, t.entries());
}

void BM_SearchFilesDeepTree(benchmark::State& state) { search_tree(state, deep_tree()); }
BENCHMARK(BM_SearchFilesDeepTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindGrepDeepTree(benchmark::State& state) { find_tree(state, deep_tree()); }
BENCHMARK(BM_FindGrepDeepTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchFilesWideTree(benchmark::State& state) { search_tree(state, wide_tree()); }
BENCHMARK(BM_SearchFilesWideTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindGrepWideTree(benchmark::State& state) { find_tree(state, wide_tree()); }
BENCHMARK(BM_FindGrepWideTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchFilesSideAfterChain(benchmark::State& state) { search_tree(state, side_after_tree()); }
BENCHMARK(BM_SearchFilesSideAfterChain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchFilesSideBeforeChain(benchmark::State& state) { search_tree(state, side_first_tree()); }
BENCHMARK(BM_SearchFilesSideBeforeChain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindGrepSideAfterChain(benchmark::State& state) { find_tree(state, side_after_tree()); }
BENCHMARK(BM_FindGrepSideAfterChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The soft descriptor limit lowered for one scope to `spare` above the descriptors in use.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit tight = before_;
    const size_t free = qv::platform::free_descriptors();
    const rlim_t in_use = before_.rlim_cur == RLIM_INFINITY || free > before_.rlim_cur ? 0 : before_.rlim_cur - free;
    tight.rlim_cur = std::min<rlim_t>(before_.rlim_cur, in_use + spare);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &before_); }

 private:
  rlimit before_{};
};

void BM_SearchFilesSideAfterChainFewDescriptors(benchmark::State& state) {
  const DirectoryTree& t = side_after_tree();
  FewDescriptors few(40);
  search_tree(state, t);
}
BENCHMARK(BM_SearchFilesSideAfterChainFewDescriptors)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bottom of a chain of directories, holding a file and links to it that leave the project
// through its parent and come back by an absolute path.
class LinkTree {
 public:
  static constexpr int kLinks = 10;
  explicit LinkTree(int depth) {
    std::string target = root_.string() + "/../" + root_.filename().string();
    // Made through descriptors, one level at a time.
    int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && fd >= 0; ++level) {
      bottom_ += (level ? "/d" : "d");
      ::mkdirat(fd, "d", 0700);
      int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    target += "/" + bottom_ + "/file.txt";
    if (fd >= 0) {
      ::close(::openat(fd, "file.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      for (int i = 0; i < kLinks; ++i) (void)::symlinkat(target.c_str(), fd, fmt::format("link{}", i).c_str());
      ::close(fd);
    }
    files_ = qv::workspace::FilePart{qv::workspace::ProjectRoot::open(root_.string()).value(),
                                     qv::workspace::project_id_for_root(root_.string())};
  }
  const fs::path& root() const { return root_; }
  const std::string& bottom() const { return bottom_; }
  const qv::workspace::FilePart& files() const { return files_; }

 private:
  qv::testing::TempDir tmp_;
  fs::path root_ = fs::canonical(tmp_.path());
  std::string bottom_;
  qv::workspace::FilePart files_;
};

int link_tree_depth() { return std::getenv("QV_BENCH_SMOKE") ? 60 : 1900; }
// The whole link tree: the chain, the file and the ten links at its bottom (every one matches).
uint64_t link_tree_entries(int depth) { return uint64_t(depth) + 1 + LinkTree::kLinks; }

const LinkTree& link_tree() {
  static LinkTree t(link_tree_depth());
  return t;
}

void BM_ListDirectoryLinksOutAndBack(benchmark::State& state) {
  const auto& t = link_tree();
  for (auto _ : state) {
    auto page = qv::workspace::handle_list_directory(t.files(), t.bottom(), 0, 100);
    if (!page || page->entries.size() != LinkTree::kLinks + 1) {
      state.SkipWithError(page ? "links were left out" : page.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  per_entry(state, LinkTree::kLinks);
}
BENCHMARK(BM_ListDirectoryLinksOutAndBack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LsFollowingLinks(benchmark::State& state) {
  const auto& t = link_tree();
  run_shell(state, fmt::format("ls -U -L -l '{}' >/dev/null", (t.root() / t.bottom()).string()));
  per_entry(state, LinkTree::kLinks);
}
BENCHMARK(BM_LsFollowingLinks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchFilesLinksOutAndBack(benchmark::State& state) {
  const auto& t = link_tree();
  FarDeadline deadline;
  for (auto _ : state) {
    auto page = qv::workspace::handle_search_files(t.files(), "link", 100);
    if (!page || page->entries.size() != LinkTree::kLinks || page->capped) {
      state.SkipWithError(page ? "links were left out" : page.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  per_entry(state, link_tree_entries(link_tree_depth()));
}
BENCHMARK(BM_SearchFilesLinksOutAndBack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindFollowingLinks(benchmark::State& state) {
  const auto& t = link_tree();
  run_shell(state, fmt::format("find -L '{}' | grep -i link >/dev/null", t.root().string()));
  per_entry(state, link_tree_entries(link_tree_depth()));
}
BENCHMARK(BM_FindFollowingLinks)->Unit(benchmark::kMillisecond)->UseRealTime();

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

}  // namespace workspace_bench
