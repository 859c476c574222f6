/*
 * Encodes a workspace request envelope and measures how long its operation will be once encoded.
 * Writing runs from the envelope to the operation entry, then to the argument record, whose fields
 * go through the write_value overload for their type. Measuring takes a parallel path: a fixed
 * part for the keys and the name, then a visitor that picks the argument counter for the record
 * held. Both paths have to describe the same bytes, so most counters run the writing code itself
 * over an EncodedLenCounter. The order of names and alternatives is shared state in effect,
 * because names are looked up by index.
 */
#include "protocol/workspace_request.hpp"

#include <type_traits>

#include "protocol/workspace_request_records.hpp"

namespace qv::proto {

using namespace wsreq_detail;

// Entry i names alternative i of WorkspaceRequest: 0 is "capabilities", 7 is "git_diff", 30 is
// "shell_close_all". The same list stands in Enum<WorkspaceRequest>, so a new operation has to go
// into both at the same place. One name too many fails to compile, but one too few leaves an empty
// view at the end.
const std::array<std::string_view, kWorkspaceOperationCount> kWorkspaceOperationNames = {
    "capabilities",      "cancel",          "list_directory",   "search_files",      "read_file",
    "git_summary",       "git_status",      "git_diff",         "git_history",       "git_commit_detail",
    "git_list_refs",     "git_stage",       "git_unstage",      "git_discard",       "git_apply_patch",
    "git_checkout",      "git_create_branch", "git_rename_branch", "git_delete_branch", "git_create_tag",
    "git_commit",        "git_remote",      "git_commit_action", "git_reset",        "shell_list",
    "shell_create",      "shell_input",     "shell_resize",     "shell_snapshot",    "shell_close",
    "shell_close_all"};

// These four lookups use the enumerator's number as an index without a range check, so the value
// must be a declared enumerator. A name table has to follow the order of its enum.
std::string_view wire_name(ImageVariant v) { return kImageVariantNames[static_cast<size_t>(v)]; }
std::string_view wire_name(GitRemoteKind v) { return kGitRemoteKindNames[static_cast<size_t>(v)]; }
std::string_view wire_name(GitCommitActionKind v) { return kGitCommitActionKindNames[static_cast<size_t>(v)]; }
std::string_view wire_name(GitResetMode v) { return kGitResetModeNames[static_cast<size_t>(v)]; }

namespace {

// One overload for each field type an argument record uses, chosen by the field's static type.
// They stand above write_args_entry because that template finds them by ordinary lookup where it
// is defined; a new field type needs its overload up here too.
void write_value(Writer& w, const std::string& v) { w.str(v); }
void write_value(Writer& w, uint16_t v) { w.uint(v); }
void write_value(Writer& w, uint32_t v) { w.uint(v); }
void write_value(Writer& w, uint64_t v) { w.uint(v); }
void write_value(Writer& w, bool v) { w.boolean(v); }
void write_value(Writer& w, const std::optional<std::string>& v) { write_opt_str(w, v); }
void write_value(Writer& w, const std::vector<std::string>& v) { write_string_list(w, v); }
void write_value(Writer& w, const std::vector<uint8_t>& v) { w.bytes(v); }
// Enums travel as their text, so renumbering enumerators leaves the wire form unchanged as long as
// the name tables move with them.
void write_value(Writer& w, ImageVariant v) { w.str(wire_name(v)); }
void write_value(Writer& w, GitRemoteKind v) { w.str(wire_name(v)); }
void write_value(Writer& w, GitCommitActionKind v) { w.str(wire_name(v)); }
void write_value(Writer& w, GitResetMode v) { w.str(wire_name(v)); }

// "kind" first, then the variant's own fields.
void write_value(Writer& w, const GitDiffTarget& t) {
  // The header count has to equal the entries that follow, the tag included. Path{"a.txt", true}
  // becomes {"kind": "path", "path": "a.txt", "staged": true}, hence 3.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, diff_target::Path>) {
          w.map_header(3);
          write_string_field(w, "kind", "path");
          write_string_field(w, "path", v.path);
          write_bool_field(w, "staged", v.staged);
        } else if constexpr (std::is_same_v<V, diff_target::Commit>) {
          w.map_header(2);
          write_string_field(w, "kind", "commit");
          write_string_field(w, "oid", v.oid);
        } else {
          // Reached by WorkingTree and Staged, whose index alone gives the name. A new alternative
          // with fields would also land here and lose them without a compile error, so it needs
          // its own branch.
          w.map_header(1);
          write_string_field(w, "kind", kGitDiffTargetNames[t.index()]);
        }
      },
      t);
}

