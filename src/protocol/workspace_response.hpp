/*
 * Defines the answer records as plain values with defaults and equality, then describes their wire
 * form in Rec and Enum specialisations that the codecs work from. An envelope holds a result, the
 * result holds an answer or an error, and the answer holds one of the records. Variants are tied
 * to their wire names by index alone, so a variant's alternatives and its name table must keep the
 * same order. The from_fs functions are the way in for raw names and paths, which they repair;
 * filling a record directly skips that step.
 */
#pragma once
// Answers of the workspace service: the envelope, the Ok/Err result, the 15 answer kinds and
// their records; their wire layout last.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/rec.hpp"

namespace qv::proto {

// The order is tied to the name list in Enum<WorkspaceErrorCode>: Busy is the twelfth value and
// "busy" the twelfth name. A new code needs a name at the same position, and one put in the middle
// renumbers those after it.
enum class WorkspaceErrorCode : uint8_t {
  Unsupported,
  InvalidRequest,
  PermissionDenied,
  PathOutsideProject,
  NotFound,
  TooLarge,
  Binary,
  GitNotInstalled,
  NotGitRepository,
  Conflict,
  Timeout,
  Busy,
  Cancelled,
  Internal,
};

struct WorkspaceError {
  // Starts as Internal, so an error whose code was not set does not pass for Unsupported, which is
  // value 0.
  WorkspaceErrorCode code = WorkspaceErrorCode::Internal;
  std::string message;
  // Off unless set, so the sender has to state that trying again makes sense.
  bool retryable = false;
  bool operator==(const WorkspaceError&) const = default;
};

// A default object offers nothing: the flags are false and the limits 0. The widths bound what can
// be announced, 65535 for the 16-bit page sizes and 255 for shell_limit.
struct WorkspaceCapabilities {
  bool files = false;
  bool git_read = false;
  bool git_write = false;
  bool shell = false;
  uint16_t directory_page_size = 0;
  uint16_t directory_entry_limit = 0;
  uint16_t git_history_page_size = 0;
  uint32_t text_preview_limit = 0;
  uint32_t image_preview_limit = 0;
  uint8_t shell_limit = 0;
  bool operator==(const WorkspaceCapabilities&) const = default;
};

struct DirectoryEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  uint64_t size = 0;
  // Absent is distinct from 0, which is the epoch itself. The field is marked Omitted in the
  // layout, while next_offset of a page is written as nil.
  std::optional<uint64_t> modified_unix_seconds;
  bool operator==(const DirectoryEntry&) const = default;

  // From raw file-system names: invalid UTF-8 becomes U+FFFD, so one odd name cannot make
  // the app reject the whole page.
  static DirectoryEntry from_fs(std::string_view name, std::string_view path, bool is_directory, uint64_t size,
                                std::optional<uint64_t> modified_unix_seconds);
};

// Holds one page of a listing. has_more, capped and next_offset are independent members; nothing
// in the type makes them agree, so the code that fills a page must set them together.
struct DirectoryPage {
  std::string path;
  std::vector<DirectoryEntry> entries;
  // The type ends at 65535, so a listing cannot be continued from an entry beyond that offset.
  std::optional<uint16_t> next_offset;  // written as nil when absent
  bool has_more = false;
  bool capped = false;
  bool operator==(const DirectoryPage&) const = default;
};

// Uses the same entry record as a directory page, but has no offset to continue from; capped is
// the one sign that matches may be missing.
struct FileSearchPage {
  std::vector<DirectoryEntry> entries;
  bool capped = false;
  bool operator==(const FileSearchPage&) const = default;
};

struct TextPreview {
  std::string path;
  std::string language;
  // A std::string does not check its encoding, and there is no from_fs for this record, so the
  // text has to be valid UTF-8 before it is stored here.
  std::string content;
  bool truncated = false;
  bool operator==(const TextPreview&) const = default;
};

struct ImagePreview {
  std::string path;
  std::string mime;
  uint32_t width = 0;
  uint32_t height = 0;
  // Raw bytes, not text. The layout names ByteString for this member so that it is handled as a
  // byte string.
  std::vector<uint8_t> bytes;
  bool truncated = false;
  bool operator==(const ImagePreview&) const = default;
};

