// Decoding of workspace requests.
//
// The arguments of an operation are read on one of two roads. Straight: "op" came first, so the
// argument record is read from the input with the reader's own rules. Buffered: "args" came
// first; its byte range is skipped (which checks it is well formed and within the nesting
// budget) and re-read once the operation is known, under the rules of a held value: a str with
// invalid UTF-8 counts as a byte array, only fixint/uint8/uint64 keys are positions, only those
// widths are variant indices, bin data is never a list, and a non-number where a number is due
// is an invalid-type error rather than a marker error. The fields of a diff target around its
// "kind" are always held that way.
#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "protocol/record.hpp"
#include "base/utf8.hpp"
#include "protocol/workspace_request.hpp"
#include "protocol/workspace_request_records.hpp"
#include "protocol/workspace_wire.hpp"

namespace qv::proto {

using namespace wsreq_detail;
using ws::Src;

namespace {

std::string_view as_chars(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The argument enums and the operations as variant tables for the shared identifier readers.
template <size_t N>
constexpr std::array<VariantDesc, N> unit_variants(const std::array<std::string_view, N>& names) {
  std::array<VariantDesc, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = VariantDesc{names[i], VariantKind::Unit};
  return out;
}

constexpr auto kImageVariantVariants = unit_variants(kImageVariantNames);
constexpr auto kGitRemoteKindVariants = unit_variants(kGitRemoteKindNames);
constexpr auto kGitCommitActionKindVariants = unit_variants(kGitCommitActionKindNames);
constexpr auto kGitResetModeVariants = unit_variants(kGitResetModeNames);
constexpr auto kGitDiffTargetVariants = unit_variants(kGitDiffTargetNames);
constexpr EnumDesc kImageVariantEnum{"ImageVariant", kImageVariantVariants};
constexpr EnumDesc kGitRemoteKindEnum{"GitRemoteKind", kGitRemoteKindVariants};
constexpr EnumDesc kGitCommitActionKindEnum{"GitCommitActionKind", kGitCommitActionKindVariants};
constexpr EnumDesc kGitResetModeEnum{"GitResetMode", kGitResetModeVariants};
constexpr EnumDesc kGitDiffTargetEnum{"GitDiffTarget", kGitDiffTargetVariants};

const EnumDesc& operation_enum() {
  static const auto variants = [] {
    std::array<VariantDesc, kWorkspaceOperationCount> v{};
    for (size_t i = 0; i < v.size(); ++i) v[i] = VariantDesc{kWorkspaceOperationNames[i], VariantKind::Unit};
    return v;
  }();
  static const EnumDesc d{"WorkspaceRequest", variants};
  return d;
}

// A list of byte values: an array of u8, or on the straight road bin data.
std::vector<uint8_t> read_byte_list(Src s) {
  Kind k = s.r.peek_kind();
  if (k == Kind::Array || (k == Kind::Bin && !s.buffered)) return ws::read_byte_string(s);
  // A str with invalid UTF-8 is reported as the byte array it would have to be.
  ws::fail_type(Src{s.r, true}, "a sequence");
}

// A unit-only enumeration: a bare identifier, or a map of one entry whose key is the identifier.
size_t read_unit_enum(Src s, const EnumDesc& d) {
  Reader& r = s.r;
  // The one-entry map takes nothing from the nesting budget.
  if (!s.buffered) return read_external_enum(r, d, [](size_t, Reader&) {});
  Kind k = r.peek_kind();
  if (k == Kind::Str) {
    size_t save = r.pos();
    Head h = r.read_head();
    bool text = is_valid_utf8(as_chars(r.body(h.u)));
    r.seek(save);
    if (text) return ws::read_variant_id(s, d);
    // held as bytes: refused below
  } else if (k == Kind::Map) {
    Head h = r.read_head();
    if (h.u != 1) throw_invalid_value("map", "map with a single key");
    r.enter();
    size_t v = ws::read_variant_id(s, d);
    uint8_t m = r.peek();
    if (m == 0xc0 || m == 0x80) {
      r.read_head();
    } else {
      ws::fail_type(s, "unit");
    }
    r.leave();
    return v;
  }
  ws::fail_type(s, "string or map");
}

// ---- Diff target ----

constexpr std::array<FieldDesc, 2> kDiffPathFields = {req_field("path"), req_field("staged")};
constexpr std::array<FieldDesc, 1> kDiffCommitFields = {req_field("oid")};
constexpr RecordDesc kDiffPathDesc{"struct variant GitDiffTarget::Path", kDiffPathFields};
constexpr RecordDesc kDiffCommitDesc{"struct variant GitDiffTarget::Commit", kDiffCommitFields};

// What is left of a target once its "kind" is taken out: held byte ranges, either key/value
// pairs (map form) or elements (array form).
struct TargetRest {
  bool is_map = false;
  std::vector<std::span<const uint8_t>> items;
};

// Builds a struct variant from the held rest, under the rules of held values.
void read_rest_record(const TargetRest& rest, uint32_t depth, const RecordDesc& d, FieldReader read_field) {
  if (rest.is_map) {
    uint64_t seen = 0;
    for (size_t i = 0; i + 1 < rest.items.size(); i += 2) {
      Reader key(rest.items[i], depth);
      int f = ws::resolve_key(Src{key, true}, d);
      if (f < 0) continue;
      uint64_t bit = uint64_t{1} << f;
      if (seen & bit) throw_duplicate_field(d.fields[static_cast<size_t>(f)].name);
      seen |= bit;
      Reader value(rest.items[i + 1], depth);
      read_field(static_cast<size_t>(f), value);
    }
    check_required_fields(d, seen);
    return;
  }
  const size_t n = rest.items.size();
  for (size_t i = 0; i < d.fields.size(); ++i) {
    if (i >= n) throw_invalid_length(i, array_form_expecting(d));
    Reader value(rest.items[i], depth);
    read_field(i, value);
  }
  if (n > d.fields.size()) {
    throw_invalid_length(n, ws::sequence_length_expecting(d.fields.size()));
  }
}

GitDiffTarget read_diff_target(Src s) {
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
        is_tag = as_chars(r.body(kh.u)) == "kind";
        if (!is_tag) r.seek(save);
      }
      if (is_tag) {
        if (tag) throw_duplicate_field("kind");
        tag = ws::read_variant_id(s, kGitDiffTargetEnum);
      } else {
        rest.items.push_back(r.skip_value());
        rest.items.push_back(r.skip_value());
      }
    }
    r.leave();
    if (!tag) throw_missing_field("kind");
  } else if (k == Kind::Array) {
    Head h = r.read_head();
    r.enter();
    if (h.u == 0) throw_missing_field("kind");
    tag = ws::read_variant_id(s, kGitDiffTargetEnum);
    for (uint64_t i = 1; i < h.u; ++i) rest.items.push_back(r.skip_value());
    r.leave();
  } else {
    ws::fail_type(s, "internally tagged enum GitDiffTarget");
  }

