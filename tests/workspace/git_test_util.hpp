#pragma once
// Fixtures of the git tests: real repositories made with the real git, an environment that keeps
// the user's git configuration out, and fake `git` programs put first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/piped_process.hpp"
#include "support/fs.hpp"
#include "workspace/git_runner.hpp"

namespace qv::workspace::test {

namespace fs = std::filesystem;

extern "C" char** environ;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs a shell command line to its end; its output, or a test failure naming it.
inline std::string sh(const fs::path& dir, const std::string& command) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  platform::PipedRunOptions options;
  options.time_limit = std::chrono::seconds(60);
  auto run = platform::run_piped(platform::SpawnRequest{"/bin/sh", {"-c", command}, dir.string(), env}, options);
  if (!run) {
    ADD_FAILURE() << "could not run: " << command << ": " << run.error().error.message();
    return {};
  }
  if (run->end != platform::PipedRun::End::Exited || !run->status.success()) {
    ADD_FAILURE() << "failed (" << platform::to_string(run->status) << "): " << command << "\n"
                  << (run->err ? run->err->bytes : std::string());
  }
  return run->out ? run->out->bytes : std::string();
}

// A temporary tree whose `repo` directory is a fresh repository, with git configured from the
// environment only (no user or system configuration) and fixed identities and dates.
class GitRepo {
 public:
  GitRepo() {
    env_.set("HOME", tmp_.path().string());
    env_.set("XDG_CONFIG_HOME", (tmp_.path() / "xdg").string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_AUTHOR_NAME", "Ada");
    env_.set("GIT_AUTHOR_EMAIL", "ada@example.com");
    env_.set("GIT_COMMITTER_NAME", "Ada");
    env_.set("GIT_COMMITTER_EMAIL", "ada@example.com");
    env_.set("GIT_AUTHOR_DATE", "1700000000 +0000");
    env_.set("GIT_COMMITTER_DATE", "1700000000 +0000");
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) env_.unset(name);
    fs::create_directories(tmp_.path() / "repo");
    root_ = fs::canonical(tmp_.path() / "repo");
    git("init -q -b main");
  }
  const fs::path& root() const { return root_; }
  fs::path tmp() const { return tmp_.path(); }
  GitRunner runner(const fs::path& project = {}) const {
    return GitRunner((project.empty() ? root_ : fs::canonical(project)).string(), "p");
  }

  std::string git(const std::string& args, const fs::path& dir = {}) const {
    return sh(dir.empty() ? root_ : dir, "git " + args);
  }
  void file(const std::string& rel, const std::string& content) const { qv::testing::write_file(root_ / rel, content); }
  void commit_all(const std::string& message) const { git("add -A && git commit -q -m '" + message + "'"); }
  std::string head() const { return trim(git("rev-parse HEAD")); }
  ScopedEnv& env() { return env_; }

  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

 private:
  qv::testing::TempDir tmp_;
  ScopedEnv env_;
  fs::path root_;
};

// A directory put first on PATH that holds fake programs.
class FakeBin {
 public:
  FakeBin() {
    dir_ = tmp_.path() / "bin";
    fs::create_directories(dir_);
    const char* path = ::getenv("PATH");
    env_.set("PATH", dir_.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // A /bin/sh script named `name`.
  void script(const std::string& name, const std::string& body) const {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  const fs::path& dir() const { return dir_; }
  fs::path tmp() const { return tmp_.path(); }
  ScopedEnv& env() { return env_; }

 private:
  qv::testing::TempDir tmp_;
  ScopedEnv env_;
  fs::path dir_;
};

// Gone, or a zombie nobody reaps (this container's init may not).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits up to `limit` for a file a fake program writes, then reads the pid in it.
inline pid_t wait_for_pid_file(const fs::path& file, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no pid written to " << file << " within " << limit.count() << " ms";
  return 0;
}

}  // namespace qv::workspace::test