struct ArchiveEntry {
  std::string path;
  bool is_directory = false;
  uint64_t size = 0;
  std::optional<uint64_t> modified_unix_seconds;
  bool operator==(const ArchiveEntry&) const = default;

  // From an archive reader's raw values: the path is repaired to UTF-8, and a time before
  // 1970 (negative) is sent as absent, since the wire carries an unsigned value.
  static ArchiveEntry from_fs(std::string_view path, bool is_directory, uint64_t size,
                              std::optional<int64_t> modified_unix_seconds);
};

// format is free text and not an enum, so a new archive format needs no change to the wire tables.
struct ArchivePreview {
  std::string path;
  std::string format;
  std::vector<ArchiveEntry> entries;
  bool has_more = false;
  bool operator==(const ArchivePreview&) const = default;
};

struct DatabaseColumn {
  std::string name;
  std::string declared_type;
  bool nullable = false;
  bool primary_key = false;
  bool operator==(const DatabaseColumn&) const = default;
};

struct DatabaseObject {
  std::string name;
  std::string kind;
  // Absent means the entry is left out, which a reader can tell apart from an empty name.
  std::optional<std::string> table_name;
  std::vector<DatabaseColumn> columns;
  bool operator==(const DatabaseObject&) const = default;
};

// Nests two levels: the preview holds objects, and an object holds its columns. Equality compares
// the whole tree, in order, so the same objects in another order count as different.
struct DatabasePreview {
  std::string path;
  std::string format;
  uint64_t size = 0;
  std::vector<DatabaseObject> objects;
  bool has_more = false;
  bool operator==(const DatabasePreview&) const = default;
};

struct BinaryPreview {
  std::string path;
  uint64_t size = 0;
  bool operator==(const BinaryPreview&) const = default;
};

// Carries the limit next to the size, so the receiver can show both without knowing the sender's
// settings.
struct TooLargePreview {
  std::string path;
  uint64_t size = 0;
  uint64_t limit = 0;
  bool operator==(const TooLargePreview&) const = default;
};

using FilePreview =
    std::variant<TextPreview, ImagePreview, ArchivePreview, DatabasePreview, BinaryPreview, TooLargePreview>;

struct GitChange {
  std::string path;
  // Has a value when the change has a second path to report. from_fs repairs it in the same way as
  // path and leaves it absent when none is given.
  std::optional<std::string> old_path;  // written as nil when absent
  std::string status;
  bool staged = false;
  bool operator==(const GitChange&) const = default;

  // Paths come from git's output and may hold any bytes; they are repaired to UTF-8.
  static GitChange from_fs(std::string_view path, std::optional<std::string_view> old_path, std::string status,
                           bool staged);
};

// Three separate counts, with no total. A file may be counted as both staged and unstaged, so
// adding them up need not give the number of changed files.
struct GitSummary {
  std::string branch;
  std::optional<std::string> upstream;  // written as nil when absent
  uint32_t ahead = 0;
  uint32_t behind = 0;
  uint32_t staged_count = 0;
  uint32_t unstaged_count = 0;
  uint32_t untracked_count = 0;
  std::string fingerprint;
  bool operator==(const GitSummary&) const = default;
};

struct GitStatus {
  std::string branch;
  std::vector<GitChange> changes;
  std::string fingerprint;
  bool operator==(const GitStatus&) const = default;
};

// Returns a full summary with the result, so the receiver can update its view from this one
// answer.
struct GitMutationResult {
  std::string operation_id;
  GitSummary summary;
  bool operator==(const GitMutationResult&) const = default;
};

struct GitHistoryItem {
  std::string oid;
  std::string short_oid;
  std::string subject;
  std::string author;
  // In milliseconds, whereas the file times above are in seconds: 1700000000 seconds is
  // 1700000000000 here. Mixing the two up is off by a factor of 1000 and still compiles, both
  // being uint64_t.
  uint64_t authored_at_unix_ms = 0;
  std::vector<std::string> decorations;
  // A list because the number of parents varies in git: a root commit has none, an ordinary commit
  // one, a merge two or more.
  std::vector<std::string> parent_oids;
  bool operator==(const GitHistoryItem&) const = default;
};

