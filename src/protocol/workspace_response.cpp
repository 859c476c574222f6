#include "protocol/workspace_response.hpp"

#include <openssl/evp.h>

#include <array>

#include "protocol/codec.hpp"
#include "base/utf8.hpp"

namespace qv::proto {

namespace {

constexpr std::array<std::string_view, 14> kErrorCodeNames = {
    "unsupported", "invalid_request", "permission_denied", "path_outside_project", "not_found",
    "too_large",   "binary",          "git_not_installed", "not_git_repository",   "conflict",
    "timeout",     "busy",            "cancelled",         "internal"};

constexpr std::array<std::string_view, kWorkspaceResponseKinds> kKindNames = {
    "capabilities", "directory",   "file_search",       "file",     "git_summary",
    "git_status",   "git_diff",    "git_history",       "git_commit_detail", "git_refs",
    "git_mutation", "shell_list",  "shell_created",     "shell_snapshot",    "ack"};

constexpr std::array<std::string_view, 6> kPreviewKindNames = {"text",     "image",  "archive",
                                                               "database", "binary", "too_large"};


// The fields directory and archive entries share, in wire order; the time only when known.
void write_entry_fields(Writer& w, std::string_view path, bool is_directory, uint64_t size,
                        std::optional<uint64_t> modified_unix_seconds) {
  write_string_field(w, "path", path);
  write_bool_field(w, "is_directory", is_directory);
  write_u64_field(w, "size", size);
  if (modified_unix_seconds) write_u64_field(w, "modified_unix_seconds", *modified_unix_seconds);
}

template <class T, class F>
void list(Writer& w, const std::vector<T>& items, F&& write_elem) {
  w.array_header(items.size());
  for (const auto& it : items) write_elem(w, it);
}

void write_capabilities(Writer& w, const WorkspaceCapabilities& c) {
  w.map_header(10);
  write_bool_field(w, "files", c.files);
  write_bool_field(w, "git_read", c.git_read);
  write_bool_field(w, "git_write", c.git_write);
  write_bool_field(w, "shell", c.shell);
  write_u32_field(w, "directory_page_size", c.directory_page_size);
  write_u32_field(w, "directory_entry_limit", c.directory_entry_limit);
  write_u32_field(w, "git_history_page_size", c.git_history_page_size);
  write_u32_field(w, "text_preview_limit", c.text_preview_limit);
  write_u32_field(w, "image_preview_limit", c.image_preview_limit);
  write_shell_limit_field(w, c.shell_limit);
}

void write_git_summary(Writer& w, const GitSummary& s) {
  w.map_header(8);
  write_string_field(w, "branch", s.branch);
  write_opt_string_field(w, "upstream", s.upstream);
  write_u32_field(w, "ahead", s.ahead);
  write_u32_field(w, "behind", s.behind);
  write_u32_field(w, "staged_count", s.staged_count);
  write_u32_field(w, "unstaged_count", s.unstaged_count);
  write_u32_field(w, "untracked_count", s.untracked_count);
  write_string_field(w, "fingerprint", s.fingerprint);
}

void write_content_page(Writer& w, const ContentPage& p) {
  w.map_header(3);
  write_bytes_field(w, "bytes", p.bytes);
  write_opt_string_field(w, "next_cursor", p.next_cursor);
  write_bool_field(w, "truncated", p.truncated);
}

void write_shell_snapshot(Writer& w, const ShellSnapshot& s) {
  w.map_header(5);
  w.key("descriptor");
  write_shell_descriptor(w, s.descriptor);
  write_u64_field(w, "first_output_seq", s.first_output_seq);
  write_u64_field(w, "last_output_seq", s.last_output_seq);
  write_bytes_field(w, "bytes", s.bytes);
  write_bool_field(w, "complete_screen", s.complete_screen);
}

void write_kind_value(Writer& w, size_t kind, const WorkspaceResponse& r) {
  switch (kind) {
    case 0: write_capabilities(w, std::get<0>(r)); break;
    case 1: {
      const auto& p = std::get<1>(r);
      w.map_header(5);
      write_string_field(w, "path", p.path);
      write_entries_field(w, p.entries);
      write_opt_uint_field(w, "next_offset", p.next_offset);
      write_bool_field(w, "has_more", p.has_more);
      write_bool_field(w, "capped", p.capped);
      break;
    }
    case 2: {
      const auto& p = std::get<2>(r);
      w.map_header(2);
      write_entries_field(w, p.entries);
      write_bool_field(w, "capped", p.capped);
      break;
    }
    case 3: write_file_preview(w, std::get<3>(r)); break;
    case 4: write_git_summary(w, std::get<4>(r)); break;
    case 5: {
      const auto& s = std::get<5>(r);
      w.map_header(3);
      write_string_field(w, "branch", s.branch);
      write_git_changes_field(w, "changes", s.changes);
      write_string_field(w, "fingerprint", s.fingerprint);
      break;
    }
    case 6: write_content_page(w, std::get<6>(r)); break;
    case 7: {
      const auto& p = std::get<7>(r);
      w.map_header(2);
      w.key("items");
      list(w, p.items, write_git_history_item);
      write_opt_string_field(w, "next_cursor", p.next_cursor);
      break;
    }
    case 8: {
      const auto& d = std::get<8>(r);
      w.map_header(4);
      w.key("item");
      write_git_history_item(w, d.item);
      write_string_field(w, "body", d.body);
      write_git_changes_field(w, "changed_paths", d.changed_paths);
      write_content_page_field(w, "diff", d.diff);
      break;
    }
    case 9: list(w, std::get<9>(r), write_git_ref_element); break;
    case 10: {
      const auto& m = std::get<10>(r);
      w.map_header(2);
      write_string_field(w, "operation_id", m.operation_id);
      write_git_summary_field(w, "summary", m.summary);
      break;
    }
    case 11: list(w, std::get<11>(r), write_shell_descriptor); break;
    case 12: write_shell_snapshot(w, std::get<12>(r)); break;
    case 13: write_shell_snapshot(w, std::get<13>(r)); break;
    default: break;
  }
}

}  // namespace

std::string_view workspace_error_code_name(WorkspaceErrorCode c) {
  return kErrorCodeNames.at(static_cast<size_t>(c));
}

std::string_view workspace_response_kind_name(size_t index) { return kKindNames.at(index); }

DirectoryEntry DirectoryEntry::from_fs(std::string_view name, std::string_view path, bool is_directory,
                                       uint64_t size, std::optional<uint64_t> modified_unix_seconds) {
  return DirectoryEntry{to_utf8_lossy(name), to_utf8_lossy(path), is_directory, size, modified_unix_seconds};
}

ArchiveEntry ArchiveEntry::from_fs(std::string_view path, bool is_directory, uint64_t size,
                                   std::optional<int64_t> modified_unix_seconds) {
  std::optional<uint64_t> mtime;
  if (modified_unix_seconds && *modified_unix_seconds >= 0) mtime = static_cast<uint64_t>(*modified_unix_seconds);
  return ArchiveEntry{to_utf8_lossy(path), is_directory, size, mtime};
}

GitChange GitChange::from_fs(std::string_view path, std::optional<std::string_view> old_path, std::string status,
                             bool staged) {
  GitChange c{to_utf8_lossy(path), std::nullopt, std::move(status), staged};
  if (old_path) c.old_path = to_utf8_lossy(*old_path);
  return c;
}

std::string git_status_fingerprint(std::string_view branch, const std::vector<GitChange>& changes) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  auto feed = [&](std::string_view s) { EVP_DigestUpdate(ctx, s.data(), s.size()); };
  feed(branch);
  for (const auto& c : changes) {
    feed(c.path);
    feed(c.status);
    feed(c.staged ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
    if (c.old_path) feed(*c.old_path);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char* const hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// ---- writers ----

void write_workspace_response_envelope(Writer& w, const WorkspaceResponseEnvelope& e) {
  w.map_header(3);
  write_string_field(w, "request_id", e.request_id);
  write_string_field(w, "project_id", e.project_id);
  write_response_result_field(w, e.result);
}

void write_response_result_field(Writer& w, const WorkspaceResult& result) {
  w.key("result");
  w.map_header(1);
  if (result.index() == 0) {
    w.key("Ok");
    write_workspace_response(w, std::get<0>(result));
  } else {
    w.key("Err");
    write_workspace_error(w, std::get<1>(result));
  }
}

void write_workspace_response(Writer& w, const WorkspaceResponse& response) {
  const size_t kind = response.index();
  if (kind == 14) {
    w.map_header(1);
    write_string_field(w, "kind", "ack");
    return;
  }
  w.map_header(2);
  write_string_field(w, "kind", kKindNames[kind]);
  w.key("value");
  write_kind_value(w, kind, response);
}

void write_workspace_error(Writer& w, const WorkspaceError& e) {
  w.map_header(3);
  write_string_field(w, "code", workspace_error_code_name(e.code));
  write_string_field(w, "message", e.message);
  write_bool_field(w, "retryable", e.retryable);
}

void write_file_preview(Writer& w, const FilePreview& p) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TextPreview>) {
          w.map_header(5);
          write_string_field(w, "kind", "text");
          write_string_field(w, "path", v.path);
          write_string_field(w, "language", v.language);
          write_string_field(w, "content", v.content);
          write_bool_field(w, "truncated", v.truncated);
        } else if constexpr (std::is_same_v<T, ImagePreview>) {
          w.map_header(7);
          write_string_field(w, "kind", "image");
          write_string_field(w, "path", v.path);
          write_string_field(w, "mime", v.mime);
          write_u32_field(w, "width", v.width);
          write_u32_field(w, "height", v.height);
          write_preview_bytes_field(w, v.bytes);
          write_bool_field(w, "truncated", v.truncated);
        } else if constexpr (std::is_same_v<T, ArchivePreview>) {
          w.map_header(5);
          write_string_field(w, "kind", "archive");
          write_string_field(w, "path", v.path);
          write_string_field(w, "format", v.format);
          w.key("entries");
          list(w, v.entries, write_archive_entry_element);
          write_bool_field(w, "has_more", v.has_more);
        } else if constexpr (std::is_same_v<T, DatabasePreview>) {
          w.map_header(6);
          write_string_field(w, "kind", "database");
          write_string_field(w, "path", v.path);
          write_string_field(w, "format", v.format);
          write_u64_field(w, "size", v.size);
          write_objects_field(w, v.objects);
          write_bool_field(w, "has_more", v.has_more);
        } else if constexpr (std::is_same_v<T, BinaryPreview>) {
          w.map_header(3);
          write_string_field(w, "kind", "binary");
          write_string_field(w, "path", v.path);
          write_u64_field(w, "size", v.size);
        } else {
          w.map_header(4);
          write_string_field(w, "kind", "too_large");
          write_string_field(w, "path", v.path);
          write_u64_field(w, "size", v.size);
          write_u64_field(w, "limit", v.limit);
        }
      },
      p);
}

