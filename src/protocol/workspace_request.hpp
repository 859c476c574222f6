/*
 * Defines the data model of a workspace request and, as compile-time tables, its mapping to keys
 * and names on the wire. An envelope holds one alternative of the WorkspaceRequest variant; the
 * alternative's index selects the operation name, and its Rec table pairs wire keys with members.
 * Position ties these parts together, so enumerators, variant alternatives and name lists must
 * keep the same order. The codecs work from the tables, and Codec specialisations declare their
 * own readers for the diff target, the operation and the envelope, where reading has special
 * cases.
 */
#pragma once
// Workspace requests from the app: the envelope, the 31 operations and their argument records;
// their wire layout last.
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

#include "protocol/rec.hpp"

namespace qv::proto {

// The enumerators of these four enums number from 0, and those numbers index the name lists in the
// Enum specialisations below and the tables behind wire_name. Insert or reorder a value in all of
// these places together.
enum class ImageVariant : uint8_t { Thumbnail, Original };
enum class GitRemoteKind : uint8_t { Fetch, Pull, Push };
enum class GitCommitActionKind : uint8_t { Revert, CherryPick };
enum class GitResetMode : uint8_t { Soft, Mixed, Hard };

// What a git_diff compares.
namespace diff_target {
// Carries no data, as does Staged. They are two types so that the variant's index can tell them
// apart; two values of the same type always compare equal.
struct WorkingTree {
  bool operator==(const WorkingTree&) const = default;
};
struct Staged {
  bool operator==(const Staged&) const = default;
};
// A diff limited to one path. Here staged is a flag beside the path, whereas the Staged
// alternative above names no path at all.
struct Path {
  std::string path;
  bool staged = false;
  bool operator==(const Path&) const = default;
};
// The oid is kept as text exactly as it was decoded; its form is not checked here.
struct Commit {
  std::string oid;
  bool operator==(const Commit&) const = default;
};
}  // namespace diff_target
using GitDiffTarget =
    std::variant<diff_target::WorkingTree, diff_target::Staged, diff_target::Path, diff_target::Commit>;

// Argument records of the operations; the names are those of the operations. Kept in their own
// namespace since several match response records (GitStatus, ShellSnapshot, ...).
namespace req {
// An empty record still needs its own type, because the type's place in WorkspaceRequest is what
// identifies the operation.
struct Capabilities {
  bool operator==(const Capabilities&) const = default;
};
// A cancel involves two ids: this one, sent among the arguments, and the envelope's own
// request_id, which belongs to the cancel itself.
struct Cancel {
  std::string target_request_id;
  bool operator==(const Cancel&) const = default;
};
// Both paging numbers are 16-bit, so neither can go past 65535. A zero limit is a legal value of
// the record and is passed on as it is.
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
// image_variant is not optional, so a request carries one whatever kind of file the path names; a
// default-built record asks for the thumbnail.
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
// A default-built target is WorkingTree, the variant's first alternative. An absent cursor and an
// empty one are different values and stay so in comparisons.
struct GitDiff {
  GitDiffTarget target;
  std::optional<std::string> cursor;
  uint32_t max_bytes = 0;
  bool operator==(const GitDiff&) const = default;
};
// The three texts have no absent state, so a missing filter can be expressed only through the
// string's content; cursor alone can be left unset.
struct GitHistory {
  std::string query;
  std::string author;
  std::string reference;
  std::optional<std::string> cursor;
  uint16_t limit = 0;
  bool operator==(const GitHistory&) const = default;
};
// Has the same cursor and max_bytes pair as GitDiff, but names its commit directly instead of
// through a GitDiffTarget.
struct GitCommitDetail {
  std::string oid;
  std::optional<std::string> cursor;
  uint32_t max_bytes = 0;
  bool operator==(const GitCommitDetail&) const = default;
};
struct GitListRefs {
  bool operator==(const GitListRefs&) const = default;
};
// GitUnstage and GitDiscard have the same shape. Keeping them distinct types matters, since the
// path list alone would not say which of the three operations is meant. The cap on the list sits
// in the Rec tables, not in the vector.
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
// The two flags are independent, so four combinations can be expressed; nothing here rules one
// out.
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
// Unlike start_point in GitCreateBranch, no meaning is laid down here for an empty target.
struct GitCreateTag {
  std::string name;
  std::string target;
  bool operator==(const GitCreateTag&) const = default;
};
// amend and push_after can both be set; the record puts no restriction on the pair.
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
// A default-built record already holds a valid kind, Revert, with an empty oid. The kind by itself
// therefore does not show that a request supplied it.
struct GitCommitAction {
  GitCommitActionKind kind = GitCommitActionKind::Revert;
  std::string oid;
  bool operator==(const GitCommitAction&) const = default;
};
// The default mode is Soft, which an operation refused by the decoder also shows. Check the
// envelope's refusal before acting on these values.
struct GitReset {
  std::string oid;
  GitResetMode mode = GitResetMode::Soft;
  bool operator==(const GitReset&) const = default;
};
struct ShellList {
  bool operator==(const ShellList&) const = default;
};
// Zero columns and rows are the defaults and can be represented; this record sets no minimum size.
struct ShellCreate {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const ShellCreate&) const = default;
};
// The input is a byte vector rather than a string, so it can hold zero bytes and sequences that
// are not valid text. Its wire form is chosen by ByteList further down.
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
// after_output_seq is a plain number with no absent state, so a request without an earlier
// position still has to carry a value, 0 by default.
struct ShellSnapshot {
  std::string shell_id;
  uint64_t after_output_seq = 0;
  bool operator==(const ShellSnapshot&) const = default;
};
struct ShellClose {
  std::string shell_id;
  bool operator==(const ShellClose&) const = default;
};
// Needs no shell_id, which makes it an operation without arguments, in contrast to ShellClose.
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

// Taken from the variant, so it sizes the name array and the index sequence without being kept by
// hand.
inline constexpr size_t kWorkspaceOperationCount = std::variant_size_v<WorkspaceRequest>;
// Trips when an operation is added or removed, a reminder to update the name lists, the Rec tables
// and the counters. It cannot notice two alternatives changing places, which would silently shift
// their names and wire numbers.
static_assert(kWorkspaceOperationCount == 31);

// The outer message around one operation. A consumer has to look at refusal first: when it is set,
// operation names what was asked for but its arguments are defaults, not the sender's values.
struct WorkspaceRequestEnvelope {
  std::string request_id;
  std::string project_id;
  uint64_t deadline_unix_ms = 0;
  // Unset is distinct from an empty key, and equality keeps the two apart.
  std::optional<std::string> idempotency_key;
  WorkspaceRequest operation;
  // Set by the decoder when the operation's arguments were over a decoding limit (a list over
  // its cap, the message over its decoded size): they were skipped, not built, the operation
  // holds its defaults, and the request is answered invalid_request with this text. Never written.
  std::optional<std::string> refusal = std::nullopt;
  // The comparison includes refusal, so an envelope that was refused differs from one with the
  // same five wire fields and no refusal.
  bool operator==(const WorkspaceRequestEnvelope&) const = default;
};

// ---- wire layout ----

template <>
struct Enum<ImageVariant> {
  static constexpr std::string_view name = "ImageVariant";
  // Position in the list is the enumerator's number: "thumbnail" is 0 and "original" is 1. The
  // three enums that follow obey the same rule.
  static constexpr auto variants = unit_variants({"thumbnail", "original"});
};
template <>
struct Enum<GitRemoteKind> {
  static constexpr std::string_view name = "GitRemoteKind";
  static constexpr auto variants = unit_variants({"fetch", "pull", "push"});
};
template <>
struct Enum<GitCommitActionKind> {
  static constexpr std::string_view name = "GitCommitActionKind";
  // The wire spelling has an underscore where the enumerator CherryPick has none; the link between
  // them is the index 1, not the name.
  static constexpr auto variants = unit_variants({"revert", "cherry_pick"});
};
template <>
struct Enum<GitResetMode> {
  static constexpr std::string_view name = "GitResetMode";
  static constexpr auto variants = unit_variants({"soft", "mixed", "hard"});
};

// Lists two fields although the written map has three entries: the "kind" tag belongs to the Enum
// below and is not part of the record.
template <>
struct Rec<diff_target::Path> {
  static constexpr std::string_view name = "struct variant GitDiffTarget::Path";
  static constexpr auto fields =
      std::tuple{field("path", &diff_target::Path::path), field("staged", &diff_target::Path::staged)};
};
template <>
struct Rec<diff_target::Commit> {
  static constexpr std::string_view name = "struct variant GitDiffTarget::Commit";
  static constexpr auto fields = std::tuple{field("oid", &diff_target::Commit::oid)};
};
// Internally tagged by "kind". Its reader takes the tag out of the map or array and reads the
// rest as held values, whichever road the target came on.
template <>
struct Enum<GitDiffTarget> {
  static constexpr std::string_view name = "GitDiffTarget";
  static constexpr Tagging tagging = Tagging::Internal;
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum GitDiffTarget";
  // In the order of the GitDiffTarget variant, indices 0 to 3. The first two have no fields and no
  // Rec table here; the last two are marked Struct so that their Rec supplies the rest of the map.
  static constexpr std::array variants = {VariantDesc{"working_tree"}, VariantDesc{"staged"},
                                          VariantDesc{"path", VariantKind::Struct},
                                          VariantDesc{"commit", VariantKind::Struct}};
};
// Inherits the remaining codec behaviour from VariantCodec and declares its own readers, which
// hide any of the same name in the base. There are two because a target may be read straight from
// the input or from values held back earlier, as when "args" came before "op".
template <>
struct Codec<GitDiffTarget> : VariantCodec<GitDiffTarget> {
  static void read(Reader& r, GitDiffTarget& v);
  static void read_held(Reader& r, GitDiffTarget& v);
};

// The input bytes of a shell: an array of u8, or on the straight road bin data.
struct ByteList {
  // Writing has a single form, bin; the choice between bin and a number array exists on the
  // reading side alone.
  static void write(Writer& w, std::span<const uint8_t> v) { w.bytes(v); }
  static void read(Reader& r, std::vector<uint8_t>& v);
  static void read_held(Reader& r, std::vector<uint8_t>& v);
};

// The empty tuple is what turns this operation into a unit variant: field_count is 0, so the Enum
// below gives it VariantKind::Unit. The next five tables do the same for the other operations
// without arguments.
template <>
struct Rec<req::Capabilities> {
  static constexpr std::string_view name = "unit variant WorkspaceRequest::Capabilities";
  static constexpr std::tuple<> fields{};
};
template <>
struct Rec<req::GitSummary> {
  static constexpr std::string_view name = "unit variant WorkspaceRequest::GitSummary";
  static constexpr std::tuple<> fields{};
};
template <>
struct Rec<req::GitStatus> {
  static constexpr std::string_view name = "unit variant WorkspaceRequest::GitStatus";
  static constexpr std::tuple<> fields{};
};
template <>
struct Rec<req::GitListRefs> {
  static constexpr std::string_view name = "unit variant WorkspaceRequest::GitListRefs";
  static constexpr std::tuple<> fields{};
};
template <>
struct Rec<req::ShellList> {
  static constexpr std::string_view name = "unit variant WorkspaceRequest::ShellList";
  static constexpr std::tuple<> fields{};
};
template <>
struct Rec<req::ShellCloseAll> {
  static constexpr std::string_view name = "unit variant WorkspaceRequest::ShellCloseAll";
  static constexpr std::tuple<> fields{};
};
// From here on each table pairs a wire key with a member of the record. The key string is what
// peers see, so renaming a C++ member is harmless while changing the string alters the protocol.
// The order in the tuple is the order in which the fields are written.
template <>
struct Rec<req::Cancel> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::Cancel";
  static constexpr auto fields = std::tuple{field("target_request_id", &req::Cancel::target_request_id)};
};
// Nothing compares this list with the struct. A member added to ListDirectory but not here would
// compile and simply stay off the wire.
template <>
struct Rec<req::ListDirectory> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::ListDirectory";
  static constexpr auto fields =
      std::tuple{field("path", &req::ListDirectory::path), field("offset", &req::ListDirectory::offset),
                 field("limit", &req::ListDirectory::limit)};
};
template <>
struct Rec<req::SearchFiles> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::SearchFiles";
  static constexpr auto fields =
      std::tuple{field("query", &req::SearchFiles::query), field("limit", &req::SearchFiles::limit)};
};
// image_variant is sent as a name through Enum<ImageVariant>, so Original appears as "original"
// and not as 1.
template <>
struct Rec<req::ReadFile> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::ReadFile";
  static constexpr auto fields =
      std::tuple{field("path", &req::ReadFile::path), field("max_bytes", &req::ReadFile::max_bytes),
                 field("image_variant", &req::ReadFile::image_variant)};
};
// The target is a map nested inside "args": a commit diff has {"kind": "commit", "oid": ...} as
// the value of "target", next to "cursor" and "max_bytes".
template <>
struct Rec<req::GitDiff> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitDiff";
  static constexpr auto fields =
      std::tuple{field("target", &req::GitDiff::target), field("cursor", &req::GitDiff::cursor),
                 field("max_bytes", &req::GitDiff::max_bytes)};
};
template <>
struct Rec<req::GitHistory> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitHistory";
  static constexpr auto fields =
      std::tuple{field("query", &req::GitHistory::query), field("author", &req::GitHistory::author),
                 field("reference", &req::GitHistory::reference), field("cursor", &req::GitHistory::cursor),
                 field("limit", &req::GitHistory::limit)};
};
template <>
struct Rec<req::GitCommitDetail> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitCommitDetail";
  static constexpr auto fields =
      std::tuple{field("oid", &req::GitCommitDetail::oid), field("cursor", &req::GitCommitDetail::cursor),
                 field("max_bytes", &req::GitCommitDetail::max_bytes)};
};
// ListOf puts the cap kMaxRequestPaths on the list. A request over it is taken as a refusal by the
// envelope's reader instead of spoiling the whole message. The key "paths" is also written out in
// count_git_paths_args_len and must match it.
template <>
struct Rec<req::GitStage> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitStage";
  static constexpr auto fields =
      std::tuple{field<ListOf<std::string, kMaxRequestPaths>>("paths", &req::GitStage::paths)};
};
// Keeps the same key and cap as GitStage; the three path operations share one length counter, so
// their layouts must not drift apart.
template <>
struct Rec<req::GitUnstage> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitUnstage";
  static constexpr auto fields =
      std::tuple{field<ListOf<std::string, kMaxRequestPaths>>("paths", &req::GitUnstage::paths)};
};
template <>
struct Rec<req::GitDiscard> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitDiscard";
  static constexpr auto fields =
      std::tuple{field<ListOf<std::string, kMaxRequestPaths>>("paths", &req::GitDiscard::paths)};
};
template <>
struct Rec<req::GitApplyPatch> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitApplyPatch";
  static constexpr auto fields =
      std::tuple{field("patch", &req::GitApplyPatch::patch), field("reverse", &req::GitApplyPatch::reverse),
                 field("cached", &req::GitApplyPatch::cached)};
};
template <>
struct Rec<req::GitCheckout> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitCheckout";
  static constexpr auto fields = std::tuple{field("reference", &req::GitCheckout::reference)};
};
// start_point is a plain string field, so the empty value that stands for the current commit is
// sent as an empty string and not left out.
template <>
struct Rec<req::GitCreateBranch> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitCreateBranch";
  static constexpr auto fields =
      std::tuple{field("name", &req::GitCreateBranch::name), field("start_point", &req::GitCreateBranch::start_point)};
};
template <>
struct Rec<req::GitRenameBranch> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitRenameBranch";
  static constexpr auto fields = std::tuple{field("name", &req::GitRenameBranch::name)};
};
template <>
struct Rec<req::GitDeleteBranch> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitDeleteBranch";
  static constexpr auto fields =
      std::tuple{field("name", &req::GitDeleteBranch::name), field("force", &req::GitDeleteBranch::force)};
};
template <>
struct Rec<req::GitCreateTag> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitCreateTag";
  static constexpr auto fields =
      std::tuple{field("name", &req::GitCreateTag::name), field("target", &req::GitCreateTag::target)};
};
template <>
struct Rec<req::GitCommit> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitCommit";
  static constexpr auto fields =
      std::tuple{field("message", &req::GitCommit::message), field("amend", &req::GitCommit::amend),
                 field("push_after", &req::GitCommit::push_after)};
};
// This "kind" is an ordinary field inside "args", with a name from Enum<GitRemoteKind> as its
// value. It is not a tag that selects a record, as "kind" is in GitDiffTarget.
template <>
struct Rec<req::GitRemote> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitRemote";
  static constexpr auto fields = std::tuple{field("kind", &req::GitRemote::kind)};
};
// Here too "kind" is plain data: a cherry-pick is sent as {"kind": "cherry_pick", "oid": ...}
// under "args".
template <>
struct Rec<req::GitCommitAction> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitCommitAction";
  static constexpr auto fields =
      std::tuple{field("kind", &req::GitCommitAction::kind), field("oid", &req::GitCommitAction::oid)};
};
template <>
struct Rec<req::GitReset> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::GitReset";
  static constexpr auto fields = std::tuple{field("oid", &req::GitReset::oid), field("mode", &req::GitReset::mode)};
};
template <>
struct Rec<req::ShellCreate> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::ShellCreate";
  static constexpr auto fields =
      std::tuple{field("cols", &req::ShellCreate::cols), field("rows", &req::ShellCreate::rows)};
};
// ByteList is named explicitly for the last field, so the bytes use its reader and writer, which
// handle bin data, rather than whatever codec the vector type would select by default.
template <>
struct Rec<req::ShellInput> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::ShellInput";
  static constexpr auto fields =
      std::tuple{field("shell_id", &req::ShellInput::shell_id), field("input_seq", &req::ShellInput::input_seq),
                 field<ByteList>("bytes", &req::ShellInput::bytes)};
};
template <>
struct Rec<req::ShellResize> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::ShellResize";
  static constexpr auto fields =
      std::tuple{field("shell_id", &req::ShellResize::shell_id), field("cols", &req::ShellResize::cols),
                 field("rows", &req::ShellResize::rows)};
};
template <>
struct Rec<req::ShellSnapshot> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::ShellSnapshot";
  static constexpr auto fields = std::tuple{field("shell_id", &req::ShellSnapshot::shell_id),
                                            field("after_output_seq", &req::ShellSnapshot::after_output_seq)};
};
template <>
struct Rec<req::ShellClose> {
  static constexpr std::string_view name = "struct variant WorkspaceRequest::ShellClose";
  static constexpr auto fields = std::tuple{field("shell_id", &req::ShellClose::shell_id)};
};

