/*
 * Builds answer records from raw file-system and git data, and reads the few answer types whose
 * wire form a plain field table cannot describe. A file preview is read in two passes: the first
 * finds the tag and copies the remaining bytes into a local buffer, the second reads the chosen
 * record from that buffer. A result is read by its single key, which decides whether an answer or
 * an error follows. Readers fill the caller's object in place and report bad input by throwing, so
 * a target may be partly filled after a failure.
 */
#include "protocol/workspace_response.hpp"

#include "base/utf8.hpp"
#include "protocol/workspace_wire.hpp"

namespace qv::proto {

using ws::Src;

DirectoryEntry DirectoryEntry::from_fs(std::string_view name, std::string_view path, bool is_directory, uint64_t size,
                                       std::optional<uint64_t> modified_unix_seconds) {
  return DirectoryEntry{to_utf8_lossy(name), to_utf8_lossy(path), is_directory, size, modified_unix_seconds};
}

ArchiveEntry ArchiveEntry::from_fs(std::string_view path, bool is_directory, uint64_t size,
                                   std::optional<int64_t> modified_unix_seconds) {
  std::optional<uint64_t> mtime;
  // A time of 0 is kept and -1 becomes absent. Without the sign test the cast would turn -1 into
  // 18446744073709551615.
  if (modified_unix_seconds && *modified_unix_seconds >= 0) mtime = static_cast<uint64_t>(*modified_unix_seconds);
  return ArchiveEntry{to_utf8_lossy(path), is_directory, size, mtime};
}

GitChange GitChange::from_fs(std::string_view path, std::optional<std::string_view> old_path, std::string status,
                             bool staged) {
  // The status text is moved in as it stands; the repair covers the two paths.
  GitChange c{to_utf8_lossy(path), std::nullopt, std::move(status), staged};
  if (old_path) c.old_path = to_utf8_lossy(*old_path);
  return c;
}

// ---- readers that are not a table's ----

namespace {

std::string_view chars(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Internally tagged: the "kind" entry (or first element) picks the variant, the rest is held
// and then read by that variant's record rules on the buffered road.
void read_file_preview(Src s, FilePreview& out) {
  constexpr const EnumDesc& kinds = enum_desc<FilePreview>;
  Reader& r = s.r;
  // Taken before enter(), because the rebuilt container stands at the same nesting level as the
  // one being read.
  const uint32_t depth = r.depth();
  Kind k = r.peek_kind();
  std::vector<uint8_t> held;
  size_t tag = 0;
  if (k == Kind::Map) {
    Head h = r.read_head();
    r.enter();
    std::optional<size_t> found;
    uint64_t kept = 0;
    std::vector<uint8_t> rest;
    for (uint64_t e = 0; e < h.u; ++e) {
      // Marks the start of the key, so that the copied range below covers key and value together.
      const size_t at = r.pos();
      bool is_tag = false;
      Kind kk = r.peek_kind();
      if (kk == Kind::Str || kk == Kind::Bin) {
        Head kh = r.read_head();
        is_tag = chars(r.body(kh.u)) == Enum<FilePreview>::tag;
      } else {
        r.skip_value();
      }
      if (is_tag) {
        // Checked before the second tag's value is read, so a repeat is reported as a duplicate
        // whatever it holds.
        if (found) throw_duplicate_field(Enum<FilePreview>::tag);
        found = ws::read_variant_id(s, kinds);
        continue;
      }
      r.skip_value();
      rest.insert(rest.end(), r.data().begin() + static_cast<ptrdiff_t>(at),
                  r.data().begin() + static_cast<ptrdiff_t>(r.pos()));
      ++kept;
    }
    r.leave();
    if (!found) throw_missing_field(Enum<FilePreview>::tag);
    tag = *found;
    // The header can be written once the loop has counted the entries. A text preview of five
    // entries, one of them the tag, gives kept = 4. The header must be in the buffer before the
    // entries are appended.
    Writer w(held);
    w.map_header(kept);
    held.insert(held.end(), rest.begin(), rest.end());
  } else if (k == Kind::Array) {
    Head h = r.read_head();
    r.enter();
    if (h.u == 0) throw_missing_field(Enum<FilePreview>::tag);
    tag = ws::read_variant_id(s, kinds);
    const size_t at = r.pos();
    // With the tag in front, the other elements lie side by side and can be copied as one range.
    // The length minus one cannot wrap, since an empty array was refused above.
    for (uint64_t e = 1; e < h.u; ++e) r.skip_value();
    r.leave();
    Writer w(held);
    w.array_header(h.u - 1);
    held.insert(held.end(), r.data().begin() + static_cast<ptrdiff_t>(at),
                r.data().begin() + static_cast<ptrdiff_t>(r.pos()));
  } else {
    ws::fail_type(s, Enum<FilePreview>::expecting);
  }
  // sub reads from held, so the buffer has to stay alive and unchanged until the variant has been
  // read.
  Reader sub(held, depth, r);
  visit_index<FilePreview>(tag, [&](auto ic) {
    constexpr size_t I = decltype(ic)::value;
    Codec<std::variant_alternative_t<I, FilePreview>>::read_held(sub, out.template emplace<I>());
  });
}

// The side named by the result's key (or by a bare value in its place).
size_t read_result_side(Reader& r) {
  static constexpr std::string_view kNames[] = {"Ok", "Err"};
  Kind k = r.peek_kind();
  if (k == Kind::Str || k == Kind::Bin) {
    Head h = r.read_head();
    auto name = chars(r.body(h.u));
    if (name == kNames[0]) return 0;
    if (name == kNames[1]) return 1;
    // The names are compared first, so what arrives here is neither side. Bad UTF-8 is reported by
    // kind, bytes as an invalid value and a string as invalid UTF-8; readable text is an unknown
    // variant.
    if (k == Kind::Bin && !is_valid_utf8(name)) throw_invalid_value("byte array", "`Ok` or `Err`");
    if (k == Kind::Str && !is_valid_utf8(name)) throw_invalid_utf8(name);
    throw_unknown_variant(name, kNames);
  }
  if (k == Kind::PosInt) {
    Head h = r.read_head();
    // Index 0 is Ok and 1 is Err, the order of kNames; 2 and above are refused.
    if (h.u > 1) throw_invalid_value(found_integer(h.u), "`Ok` or `Err`");
    return static_cast<size_t>(h.u);
  }
  r.fail_invalid_type("`Ok` or `Err`");
}

}  // namespace

void Codec<FilePreview>::read(Reader& r, FilePreview& v) { read_file_preview(Src{r, false}, v); }
void Codec<FilePreview>::read_held(Reader& r, FilePreview& v) { read_file_preview(Src{r, true}, v); }

void Codec<WorkspaceError>::read(Reader& r, WorkspaceError& v) {
  if (r.peek_kind() == Kind::Bin) {
    Head h = r.read_head();
    auto b = r.body(h.u);
    // The bin form is refused either way. Empty bytes are a record of length 0; otherwise the
    // first byte is reported as an integer where the code was due, so a first byte of 7 is named
    // as 7.
    if (b.empty()) throw_invalid_length(0, array_form_expecting(record_desc<WorkspaceError>));
    throw_invalid_type(found_integer(uint64_t{b[0]}), "enum WorkspaceErrorCode");
  }
  RecordCodec<WorkspaceError>::read(r, v);
}

void Codec<WorkspaceResult>::read(Reader& r, WorkspaceResult& v) {
  if (r.peek_kind() != Kind::Map) {
    // Called for its checks: a wrong name throws its own error there. A correct bare "Ok" gets
    // past it and fails on the next line, as a side needs a value.
    read_result_side(r);
    throw_invalid_type("unit variant", "newtype variant");
  }
  Head h = r.read_head();
  // One entry exactly, as two sides or none would leave the result undecided.
  if (h.u != 1) throw_length_mismatch(h.u);
  if (read_result_side(r) == 0) {
    proto::read(r, v.emplace<0>());
  } else {
    proto::read(r, v.emplace<1>());
  }
}

}  // namespace qv::proto
