#pragma once
// Projects as a cloned repository can hand them over: `.quorvane/pairing -> ..` or
// `.quorvane -> elsewhere`, with an old image where the link leads. Pairing and `qr --png` must
// refuse them without deleting, chmodding or writing anything there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/piped_process.hpp"

namespace qv::app::testing {

struct HostileLayout {
  std::string what;
  std::filesystem::path link;    // the planted link, which the error names
  std::filesystem::path victim;  // where it leads
  std::set<std::string> before;  // the victim's entries when planted
};

inline constexpr int kHostileLayouts = 2;

inline std::set<std::string> entries_of(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Layout `which` under `project` (which must exist); `outside` is a directory of its own.
inline HostileLayout plant_hostile_layout(int which, const std::filesystem::path& project,
                                          const std::filesystem::path& outside) {
  namespace fs = std::filesystem;
  HostileLayout l;
  if (which == 0) {
    l.what = ".quorvane/pairing -> ..";
    fs::create_directories(project / ".quorvane");
    l.link = project / ".quorvane" / "pairing";
    fs::create_directory_symlink("..", l.link);
    l.victim = project;
  } else {
    l.what = ".quorvane -> elsewhere";
    l.link = project / ".quorvane";
    fs::create_directory_symlink(outside, l.link);
    l.victim = outside;
  }
  { std::ofstream(l.victim / "logo.png") << "not ours"; }
  const int64_t two_days_ago = static_cast<int64_t>(::time(nullptr)) - 2 * 86400;
  struct timespec times[2] = {{two_days_ago, 0}, {two_days_ago, 0}};
  ::utimensat(AT_FDCWD, (l.victim / "logo.png").c_str(), times, 0);
  ::chmod(l.victim.c_str(), 0755);
  l.before = entries_of(l.victim);
  return l;
}

inline std::string link_refusal(const HostileLayout& l) {
  return l.link.string() + " is a symbolic link; quorvane does not follow links in its own directories";
}

// The error and its causes on one line.
inline std::string chain_of(const Error& e) {
  std::string s = e.message();
  for (const auto& c : e.causes()) s += ": " + c;
  return s;
}

// Nothing where the link leads was deleted, chmodded or added (a refused pairing in the project
// root may still have added its own .quorvane entries and .gitignore line there: those are the
// project's, not reached through the link).
inline void expect_victim_untouched(const HostileLayout& l) {
  struct stat st {};
  ASSERT_EQ(::stat(l.victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << l.what;
  auto now = entries_of(l.victim);
  now.erase(".gitignore");
  auto before = l.before;
  before.erase(".gitignore");
  EXPECT_EQ(now, before) << l.what;
  EXPECT_TRUE(std::filesystem::exists(l.victim / "logo.png")) << l.what;
}

// ---- Repositories whose own rules would let `.quorvane` be committed ----

// git with `args` in `dir` (argv, no shell), without the user's own configuration; its output,
// or a failure naming the command (and a time-out: no run can hang the test).
inline Result<std::string> run_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  platform::PipedRunOptions options;
  options.time_limit = std::chrono::seconds(30);
  std::string shown = "git";
  for (const auto& a : args) shown += " " + a;
  auto run = platform::run_piped(
      platform::SpawnRequest{"git",
                             std::move(args),
                             dir.string(),
                             {"HOME=" + dir.string(), "GIT_CONFIG_NOSYSTEM=1", "PATH=/usr/bin:/bin", "LC_ALL=C"}},
      options);
  if (!run) return fail(run.error().error.context(shown));
  if (run->end != platform::PipedRun::End::Exited) return fail("timed out after 30 s waiting for " + shown);
  if (!run->status.success() || !run->out) return fail(shown + " failed: " + (run->err ? run->err->bytes : ""));
  return std::move(run->out->bytes);
}

struct GitLayout {
  std::string what;
  std::string tracked;                 // a file under .quorvane the repository tracks, or empty
  bool ships_self_ignore_dir = false;  // .quorvane/.gitignore is a directory of the project's
};

inline constexpr int kGitLayouts = 5;

// Layout `which` in `project`, made a repository with one commit.
inline Result<GitLayout> plant_git_layout(int which, const std::filesystem::path& project) {
  namespace fs = std::filesystem;
  GitLayout l;
  std::error_code ec;
  if (auto r = run_git(project, {"init", "-q"}); !r) return fail(std::move(r).error());
  { std::ofstream(project / "main.c") << "int main(void) { return 0; }\n"; }
  switch (which) {
    case 0:
      l.what = ".gitignore re-includes .quorvane/";
      { std::ofstream(project / ".gitignore") << ".quorvane/\n!.quorvane/\n"; }
      break;
    case 1:
      l.what = ".gitignore is a link (git does not follow it)";
      { std::ofstream(project / "ignore-rules") << ".quorvane/\n"; }
      fs::create_symlink("ignore-rules", project / ".gitignore", ec);
      break;
    case 2:
      l.what = ".gitignore is a directory";
      fs::create_directory(project / ".gitignore", ec);
      break;
    case 3:
      l.what = "the project ships .quorvane/.gitignore as a directory";
      l.ships_self_ignore_dir = true;
      fs::create_directories(project / ".quorvane/.gitignore", ec);
      { std::ofstream(project / ".quorvane/.gitignore/keep") << "kept\n"; }
      break;
    default:
      l.what = "the repository tracks a placeholder session file";
      l.tracked = ".quorvane/session_shell.json";
      fs::create_directories(project / ".quorvane", ec);
      { std::ofstream(project / l.tracked) << "{}\n"; }
      break;
  }
  if (ec) return fail(l.what + ": " + ec.message());
  if (auto r = run_git(project, {"add", "-A"}); !r) return fail(std::move(r).error());
  if (auto r = run_git(project, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "start"}); !r) {
    return fail(std::move(r).error());
  }
  return l;
}

// What `git add -A` would stage under .quorvane (it stages it, then lists the index's changes).
inline Result<std::vector<std::string>> staged_state_files(const std::filesystem::path& project) {
  if (auto r = run_git(project, {"add", "-A"}); !r) return fail(std::move(r).error());
  auto listed = run_git(project, {"diff", "--cached", "--name-only", "-z"});
  if (!listed) return fail(std::move(listed).error());
  std::vector<std::string> staged;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view name = rest.substr(0, end);
    if (name.rfind(".quorvane/", 0) == 0) staged.emplace_back(name);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return staged;
}

}  // namespace qv::app::testing