// {"op": name, "args": {fields}}; no "args" at all for an operation without arguments. Its
// reader is its own: "args" may come before "op" (then it is held and read on the buffered
// road), and the array and byte forms are [op, args].
template <>
struct Enum<WorkspaceRequest> {
  static constexpr std::string_view name = "WorkspaceRequest";
  // Adjacent tagging keeps the name and the arguments under two separate keys, so a field called
  // "kind" or "name" inside "args" cannot collide with the tag.
  static constexpr Tagging tagging = Tagging::Adjacent;
  static constexpr std::string_view tag = "op";
  static constexpr std::string_view content = "args";
  static constexpr std::string_view expecting = "adjacently tagged enum WorkspaceRequest";
  // An operation is a unit variant when its argument record has no fields.
  static constexpr auto variants = []<size_t... I>(std::index_sequence<I...>) {
    constexpr std::string_view names[] = {"capabilities",      "cancel",
                                          "list_directory",    "search_files",
                                          "read_file",         "git_summary",
                                          "git_status",        "git_diff",
                                          "git_history",       "git_commit_detail",
                                          "git_list_refs",     "git_stage",
                                          "git_unstage",       "git_discard",
                                          "git_apply_patch",   "git_checkout",
                                          "git_create_branch", "git_rename_branch",
                                          "git_delete_branch", "git_create_tag",
                                          "git_commit",        "git_remote",
                                          "git_commit_action", "git_reset",
                                          "shell_list",        "shell_create",
                                          "shell_input",       "shell_resize",
                                          "shell_snapshot",    "shell_close",
                                          "shell_close_all"};
    // The pack expands once per alternative and derives the kind from its Rec table. Index 5,
    // GitSummary, has no fields and becomes Unit; index 7, GitDiff, has three and becomes Struct.
    // Giving an empty record its first field thus changes its wire form too.
    return std::array{VariantDesc{names[I], field_count<std::variant_alternative_t<I, WorkspaceRequest>> == 0
                                                ? VariantKind::Unit
                                                : VariantKind::Struct}...};
  }
  (std::make_index_sequence<kWorkspaceOperationCount>{});
};
// Declares a reader for the forms described above and leaves the rest to VariantCodec. It declares
// no read_held, in contrast to GitDiffTarget, which can sit inside held arguments.
template <>
struct Codec<WorkspaceRequest> : VariantCodec<WorkspaceRequest> {
  static void read(Reader& r, WorkspaceRequest& v);
};

