#pragma once
// Workspace requests from the app: the envelope, the 31 operations (tagged by "op" and "args")
// and their argument records, with the decoder, the writer and exact length counters.
//
// Texts and paths arrive unchecked: this layer only decodes them; the workspace service
// decides what they may name.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/codec.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::proto {

enum class ImageVariant : uint8_t { Thumbnail, Original };
enum class GitRemoteKind : uint8_t { Fetch, Pull, Push };
enum class GitCommitActionKind : uint8_t { Revert, CherryPick };
enum class GitResetMode : uint8_t { Soft, Mixed, Hard };

// Wire names, in variant order.
std::string_view wire_name(ImageVariant v);
std::string_view wire_name(GitRemoteKind v);
std::string_view wire_name(GitCommitActionKind v);
std::string_view wire_name(GitResetMode v);

// What a git_diff compares. Travels as a map tagged by "kind".
namespace diff_target {
struct WorkingTree {
  bool operator==(const WorkingTree&) const = default;
};
struct Staged {
  bool operator==(const Staged&) const = default;
};
struct Path {
  std::string path;
  bool staged = false;
  bool operator==(const Path&) const = default;
};
struct Commit {
  std::string oid;
  bool operator==(const Commit&) const = default;
};
}  // namespace diff_target
using GitDiffTarget = std::variant<diff_target::WorkingTree, diff_target::Staged, diff_target::Path, diff_target::Commit>;

// Argument records of the operations; the names are those of the operations. Kept in their own
// namespace since several match response records (GitStatus, ShellSnapshot, ...).
namespace req {
struct Capabilities {
  bool operator==(const Capabilities&) const = default;
};
struct Cancel {
  std::string target_request_id;
  bool operator==(const Cancel&) const = default;
};
struct ListDirectory {
  std::string path;
  uint16_t offset = 0;
  uint16_t limit = 0;
  bool operator==(const ListDirectory&) const = default;
};
struct SearchFiles {
  std::string query;
  uint16_t limit = 0;
  bool operator==(const SearchFiles&) const = default;
};
struct ReadFile {
  std::string path;
  uint32_t max_bytes = 0;
  ImageVariant image_variant = ImageVariant::Thumbnail;
  bool operator==(const ReadFile&) const = default;
};
struct GitSummary {
  bool operator==(const GitSummary&) const = default;
};
struct GitStatus {
  bool operator==(const GitStatus&) const = default;
};
struct GitDiff {
  GitDiffTarget target;
  std::optional<std::string> cursor;
  uint32_t max_bytes = 0;
  bool operator==(const GitDiff&) const = default;
};
struct GitHistory {
  std::string query;
  std::string author;
  std::string reference;
  std::optional<std::string> cursor;
  uint16_t limit = 0;
  bool operator==(const GitHistory&) const = default;
};
struct GitCommitDetail {
  std::string oid;
  std::optional<std::string> cursor;
  uint32_t max_bytes = 0;
  bool operator==(const GitCommitDetail&) const = default;
};
struct GitListRefs {
  bool operator==(const GitListRefs&) const = default;
};
struct GitStage {
  std::vector<std::string> paths;
  bool operator==(const GitStage&) const = default;
};
struct GitUnstage {
  std::vector<std::string> paths;
  bool operator==(const GitUnstage&) const = default;
};
struct GitDiscard {
  std::vector<std::string> paths;
  bool operator==(const GitDiscard&) const = default;
};
struct GitApplyPatch {
  std::string patch;
  bool reverse = false;
  bool cached = false;
  bool operator==(const GitApplyPatch&) const = default;
};
struct GitCheckout {
  std::string reference;
  bool operator==(const GitCheckout&) const = default;
};
struct GitCreateBranch {
  std::string name;
  std::string start_point;  // empty: start at the current commit
  bool operator==(const GitCreateBranch&) const = default;
};
struct GitRenameBranch {
  std::string name;  // new name of the current branch
  bool operator==(const GitRenameBranch&) const = default;
};
struct GitDeleteBranch {
  std::string name;
  bool force = false;
  bool operator==(const GitDeleteBranch&) const = default;
};
struct GitCreateTag {
  std::string name;
  std::string target;
  bool operator==(const GitCreateTag&) const = default;
};
struct GitCommit {
  std::string message;
  bool amend = false;
  bool push_after = false;
  bool operator==(const GitCommit&) const = default;
};
struct GitRemote {
  GitRemoteKind kind = GitRemoteKind::Fetch;
  bool operator==(const GitRemote&) const = default;
};
struct GitCommitAction {
  GitCommitActionKind kind = GitCommitActionKind::Revert;
  std::string oid;
  bool operator==(const GitCommitAction&) const = default;
};
struct GitReset {
  std::string oid;
  GitResetMode mode = GitResetMode::Soft;
  bool operator==(const GitReset&) const = default;
};
struct ShellList {
  bool operator==(const ShellList&) const = default;
};
struct ShellCreate {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const ShellCreate&) const = default;
};
struct ShellInput {
  std::string shell_id;
  uint64_t input_seq = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const ShellInput&) const = default;
};
struct ShellResize {
  std::string shell_id;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const ShellResize&) const = default;
};
struct ShellSnapshot {
  std::string shell_id;
  uint64_t after_output_seq = 0;
  bool operator==(const ShellSnapshot&) const = default;
};
struct ShellClose {
  std::string shell_id;
  bool operator==(const ShellClose&) const = default;
};
struct ShellCloseAll {
  bool operator==(const ShellCloseAll&) const = default;
};
}  // namespace req