struct GitHistoryPage {
  std::vector<GitHistoryItem> items;
  std::optional<std::string> next_cursor;  // written as nil when absent
  bool operator==(const GitHistoryPage&) const = default;
};

// Serves twice, as the git_diff answer and as the diff member of a commit's detail. A change to
// its fields changes both messages.
struct ContentPage {
  std::vector<uint8_t> bytes;
  // An opaque string as far as this type goes, so the receiver should hand it back unchanged and
  // not build one itself.
  std::optional<std::string> next_cursor;  // written as nil when absent
  bool truncated = false;
  bool operator==(const ContentPage&) const = default;
};

// Combines the history record, the full message body, the changed paths and one page of diff. When
// the diff has a next cursor, the rest is fetched by further requests, so this record may hold
// part of it.
struct GitCommitDetail {
  GitHistoryItem item;
  std::string body;
  std::vector<GitChange> changed_paths;
  ContentPage diff;
  bool operator==(const GitCommitDetail&) const = default;
};

struct GitRef {
  std::string name;
  std::string short_name;
  std::string kind;
  bool current = false;
  std::string oid;
  bool operator==(const GitRef&) const = default;
};

struct ShellDescriptor {
  std::string shell_id;
  std::string title;
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint64_t last_output_seq = 0;
  bool exited = false;
  // Signed, and separate from exited: 0 is a real exit code, so a missing code has to be nil and
  // not 0.
  std::optional<int32_t> exit_code;  // written as nil when absent
  bool operator==(const ShellDescriptor&) const = default;
};

// last_output_seq stands both here and in the descriptor. They are two independent members with no
// check between them, so whoever fills a snapshot has to set both.
struct ShellSnapshot {
  ShellDescriptor descriptor;
  uint64_t first_output_seq = 0;
  uint64_t last_output_seq = 0;
  std::vector<uint8_t> bytes;
  bool complete_screen = false;
  bool operator==(const ShellSnapshot&) const = default;
};

// Has no data, so two of them compare equal. It is a struct because an alternative of the answer
// variant needs a type.
struct Ack {
  bool operator==(const Ack&) const = default;
};

// The answer kinds; the alternative's index is the kind's wire index. shell_created (12) and
// shell_snapshot (13) carry the same record, so build those with std::in_place_index.
using WorkspaceResponse =
    std::variant<WorkspaceCapabilities, DirectoryPage, FileSearchPage, FilePreview, GitSummary, GitStatus, ContentPage,
                 GitHistoryPage, GitCommitDetail, std::vector<GitRef>, GitMutationResult, std::vector<ShellDescriptor>,
                 ShellSnapshot, ShellSnapshot, Ack>;
// Matches the number of alternatives above and of names in Enum<WorkspaceResponse>. Adding a kind
// means changing the variant, that table and this number.
inline constexpr size_t kWorkspaceResponseKinds = 15;

// The result of one request: the answer (Ok) or the error (Err).
using WorkspaceResult = std::variant<WorkspaceResponse, WorkspaceError>;

struct WorkspaceResponseEnvelope {
  std::string request_id;
  std::string project_id;
  // The default is a plain Ack on the Ok side. A WorkspaceResponse built without an index would
  // hold its first alternative, a capabilities record with everything off.
  WorkspaceResult result = WorkspaceResponse(std::in_place_index<14>);
  bool operator==(const WorkspaceResponseEnvelope&) const = default;
};

// ---- wire layout ----