template <>
struct Rec<WorkspaceRequestEnvelope> {
  static constexpr std::string_view name = "struct WorkspaceRequestEnvelope";
  // Five fields, matching the map_header(5) in write_workspace_request_envelope. The member
  // refusal is absent on purpose: it is the decoder's own finding, and a sender has no key with
  // which to set it.
  static constexpr auto fields = std::tuple{field("request_id", &WorkspaceRequestEnvelope::request_id),
                                            field("project_id", &WorkspaceRequestEnvelope::project_id),
                                            field("deadline_unix_ms", &WorkspaceRequestEnvelope::deadline_unix_ms),
                                            field("idempotency_key", &WorkspaceRequestEnvelope::idempotency_key),
                                            field("operation", &WorkspaceRequestEnvelope::operation)};
};
// The envelope's reader takes an operation over a decoding limit as a refusal, not as a
// malformed message: the app still gets an answer to its request.
template <>
struct Codec<WorkspaceRequestEnvelope> : RecordCodec<WorkspaceRequestEnvelope> {
  // Hides the reader of RecordCodec so that an operation over a limit can end up in v.refusal with
  // the other fields still usable for the answer.
  static void read(Reader& r, WorkspaceRequestEnvelope& v);
};

// The "op" names, in index order.
inline std::string_view operation_name(const WorkspaceRequest& r) {
  // The index is not checked: r must hold a value, since a variant left valueless by an exception
  // reports an index far outside the array. The view points at a string literal, so it stays valid
  // after r is gone.
  return Enum<WorkspaceRequest>::variants[r.index()].name;
}
// Reads the value of "op": a name (str or bin) or an index 0..30.
size_t read_workspace_request_variant_id(Reader& r);

}  // namespace qv::proto