  const uint32_t depth = r.depth();
  switch (*tag) {
    case 0:
    case 1:
      // A unit variant ignores a rest map; a rest array must be empty.
      if (!rest.is_map && !rest.items.empty()) throw_invalid_length(rest.items.size(), "0 elements in sequence");
      if (*tag == 0) return diff_target::WorkingTree{};
      return diff_target::Staged{};
    case 2: {
      diff_target::Path p;
      read_rest_record(rest, depth, kDiffPathDesc, [&](size_t i, Reader& vr) {
        if (i == 0) {
          p.path = ws::read_string(Src{vr, true});
        } else {
          p.staged = ws::read_bool(Src{vr, true});
        }
      });
      return p;
    }
    default: {
      diff_target::Commit c;
      read_rest_record(rest, depth, kDiffCommitDesc, [&](size_t, Reader& vr) { c.oid = ws::read_string(Src{vr, true}); });
      return c;
    }
  }
}

// ---- Field values by type ----

void read_value(Src s, std::string& v) { v = ws::read_string(s); }
void read_value(Src s, uint16_t& v) { v = ws::read_u16(s); }
void read_value(Src s, uint32_t& v) { v = ws::read_u32(s); }
void read_value(Src s, uint64_t& v) { v = ws::read_u64(s); }
void read_value(Src s, bool& v) { v = ws::read_bool(s); }
void read_value(Src s, std::optional<std::string>& v) { v = ws::read_optional(s, ws::read_string); }
void read_value(Src s, std::vector<std::string>& v) { v = ws::read_string_list(s); }
void read_value(Src s, std::vector<uint8_t>& v) { v = read_byte_list(s); }
void read_value(Src s, ImageVariant& v) { v = static_cast<ImageVariant>(read_unit_enum(s, kImageVariantEnum)); }
void read_value(Src s, GitRemoteKind& v) { v = static_cast<GitRemoteKind>(read_unit_enum(s, kGitRemoteKindEnum)); }
void read_value(Src s, GitCommitActionKind& v) {
  v = static_cast<GitCommitActionKind>(read_unit_enum(s, kGitCommitActionKindEnum));
}
void read_value(Src s, GitResetMode& v) { v = static_cast<GitResetMode>(read_unit_enum(s, kGitResetModeEnum)); }
void read_value(Src s, GitDiffTarget& v) { v = read_diff_target(s); }

// ---- Operations ----

template <class T>
const std::string& struct_variant_expecting() {
  static const std::string s = fmt::format("struct variant WorkspaceRequest::{}", Rec<T>::variant);
  return s;
}