void write_entries_field(Writer& w, const std::vector<DirectoryEntry>& entries) {
  w.key("entries");
  list(w, entries, write_directory_entry_element);
}

void write_directory_entry_element(Writer& w, const DirectoryEntry& e) {
  w.map_header(e.modified_unix_seconds ? 5 : 4);
  write_string_field(w, "name", e.name);
  write_entry_fields(w, e.path, e.is_directory, e.size, e.modified_unix_seconds);
}

void write_archive_entry_element(Writer& w, const ArchiveEntry& e) {
  w.map_header(e.modified_unix_seconds ? 4 : 3);
  write_entry_fields(w, e.path, e.is_directory, e.size, e.modified_unix_seconds);
}

void write_objects_field(Writer& w, const std::vector<DatabaseObject>& objects) {
  w.key("objects");
  list(w, objects, write_database_object_element);
}

void write_database_object_element(Writer& w, const DatabaseObject& o) {
  w.map_header(o.table_name ? 4 : 3);
  write_string_field(w, "name", o.name);
  write_string_field(w, "kind", o.kind);
  if (o.table_name) write_string_field(w, "table_name", *o.table_name);
  w.key("columns");
  list(w, o.columns, write_database_column_element);
}

void write_database_column_element(Writer& w, const DatabaseColumn& c) {
  w.map_header(4);
  write_string_field(w, "name", c.name);
  write_string_field(w, "declared_type", c.declared_type);
  write_bool_field(w, "nullable", c.nullable);
  write_bool_field(w, "primary_key", c.primary_key);
}

