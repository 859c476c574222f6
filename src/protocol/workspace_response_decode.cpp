// Decoders of the workspace answers: straight from the received bytes, or from a held byte
// range when a value arrived before its kind (see workspace_wire.hpp).
#include <fmt/format.h>

#include <array>

#include "protocol/workspace_response.hpp"
#include "base/utf8.hpp"
#include "protocol/workspace_wire.hpp"

namespace qv::proto {

using ws::Src;

namespace {

// Marks a field that must be present. The position of a field in its QV_RECORD list is the index
// handed to the reader's callback, so these lists and the case numbers in the readers below have
// to change together.
constexpr auto R = Presence::Required;
constexpr auto O = Presence::Optional;   // nil-kind optional: its array element must be there
constexpr auto D = Presence::Defaulted;  // left-out optional: a short array may omit it

// Each use makes two constants, a field array and the descriptor that refers to it. In the readers
// the last field is taken by the default label, so a field appended to a list also needs the old
// default turned into a numbered case, or both fields would land in one member.
#define QV_RECORD(var, text, ...)                               \
  constexpr FieldDesc var##_fields[] = {__VA_ARGS__};           \
  constexpr RecordDesc var{text, var##_fields};

QV_RECORD(kEnvelope, "struct WorkspaceResponseEnvelope", {"request_id", R}, {"project_id", R}, {"result", R})
QV_RECORD(kError, "struct WorkspaceError", {"code", R}, {"message", R}, {"retryable", R})
QV_RECORD(kCapabilities, "struct WorkspaceCapabilities", {"files", R}, {"git_read", R}, {"git_write", R},
          {"shell", R}, {"directory_page_size", R}, {"directory_entry_limit", R}, {"git_history_page_size", R},
          {"text_preview_limit", R}, {"image_preview_limit", R}, {"shell_limit", R})
QV_RECORD(kDirectoryEntry, "struct DirectoryEntry", {"name", R}, {"path", R}, {"is_directory", R}, {"size", R},
          {"modified_unix_seconds", D})
QV_RECORD(kDirectoryPage, "struct DirectoryPage", {"path", R}, {"entries", R}, {"next_offset", O},
          {"has_more", R}, {"capped", R})
QV_RECORD(kFileSearchPage, "struct FileSearchPage", {"entries", R}, {"capped", R})
QV_RECORD(kTextPreview, "struct variant FilePreview::Text", {"path", R}, {"language", R}, {"content", R},
          {"truncated", R})
QV_RECORD(kImagePreview, "struct variant FilePreview::Image", {"path", R}, {"mime", R}, {"width", R},
          {"height", R}, {"bytes", R}, {"truncated", R})
QV_RECORD(kArchivePreview, "struct variant FilePreview::Archive", {"path", R}, {"format", R}, {"entries", R},
          {"has_more", R})
QV_RECORD(kDatabasePreview, "struct variant FilePreview::Database", {"path", R}, {"format", R}, {"size", R},
          {"objects", R}, {"has_more", R})
QV_RECORD(kBinaryPreview, "struct variant FilePreview::Binary", {"path", R}, {"size", R})
QV_RECORD(kTooLargePreview, "struct variant FilePreview::TooLarge", {"path", R}, {"size", R}, {"limit", R})
QV_RECORD(kArchiveEntry, "struct ArchiveEntry", {"path", R}, {"is_directory", R}, {"size", R},
          {"modified_unix_seconds", D})
QV_RECORD(kDatabaseObject, "struct DatabaseObject", {"name", R}, {"kind", R}, {"table_name", D}, {"columns", R})
QV_RECORD(kDatabaseColumn, "struct DatabaseColumn", {"name", R}, {"declared_type", R}, {"nullable", R},
          {"primary_key", R})
QV_RECORD(kGitSummary, "struct GitSummary", {"branch", R}, {"upstream", O}, {"ahead", R}, {"behind", R},
          {"staged_count", R}, {"unstaged_count", R}, {"untracked_count", R}, {"fingerprint", R})
QV_RECORD(kGitStatus, "struct GitStatus", {"branch", R}, {"changes", R}, {"fingerprint", R})
QV_RECORD(kGitChange, "struct GitChange", {"path", R}, {"old_path", O}, {"status", R}, {"staged", R})
QV_RECORD(kGitMutation, "struct GitMutationResult", {"operation_id", R}, {"summary", R})
QV_RECORD(kHistoryItem, "struct GitHistoryItem", {"oid", R}, {"short_oid", R}, {"subject", R}, {"author", R},
          {"authored_at_unix_ms", R}, {"decorations", R}, {"parent_oids", R})
QV_RECORD(kHistoryPage, "struct GitHistoryPage", {"items", R}, {"next_cursor", O})
QV_RECORD(kCommitDetail, "struct GitCommitDetail", {"item", R}, {"body", R}, {"changed_paths", R}, {"diff", R})
QV_RECORD(kGitRef, "struct GitRef", {"name", R}, {"short_name", R}, {"kind", R}, {"current", R}, {"oid", R})
QV_RECORD(kContentPage, "struct ContentPage", {"bytes", R}, {"next_cursor", O}, {"truncated", R})
QV_RECORD(kShellDescriptor, "struct ShellDescriptor", {"shell_id", R}, {"title", R}, {"cols", R}, {"rows", R},
          {"last_output_seq", R}, {"exited", R}, {"exit_code", O})
QV_RECORD(kShellSnapshot, "struct ShellSnapshot", {"descriptor", R}, {"first_output_seq", R},
          {"last_output_seq", R}, {"bytes", R}, {"complete_screen", R})

#undef QV_RECORD

constexpr VariantDesc kKindVariants[] = {
    {"capabilities"}, {"directory"},    {"file_search"},       {"file"},     {"git_summary"},
    {"git_status"},   {"git_diff"},     {"git_history"},       {"git_commit_detail"}, {"git_refs"},
    {"git_mutation"}, {"shell_list"},   {"shell_created"},     {"shell_snapshot"},    {"ack"}};
// The place of a name in this table is the kind number that read_response_value switches on and
// the alternative index of WorkspaceResponse. For example "git_diff" is entry 6, which is read as
// a ContentPage into alternative 6. A new kind inserted in the middle would shift every later
// number.
constexpr EnumDesc kKindEnum{"WorkspaceResponse", kKindVariants};

// Runs parallel to kKindVariants, one text for each kind, naming what the value of that kind
// should look like. Entries 9 (git_refs) and 11 (shell_list) are lists and so say "a sequence";
// entries 12 and 13 share one text because both carry a ShellSnapshot.
constexpr std::string_view kKindValueExpecting[] = {
    "struct WorkspaceCapabilities", "struct DirectoryPage",
    "struct FileSearchPage",        "internally tagged enum FilePreview",
    "struct GitSummary",            "struct GitStatus",
    "struct ContentPage",           "struct GitHistoryPage",
    "struct GitCommitDetail",       "a sequence",
    "struct GitMutationResult",     "a sequence",
    "struct ShellSnapshot",         "struct ShellSnapshot",
    "unit variant WorkspaceResponse::Ack"};

// The index found here is cast straight to WorkspaceErrorCode, so the order must equal that of the
// enumerators. "not_found", for instance, is entry 4 and becomes the enumerator with value 4.
constexpr VariantDesc kCodeVariants[] = {
    {"unsupported"}, {"invalid_request"}, {"permission_denied"}, {"path_outside_project"}, {"not_found"},
    {"too_large"},   {"binary"},          {"git_not_installed"}, {"not_git_repository"},   {"conflict"},
    {"timeout"},     {"busy"},            {"cancelled"},         {"internal"}};
constexpr EnumDesc kCodeEnum{"WorkspaceErrorCode", kCodeVariants};

// The index is the tag that read_preview_variant switches on: "text" is 0, and "too_large" is 5,
// which falls to its default branch.
constexpr VariantDesc kPreviewVariants[] = {{"text"}, {"image"}, {"archive"}, {"database"}, {"binary"}, {"too_large"}};
constexpr EnumDesc kPreviewEnum{"FilePreview", kPreviewVariants};

// Listed in the same order as the numbers read_result_side returns, 0 for Ok and 1 for Err.
constexpr std::string_view kResultNames[] = {"Ok", "Err"};

// Gives a text view over the bytes without copying or checking UTF-8, so it may be used only while
// those bytes stay in place.
std::string_view chars(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A field reader bound to the road of its record.
#define QV_FIELDS(s) [&](size_t i, Reader& rr) { Src f{rr, (s).buffered}; switch (i)
// Closes the lambda that QV_FIELDS opened. The braces of the switch are written at the place of
// use, between the two macros. Inside them, f wraps the reader passed to the callback and keeps
// the buffered flag of s, so nested records follow the same road as their parent.
#define QV_END }

DirectoryEntry read_directory_entry(Src s) {
  DirectoryEntry e;
  ws::read_record(s, kDirectoryEntry, QV_FIELDS(s) {
    case 0: e.name = ws::read_string(f); break;
    case 1: e.path = ws::read_string(f); break;
    case 2: e.is_directory = ws::read_bool(f); break;
    case 3: e.size = ws::read_u64(f); break;
    // The time is a left-out optional at the very end of the record, so an array of four elements
    // is still a whole entry.
    default: e.modified_unix_seconds = ws::read_optional(f, ws::read_u64); break;
  } QV_END);
  return e;
}

// Shared by directory pages and file searches, so a change to the entry layout affects both
// answers.
std::vector<DirectoryEntry> read_entries(Src s) { return ws::read_list<DirectoryEntry>(s, read_directory_entry); }

// The members differ in width: the page sizes and the entry limit are read as 16 bits, the preview
// limits as 32 bits and shell_limit as 8 bits, which caps it at 255. Widening a member also means
// changing the read call here.
WorkspaceCapabilities read_capabilities(Src s) {
  WorkspaceCapabilities c;
  ws::read_record(s, kCapabilities, QV_FIELDS(s) {
    case 0: c.files = ws::read_bool(f); break;
    case 1: c.git_read = ws::read_bool(f); break;
    case 2: c.git_write = ws::read_bool(f); break;
    case 3: c.shell = ws::read_bool(f); break;
    case 4: c.directory_page_size = ws::read_u16(f); break;
    case 5: c.directory_entry_limit = ws::read_u16(f); break;
    case 6: c.git_history_page_size = ws::read_u16(f); break;
    case 7: c.text_preview_limit = ws::read_u32(f); break;
    case 8: c.image_preview_limit = ws::read_u32(f); break;
    default: c.shell_limit = ws::read_u8(f); break;
  } QV_END);
  return c;
}

DirectoryPage read_directory_page(Src s) {
  DirectoryPage p;
  ws::read_record(s, kDirectoryPage, QV_FIELDS(s) {
    case 0: p.path = ws::read_string(f); break;
    case 1: p.entries = read_entries(f); break;
    // This optional sits before required fields and is marked O, so the array form must keep its
    // place with a nil. Otherwise has_more would move into its position.
    case 2: p.next_offset = ws::read_optional(f, ws::read_u16); break;
    case 3: p.has_more = ws::read_bool(f); break;
    default: p.capped = ws::read_bool(f); break;
  } QV_END);
  return p;
}

FileSearchPage read_file_search_page(Src s) {
  FileSearchPage p;
  ws::read_record(s, kFileSearchPage, QV_FIELDS(s) {
    case 0: p.entries = read_entries(f); break;
    default: p.capped = ws::read_bool(f); break;
  } QV_END);
  return p;
}

ArchiveEntry read_archive_entry(Src s) {
  ArchiveEntry e;
  ws::read_record(s, kArchiveEntry, QV_FIELDS(s) {
    case 0: e.path = ws::read_string(f); break;
    case 1: e.is_directory = ws::read_bool(f); break;
    case 2: e.size = ws::read_u64(f); break;
    default: e.modified_unix_seconds = ws::read_optional(f, ws::read_u64); break;
  } QV_END);
  return e;
}

DatabaseColumn read_database_column(Src s) {
  DatabaseColumn c;
  ws::read_record(s, kDatabaseColumn, QV_FIELDS(s) {
    case 0: c.name = ws::read_string(f); break;
    case 1: c.declared_type = ws::read_string(f); break;
    case 2: c.nullable = ws::read_bool(f); break;
    default: c.primary_key = ws::read_bool(f); break;
  } QV_END);
  return c;
}

DatabaseObject read_database_object(Src s) {
  DatabaseObject o;
  ws::read_record(s, kDatabaseObject, QV_FIELDS(s) {
    case 0: o.name = ws::read_string(f); break;
    case 1: o.kind = ws::read_string(f); break;
    // The table name may be left out, but columns follows it and is required. In array form that
    // leaves no way to drop it: three elements would fill name, kind and table_name and leave
    // columns missing. Leaving it out therefore only works in a map.
    case 2: o.table_name = ws::read_optional(f, ws::read_string); break;
    default: o.columns = ws::read_list<DatabaseColumn>(f, read_database_column); break;
  } QV_END);
  return o;
}

// Reads the fields of preview kind `tag` from a held map or array (always the buffered road).
FilePreview read_preview_variant(size_t tag, Src s) {
  // By the time this runs the kind has been taken out of the held value, so index 0 is the path in
  // each of the variants. Each branch returns its own struct, which converts to the matching
  // alternative of FilePreview.
  switch (tag) {
    case 0: {
      TextPreview p;
      ws::read_record(s, kTextPreview, QV_FIELDS(s) {
        case 0: p.path = ws::read_string(f); break;
        case 1: p.language = ws::read_string(f); break;
        case 2: p.content = ws::read_string(f); break;
        default: p.truncated = ws::read_bool(f); break;
      } QV_END);
      return p;
    }
    case 1: {
      ImagePreview p;
      ws::read_record(s, kImagePreview, QV_FIELDS(s) {
        case 0: p.path = ws::read_string(f); break;
        case 1: p.mime = ws::read_string(f); break;
        case 2: p.width = ws::read_u32(f); break;
        case 3: p.height = ws::read_u32(f); break;
        case 4: p.bytes = ws::read_byte_string(f); break;
        default: p.truncated = ws::read_bool(f); break;
      } QV_END);
      return p;
    }
    case 2: {
      ArchivePreview p;
      ws::read_record(s, kArchivePreview, QV_FIELDS(s) {
        case 0: p.path = ws::read_string(f); break;
        case 1: p.format = ws::read_string(f); break;
        case 2: p.entries = ws::read_list<ArchiveEntry>(f, read_archive_entry); break;
        default: p.has_more = ws::read_bool(f); break;
      } QV_END);
      return p;
    }
    case 3: {
      DatabasePreview p;
      ws::read_record(s, kDatabasePreview, QV_FIELDS(s) {
        case 0: p.path = ws::read_string(f); break;
        case 1: p.format = ws::read_string(f); break;
        case 2: p.size = ws::read_u64(f); break;
        case 3: p.objects = ws::read_list<DatabaseObject>(f, read_database_object); break;
        default: p.has_more = ws::read_bool(f); break;
      } QV_END);
      return p;
    }
    case 4: {
      BinaryPreview p;
      ws::read_record(s, kBinaryPreview, QV_FIELDS(s) {
        case 0: p.path = ws::read_string(f); break;
        default: p.size = ws::read_u64(f); break;
      } QV_END);
      return p;
    }
    default: {
      TooLargePreview p;
      ws::read_record(s, kTooLargePreview, QV_FIELDS(s) {
        case 0: p.path = ws::read_string(f); break;
        case 1: p.size = ws::read_u64(f); break;
        default: p.limit = ws::read_u64(f); break;
      } QV_END);
      return p;
    }
  }
}

// Internally tagged: the "kind" entry (or first element) picks the variant, the rest is held
// and then read by that variant's record rules on the buffered road.
FilePreview read_file_preview(Src s) {
  Reader& r = s.r;
  // Taken before the container is entered, so that the second reader below starts at the nesting
  // level where this value stood rather than at zero.
  const uint32_t depth = r.depth();
  Kind k = r.peek_kind();
  std::vector<uint8_t> held;
  size_t tag = 0;
  if (k == Kind::Map) {
    Head h = r.read_head();
    r.enter();
    // Kept as an optional because index 0 is a real variant (text), so zero could not stand for
    // "no kind seen yet".
    std::optional<size_t> found;
    uint64_t kept = 0;
    std::vector<uint8_t> rest;
    for (uint64_t e = 0; e < h.u; ++e) {
      // Remembers where the entry starts, before its key is read, so that the copy further down
      // takes key and value together.
      const size_t at = r.pos();
      bool is_tag = false;
      Kind kk = r.peek_kind();
      if (kk == Kind::Str || kk == Kind::Bin) {
        Head kh = r.read_head();
        is_tag = chars(r.body(kh.u)) == "kind";
      } else {
        // A key that is neither text nor bytes cannot be the tag. It is stepped over here and
        // still copied with its value, which leaves the judgement on it to the variant's record
        // rules.
        r.skip_value();
      }
      if (is_tag) {
        // A second "kind" is refused before its value is read, even if it would name the same
        // variant.
        if (found) throw_duplicate_field("kind");
        found = ws::read_variant_id(s, kPreviewEnum);
        continue;
      }
      r.skip_value();
      // Copies the entry as it was received, without decoding it, since the variant may not be
      // known yet: "kind" can come after the other fields.
      rest.insert(rest.end(), r.data().begin() + static_cast<ptrdiff_t>(at),
                  r.data().begin() + static_cast<ptrdiff_t>(r.pos()));
      ++kept;
    }
    r.leave();
    // Can be decided only after the last entry, because the order of map keys is free.
    if (!found) throw_missing_field("kind");
    tag = *found;
    // The header is written afresh because the tag entry is gone. A map of path, kind, size and
    // limit has four entries; three are kept, so held becomes a map header for 3 followed by those
    // three entries. The count must be known first, which is why the entries were gathered in
    // rest.
    Writer w(held);
    w.map_header(kept);
    held.insert(held.end(), rest.begin(), rest.end());
  } else if (k == Kind::Array) {
    Head h = r.read_head();
    r.enter();
    // An empty array has no tag to read. Stopping here also keeps the h.u - 1 below from wrapping
    // around.
    if (h.u == 0) throw_missing_field("kind");
    tag = ws::read_variant_id(s, kPreviewEnum);
    // The array form has its tag first, so the remaining elements form one unbroken range starting
    // here. For ["binary", "a.bin", 10] the tag is 4, two elements are skipped, and held becomes
    // an array of 2 that gives path "a.bin" and size 10.
    const size_t at = r.pos();
    for (uint64_t e = 1; e < h.u; ++e) r.skip_value();
    r.leave();
    Writer w(held);
    w.array_header(h.u - 1);
    held.insert(held.end(), r.data().begin() + static_cast<ptrdiff_t>(at),
                r.data().begin() + static_cast<ptrdiff_t>(r.pos()));
  } else {
    // This call has to end in an exception. If it returned, the code below would read an empty
    // buffer as a text preview.
    ws::fail_type(s, "internally tagged enum FilePreview");
  }
  // held is declared at the top of the function so that it outlives this reader. The flag is true
  // even when s came straight from the received bytes, because from here on the value is read from
  // a held copy.
  Reader sub(held, depth);
  return read_preview_variant(tag, Src{sub, true});
}

GitSummary read_git_summary(Src s) {
  GitSummary g;
  ws::read_record(s, kGitSummary, QV_FIELDS(s) {
    case 0: g.branch = ws::read_string(f); break;
    case 1: g.upstream = ws::read_optional(f, ws::read_string); break;
    case 2: g.ahead = ws::read_u32(f); break;
    case 3: g.behind = ws::read_u32(f); break;
    case 4: g.staged_count = ws::read_u32(f); break;
    case 5: g.unstaged_count = ws::read_u32(f); break;
    case 6: g.untracked_count = ws::read_u32(f); break;
    default: g.fingerprint = ws::read_string(f); break;
  } QV_END);
  return g;
}

GitChange read_git_change(Src s) {
  GitChange c;
  ws::read_record(s, kGitChange, QV_FIELDS(s) {
    case 0: c.path = ws::read_string(f); break;
    case 1: c.old_path = ws::read_optional(f, ws::read_string); break;
    case 2: c.status = ws::read_string(f); break;
    default: c.staged = ws::read_bool(f); break;
  } QV_END);
  return c;
}

// Used for the changes of a status and for the changed paths of a commit detail.
std::vector<GitChange> read_git_change_list(Src s) { return ws::read_list<GitChange>(s, read_git_change); }

GitStatus read_git_status(Src s) {
  GitStatus g;
  ws::read_record(s, kGitStatus, QV_FIELDS(s) {
    case 0: g.branch = ws::read_string(f); break;
    case 1: g.changes = read_git_change_list(f); break;
    default: g.fingerprint = ws::read_string(f); break;
  } QV_END);
  return g;
}

GitMutationResult read_git_mutation(Src s) {
  GitMutationResult m;
  ws::read_record(s, kGitMutation, QV_FIELDS(s) {
    case 0: m.operation_id = ws::read_string(f); break;
    // The summary is the same record that answers the git_summary kind, read here as a nested
    // value on the road of its parent.
    default: m.summary = read_git_summary(f); break;
  } QV_END);
  return m;
}

// Serves both the entries of a history page and the item inside a commit detail, so the two always
// share one layout.
GitHistoryItem read_git_history_item(Src s) {
  GitHistoryItem it;
  ws::read_record(s, kHistoryItem, QV_FIELDS(s) {
    case 0: it.oid = ws::read_string(f); break;
    case 1: it.short_oid = ws::read_string(f); break;
    case 2: it.subject = ws::read_string(f); break;
    case 3: it.author = ws::read_string(f); break;
    case 4: it.authored_at_unix_ms = ws::read_u64(f); break;
    case 5: it.decorations = ws::read_string_list(f); break;
    default: it.parent_oids = ws::read_string_list(f); break;
  } QV_END);
  return it;
}

// Read as bytes rather than as a string. The same page is the whole answer for git_diff and the
// diff member of a commit detail.
ContentPage read_content_page(Src s) {
  ContentPage p;
  ws::read_record(s, kContentPage, QV_FIELDS(s) {
    case 0: p.bytes = ws::read_byte_string(f); break;
    case 1: p.next_cursor = ws::read_optional(f, ws::read_string); break;
    default: p.truncated = ws::read_bool(f); break;
  } QV_END);
  return p;
}

GitHistoryPage read_git_history_page(Src s) {
  GitHistoryPage p;
  ws::read_record(s, kHistoryPage, QV_FIELDS(s) {
    case 0: p.items = ws::read_list<GitHistoryItem>(f, read_git_history_item); break;
    default: p.next_cursor = ws::read_optional(f, ws::read_string); break;
  } QV_END);
  return p;
}

GitCommitDetail read_git_commit_detail(Src s) {
  GitCommitDetail d;
  ws::read_record(s, kCommitDetail, QV_FIELDS(s) {
    case 0: d.item = read_git_history_item(f); break;
    case 1: d.body = ws::read_string(f); break;
    case 2: d.changed_paths = read_git_change_list(f); break;
    default: d.diff = read_content_page(f); break;
  } QV_END);
  return d;
}

GitRef read_git_ref(Src s) {
  GitRef g;
  ws::read_record(s, kGitRef, QV_FIELDS(s) {
    case 0: g.name = ws::read_string(f); break;
    case 1: g.short_name = ws::read_string(f); break;
    case 2: g.kind = ws::read_string(f); break;
    case 3: g.current = ws::read_bool(f); break;
    default: g.oid = ws::read_string(f); break;
  } QV_END);
  return g;
}

ShellDescriptor read_shell_descriptor(Src s) {
  ShellDescriptor d;
  ws::read_record(s, kShellDescriptor, QV_FIELDS(s) {
    case 0: d.shell_id = ws::read_string(f); break;
    case 1: d.title = ws::read_string(f); break;
    case 2: d.cols = ws::read_u16(f); break;
    case 3: d.rows = ws::read_u16(f); break;
    case 4: d.last_output_seq = ws::read_u64(f); break;
    case 5: d.exited = ws::read_bool(f); break;
    // The code is read as a signed 32-bit number, so negative values fit. The field is a nil-kind
    // optional, so in array form a shell without a code still sends a nil as its seventh element.
    default: d.exit_code = ws::read_optional(f, ws::read_i32); break;
  } QV_END);
  return d;
}

ShellSnapshot read_shell_snapshot(Src s) {
  ShellSnapshot sn;
  ws::read_record(s, kShellSnapshot, QV_FIELDS(s) {
    case 0: sn.descriptor = read_shell_descriptor(f); break;
    case 1: sn.first_output_seq = ws::read_u64(f); break;
    // The nested descriptor carries a last_output_seq of its own. Both numbers are stored as
    // received, each in its own struct.
    case 2: sn.last_output_seq = ws::read_u64(f); break;
    case 3: sn.bytes = ws::read_byte_string(f); break;
    default: sn.complete_screen = ws::read_bool(f); break;
  } QV_END);
  return sn;
}

#undef QV_FIELDS
#undef QV_END

// Builds the alternative by index and not by type, because kinds 12 and 13 both read a
// ShellSnapshot and only the index tells a created shell from a snapshot. The case numbers follow
// kKindVariants.
WorkspaceResponse read_response_value(size_t kind, Src s) {
  switch (kind) {
    case 0: return WorkspaceResponse(std::in_place_index<0>, read_capabilities(s));
    case 1: return WorkspaceResponse(std::in_place_index<1>, read_directory_page(s));
    case 2: return WorkspaceResponse(std::in_place_index<2>, read_file_search_page(s));
    case 3: return WorkspaceResponse(std::in_place_index<3>, read_file_preview(s));
    case 4: return WorkspaceResponse(std::in_place_index<4>, read_git_summary(s));
    case 5: return WorkspaceResponse(std::in_place_index<5>, read_git_status(s));
    case 6: return WorkspaceResponse(std::in_place_index<6>, read_content_page(s));
    case 7: return WorkspaceResponse(std::in_place_index<7>, read_git_history_page(s));
    case 8: return WorkspaceResponse(std::in_place_index<8>, read_git_commit_detail(s));
    case 9: return WorkspaceResponse(std::in_place_index<9>, ws::read_list<GitRef>(s, read_git_ref));
    case 10: return WorkspaceResponse(std::in_place_index<10>, read_git_mutation(s));
    case 11:
      return WorkspaceResponse(std::in_place_index<11>, ws::read_list<ShellDescriptor>(s, read_shell_descriptor));
    case 12: return WorkspaceResponse(std::in_place_index<12>, read_shell_snapshot(s));
    case 13: return WorkspaceResponse(std::in_place_index<13>, read_shell_snapshot(s));
    default:
      // Ack has no content, so nil is the one value accepted here; anything else is reported with
      // the text for entry 14.
      if (!s.r.take_nil()) ws::fail_type(s, kKindValueExpecting[14]);
      return WorkspaceResponse(std::in_place_index<14>);
  }
}

// The side named by the result's key (or by a bare value in its place).
size_t read_result_side(Reader& r) {
  Kind k = r.peek_kind();
  if (k == Kind::Str || k == Kind::Bin) {
    Head h = r.read_head();
    auto name = chars(r.body(h.u));
    // The two valid names are compared before any UTF-8 check, so the checks below only choose the
    // error. Ill-formed bytes are reported as a byte array, ill-formed text as invalid UTF-8, and
    // readable but unknown names of either form as an unknown variant.
    if (name == "Ok") return 0;
    if (name == "Err") return 1;
    if (k == Kind::Bin && !is_valid_utf8(name)) throw_invalid_value("byte array", "`Ok` or `Err`");
    if (k == Kind::Str && !is_valid_utf8(name)) throw_invalid_utf8(name);
    throw_unknown_variant(name, kResultNames);
  }
  if (k == Kind::PosInt) {
    Head h = r.read_head();
    // A number can stand for the name: 0 is Ok and 1 is Err, while 2 or more is an invalid value.
    if (h.u > 1) throw_invalid_value(found_integer(h.u), "`Ok` or `Err`");
    return static_cast<size_t>(h.u);
  }
  r.fail_invalid_type("`Ok` or `Err`");
}

}  // namespace

WorkspaceErrorCode read_workspace_error_code(Reader& r) {
  // A code comes either as a bare identifier or as a map with one entry, whose key is the
  // identifier and whose value is nil. Both forms end in the same cast, which relies on the order
  // of kCodeVariants.
  if (r.peek_kind() == Kind::Map) {
    Head h = r.read_head();
    if (h.u != 1) throw_length_mismatch(h.u);
    size_t v = read_variant_identifier(r, kCodeEnum);
    uint8_t m = r.peek();
    // 0xc0 is the MessagePack marker for nil. The marker is only peeked at, so that a wrong one
    // can be named in the error; the head is read before that error is thrown, so a failure in the
    // head itself comes first.
    if (m != 0xc0) {
      r.read_head();
      throw_wrong_marker(m);
    }
    r.take_nil();
    return static_cast<WorkspaceErrorCode>(v);
  }
  return static_cast<WorkspaceErrorCode>(read_variant_identifier(r, kCodeEnum));
}

WorkspaceError read_workspace_error(Reader& r) {
  if (r.peek_kind() == Kind::Bin) {
    // The byte form would offer an integer to the code, which takes no bare byte.
    Head h = r.read_head();
    auto b = r.body(h.u);
    // Only the first byte matters for the error: an empty byte string is a length error with 0
    // elements, and one starting with 7 is reported as the integer 7 where a code was expected.
    if (b.empty()) throw_invalid_length(0, array_form_expecting(kError));
    throw_invalid_type(found_integer(uint64_t{b[0]}), "enum WorkspaceErrorCode");
  }
  WorkspaceError e;
  // Uses the plain record reader, not the one in ws, since an error is read directly from r and
  // needs no buffered flag. The case numbers follow kError.
  proto::read_record(r, kError, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: e.code = read_workspace_error_code(rr); break;
      case 1: e.message = rr.read_string(); break;
      default: e.retryable = rr.read_bool(); break;
    }
  });
  return e;
}

WorkspaceResponse read_workspace_response(Reader& r) {
  // The 14 is the place of "ack" in kKindVariants, the kind that can stand without a value. It has
  // to move together with the two in_place_index<14> uses and kKindValueExpecting if kinds are
  // added before it.
  static const ws::AdjacentDesc desc{kKindEnum, "adjacently tagged enum WorkspaceResponse", 14, kKindValueExpecting};
  std::optional<WorkspaceResponse> out;
  // The first callback receives a kind together with its value, which may come from the received
  // bytes or from a held range. The second is for a kind that came without a value and builds Ack
  // without reading anything.
  ws::read_adjacent(
      r, desc, [&](size_t kind, Src s) { out.emplace(read_response_value(kind, s)); },
      [&](size_t) { out.emplace(std::in_place_index<14>); });
  // Taking the value out relies on read_adjacent having run one of the callbacks or thrown; with
  // neither, out would still be empty here.
  return std::move(*out);
}

WorkspaceResult read_workspace_result(Reader& r) {
  // A bare side name is never enough, because both sides carry a value. The name is still read
  // first, so an unknown one gets its own error, while a plain "Ok" is reported as a unit variant
  // where a newtype variant was expected.
  if (r.peek_kind() != Kind::Map) {
    read_result_side(r);
    throw_invalid_type("unit variant", "newtype variant");
  }
  Head h = r.read_head();
  // The result is a map with exactly one entry, checked before the key is read. The key then
  // decides whether the value is read as a response (0) or as an error (1).
  if (h.u != 1) throw_length_mismatch(h.u);
  if (read_result_side(r) == 0) return WorkspaceResult(std::in_place_index<0>, read_workspace_response(r));
  return WorkspaceResult(std::in_place_index<1>, read_workspace_error(r));
}

WorkspaceResponseEnvelope read_workspace_response_envelope(Reader& r) {
  WorkspaceResponseEnvelope e;
  // Outermost record of an answer. Its third field leads into read_workspace_result, and from
  // there to either the response or the error, all on the same reader, so an exception from any
  // level leaves this function without an envelope.
  proto::read_record(r, kEnvelope, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: e.request_id = rr.read_string(); break;
      case 1: e.project_id = rr.read_string(); break;
      default: e.result = read_workspace_result(rr); break;
    }
  });
  return e;
}

}  // namespace qv::proto
