#pragma once
// The project root, its identifier, and request paths that must stay inside it.
//
// Request paths are '/'-separated: on this platform a backslash or a leading "X:" is part of a
// name. Paths are kept as the system's byte strings; only wire texts are repaired to UTF-8.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/fs.hpp"
#include "protocol/stream_records.hpp"
#include "workspace/errors.hpp"

namespace qv::workspace {

// The project directory as a service holds it for its whole life: the canonical path found when
// it started, and the directory opened then. Every request path is found below the descriptor,
// and git and shells start in it, so a project directory moved away, or swapped for a link,
// meanwhile is still the one served. Copies share the descriptor, which any thread may use.
class ProjectRoot {
 public:
  // Not open: every lookup below it fails (EBADF).
  ProjectRoot() = default;
  // Opens the directory at `canonical`. Fails with an I/O error's message, or "project root is
  // not a directory".
  static Result<ProjectRoot> open(std::string canonical);

  const std::string& path() const { return path_; }
  // The directory's O_PATH descriptor; -1 when not open.
  int fd() const { return dir_ ? dir_->get() : -1; }
  bool is_open() const { return dir_ != nullptr; }

 private:
  std::string path_;
  std::shared_ptr<const platform::Fd> dir_;
};

struct WorkspaceConfig {
  std::string root;        // canonical project directory
  std::string project_id;  // 32 lower-case hex digits
  // `root` as opened when the configuration was made; a service opens `root` itself when this
  // is not open.
  ProjectRoot dir = {};
};

// The steps (names looked up, ".." climbed, links read) finding one path may spend, its links
// followed. Links that climb out of deep trees and back, or chain absolute paths to deep places,
// could otherwise hold a worker for minutes on one path; an ordinary link costs a few steps, and
// 40 links with the longest targets fit.
inline constexpr size_t kLookupStepLimit = size_t{1} << 20;

// What listing, search and previews know of the service: the project.
struct FilePart {
  ProjectRoot root;
  std::string project_id;
  // Steps per path; kLookupStepLimit but in tests.
  size_t lookup_steps = kLookupStepLimit;
};

// 32 lower-case hex digits: the first 16 bytes of SHA-256 over the root's text (invalid UTF-8
// replaced).
std::string project_id_for_root(std::string_view canonical_root);

// The project as the app is told about it: the launch's project directory, or the current
// directory without one. Fails with "project root is not a directory" or an I/O error's message.
Result<proto::CliMetadata> resolve_cli_metadata(const std::optional<std::filesystem::path>& project_dir);

// The service's configuration from the metadata's project path: canonicalised again, checked to
// be a directory and opened, with the identifier of that canonical root.
Result<WorkspaceConfig> workspace_config_for(std::string_view project_path);

// Whether `path` is `root` or lies below it, by whole components.
bool is_within_root(std::string_view path, std::string_view root);

// The lexical check: no NUL, not absolute, no ".." component. The root joined with the text
// (the root itself for the empty text); nothing on disk is touched.
WsResult<std::string> join_project_path(std::string_view root, std::string_view text);

// The resolving check, held open: the lexical check, then the target found below the root's
// descriptor without ever leaving it. Links are followed as realpath(3) would, so one that leaves
// the project only to come back into it is followed too; a link or a concurrent rename that
// would lead out is refused with path_outside_project. A link loop, a lookup of more than 40
// links or of more steps than the budget holds fails as not retryable. What is read afterwards is read through
// the returned handles, never by path again.
// `budget`: the request's, when it makes more lookups; none: this lookup's own.
WsResult<platform::BeneathFile> locate_project_path(const ProjectRoot& root, std::string_view text,
                                                    platform::LookupBudget* budget = nullptr);

// The resolving check: the target exists, and its canonical path stays inside the root.
WsResult<std::string> resolve_project_path(const ProjectRoot& root, std::string_view text);

// An error of platform::locate_beneath as the app is told it.
WorkspaceError map_locate_error(int err);

// The wire text of a path: invalid UTF-8 replaced, nothing else changed.
std::string slash_path_text(std::string_view path);

}  // namespace qv::workspace