// One operation; the alternative's index is the operation's number on the wire.
using WorkspaceRequest =
    std::variant<req::Capabilities, req::Cancel, req::ListDirectory, req::SearchFiles, req::ReadFile, req::GitSummary,
                 req::GitStatus, req::GitDiff, req::GitHistory, req::GitCommitDetail, req::GitListRefs, req::GitStage,
                 req::GitUnstage, req::GitDiscard, req::GitApplyPatch, req::GitCheckout, req::GitCreateBranch,
                 req::GitRenameBranch, req::GitDeleteBranch, req::GitCreateTag, req::GitCommit, req::GitRemote,
                 req::GitCommitAction, req::GitReset, req::ShellList, req::ShellCreate, req::ShellInput,
                 req::ShellResize, req::ShellSnapshot, req::ShellClose, req::ShellCloseAll>;

inline constexpr size_t kWorkspaceOperationCount = std::variant_size_v<WorkspaceRequest>;
static_assert(kWorkspaceOperationCount == 31);

// The "op" names, in index order.
extern const std::array<std::string_view, kWorkspaceOperationCount> kWorkspaceOperationNames;
inline std::string_view operation_name(const WorkspaceRequest& r) { return kWorkspaceOperationNames[r.index()]; }

struct WorkspaceRequestEnvelope {
  std::string request_id;
  std::string project_id;
  uint64_t deadline_unix_ms = 0;
  std::optional<std::string> idempotency_key;
  WorkspaceRequest operation;
  bool operator==(const WorkspaceRequestEnvelope&) const = default;
};

// ---- Writing ----

// Writes the envelope's map (the value under the PlainMsg kind key): "request_id",
// "project_id", "deadline_unix_ms", "idempotency_key" (nil when absent), then "operation".
void write_workspace_request_envelope(Writer& w, const WorkspaceRequestEnvelope& e);
// Key "operation", then {"op": name} or {"op": name, "args": {fields in declaration order}}.
void write_operation_field(Writer& w, const WorkspaceRequest& op);

// Each adds the bytes of one operation's "args" entry (key included) as write_operation_field
// writes them. They run that same writer on the counter, so they cannot disagree with it.
void count_cancel_args_len(EncodedLenCounter& c, const req::Cancel& a);
void count_list_directory_args_len(EncodedLenCounter& c, const req::ListDirectory& a);
void count_search_files_args_len(EncodedLenCounter& c, const req::SearchFiles& a);
void count_read_file_args_len(EncodedLenCounter& c, const req::ReadFile& a);
void count_git_diff_args_len(EncodedLenCounter& c, const req::GitDiff& a);
void count_git_history_args_len(EncodedLenCounter& c, const req::GitHistory& a);
void count_git_commit_detail_args_len(EncodedLenCounter& c, const req::GitCommitDetail& a);
// git_stage, git_unstage and git_discard: their only field is "paths".
void count_git_paths_args_len(EncodedLenCounter& c, std::span<const std::string> paths);
void count_git_apply_patch_args_len(EncodedLenCounter& c, const req::GitApplyPatch& a);
void count_git_checkout_args_len(EncodedLenCounter& c, const req::GitCheckout& a);
void count_git_create_branch_args_len(EncodedLenCounter& c, const req::GitCreateBranch& a);
void count_git_rename_branch_args_len(EncodedLenCounter& c, const req::GitRenameBranch& a);
void count_git_delete_branch_args_len(EncodedLenCounter& c, const req::GitDeleteBranch& a);
void count_git_create_tag_args_len(EncodedLenCounter& c, const req::GitCreateTag& a);
void count_git_commit_args_len(EncodedLenCounter& c, const req::GitCommit& a);
void count_git_remote_args_len(EncodedLenCounter& c, const req::GitRemote& a);
void count_git_commit_action_args_len(EncodedLenCounter& c, const req::GitCommitAction& a);
void count_git_reset_args_len(EncodedLenCounter& c, const req::GitReset& a);
void count_shell_create_args_len(EncodedLenCounter& c, const req::ShellCreate& a);
void count_shell_input_args_len(EncodedLenCounter& c, const req::ShellInput& a);
void count_shell_resize_args_len(EncodedLenCounter& c, const req::ShellResize& a);
void count_shell_snapshot_args_len(EncodedLenCounter& c, const req::ShellSnapshot& a);
void count_shell_close_args_len(EncodedLenCounter& c, const req::ShellClose& a);

// The whole "operation" entry: key, operation map, "op" and its name, then the operation's
// argument counter (none for the six operations without arguments).
void count_operation_field_len(EncodedLenCounter& c, const WorkspaceRequest& op);

// ---- Reading (all throw DecodeError with the first fault) ----

// Reads the envelope in map, array or bin form.
WorkspaceRequestEnvelope read_workspace_request_envelope(Reader& r);
// Reads the "operation" value: a map of "op" and "args" in either order, or the array form.
WorkspaceRequest read_workspace_request(Reader& r);
// Reads the value of "op": a name (str or bin) or an index 0..30.
size_t read_workspace_request_variant_id(Reader& r);

}  // namespace qv::proto
