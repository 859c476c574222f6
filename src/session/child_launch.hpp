#pragma once
// Preparing the local terminal and the child: raw mode, banner labels, program and environment,
// and taking the output thread down after the child exited.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/launch_target.hpp"
#include "base/result.hpp"

namespace qv::session {

// Raw mode for the local terminal when standard input is one; writes ESC[?1004l (focus reports
// off) in every case. True when raw mode is on and must be restored.
bool enable_local_raw_mode();
void restore_local_raw_mode();

struct BannerLabels {
  std::optional<std::string> project;
  std::optional<std::string> kind;
};
BannerLabels build_banner_labels(const qv::LaunchTarget& target);
// Printable characters only (no C0, DEL or C1), trimmed; none when nothing is left.
std::optional<std::string> sanitize_printable(std::string_view text);

struct ResolvedProgram {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ResolvedProgram&) const = default;
};
// Batch files need an interpreter on Windows; here every program is started as it is and found
// along PATH when spawned.
ResolvedProgram resolve_program_path(const std::string& program, const std::vector<std::string>& args);

// The child's environment: the program's own, then edits. A name maps to a value or to removal.
// Names compare case-sensitively, as POSIX environments do.
class ChildEnv {
 public:
  static ChildEnv from_current_process();
  static ChildEnv from_entries(const std::vector<std::string>& entries);
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
  void remove(const std::string& name) { vars_[name] = std::nullopt; }
  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> entries() const;  // NAME=VALUE for every variable still set

 private:
  std::map<std::string, std::optional<std::string>> vars_;
};

// Session edits: TERM, COLUMNS/LINES, terminal identity variables, auto-title, codex colours.
void build_child_env(ChildEnv& env, std::string_view kind);
// The runner's edits: GUI state and bridge variables removed, PATH kept when it is valid UTF-8.
void complete_relay_child_env(ChildEnv& env);

// A thread whose end can be awaited with a deadline.
class OutputThread {
 public:
  OutputThread() = default;
  // `body` returns Result<void>; it may be move-only.
  template <class Body>
  explicit OutputThread(Body body) : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_, body = std::move(body)]() mutable {
      try {
        (void)body();
      } catch (...) {
        shared->panic = std::current_exception();
      }
      shared->finished = true;
    });
  }
  OutputThread(OutputThread&&) = default;
  OutputThread& operator=(OutputThread&&) = default;
  ~OutputThread();
  bool joinable() const { return thread_.joinable(); }

 private:
  friend void join_pty_output_thread(OutputThread&& thread, std::chrono::milliseconds deadline);
  struct Shared {
    std::atomic<bool> finished{false};
    std::exception_ptr panic;
  };
  std::thread thread_;
  std::shared_ptr<Shared> shared_;
};

// Joins the thread when it ends within `deadline`, else detaches it (logged). Never fails.
void join_pty_output_thread(OutputThread&& thread, std::chrono::milliseconds deadline = std::chrono::seconds(2));

}  // namespace qv::session
