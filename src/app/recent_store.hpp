#pragma once
// `recent.json` beside `config.json`: relay sessions started from the command line, listed and
// started again by number or id.
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/function_ref.hpp"
#include "base/launch_target.hpp"
#include "base/store_io.hpp"
#include "base/ui_language.hpp"
#include "base/result.hpp"

namespace qv::app {

struct RecentRecord {
  std::string id;
  std::string kind;
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path project;
  std::string relay;
  uint64_t last_used_at = 0;
  uint64_t use_count = 0;
  bool operator==(const RecentRecord&) const = default;
};

// The list is kept sorted by last_used_at (newest first), then id (byte order); ids are unique.
using RecentList = std::vector<RecentRecord>;

Result<std::filesystem::path> resolve_recent_store_path(const Env& env);
inline Result<std::filesystem::path> resolve_recent_store_path() { return resolve_recent_store_path(Env::process()); }

// Missing file: empty list. Errors "failed to read {}", "failed to parse {}".
Result<RecentList> load_recent_store(const std::filesystem::path& path);
// The file's text to records, as load_recent_store reads it; the error has no file name.
Result<RecentList> parse_recent_store(std::string_view text);
// Errors "failed to create {}", "failed to encode {}", "failed to write {}".
Result<void> save_recent_store(const RecentList& records, const std::filesystem::path& path);
// One load-change-save of recent.json, under the store's lock (lock_store_file) from before the
// load to after the save, so that processes changing the store at the same time each keep
// their change. `change` answers whether it changed the list (only then is it saved) or fails,
// which ends the cycle with nothing written. Errors: the lock's, load's, `change`'s, save's.
Result<void> update_recent_store(const std::filesystem::path& path, FunctionRef<Result<bool>(RecentList&)> change,
                                 const StoreLockOptions& lock = {});
// The same cycle while the caller holds the store's lock (taken with a StoreLockWaiter).
Result<void> update_recent_store_locked(const std::filesystem::path& path, const StoreLock& held,
                                        FunctionRef<Result<bool>(RecentList&)> change);
// The pretty JSON written by save_recent_store (with its final newline), or nothing when a
// project path is not UTF-8.
Result<std::string> serialize_recent_store(const RecentList& records);

RecentList normalize_recent_records(RecentList records);
std::string recent_id_slug(std::string_view kind, const std::filesystem::path& project);
// 32-bit FNV-1 (multiply, then XOR) of the path's text, as 8 lower-case hex digits.
std::string recent_project_hash(const std::filesystem::path& project);
// Same path component by component: repeated and trailing separators and "." components after
// the first do not count; ".." is not resolved.
bool same_project_path(const std::filesystem::path& a, const std::filesystem::path& b);
// A text equal for two paths exactly when same_project_path holds, for hashing.
std::string project_path_key(const std::filesystem::path& path);

// Records a relay launch at time `now`; false (nothing changed) for a target without relay.
// A relative project is stored as an absolute path so `run` starts in the same directory later.
bool upsert_recent_record(RecentList& records, const LaunchTarget& target, uint64_t now);
Result<void> record_recent_session(const LaunchTarget& target, const Env& env);
inline Result<void> record_recent_session(const LaunchTarget& target) {
  return record_recent_session(target, Env::process());
}
// Failures become one warning line on `err` (standard error by default).
void record_recent_session_or_warn(const LaunchTarget& target, const Env& env, std::ostream& err);
void record_recent_session_or_warn(const LaunchTarget& target);
// The warning line of a failed record: "warning: failed to update recent sessions: {chain}".
void warn_recent_session_not_recorded(const Error& error, const Env& env, std::ostream& err);

// record_recent_session on a thread of its own, so that a recent.json whose lock another process
// holds never holds up the session it records: the session starts at once and the record lands
// when the lock comes free. A wait past kStoreLockNoticeAfter and a failure are logged when they
// happen; the caller shows the failure once the session has ended (warn_recent_session_not_recorded).
//
// Threading: made, stopped and finished on one thread; the record runs on a thread of its own.
class BackgroundRecentRecord {
 public:
  BackgroundRecentRecord(const LaunchTarget& target, const Env& env);
  // Stops and joins: at most one poll of the lock, or the save under way.
  ~BackgroundRecentRecord();
  BackgroundRecentRecord(const BackgroundRecentRecord&) = delete;
  BackgroundRecentRecord& operator=(const BackgroundRecentRecord&) = delete;

  bool done() const { return done_.load(std::memory_order_acquire); }
  // A record still waiting for the lock gives up; done() follows within one pause of the wait.
  void stop() { thread_.request_stop(); }
  // Joins the thread (at once after done()) and gives the outcome.
  Result<void> finish();

 private:
  std::optional<Result<void>> outcome_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// 0-based position picked by a number ("+2" too) or, failing that, by id.
Result<size_t> parse_recent_selector(const RecentList& records, std::string_view selector);
Result<LaunchTarget> build_recent_target(const RecentList& records, std::string_view selector);
Result<RecentRecord> remove_recent_record(RecentList& records, std::string_view selector);
// remove_recent_record as one locked cycle of the store at `path` (the `forget` command).
Result<RecentRecord> forget_recent_session(const std::filesystem::path& path, std::string_view selector,
                                           const StoreLockOptions& lock = {});
size_t forget_recent_project(RecentList& records, const std::filesystem::path& project);

std::string print_recent_sessions(const RecentList& records, UiLanguage lang);

}  // namespace qv::app