template <size_t I>
WorkspaceRequest read_args_at(Reader& r, bool buffered) {
  using T = std::variant_alternative_t<I, WorkspaceRequest>;
  if constexpr (is_unit_op<T>) {
    if (!r.take_nil()) ws::fail_type(Src{r, buffered}, fmt::format("unit variant WorkspaceRequest::{}", Rec<T>::variant));
    return WorkspaceRequest(std::in_place_index<I>);
  } else {
    T a{};
    const RecordDesc d{struct_variant_expecting<T>(), Rec<T>::fields};
    ws::read_map_record(Src{r, buffered}, d, [&](size_t field, Reader& fr) {
      size_t j = 0;
      Rec<T>::each(a, [&](auto& member) {
        if (j++ == field) read_value(Src{fr, buffered}, member);
      });
    });
    return WorkspaceRequest(std::in_place_index<I>, std::move(a));
  }
}

using ArgsReader = WorkspaceRequest (*)(Reader&, bool);

template <size_t... I>
constexpr std::array<ArgsReader, sizeof...(I)> make_args_readers(std::index_sequence<I...>) {
  return {&read_args_at<I>...};
}
constexpr auto kArgsReaders = make_args_readers(std::make_index_sequence<kWorkspaceOperationCount>{});

WorkspaceRequest read_args(Reader& r, size_t op, bool buffered) { return kArgsReaders[op](r, buffered); }

constexpr std::string_view kOperationExpecting = "adjacently tagged enum WorkspaceRequest";

// The positional form: [op, args], from an array or from bin bytes.
WorkspaceRequest read_op_elements(Reader& r, uint64_t n) {
  if (n == 0) throw_invalid_length(0, kOperationExpecting);
  size_t op = read_workspace_request_variant_id(r);
  if (n == 1) throw_invalid_length(1, kOperationExpecting);
  return read_args(r, op, false);
}

template <size_t... I>
constexpr std::array<bool, sizeof...(I)> make_unit_flags(std::index_sequence<I...>) {
  return {is_unit_op<std::variant_alternative_t<I, WorkspaceRequest>>...};
}
constexpr auto kIsUnitOp = make_unit_flags(std::make_index_sequence<kWorkspaceOperationCount>{});

WorkspaceRequest read_op_map(Reader& r) {
  static const ws::AdjacentDesc desc{operation_enum(), kOperationExpecting, kWorkspaceOperationCount, {}, "op", "args"};
  std::optional<WorkspaceRequest> result;
  ws::AdjacentMapResult m =
      ws::read_adjacent_map(r, desc, [&](size_t op, Src s) { result = read_args(s.r, op, s.buffered); });
  if (!m.had_content) {
    if (!kIsUnitOp[m.variant]) throw_missing_field("args");
    static constexpr uint8_t kNil[] = {0xc0};
    Reader unit(kNil, r.depth());
    result = read_args(unit, m.variant, false);
  }
  return std::move(*result);
}

}  // namespace

size_t read_workspace_request_variant_id(Reader& r) { return read_variant_identifier(r, operation_enum()); }

WorkspaceRequest read_workspace_request(Reader& r) {
  Kind k = r.peek_kind();
  if (k == Kind::Map) return read_op_map(r);
  if (k == Kind::Array) {
    Head h = r.read_head();
    r.enter();
    WorkspaceRequest out = read_op_elements(r, h.u);
    if (h.u > 2) throw_length_mismatch(2);
    r.leave();
    return out;
  }
  if (k == Kind::Bin) {
    Head h = r.read_head();
    auto bytes = r.body(h.u);
    std::optional<WorkspaceRequest> out;
    with_bytes_as_array(bytes, r.depth(), [&](Reader& sub) { out = read_op_elements(sub, bytes.size()); });
    return std::move(*out);
  }
  r.fail_invalid_type(kOperationExpecting);
}

WorkspaceRequestEnvelope read_workspace_request_envelope(Reader& r) {
  static constexpr std::array<FieldDesc, 5> kFields = {req_field("request_id"), req_field("project_id"),
                                                       req_field("deadline_unix_ms"), opt_field("idempotency_key"),
                                                       req_field("operation")};
  static constexpr RecordDesc kDesc{"struct WorkspaceRequestEnvelope", kFields};
  WorkspaceRequestEnvelope e;
  read_record(r, kDesc, [&](size_t field, Reader& fr) {
    switch (field) {
      case 0: e.request_id = fr.read_string(); break;
      case 1: e.project_id = fr.read_string(); break;
      case 2: e.deadline_unix_ms = fr.read_u64(); break;
      case 3: read_value(Src{fr, false}, e.idempotency_key); break;
      default: e.operation = read_workspace_request(fr); break;
    }
  });
  return e;
}

}  // namespace qv::proto
