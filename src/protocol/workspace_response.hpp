#pragma once
// Answers of the workspace service: the envelope, the Ok/Err result, the 15 answer kinds and
// their records. One writer per record; every counter runs that writer on an EncodedLenCounter,
// so a predicted length is the encoded length by construction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::proto {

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
std::string_view workspace_error_code_name(WorkspaceErrorCode c);

struct WorkspaceError {
  WorkspaceErrorCode code = WorkspaceErrorCode::Internal;
  std::string message;
  bool retryable = false;
  bool operator==(const WorkspaceError&) const = default;
};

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
  std::optional<uint64_t> modified_unix_seconds;  // left out of the map when absent
  bool operator==(const DirectoryEntry&) const = default;

  // From raw file-system names: invalid UTF-8 becomes U+FFFD, so one odd name cannot make
  // the app reject the whole page.
  static DirectoryEntry from_fs(std::string_view name, std::string_view path, bool is_directory, uint64_t size,
                                std::optional<uint64_t> modified_unix_seconds);
};

struct DirectoryPage {
  std::string path;
  std::vector<DirectoryEntry> entries;
  std::optional<uint16_t> next_offset;  // written as nil when absent
  bool has_more = false;
  bool capped = false;
  bool operator==(const DirectoryPage&) const = default;
};

struct FileSearchPage {
  std::vector<DirectoryEntry> entries;
  bool capped = false;
  bool operator==(const FileSearchPage&) const = default;
};

struct TextPreview {
  std::string path;
  std::string language;
  std::string content;
  bool truncated = false;
  bool operator==(const TextPreview&) const = default;
};

struct ImagePreview {
  std::string path;
  std::string mime;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;
  bool truncated = false;
  bool operator==(const ImagePreview&) const = default;
};

struct ArchiveEntry {
  std::string path;
  bool is_directory = false;
  uint64_t size = 0;
  std::optional<uint64_t> modified_unix_seconds;  // left out of the map when absent
  bool operator==(const ArchiveEntry&) const = default;

  // From an archive reader's raw values: the path is repaired to UTF-8, and a time before
  // 1970 (negative) is sent as absent, since the wire carries an unsigned value.
  static ArchiveEntry from_fs(std::string_view path, bool is_directory, uint64_t size,
                              std::optional<int64_t> modified_unix_seconds);
};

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
  std::optional<std::string> table_name;  // left out of the map when absent
  std::vector<DatabaseColumn> columns;
  bool operator==(const DatabaseObject&) const = default;
};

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

struct TooLargePreview {
  std::string path;
  uint64_t size = 0;
  uint64_t limit = 0;
  bool operator==(const TooLargePreview&) const = default;
};

// Internally tagged by "kind": text, image, archive, database, binary, too_large.
using FilePreview =
    std::variant<TextPreview, ImagePreview, ArchivePreview, DatabasePreview, BinaryPreview, TooLargePreview>;

struct GitChange {
  std::string path;
  std::optional<std::string> old_path;  // written as nil when absent
  std::string status;
  bool staged = false;
  bool operator==(const GitChange&) const = default;

  // Paths come from git's output and may hold any bytes; they are repaired to UTF-8.
  static GitChange from_fs(std::string_view path, std::optional<std::string_view> old_path, std::string status,
                           bool staged);
};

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

// 64 lowercase hex digits: SHA-256 over the branch, then per change its path, status, one
// byte 1/0 for staged and its old path when present, with nothing between them.
std::string git_status_fingerprint(std::string_view branch, const std::vector<GitChange>& changes);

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
  uint64_t authored_at_unix_ms = 0;
  std::vector<std::string> decorations;
  std::vector<std::string> parent_oids;
  bool operator==(const GitHistoryItem&) const = default;
};

struct GitHistoryPage {
  std::vector<GitHistoryItem> items;
  std::optional<std::string> next_cursor;  // written as nil when absent
  bool operator==(const GitHistoryPage&) const = default;
};

struct ContentPage {
  std::vector<uint8_t> bytes;
  std::optional<std::string> next_cursor;  // written as nil when absent
  bool truncated = false;
  bool operator==(const ContentPage&) const = default;
};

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
  std::optional<int32_t> exit_code;  // written as nil when absent
  bool operator==(const ShellDescriptor&) const = default;
};

struct ShellSnapshot {
  ShellDescriptor descriptor;
  uint64_t first_output_seq = 0;
  uint64_t last_output_seq = 0;
  std::vector<uint8_t> bytes;
  bool complete_screen = false;
  bool operator==(const ShellSnapshot&) const = default;
};

struct Ack {
  bool operator==(const Ack&) const = default;
};

