#pragma once
// Fixtures of the git tests: real repositories made with the real git, an environment that keeps
// the user's git configuration out, and fake `git` programs put first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/piped_process.hpp"
#include "support/fs.hpp"
#include "support/scoped_env.hpp"
#include "workspace/git_runner.hpp"

namespace qv::workspace::test {

namespace fs = std::filesystem;

extern "C" char** environ;

using qv::testing::ScopedEnv;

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
  // `dir_name`: the repository directory's name in the temporary tree.
  explicit GitRepo(const std::string& dir_name = "repo") {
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
    fs::create_directories(tmp_.path() / dir_name);
    root_ = fs::canonical(tmp_.path() / dir_name);
    git("init -q -b main");
  }
  const fs::path& root() const { return root_; }
  fs::path tmp() const { return tmp_.path(); }
  GitRunner runner(const fs::path& project = {}) const {
    return GitRunner(ProjectRoot::open((project.empty() ? root_ : fs::canonical(project)).string()).value(), "p");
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
  // A /bin/sh script named `name`. A fake `git` sees its arguments as the operation gave them:
  // the settings the runner puts before them are shifted off first.
  void script(const std::string& name, const std::string& body) const {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << (name == "git" ? "while [ \"$1\" = -c ]; do shift 2; done\n" : "") << body << "\n";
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

// The git program PATH finds now.
inline std::string real_git_path() {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    fs::path candidate = fs::path(dirs.substr(start, colon == std::string::npos ? colon : colon - start)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string::npos) return "/usr/bin/git";
    start = colon + 1;
  }
}

// A logging pass-through `git` first on PATH. Each run appends one line to a log (its
// GIT_LITERAL_PATHSPECS, then its arguments), keeps a copy and the mode of a `commit -F` message
// file, and then becomes the real git. While hold(verb) is in force, a run whose first argument is
// `verb` marks itself held and waits (60 s at most) until release().
class GitShim {
 public:
  GitShim() : real_(real_git_path()) {
    const std::string d = bin_.tmp().string();
    bin_.script("git",
                "{ printf '%s' \"${GIT_LITERAL_PATHSPECS:-0}\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; "
                "printf '\\n'; } >> '" +
                    d +
                    "/log'\n"
                    "if [ \"$1\" = commit ] && [ \"$2\" = -F ]; then cp \"$3\" '" +
                    d +
                    "/message'; "
                    "stat -c %a \"$3\" > '" +
                    d +
                    "/message.mode'; fi\n"
                    "if [ -f '" +
                    d + "/hold' ] && [ \"$1\" = \"$(cat '" + d +
                    "/hold')\" ]; then\n"
                    "  : > '" +
                    d +
                    "/held'; i=0\n"
                    "  while [ -f '" +
                    d +
                    "/hold' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                    "fi\n"
                    "exec '" +
                    real_ + "' \"$@\"");
  }

  // Every run since the last clear(), as "arg arg ...", prefixed "[literal] " when pathspecs
  // were literal; without the settings every read carries first (git_read_settings).
  std::vector<std::string> calls() const {
    std::ifstream in(bin_.tmp() / "log");
    std::vector<std::string> out;
    std::string settings;
    for (const auto& arg : git_read_settings()) settings += arg + ' ';
    for (std::string line; std::getline(in, line);) {
      std::string call;
      size_t at = 1;
      while (at < line.size()) {
        size_t next = line.find('\x1f', at + 1);
        call += line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (next == std::string::npos) break;
        call += ' ';
        at = next;
      }
      if (call.starts_with(settings)) call.erase(0, settings.size());
      out.push_back((line[0] == '1' ? "[literal] " : "") + call);
    }
    return out;
  }
  // The runs whose first argument is one of `verbs`.
  std::vector<std::string> calls_of(std::initializer_list<std::string> verbs) const {
    std::vector<std::string> out;
    for (const auto& call : calls()) {
      std::string first = call.substr(call.starts_with("[literal] ") ? 10 : 0);
      first = first.substr(0, first.find(' '));
      for (const auto& verb : verbs) {
        if (first == verb) out.push_back(call);
      }
    }
    return out;
  }
  void clear() const { std::ofstream(bin_.tmp() / "log", std::ios::trunc); }
  std::string message() const { return qv::testing::read_file(bin_.tmp() / "message"); }
  std::string message_mode() const { return qv::testing::read_file(bin_.tmp() / "message.mode"); }

  void hold(const std::string& verb) const { qv::testing::write_file(bin_.tmp() / "hold", verb); }
  // Waits up to 30 s for a held run; false when none came.
  bool wait_held() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(bin_.tmp() / "held")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void release() const {
    fs::remove(bin_.tmp() / "hold");
    fs::remove(bin_.tmp() / "held");
  }
  const std::string& real_git() const { return real_; }

 private:
  std::string real_;
  FakeBin bin_;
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
inline pid_t wait_for_pid_file(const fs::path& file, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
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

// The background children the hooks leave, killed when the test ends.
class LeftChildren {
 public:
  explicit LeftChildren(const fs::path& file) : file_(file) {}
  LeftChildren(const LeftChildren&) = delete;
  LeftChildren& operator=(const LeftChildren&) = delete;
  ~LeftChildren() { kill_all(); }
  // Shell text that starts a child holding the hook's output and records it. It lives until the
  // test ends, so a run answered while it still runs did not wait for it.
  std::string leave() const { return "sleep 3600 & echo $! >> '" + file_.string() + "'"; }
  // Whether every child recorded so far still runs.
  bool all_running() const {
    for (pid_t pid : pids())
      if (process_gone(pid)) return false;
    return true;
  }
  void kill_all() const {
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
  }
  // Shell text that records the child just started.
  std::string record() const { return "echo $! >> '" + file_.string() + "'"; }
  std::vector<pid_t> pids() const {
    std::ifstream in(file_);
    std::vector<pid_t> out;
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }

 private:
  fs::path file_;
};

}  // namespace qv::workspace::test
