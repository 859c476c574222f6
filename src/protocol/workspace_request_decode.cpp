// Decoding of workspace requests: the operation's framing, the diff target and the input bytes;
// the argument records are read from their tables.
//
// The arguments of an operation are read on one of two roads. Straight: "op" came first, so the
// argument record is read from the input with the reader's own rules. Buffered: "args" came
// first; its byte range is skipped (which checks it is well formed and within the nesting
// budget) and re-read once the operation is known, under the rules of a held value: a str with
// invalid UTF-8 counts as a byte array, only fixint/uint8/uint64 keys are positions, only those
// widths are variant indices, bin data is never a list, and a non-number where a number is due
// is an invalid-type error rather than a marker error. The fields of a diff target around its
// "kind" are always held that way.
#include <optional>
#include <utility>

#include "protocol/workspace_request.hpp"
#include "protocol/workspace_wire.hpp"

namespace qv::proto {

using ws::Src;

namespace {

std::string_view as_chars(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A list of byte values: an array of u8, or on the straight road bin data.
std::vector<uint8_t> read_byte_list(Src s) {
  Kind k = s.r.peek_kind();
  if (k == Kind::Array || (k == Kind::Bin && !s.buffered)) return ws::read_byte_string(s);
  // A str with invalid UTF-8 is reported as the byte array it would have to be.
  ws::fail_type(Src{s.r, true}, "a sequence");
}

// ---- Diff target ----

// What is left of a target once its "kind" is taken out: held byte ranges, either key/value
// pairs (map form) or elements (array form).
struct TargetRest {
  bool is_map = false;
  std::vector<std::span<const uint8_t>> items;
};

// Builds a struct variant from the held rest, under the rules of held values.
template <class T>
void read_rest_record(const TargetRest& rest, uint32_t depth, Reader& parent, T& out) {
  constexpr const RecordDesc& d = record_desc<T>;
  if (rest.is_map) {
    uint64_t seen = 0;
    for (size_t i = 0; i + 1 < rest.items.size(); i += 2) {
      Reader key(rest.items[i], depth, parent);
      int f = ws::resolve_key(Src{key, true}, d);
      if (f < 0) continue;
      uint64_t bit = uint64_t{1} << f;
      if (seen & bit) throw_duplicate_field(d.fields[static_cast<size_t>(f)].name);
      seen |= bit;
      Reader value(rest.items[i + 1], depth, parent);
      read_field_held_at(static_cast<size_t>(f), value, out);
    }
    check_required_fields(d, seen);
    return;
  }
  const size_t n = rest.items.size();
  for (size_t i = 0; i < d.fields.size(); ++i) {
    if (i >= n) throw_invalid_length(i, array_form_expecting(d));
    Reader value(rest.items[i], depth, parent);
    read_field_held_at(i, value, out);
  }
  if (n > d.fields.size()) {
    throw_invalid_length(n, ws::sequence_length_expecting(d.fields.size()));
  }
}

void read_diff_target(Src s, GitDiffTarget& out) {
  constexpr const EnumDesc& kinds = enum_desc<GitDiffTarget>;
  constexpr std::string_view tag_key = Enum<GitDiffTarget>::tag;
  Reader& r = s.r;
  Kind k = r.peek_kind();
  std::optional<size_t> tag;
  TargetRest rest;
  if (k == Kind::Map) {
    rest.is_map = true;
    Head h = r.read_head();
    r.enter();
    for (uint64_t e = 0; e < h.u; ++e) {
      Kind kk = r.peek_kind();
      bool is_tag = false;
      if (kk == Kind::Str || kk == Kind::Bin) {
        size_t save = r.pos();
        Head kh = r.read_head();
        is_tag = as_chars(r.body(kh.u)) == tag_key;
        if (!is_tag) r.seek(save);
      }
      if (is_tag) {
        if (tag) throw_duplicate_field(tag_key);
        tag = ws::read_variant_id(s, kinds);
      } else {
        r.charge(2 * sizeof(rest.items[0]));
        rest.items.push_back(r.skip_value());
        rest.items.push_back(r.skip_value());
      }
    }
    r.leave();
    if (!tag) throw_missing_field(tag_key);
  } else if (k == Kind::Array) {
    Head h = r.read_head();
    r.enter();
    if (h.u == 0) throw_missing_field(tag_key);
    tag = ws::read_variant_id(s, kinds);
    const uint64_t admitted = r.admit_items(h.u - 1, kMaxListItems, sizeof(rest.items[0]));
    for (uint64_t i = 1; i < h.u; ++i) {
      if (i - 1 >= admitted) r.admit_item(i - 1, h.u - 1, kMaxListItems, sizeof(rest.items[0]));
      rest.items.push_back(r.skip_value());
    }
    r.leave();
  } else {
    ws::fail_type(s, Enum<GitDiffTarget>::expecting);
  }

  const uint32_t depth = r.depth();
  visit_index<GitDiffTarget>(*tag, [&](auto ic) {
    constexpr size_t I = decltype(ic)::value;
    auto& v = out.template emplace<I>();
    if constexpr (Enum<GitDiffTarget>::variants[I].kind == VariantKind::Unit) {
      // A unit variant ignores a rest map; a rest array must be empty.
      if (!rest.is_map && !rest.items.empty()) throw_invalid_length(rest.items.size(), "0 elements in sequence");
    } else {
      read_rest_record(rest, depth, r, v);
    }
  });
}

// ---- Operations ----

void read_args(Reader& r, size_t op, bool buffered, WorkspaceRequest& out) {
  Codec<WorkspaceRequest>::read_content(op, Src{r, buffered}, out);
}

constexpr std::string_view kOperationExpecting = Enum<WorkspaceRequest>::expecting;

// The positional form: [op, args], from an array or from bin bytes.
void read_op_elements(Reader& r, uint64_t n, WorkspaceRequest& out) {
  if (n == 0) throw_invalid_length(0, kOperationExpecting);
  size_t op = read_workspace_request_variant_id(r);
  if (n == 1) throw_invalid_length(1, kOperationExpecting);
  read_args(r, op, false, out);
}

void read_op_map(Reader& r, WorkspaceRequest& out) {
  static const ws::AdjacentDesc desc{enum_desc<WorkspaceRequest>, kOperationExpecting,
                                     kWorkspaceOperationCount,    {},
                                     Enum<WorkspaceRequest>::tag, Enum<WorkspaceRequest>::content};
  ws::AdjacentMapResult m =
      ws::read_adjacent_map(r, desc, [&](size_t op, Src s) { read_args(s.r, op, s.buffered, out); });
  if (!m.had_content) {
    if (Enum<WorkspaceRequest>::variants[m.variant].kind != VariantKind::Unit) {
      throw_missing_field(Enum<WorkspaceRequest>::content);
    }
    static constexpr uint8_t kNil[] = {0xc0};
    Reader unit(kNil, r.depth(), r);
    read_args(unit, m.variant, false, out);
  }
}

}  // namespace

void ByteList::read(Reader& r, std::vector<uint8_t>& v) { v = read_byte_list(Src{r, false}); }
void ByteList::read_held(Reader& r, std::vector<uint8_t>& v) { v = read_byte_list(Src{r, true}); }

void Codec<GitDiffTarget>::read(Reader& r, GitDiffTarget& v) { read_diff_target(Src{r, false}, v); }
void Codec<GitDiffTarget>::read_held(Reader& r, GitDiffTarget& v) { read_diff_target(Src{r, true}, v); }

void Codec<WorkspaceRequestEnvelope>::read(Reader& r, WorkspaceRequestEnvelope& v) {
  constexpr size_t kOperation = 4;
  static_assert(std::get<kOperation>(Rec<WorkspaceRequestEnvelope>::fields).name == "operation");
  read_record(r, record_desc<WorkspaceRequestEnvelope>, [&](size_t i, Reader& fr) {
    if (i != kOperation) return read_field_at(i, fr, v);
    const Reader::Mark before = fr.mark();
    try {
      read_field_at(i, fr, v);
    } catch (const OverLimitError& e) {
      // The arguments go unread: what was made of them is dropped, and the rest of the value is
      // still checked to be well formed before the envelope's other fields are read.
      visit_index<WorkspaceRequest>(v.operation.index(), [&](auto ic) { v.operation.emplace<decltype(ic)::value>(); });
      fr.rewind(before);
      fr.skip_value();
      v.refusal = e.text();
    }
  });
}

size_t read_workspace_request_variant_id(Reader& r) { return read_variant_identifier(r, enum_desc<WorkspaceRequest>); }

void Codec<WorkspaceRequest>::read(Reader& r, WorkspaceRequest& out) {
  Kind k = r.peek_kind();
  if (k == Kind::Map) return read_op_map(r, out);
  if (k == Kind::Array) {
    Head h = r.read_head();
    r.enter();
    read_op_elements(r, h.u, out);
    if (h.u > 2) throw_length_mismatch(2);
    r.leave();
    return;
  }
  if (k == Kind::Bin) {
    Head h = r.read_head();
    auto bytes = r.body(h.u);
    with_bytes_as_array(bytes, r, [&](Reader& sub) { read_op_elements(sub, bytes.size(), out); });
    return;
  }
  r.fail_invalid_type(kOperationExpecting);
}

}  // namespace qv::proto