// The answer kinds; the alternative's index is the kind's wire index. shell_created (12) and
// shell_snapshot (13) carry the same record, so build those with std::in_place_index.
using WorkspaceResponse =
    std::variant<WorkspaceCapabilities, DirectoryPage, FileSearchPage, FilePreview, GitSummary, GitStatus,
                 ContentPage, GitHistoryPage, GitCommitDetail, std::vector<GitRef>, GitMutationResult,
                 std::vector<ShellDescriptor>, ShellSnapshot, ShellSnapshot, Ack>;
inline constexpr size_t kWorkspaceResponseKinds = 15;
std::string_view workspace_response_kind_name(size_t index);

// The result of one request: the answer (Ok) or the error (Err).
using WorkspaceResult = std::variant<WorkspaceResponse, WorkspaceError>;

struct WorkspaceResponseEnvelope {
  std::string request_id;
  std::string project_id;
  WorkspaceResult result = WorkspaceResponse(std::in_place_index<14>);
  bool operator==(const WorkspaceResponseEnvelope&) const = default;
};

// ---- writers (map form, byte strings as bin) ----

// Writes the envelope's map (the value under the PlainMsg kind key).
void write_workspace_response_envelope(Writer& w, const WorkspaceResponseEnvelope& e);
// The "result" key and the Ok/Err map.
void write_response_result_field(Writer& w, const WorkspaceResult& result);
void write_workspace_response(Writer& w, const WorkspaceResponse& response);  // the kind map
void write_workspace_error(Writer& w, const WorkspaceError& e);
void write_file_preview(Writer& w, const FilePreview& p);
void write_entries_field(Writer& w, const std::vector<DirectoryEntry>& entries);
void write_directory_entry_element(Writer& w, const DirectoryEntry& e);
void write_archive_entry_element(Writer& w, const ArchiveEntry& e);
void write_objects_field(Writer& w, const std::vector<DatabaseObject>& objects);
void write_database_object_element(Writer& w, const DatabaseObject& o);
void write_database_column_element(Writer& w, const DatabaseColumn& c);
void write_preview_bytes_field(Writer& w, const std::vector<uint8_t>& bytes);
void write_git_summary_field(Writer& w, std::string_view key, const GitSummary& s);
void write_git_changes_field(Writer& w, std::string_view key, const std::vector<GitChange>& changes);
void write_git_change_element(Writer& w, const GitChange& c);
void write_content_page_field(Writer& w, std::string_view key, const ContentPage& p);
void write_git_history_item(Writer& w, const GitHistoryItem& item);
void write_git_ref_element(Writer& w, const GitRef& r);
void write_shell_descriptor(Writer& w, const ShellDescriptor& d);
void write_shell_snapshot_value_field(Writer& w, const ShellSnapshot& s);
void write_shell_limit_field(Writer& w, uint8_t v);
void write_shell_exit_code_field(Writer& w, std::optional<int32_t> code);

// ---- counters: each adds exactly what the matching writer writes ----

void count_entries_field_len(EncodedLenCounter& c, const std::vector<DirectoryEntry>& entries);
void count_directory_entry_element_len(EncodedLenCounter& c, const DirectoryEntry& e);
void count_git_changes_field_len(EncodedLenCounter& c, std::string_view key, const std::vector<GitChange>& changes);
void count_git_summary_field_len(EncodedLenCounter& c, std::string_view key, const GitSummary& s);
void count_content_page_field_len(EncodedLenCounter& c, std::string_view key, const ContentPage& p);
void count_shell_snapshot_value_field_len(EncodedLenCounter& c, const ShellSnapshot& s);
void count_shell_descriptor_len(EncodedLenCounter& c, const ShellDescriptor& d);
void count_git_history_item_len(EncodedLenCounter& c, const GitHistoryItem& item);
void count_database_object_element_len(EncodedLenCounter& c, const DatabaseObject& o);
void count_string_list_field_len(EncodedLenCounter& c, std::string_view key, const std::vector<std::string>& list);
// The envelope's map, exactly as write_workspace_response_envelope writes it.
uint64_t workspace_response_envelope_len(const WorkspaceResponseEnvelope& e);

// ---- decoders (throw DecodeError) ----

// Reads the envelope in map or array form.
WorkspaceResponseEnvelope read_workspace_response_envelope(Reader& r);
WorkspaceResult read_workspace_result(Reader& r);
WorkspaceError read_workspace_error(Reader& r);
WorkspaceErrorCode read_workspace_error_code(Reader& r);
// The kind/value map of a successful answer.
WorkspaceResponse read_workspace_response(Reader& r);

}  // namespace qv::proto