// The "args" entry of a struct operation: the key, then its fields as a map in declaration order.
template <class T>
void write_args_entry(Writer& w, const T& a) {
  // Stops a record without fields from being written with an empty "args" map; such operations
  // leave the key out.
  static_assert(!is_unit_op<T>);
  w.key("args");
  w.map_header(Rec<T>::fields.size());
  // The index runs beside the visit: value number i is paired with key number i, so each must hand
  // out the values in the order of fields. Cancel{"r1"} yields "args": {"target_request_id":
  // "r1"}.
  size_t i = 0;
  Rec<T>::each(a, [&](const auto& v) {
    w.key(Rec<T>::fields[i++].name);
    write_value(w, v);
  });
}

// Sends the record through write_args_entry with the counter as the Writer's target. The length
// therefore follows any change to the written layout without a second description of it.
template <class T>
void count_args(EncodedLenCounter& c, const T& a) {
  Writer w(c);
  write_args_entry(w, a);
}

}  // namespace

// Writes exactly one key and value into a map the caller has already opened; the caller's header
// must count it as one entry.
void write_operation_field(Writer& w, const WorkspaceRequest& op) {
  w.key("operation");
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (is_unit_op<T>) {
          // No "args" key at all, not even a nil one.
          w.map_header(1);
          w.key("op");
          w.str(operation_name(op));
        } else {
          // "op" goes out ahead of "args", so a reader knows which record to build before it meets
          // the arguments.
          w.map_header(2);
          w.key("op");
          w.str(operation_name(op));
          write_args_entry(w, a);
        }
      },
      op);
}

void write_workspace_request_envelope(Writer& w, const WorkspaceRequestEnvelope& e) {
  // The count is fixed at five, so idempotency_key must take up its entry even when it holds no
  // value. The envelope's refusal is left out of both the count and the entries.
  w.map_header(5);
  write_string_field(w, "request_id", e.request_id);
  write_string_field(w, "project_id", e.project_id);
  write_u64_field(w, "deadline_unix_ms", e.deadline_unix_ms);
  write_opt_string_field(w, "idempotency_key", e.idempotency_key);
  write_operation_field(w, e.operation);
}

// The named counters up to count_shell_close_args_len add the length of the whole "args" entry,
// its key included, to what c already holds. They neither reset c nor count the "op" part.
void count_cancel_args_len(EncodedLenCounter& c, const req::Cancel& a) { count_args(c, a); }
void count_list_directory_args_len(EncodedLenCounter& c, const req::ListDirectory& a) { count_args(c, a); }
void count_search_files_args_len(EncodedLenCounter& c, const req::SearchFiles& a) { count_args(c, a); }
void count_read_file_args_len(EncodedLenCounter& c, const req::ReadFile& a) { count_args(c, a); }
void count_git_diff_args_len(EncodedLenCounter& c, const req::GitDiff& a) { count_args(c, a); }
void count_git_history_args_len(EncodedLenCounter& c, const req::GitHistory& a) { count_args(c, a); }
void count_git_commit_detail_args_len(EncodedLenCounter& c, const req::GitCommitDetail& a) { count_args(c, a); }
// Shared by stage, unstage and discard, whose records hold just a path list. Unlike the other
// counters it spells the layout out by hand, so its key and its entry count must stay equal to
// what write_args_entry produces for those three records.
void count_git_paths_args_len(EncodedLenCounter& c, std::span<const std::string> paths) {
  Writer w(c);
  w.key("args");
  w.map_header(1);
  write_string_list_field(w, "paths", paths);
}
void count_git_apply_patch_args_len(EncodedLenCounter& c, const req::GitApplyPatch& a) { count_args(c, a); }
void count_git_checkout_args_len(EncodedLenCounter& c, const req::GitCheckout& a) { count_args(c, a); }
void count_git_create_branch_args_len(EncodedLenCounter& c, const req::GitCreateBranch& a) { count_args(c, a); }
void count_git_rename_branch_args_len(EncodedLenCounter& c, const req::GitRenameBranch& a) { count_args(c, a); }
void count_git_delete_branch_args_len(EncodedLenCounter& c, const req::GitDeleteBranch& a) { count_args(c, a); }
void count_git_create_tag_args_len(EncodedLenCounter& c, const req::GitCreateTag& a) { count_args(c, a); }
void count_git_commit_args_len(EncodedLenCounter& c, const req::GitCommit& a) { count_args(c, a); }
void count_git_remote_args_len(EncodedLenCounter& c, const req::GitRemote& a) { count_args(c, a); }
void count_git_commit_action_args_len(EncodedLenCounter& c, const req::GitCommitAction& a) { count_args(c, a); }
void count_git_reset_args_len(EncodedLenCounter& c, const req::GitReset& a) { count_args(c, a); }
void count_shell_create_args_len(EncodedLenCounter& c, const req::ShellCreate& a) { count_args(c, a); }
void count_shell_input_args_len(EncodedLenCounter& c, const req::ShellInput& a) { count_args(c, a); }
void count_shell_resize_args_len(EncodedLenCounter& c, const req::ShellResize& a) { count_args(c, a); }
void count_shell_snapshot_args_len(EncodedLenCounter& c, const req::ShellSnapshot& a) { count_args(c, a); }
void count_shell_close_args_len(EncodedLenCounter& c, const req::ShellClose& a) { count_args(c, a); }