template <>
struct Enum<WorkspaceErrorCode> {
  static constexpr std::string_view name = "WorkspaceErrorCode";
  // Listed in the order of the enumerators, since a name is matched to its code by position.
  static constexpr auto variants = unit_variants(
      {"unsupported", "invalid_request", "permission_denied", "path_outside_project", "not_found", "too_large",
       "binary", "git_not_installed", "not_git_repository", "conflict", "timeout", "busy", "cancelled", "internal"});
};
template <>
struct Rec<WorkspaceError> {
  static constexpr std::string_view name = "struct WorkspaceError";
  // A field call pairs a wire key with a member pointer, so writer and reader work from the same
  // list. The order also fixes the positions in the array form: code 0, message 1, retryable 2.
  // Reordering it changes that form even though the keys stay the same.
  static constexpr auto fields =
      std::tuple{field("code", &WorkspaceError::code), field("message", &WorkspaceError::message),
                 field("retryable", &WorkspaceError::retryable)};
};
// The byte form would offer an integer to the code, which takes no bare byte.
template <>
struct Codec<WorkspaceError> : RecordCodec<WorkspaceError> {
  // Hides the base's read. The definition deals with the bin form itself and passes the other
  // forms on to the base.
  static void read(Reader& r, WorkspaceError& v);
};
template <>
struct Rec<WorkspaceCapabilities> {
  static constexpr std::string_view name = "struct WorkspaceCapabilities";
  // Ten fields for the ten members. A member added to the struct but not here would compare in
  // equality and yet be lost on the wire.
  static constexpr auto fields =
      std::tuple{field("files", &WorkspaceCapabilities::files),
                 field("git_read", &WorkspaceCapabilities::git_read),
                 field("git_write", &WorkspaceCapabilities::git_write),
                 field("shell", &WorkspaceCapabilities::shell),
                 field("directory_page_size", &WorkspaceCapabilities::directory_page_size),
                 field("directory_entry_limit", &WorkspaceCapabilities::directory_entry_limit),
                 field("git_history_page_size", &WorkspaceCapabilities::git_history_page_size),
                 field("text_preview_limit", &WorkspaceCapabilities::text_preview_limit),
                 field("image_preview_limit", &WorkspaceCapabilities::image_preview_limit),
                 field("shell_limit", &WorkspaceCapabilities::shell_limit)};
};
template <>
struct Rec<DirectoryEntry> {
  static constexpr std::string_view name = "struct DirectoryEntry";
  // The time is marked Omitted, so the map has five entries with it and four without.
  static constexpr auto fields =
      std::tuple{field("name", &DirectoryEntry::name), field("path", &DirectoryEntry::path),
                 field("is_directory", &DirectoryEntry::is_directory), field("size", &DirectoryEntry::size),
                 field("modified_unix_seconds", &DirectoryEntry::modified_unix_seconds, Presence::Omitted)};
};
template <>
struct Rec<DirectoryPage> {
  static constexpr std::string_view name = "struct DirectoryPage";
  // next_offset has no presence argument, unlike the entry's time. Its key is written on the last
  // page too, with nil as the value.
  static constexpr auto fields =
      std::tuple{field("path", &DirectoryPage::path), field("entries", &DirectoryPage::entries),
                 field("next_offset", &DirectoryPage::next_offset), field("has_more", &DirectoryPage::has_more),
                 field("capped", &DirectoryPage::capped)};
};
template <>
struct Rec<FileSearchPage> {
  static constexpr std::string_view name = "struct FileSearchPage";
  static constexpr auto fields =
      std::tuple{field("entries", &FileSearchPage::entries), field("capped", &FileSearchPage::capped)};
};
template <>
struct Rec<TextPreview> {
  // Spelled after the enum's variant and not after the C++ type TextPreview; the other five
  // preview records do the same.
  static constexpr std::string_view name = "struct variant FilePreview::Text";
  static constexpr auto fields =
      std::tuple{field("path", &TextPreview::path), field("language", &TextPreview::language),
                 field("content", &TextPreview::content), field("truncated", &TextPreview::truncated)};
};
template <>
struct Rec<ImagePreview> {
  static constexpr std::string_view name = "struct variant FilePreview::Image";
  // field<ByteString> overrides the handling that a vector of uint8_t would get by its own type.
  // Without it the bytes would be treated by the general rules for lists.
  static constexpr auto fields = std::tuple{field("path", &ImagePreview::path),
                                            field("mime", &ImagePreview::mime),
                                            field("width", &ImagePreview::width),
                                            field("height", &ImagePreview::height),
                                            field<ByteString>("bytes", &ImagePreview::bytes),
                                            field("truncated", &ImagePreview::truncated)};
};
template <>
struct Rec<ArchiveEntry> {
  static constexpr std::string_view name = "struct ArchiveEntry";
  // Follows DirectoryEntry without the name, so path is position 0 here and 1 there.
  static constexpr auto fields =
      std::tuple{field("path", &ArchiveEntry::path), field("is_directory", &ArchiveEntry::is_directory),
                 field("size", &ArchiveEntry::size),
                 field("modified_unix_seconds", &ArchiveEntry::modified_unix_seconds, Presence::Omitted)};
};
template <>
struct Rec<ArchivePreview> {
  static constexpr std::string_view name = "struct variant FilePreview::Archive";
  static constexpr auto fields =
      std::tuple{field("path", &ArchivePreview::path), field("format", &ArchivePreview::format),
                 field("entries", &ArchivePreview::entries), field("has_more", &ArchivePreview::has_more)};
};
template <>
struct Rec<DatabaseColumn> {
  static constexpr std::string_view name = "struct DatabaseColumn";
  static constexpr auto fields =
      std::tuple{field("name", &DatabaseColumn::name), field("declared_type", &DatabaseColumn::declared_type),
                 field("nullable", &DatabaseColumn::nullable), field("primary_key", &DatabaseColumn::primary_key)};
};
template <>
struct Rec<DatabaseObject> {
  static constexpr std::string_view name = "struct DatabaseObject";
  // An omitted key in the middle does no harm in the map form, where columns is found by its name
  // and not by its place.
  static constexpr auto fields = std::tuple{field("name", &DatabaseObject::name), field("kind", &DatabaseObject::kind),
                                            field("table_name", &DatabaseObject::table_name, Presence::Omitted),
                                            field("columns", &DatabaseObject::columns)};
};
template <>
struct Rec<DatabasePreview> {
  static constexpr std::string_view name = "struct variant FilePreview::Database";
  static constexpr auto fields =
      std::tuple{field("path", &DatabasePreview::path), field("format", &DatabasePreview::format),
                 field("size", &DatabasePreview::size), field("objects", &DatabasePreview::objects),
                 field("has_more", &DatabasePreview::has_more)};
};
template <>
struct Rec<BinaryPreview> {
  static constexpr std::string_view name = "struct variant FilePreview::Binary";
  static constexpr auto fields = std::tuple{field("path", &BinaryPreview::path), field("size", &BinaryPreview::size)};
};
template <>
struct Rec<TooLargePreview> {
  static constexpr std::string_view name = "struct variant FilePreview::TooLarge";
  static constexpr auto fields =
      std::tuple{field("path", &TooLargePreview::path), field("size", &TooLargePreview::size),
                 field("limit", &TooLargePreview::limit)};
};
// Internally tagged: "kind" first, then the variant's own fields. Its reader holds the rest of
// the map while it looks for the tag, and reads the variant from what it held (buffered road).
template <>
struct Enum<FilePreview> {
  static constexpr std::string_view name = "FilePreview";
  static constexpr Tagging tagging = Tagging::Internal;
  // Shares the map with the variant's own fields, so no preview record may have a field called
  // "kind". DatabaseObject can have one because it is nested a level deeper.
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum FilePreview";
  // The order must be that of the FilePreview alternatives, because read_file_preview uses the
  // index found here to choose the type: "archive" is 2 and selects ArchivePreview. A swap would
  // still compile and read the wrong record.
  static constexpr std::array variants = {
      VariantDesc{"text", VariantKind::Struct},    VariantDesc{"image", VariantKind::Struct},
      VariantDesc{"archive", VariantKind::Struct}, VariantDesc{"database", VariantKind::Struct},
      VariantDesc{"binary", VariantKind::Struct},  VariantDesc{"too_large", VariantKind::Struct}};
};
template <>
struct Codec<FilePreview> : VariantCodec<FilePreview> {
  // This and read_held run the same function and differ in the flag that chooses the rules for
  // reading the tag; the fields are read as held values either way.
  static void read(Reader& r, FilePreview& v);
  static void read_held(Reader& r, FilePreview& v);
};
template <>
struct Rec<GitChange> {
  static constexpr std::string_view name = "struct GitChange";
  // old_path keeps its entry when absent, so a change is four entries in every case.
  static constexpr auto fields = std::tuple{field("path", &GitChange::path), field("old_path", &GitChange::old_path),
                                            field("status", &GitChange::status), field("staged", &GitChange::staged)};
};
template <>
struct Rec<GitSummary> {
  static constexpr std::string_view name = "struct GitSummary";
  // The order is that of the struct. The three counts have the same type, so a key paired with the
  // wrong one of them would compile without a complaint.
  static constexpr auto fields = std::tuple{field("branch", &GitSummary::branch),
                                            field("upstream", &GitSummary::upstream),
                                            field("ahead", &GitSummary::ahead),
                                            field("behind", &GitSummary::behind),
                                            field("staged_count", &GitSummary::staged_count),
                                            field("unstaged_count", &GitSummary::unstaged_count),
                                            field("untracked_count", &GitSummary::untracked_count),
                                            field("fingerprint", &GitSummary::fingerprint)};
};
template <>
struct Rec<GitStatus> {
  static constexpr std::string_view name = "struct GitStatus";
  static constexpr auto fields = std::tuple{field("branch", &GitStatus::branch), field("changes", &GitStatus::changes),
                                            field("fingerprint", &GitStatus::fingerprint)};
};
template <>
struct Rec<GitMutationResult> {
  static constexpr std::string_view name = "struct GitMutationResult";
  // summary is written as a nested record by its own table, so a change to GitSummary shows up in
  // this message as well as in the git_summary answer.
  static constexpr auto fields = std::tuple{field("operation_id", &GitMutationResult::operation_id),
                                            field("summary", &GitMutationResult::summary)};
};
template <>
struct Rec<GitHistoryItem> {
  static constexpr std::string_view name = "struct GitHistoryItem";
  static constexpr auto fields = std::tuple{field("oid", &GitHistoryItem::oid),
                                            field("short_oid", &GitHistoryItem::short_oid),
                                            field("subject", &GitHistoryItem::subject),
                                            field("author", &GitHistoryItem::author),
                                            field("authored_at_unix_ms", &GitHistoryItem::authored_at_unix_ms),
                                            field("decorations", &GitHistoryItem::decorations),
                                            field("parent_oids", &GitHistoryItem::parent_oids)};
};
template <>
struct Rec<GitHistoryPage> {
  static constexpr std::string_view name = "struct GitHistoryPage";
  static constexpr auto fields =
      std::tuple{field("items", &GitHistoryPage::items), field("next_cursor", &GitHistoryPage::next_cursor)};
};
template <>
struct Rec<ContentPage> {
  static constexpr std::string_view name = "struct ContentPage";
  // The bytes of a diff go out as a byte string, so a page may be cut in the middle of a
  // character. Joining the pages before decoding them as text avoids broken characters.
  static constexpr auto fields =
      std::tuple{field<ByteString>("bytes", &ContentPage::bytes), field("next_cursor", &ContentPage::next_cursor),
                 field("truncated", &ContentPage::truncated)};
};
template <>
struct Rec<GitCommitDetail> {
  static constexpr std::string_view name = "struct GitCommitDetail";
  static constexpr auto fields =
      std::tuple{field("item", &GitCommitDetail::item), field("body", &GitCommitDetail::body),
                 field("changed_paths", &GitCommitDetail::changed_paths), field("diff", &GitCommitDetail::diff)};
};
template <>
struct Rec<GitRef> {
  static constexpr std::string_view name = "struct GitRef";
  static constexpr auto fields =
      std::tuple{field("name", &GitRef::name), field("short_name", &GitRef::short_name), field("kind", &GitRef::kind),
                 field("current", &GitRef::current), field("oid", &GitRef::oid)};
};
template <>
struct Rec<ShellDescriptor> {
  static constexpr std::string_view name = "struct ShellDescriptor";
  // This table is used in three answers: as the elements of shell_list and inside the snapshot
  // carried by shell_created and shell_snapshot.
  static constexpr auto fields = std::tuple{field("shell_id", &ShellDescriptor::shell_id),
                                            field("title", &ShellDescriptor::title),
                                            field("cols", &ShellDescriptor::cols),
                                            field("rows", &ShellDescriptor::rows),
                                            field("last_output_seq", &ShellDescriptor::last_output_seq),
                                            field("exited", &ShellDescriptor::exited),
                                            field("exit_code", &ShellDescriptor::exit_code)};
};
template <>
struct Rec<ShellSnapshot> {
  static constexpr std::string_view name = "struct ShellSnapshot";
  // The key last_output_seq also appears in the nested descriptor. The two are in different maps,
  // so this is not a duplicate.
  static constexpr auto fields = std::tuple{
      field("descriptor", &ShellSnapshot::descriptor), field("first_output_seq", &ShellSnapshot::first_output_seq),
      field("last_output_seq", &ShellSnapshot::last_output_seq), field<ByteString>("bytes", &ShellSnapshot::bytes),
      field("complete_screen", &ShellSnapshot::complete_screen)};
};
template <>
struct Rec<Ack> {
  static constexpr std::string_view name = "unit variant WorkspaceResponse::Ack";
  // An empty tuple, so there is no field to read or to require.
  static constexpr std::tuple<> fields{};
};
template <>
struct Enum<WorkspaceResponse> {
  static constexpr std::string_view name = "WorkspaceResponse";
  // Tag and content are two entries side by side, as in {"kind": "git_refs", "value": [...]}. The
  // content is under its own key, so it can be a list, which the internal tagging of FilePreview
  // has no room for.
  static constexpr Tagging tagging = Tagging::Adjacent;
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "value";
  static constexpr std::string_view expecting = "adjacently tagged enum WorkspaceResponse";
  // Follows the order of the WorkspaceResponse alternatives. Position is what tells shell_created
  // from shell_snapshot, as both have the same type, and it gives "git_diff" its ContentPage at 6.
  // The last entry names no kind, since an ack has no value to carry.
  static constexpr std::array variants = {VariantDesc{"capabilities", VariantKind::Newtype},
                                          VariantDesc{"directory", VariantKind::Newtype},
                                          VariantDesc{"file_search", VariantKind::Newtype},
                                          VariantDesc{"file", VariantKind::Newtype},
                                          VariantDesc{"git_summary", VariantKind::Newtype},
                                          VariantDesc{"git_status", VariantKind::Newtype},
                                          VariantDesc{"git_diff", VariantKind::Newtype},
                                          VariantDesc{"git_history", VariantKind::Newtype},
                                          VariantDesc{"git_commit_detail", VariantKind::Newtype},
                                          VariantDesc{"git_refs", VariantKind::Newtype},
                                          VariantDesc{"git_mutation", VariantKind::Newtype},
                                          VariantDesc{"shell_list", VariantKind::Newtype},
                                          VariantDesc{"shell_created", VariantKind::Newtype},
                                          VariantDesc{"shell_snapshot", VariantKind::Newtype},
                                          VariantDesc{"ack"}};
};
// {"Ok": answer} or {"Err": error}. Read by its own reader: the sides are not an enum's
// variants, and their errors name "`Ok` or `Err`".
template <>
struct Enum<WorkspaceResult> {
  static constexpr std::string_view name = "Result";
  // Ok must come first: index 0 is the answer and 1 the error in WorkspaceResult. read_result_side
  // has the same two names in the same order, so a change has to be made in both places.
  static constexpr std::array variants = {VariantDesc{"Ok", VariantKind::Newtype},
                                          VariantDesc{"Err", VariantKind::Newtype}};
};
template <>
struct Codec<WorkspaceResult> : VariantCodec<WorkspaceResult> {
  // Replaces the base's read; writing stays with VariantCodec and the table above.
  static void read(Reader& r, WorkspaceResult& v);
};
template <>
struct Rec<WorkspaceResponseEnvelope> {
  static constexpr std::string_view name = "struct WorkspaceResponseEnvelope";
  // The ids come before the result, so in the map as written they are already known by the time
  // the larger part is read.
  static constexpr auto fields = std::tuple{field("request_id", &WorkspaceResponseEnvelope::request_id),
                                            field("project_id", &WorkspaceResponseEnvelope::project_id),
                                            field("result", &WorkspaceResponseEnvelope::result)};
};

}  // namespace qv::proto
