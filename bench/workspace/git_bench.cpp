// The git runner, the read-only git operations and git_stage beside git itself: a run of
// `git rev-parse --git-dir` through the runner against a bare posix_spawn + waitpid of it;
// git_summary on a large repository against the same git commands from a shell script, and so
// git_stage of one file (git add and the summary); a diff page of a Latin-1 file against git's own
// diff. The anchors send git's output to /dev/null, so the
// differences are what the runner adds: pipes, draining, the watch and the parsing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "workspace/git_read.hpp"
#include "workspace/git_runner.hpp"
#include "workspace/git_write.hpp"

extern char** environ;

namespace git_bench {

namespace fs = std::filesystem;

bool smoke() { return std::getenv("QV_BENCH_SMOKE") != nullptr; }

// Runs `argv` with its output discarded and waits for it; its exit status.
int spawn_and_wait(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

void sh(const fs::path& cwd, const std::string& command) {
  if (spawn_and_wait({"/bin/sh", "-c", command}, cwd) != 0) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", command.c_str());
    std::abort();
  }
}

// One repository per process, removed at exit: `files` committed files in directories of 1000,
// `changes` of them modified afterwards, and a Latin-1 file with a large change.
class Repo {
 public:
  Repo() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", root_.c_str(), 1);
    const int files = smoke() ? 500 : 50000;
    const int changes = files / 10;
    for (int i = 0; i < files; ++i) {
      auto dir = root_ / fmt::format("d{:03d}", i / 1000);
      if (i % 1000 == 0) fs::create_directories(dir);
      std::ofstream(dir / fmt::format("f{:05d}.txt", i)) << "line " << i << "\n";
    }
    std::string latin1;
    for (int i = 0; latin1.size() < 1000000; ++i) latin1 += fmt::format("caf\xE9 cr\xE8me {} br\xFBl\xE9\n", i);
    std::ofstream(root_ / "latin1.txt", std::ios::binary) << latin1;
    sh(root_, "git init -q -b main && git add -A && git -c user.name=b -c user.email=b@b commit -qm one");
    for (int i = 0; i < files; i += files / changes) {
      std::ofstream(root_ / fmt::format("d{:03d}", i / 1000) / fmt::format("f{:05d}.txt", i)) << "changed\n";
    }
    std::ofstream(root_ / "latin1.txt", std::ios::binary) << latin1 << "\xE0 la fin\n" << latin1.substr(0, 500000);
  }
  const fs::path& root() const { return root_; }
  qv::workspace::GitRunner runner() const {
    return qv::workspace::GitRunner(qv::workspace::ProjectRoot::open(root_.string()).value(), "bench");
  }

 private:
  qv::testing::TempDir tmp_;
  fs::path root_ = tmp_.path();
};

const Repo& repo() {
  static Repo r;
  return r;
}

void BM_RunGitRevParse(benchmark::State& state) {
  auto runner = repo().runner();
  for (auto _ : state) {
    auto out = qv::workspace::git_command(runner, {"rev-parse", "--git-dir"});
    if (!out || out->exit_code != 0) state.SkipWithError("git rev-parse failed");
  }
}
BENCHMARK(BM_RunGitRevParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PosixSpawnRevParseAnchor(benchmark::State& state) {
  for (auto _ : state) {
    if (spawn_and_wait({"git", "rev-parse", "--git-dir"}, repo().root()) != 0) state.SkipWithError("git failed");
  }
}
BENCHMARK(BM_PosixSpawnRevParseAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitSummary(benchmark::State& state) {
  auto runner = repo().runner();
  for (auto _ : state) {
    auto summary = qv::workspace::handle_git_summary(runner);
    if (!summary) state.SkipWithError("git_summary failed");
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_GitSummary)->Unit(benchmark::kMillisecond)->UseRealTime();

// The commands git_summary runs, as a script (no upstream here).
const std::string kSummaryScript =
    "git rev-parse --git-dir >/dev/null; git branch --show-current >/dev/null;"
    " git rev-parse --abbrev-ref --symbolic-full-name '@{upstream}' >/dev/null 2>&1;"
    " git rev-parse --git-dir >/dev/null; git branch --show-current >/dev/null;"
    " git status --porcelain=v1 -z --untracked-files=all -- . >/dev/null; git rev-parse --show-toplevel >/dev/null";

void BM_GitSummaryShellScriptAnchor(benchmark::State& state) {
  for (auto _ : state) spawn_and_wait({"/bin/sh", "-c", kSummaryScript}, repo().root());
}
BENCHMARK(BM_GitSummaryShellScriptAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// git_stage of one file changed before each run: git add under the write lock, then the summary.
void BM_GitStageOneFile(benchmark::State& state) {
  auto runner = repo().runner();
  int version = 0;
  for (auto _ : state) {
    std::ofstream(repo().root() / "staged.txt") << "version " << version++ << "\n";
    auto r = qv::workspace::git_stage(runner, {"staged.txt"});
    if (!r) state.SkipWithError("git_stage failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["stages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GitStageOneFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same change and the same git commands, from a script.
void BM_GitStageShellScriptAnchor(benchmark::State& state) {
  const std::string script = "GIT_LITERAL_PATHSPECS=1 git add -- staged.txt; " + kSummaryScript;
  int version = 0;
  for (auto _ : state) {
    std::ofstream(repo().root() / "staged.txt") << "version " << version++ << "\n";
    spawn_and_wait({"/bin/sh", "-c", script}, repo().root());
  }
  state.counters["stages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GitStageShellScriptAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The page in the middle of a diff that is not UTF-8.
void BM_GitDiffLatin1Page(benchmark::State& state) {
  auto runner = repo().runner();
  const qv::proto::GitDiffTarget target = qv::proto::diff_target::Path{"latin1.txt", false};
  for (auto _ : state) {
    auto page = qv::workspace::handle_git_diff(runner, target, std::string("800000"), 65536);
    if (!page) state.SkipWithError("git_diff failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_GitDiffLatin1Page)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitDiffLatin1Anchor(benchmark::State& state) {
  for (auto _ : state) {
    spawn_and_wait({"git", "diff", "--no-ext-diff", "--no-color", "--", "latin1.txt"}, repo().root());
  }
}
BENCHMARK(BM_GitDiffLatin1Anchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace git_bench