void write_preview_bytes_field(Writer& w, const std::vector<uint8_t>& bytes) { write_bytes_field(w, "bytes", bytes); }

void write_git_summary_field(Writer& w, std::string_view key, const GitSummary& s) {
  w.key(key);
  write_git_summary(w, s);
}

void write_git_changes_field(Writer& w, std::string_view key, const std::vector<GitChange>& changes) {
  w.key(key);
  list(w, changes, write_git_change_element);
}

void write_git_change_element(Writer& w, const GitChange& c) {
  w.map_header(4);
  write_string_field(w, "path", c.path);
  write_opt_string_field(w, "old_path", c.old_path);
  write_string_field(w, "status", c.status);
  write_bool_field(w, "staged", c.staged);
}

void write_content_page_field(Writer& w, std::string_view key, const ContentPage& p) {
  w.key(key);
  write_content_page(w, p);
}

void write_git_history_item(Writer& w, const GitHistoryItem& item) {
  w.map_header(7);
  write_string_field(w, "oid", item.oid);
  write_string_field(w, "short_oid", item.short_oid);
  write_string_field(w, "subject", item.subject);
  write_string_field(w, "author", item.author);
  write_u64_field(w, "authored_at_unix_ms", item.authored_at_unix_ms);
  write_string_list_field(w, "decorations", item.decorations);
  write_string_list_field(w, "parent_oids", item.parent_oids);
}

