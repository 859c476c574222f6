#pragma once
// The process log: `cli.log` in the project's `.quorvane` directory, lines "[{secs}] {LEVEL}
// quorvane: {message}". Size-rotated; rotated files are gzipped on a thread of their own and
// pruned to the ten newest within the retention. Logging never reports its own failures.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "base/state_dir.hpp"

namespace qv {

inline constexpr uint64_t kDefaultLogMaxBytes = 5242880;
inline constexpr uint64_t kDefaultLogRetainSeconds = 604800;
inline constexpr size_t kMaxRotatedLogs = 10;

// ---- The process-wide log (what the pairing flow and the relay session use) ----

// Opens `<project_dir>/.quorvane/cli.log` once per process and returns its path; nothing when a
// log is already open (even for another project); "failed to open log {}" when it cannot be
// opened (the caller tells the user once; the run goes on without a log).
Result<std::optional<std::filesystem::path>> init_log_file(const std::filesystem::path& project_dir);

// Appends one line; dropped before init_log_file succeeds. "DEBUG" lines only when
// QUORVANE_DEBUG is on.
void write_log_line(std::string_view level, std::string_view message);

// ---- Building blocks, usable on their own (tests drive them with a fixed clock and inline work) ----

// Unix seconds as decimal text; "0" before 1970.
std::string format_log_timestamp();
std::string format_log_timestamp(std::chrono::system_clock::time_point now);

// QUORVANE_DEBUG trimmed and ASCII-lower-cased is "1", "on", "yes" or "true".
bool is_debug_logging_enabled(const Env& env);
inline bool is_debug_logging_enabled() { return is_debug_logging_enabled(Env::process()); }

// Trimmed decimal with one optional "+"; nothing when absent, not UTF-8, malformed or over 64 bits.
std::optional<uint64_t> read_env_u64(const Env& env, std::string_view name);

struct LogOptions {
  const Env* env = &Env::process();
  // Defaults to the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Runs a rotation worker; defaults to a detached thread. Tests pass an inline runner.
  std::function<void(std::function<void()>)> spawn;

  std::chrono::system_clock::time_point now() const;
  void run_worker(std::function<void()> work) const;
};

// One open log. The process-wide log is one of these; tests make their own.
class LogFile {
 public:
  // Opens the `.quorvane` directory as a StateDir (created when missing, never a link), rotates an
  // over-size `cli.log` first, opens it for appending without following a link or blocking, and
  // keeps it only when it is a regular file. Error: "failed to open log {}" over the cause.
  static Result<std::unique_ptr<LogFile>> try_open(const std::filesystem::path& project_dir, LogOptions options = {});
  // The same, null on failure.
  static std::unique_ptr<LogFile> open(const std::filesystem::path& project_dir, LogOptions options = {});
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  uint64_t written() const;

  // Formats and appends one line (no DEBUG filter here; write_log_line does that).
  void write(std::string_view level, std::string_view message);
  // Appends an already formatted line (without its newline), rotating first when due.
  void write_line(std::string_view line);

 private:
  LogFile(std::filesystem::path path, StateDir dir, int fd, uint64_t written, LogOptions options);

  std::filesystem::path path_;
  StateDir dir_;
  LogOptions options_;
  mutable std::mutex mu_;
  int fd_;
  uint64_t written_;
};

// Formats "[{stamp}] {level} quorvane: {message}" (no newline).
std::string format_log_line(std::string_view stamp, std::string_view level, std::string_view message);

// Moves the live log aside to "cli-{stamp}.log" (or "cli-{stamp}-{n}.log", n = 1..99) and starts
// the worker on it. Returns the rotated path, or nothing when the rename failed.
std::optional<std::filesystem::path> rotate_log_file(const std::filesystem::path& live, const LogOptions& options);

// Compresses the rotated file into "<name>.gz" (removing the plain file on success), then prunes.
void log_rotation_worker(const std::filesystem::path& rotated, const std::filesystem::path& dir,
                         const LogOptions& options);

// gzip with a fixed header (mtime 0, xfl 0, OS 255), level 6. False (and no archive) on failure.
bool gzip_file(const std::filesystem::path& source, const std::filesystem::path& archive);

struct RotatedLog {
  std::filesystem::path path;
  int64_t modified_ns;  // last-write time, nanoseconds since the Unix epoch
};
// Entries named "cli-*.log" or "cli-*.log.gz", in listing order.
std::vector<RotatedLog> list_rotated_logs(const std::filesystem::path& dir);

// Keeps the ten newest rotated files that are not older than the retention; deletes the rest.
void prune_rotated_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
                        uint64_t retain_seconds);

// QUORVANE_LOG_RETAIN_DAYS × 86400, saturating, else 604800.
uint64_t log_retain_seconds(const Env& env);

}  // namespace qv