namespace {

// Visitor that maps the held alternative to its counter. Its call operators are const yet still
// advance the count, since c is a reference to the caller's counter, which must outlive the visit.
struct ArgsCounter {
  EncodedLenCounter& c;
  void operator()(const req::Cancel& a) const { count_cancel_args_len(c, a); }
  void operator()(const req::ListDirectory& a) const { count_list_directory_args_len(c, a); }
  void operator()(const req::SearchFiles& a) const { count_search_files_args_len(c, a); }
  void operator()(const req::ReadFile& a) const { count_read_file_args_len(c, a); }
  void operator()(const req::GitDiff& a) const { count_git_diff_args_len(c, a); }
  void operator()(const req::GitHistory& a) const { count_git_history_args_len(c, a); }
  void operator()(const req::GitCommitDetail& a) const { count_git_commit_detail_args_len(c, a); }
  // The three path operations are separate types, so each needs its own overload even though they
  // end in the same counter.
  void operator()(const req::GitStage& a) const { count_git_paths_args_len(c, a.paths); }
  void operator()(const req::GitUnstage& a) const { count_git_paths_args_len(c, a.paths); }
  void operator()(const req::GitDiscard& a) const { count_git_paths_args_len(c, a.paths); }
  void operator()(const req::GitApplyPatch& a) const { count_git_apply_patch_args_len(c, a); }
  void operator()(const req::GitCheckout& a) const { count_git_checkout_args_len(c, a); }
  void operator()(const req::GitCreateBranch& a) const { count_git_create_branch_args_len(c, a); }
  void operator()(const req::GitRenameBranch& a) const { count_git_rename_branch_args_len(c, a); }
  void operator()(const req::GitDeleteBranch& a) const { count_git_delete_branch_args_len(c, a); }
  void operator()(const req::GitCreateTag& a) const { count_git_create_tag_args_len(c, a); }
  void operator()(const req::GitCommit& a) const { count_git_commit_args_len(c, a); }
  void operator()(const req::GitRemote& a) const { count_git_remote_args_len(c, a); }
  void operator()(const req::GitCommitAction& a) const { count_git_commit_action_args_len(c, a); }
  void operator()(const req::GitReset& a) const { count_git_reset_args_len(c, a); }
  void operator()(const req::ShellCreate& a) const { count_shell_create_args_len(c, a); }
  void operator()(const req::ShellInput& a) const { count_shell_input_args_len(c, a); }
  void operator()(const req::ShellResize& a) const { count_shell_resize_args_len(c, a); }
  void operator()(const req::ShellSnapshot& a) const { count_shell_snapshot_args_len(c, a); }
  void operator()(const req::ShellClose& a) const { count_shell_close_args_len(c, a); }
  // Overload resolution prefers the exact non-template operators above, so this one takes just the
  // leftovers. An operation without arguments adds nothing; a new one with fields but no overload
  // stops the build here.
  template <class T>
  void operator()(const T&) const {
    static_assert(is_unit_op<T>, "every operation with arguments needs its counter");
  }
};

}  // namespace

void count_operation_field_len(EncodedLenCounter& c, const WorkspaceRequest& op) {
  // "operation" key, the operation map's header, "op" key, the name; then "args".
  c.count = sat_add(c.count, 10 + 1 + 3 + str_len(operation_name(op).size()));
  std::visit(ArgsCounter{c}, op);
}

}  // namespace qv::proto