void write_git_ref_element(Writer& w, const GitRef& r) {
  w.map_header(5);
  write_string_field(w, "name", r.name);
  write_string_field(w, "short_name", r.short_name);
  write_string_field(w, "kind", r.kind);
  write_bool_field(w, "current", r.current);
  write_string_field(w, "oid", r.oid);
}

void write_shell_descriptor(Writer& w, const ShellDescriptor& d) {
  w.map_header(7);
  write_string_field(w, "shell_id", d.shell_id);
  write_string_field(w, "title", d.title);
  write_u32_field(w, "cols", d.cols);
  write_u32_field(w, "rows", d.rows);
  write_u64_field(w, "last_output_seq", d.last_output_seq);
  write_bool_field(w, "exited", d.exited);
  write_shell_exit_code_field(w, d.exit_code);
}

void write_shell_snapshot_value_field(Writer& w, const ShellSnapshot& s) {
  w.key("value");
  write_shell_snapshot(w, s);
}

void write_shell_limit_field(Writer& w, uint8_t v) { write_u64_field(w, "shell_limit", v); }

void write_shell_exit_code_field(Writer& w, std::optional<int32_t> code) {
  write_opt_sint_field(w, "exit_code", code);
}

// ---- counters ----

namespace {

// Runs the writer on the counter, so the count is the writer's own output by construction.
template <class... P, class... A>
void count_into(EncodedLenCounter& c, void (*write)(Writer&, P...), A&&... args) {
  Writer w(c);
  write(w, std::forward<A>(args)...);
}

}  // namespace

void count_entries_field_len(EncodedLenCounter& c, const std::vector<DirectoryEntry>& entries) {
  count_into(c, write_entries_field, entries);
}
void count_directory_entry_element_len(EncodedLenCounter& c, const DirectoryEntry& e) {
  count_into(c, write_directory_entry_element, e);
}
void count_git_changes_field_len(EncodedLenCounter& c, std::string_view key, const std::vector<GitChange>& changes) {
  count_into(c, write_git_changes_field, key, changes);
}
void count_git_summary_field_len(EncodedLenCounter& c, std::string_view key, const GitSummary& s) {
  count_into(c, write_git_summary_field, key, s);
}
void count_content_page_field_len(EncodedLenCounter& c, std::string_view key, const ContentPage& p) {
  count_into(c, write_content_page_field, key, p);
}
void count_shell_snapshot_value_field_len(EncodedLenCounter& c, const ShellSnapshot& s) {
  count_into(c, write_shell_snapshot_value_field, s);
}
void count_shell_descriptor_len(EncodedLenCounter& c, const ShellDescriptor& d) {
  count_into(c, write_shell_descriptor, d);
}
void count_git_history_item_len(EncodedLenCounter& c, const GitHistoryItem& item) {
  count_into(c, write_git_history_item, item);
}
void count_database_object_element_len(EncodedLenCounter& c, const DatabaseObject& o) {
  count_into(c, write_database_object_element, o);
}
void count_string_list_field_len(EncodedLenCounter& c, std::string_view key, const std::vector<std::string>& items) {
  count_into(c, write_string_list_field, key, items);
}
uint64_t workspace_response_envelope_len(const WorkspaceResponseEnvelope& e) {
  EncodedLenCounter c;
  Writer w(c);
  write_workspace_response_envelope(w, e);
  return c.count;
}

}  // namespace qv::proto
