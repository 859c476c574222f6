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
#include "protocol/utf8.hpp"
#include "protocol/workspace_request.hpp"
#include "protocol/workspace_request_records.hpp"

namespace qv::proto {

using namespace wsreq_detail;

namespace {

std::string_view as_chars(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Describes the next value for an error and consumes its head.
std::string describe(Reader& r, bool buffered) {
  if (buffered && r.peek_kind() == Kind::Str) {
    Head h = r.read_head();
    auto text = as_chars(r.body(h.u));
    return is_valid_utf8(text) ? found_string(text) : std::string("byte array");
  }
  return r.describe_next();
}

[[noreturn]] void fail_type(Reader& r, bool buffered, std::string_view expected) {
  if (!buffered) r.fail_invalid_type(expected);
  std::string found = describe(r, true);
  throw_invalid_type(found, expected);
}

bool is_scalar_head(Kind k) {
  return k == Kind::PosInt || k == Kind::NegInt || k == Kind::Nil || k == Kind::Bool || k == Kind::Float;
}

std::string read_text(Reader& r, bool buffered) {
  if (!buffered) return r.read_string();
  Kind k = r.peek_kind();
  if (k == Kind::Str || k == Kind::Bin) {
    Head h = r.read_head();
    auto text = as_chars(r.body(h.u));
    if (!is_valid_utf8(text)) throw_invalid_value("byte array", "a string");
    return std::string(text);
  }
  fail_type(r, true, "a string");
}

uint64_t read_number(Reader& r, bool buffered, uint64_t max, std::string_view type) {
  if (buffered && !is_scalar_head(r.peek_kind())) fail_type(r, true, type);
  return r.read_uint(max, type);
}

bool read_flag(Reader& r, bool buffered) {
  if (buffered && !is_scalar_head(r.peek_kind())) fail_type(r, true, "a boolean");
  return r.read_bool();
}

std::vector<std::string> read_text_list(Reader& r, bool buffered) {
  if (!buffered) return read_list<std::string>(r, [](Reader& rr) { return rr.read_string(); });
  if (r.peek_kind() != Kind::Array) fail_type(r, true, "a sequence");
  Head h = r.read_head();
  r.enter();
  std::vector<std::string> out;
  out.reserve(bounded_reserve<std::string>(h.u));
  for (uint64_t i = 0; i < h.u; ++i) out.push_back(read_text(r, true));
  r.leave();
  return out;
}

std::vector<uint8_t> read_byte_string(Reader& r, bool buffered) {
  Kind k = r.peek_kind();
  if (k == Kind::Array) {
    Head h = r.read_head();
    r.enter();
    std::vector<uint8_t> out;
    out.reserve(bounded_reserve<uint8_t>(h.u));
    for (uint64_t i = 0; i < h.u; ++i) out.push_back(static_cast<uint8_t>(read_number(r, buffered, 0xff, "u8")));
    r.leave();
    return out;
  }
  if (k == Kind::Bin && !buffered) {
    Head h = r.read_head();
    auto b = r.body(h.u);
    return {b.begin(), b.end()};
  }
  // A str with invalid UTF-8 is reported as the byte array it would have to be.
  fail_type(r, true, "a sequence");
}

template <size_t N>
size_t match_variant_name(std::string_view name, const std::array<std::string_view, N>& names, bool lossy) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  if (lossy) throw_unknown_variant(to_utf8_lossy(name), names);
  throw_unknown_variant(name, names);
}

// A variant identifier: a name as str or bin, or an index.
template <size_t N>
size_t read_variant_id(Reader& r, bool buffered, const std::array<std::string_view, N>& names) {
  uint8_t m = r.peek();
  Kind k = kind_of(m);
  if (k == Kind::Str || k == Kind::Bin) {
    Head h = r.read_head();
    auto name = as_chars(r.body(h.u));
    bool valid = is_valid_utf8(name);
    if (k == Kind::Str && !valid && !buffered) throw_invalid_utf8(name);
    return match_variant_name(name, names, !valid);
  }
  if (k == Kind::PosInt && (!buffered || m <= 0x7f || m == 0xcc || m == 0xcf)) {
    Head h = r.read_head();
    if (h.u >= N) throw_invalid_value(found_integer(h.u), fmt::format("variant index 0 <= i < {}", N));
    return static_cast<size_t>(h.u);
  }
  fail_type(r, buffered, "variant identifier");
}

// A unit-only enumeration: a bare identifier, or a map of one entry whose key is the identifier.
template <size_t N>
size_t read_unit_enum(Reader& r, bool buffered, const std::array<std::string_view, N>& names) {
  Kind k = r.peek_kind();
  if (!buffered) {
    if (k != Kind::Map) return read_variant_id(r, false, names);
    // The one-entry map takes nothing from the nesting budget.
    Head h = r.read_head();
    if (h.u != 1) throw_length_mismatch(h.u);
    size_t v = read_variant_id(r, false, names);
    uint8_t m = r.peek();
    if (m != 0xc0) {
      r.read_head();
      throw_wrong_marker(m);
    }
    r.read_head();
    return v;
  }
  if (k == Kind::Str) {
    size_t save = r.pos();
    Head h = r.read_head();
    auto name = as_chars(r.body(h.u));
    if (is_valid_utf8(name)) return match_variant_name(name, names, false);
    r.seek(save);  // held as bytes: refused below
  } else if (k == Kind::Map) {
    Head h = r.read_head();
    if (h.u != 1) throw_invalid_value("map", "map with a single key");
    r.enter();
    size_t v = read_variant_id(r, true, names);
    uint8_t m = r.peek();
    if (m == 0xc0 || m == 0x80) {
      r.read_head();
    } else {
      fail_type(r, true, "unit");
    }
    r.leave();
    return v;
  }
  fail_type(r, true, "string or map");
}

// A record key: a field name (str or bin) or a position. -1 for an entry to ignore.
int resolve_key(Reader& r, bool buffered, const RecordDesc& d) {
  if (!buffered) return resolve_field_key(r, d);
  uint8_t m = r.peek();
  Kind k = kind_of(m);
  if (k == Kind::Str || k == Kind::Bin) {
    Head h = r.read_head();
    auto name = as_chars(r.body(h.u));
    for (size_t i = 0; i < d.fields.size(); ++i) {
      if (d.fields[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  if (k == Kind::PosInt && (m <= 0x7f || m == 0xcc || m == 0xcf)) {
    Head h = r.read_head();
    return h.u < d.fields.size() ? static_cast<int>(h.u) : -1;
  }
  fail_type(r, true, "field identifier");
}

void check_missing(const RecordDesc& d, uint64_t seen) {
  for (size_t i = 0; i < d.fields.size(); ++i) {
    if (!(seen & (uint64_t{1} << i)) && d.fields[i].presence == Presence::Required) throw_missing_field(d.fields[i].name);
  }
}

// An argument record: a map only; there is no positional form.
void read_args_record(Reader& r, bool buffered, const RecordDesc& d, FieldReader read_field) {
  if (r.peek_kind() != Kind::Map) fail_type(r, buffered, d.expecting);
  Head h = r.read_head();
  r.enter();
  uint64_t seen = 0;
  for (uint64_t e = 0; e < h.u; ++e) {
    int f = resolve_key(r, buffered, d);
    if (f < 0) {
      r.skip_value();
      continue;
    }
    uint64_t bit = uint64_t{1} << f;
    if (seen & bit) throw_duplicate_field(d.fields[static_cast<size_t>(f)].name);
    seen |= bit;
    read_field(static_cast<size_t>(f), r);
  }
  r.leave();
  check_missing(d, seen);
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
      int f = resolve_key(key, true, d);
      if (f < 0) continue;
      uint64_t bit = uint64_t{1} << f;
      if (seen & bit) throw_duplicate_field(d.fields[static_cast<size_t>(f)].name);
      seen |= bit;
      Reader value(rest.items[i + 1], depth);
      read_field(static_cast<size_t>(f), value);
    }
    check_missing(d, seen);
    return;
  }
  const size_t n = rest.items.size();
  for (size_t i = 0; i < d.fields.size(); ++i) {
    if (i >= n) throw_invalid_length(i, array_form_expecting(d));
    Reader value(rest.items[i], depth);
    read_field(i, value);
  }
  if (n > d.fields.size()) {
    throw_invalid_length(n, fmt::format("{} element{} in sequence", d.fields.size(), d.fields.size() == 1 ? "" : "s"));
  }
}

GitDiffTarget read_diff_target(Reader& r, bool buffered) {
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
        tag = read_variant_id(r, buffered, kGitDiffTargetNames);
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
    tag = read_variant_id(r, buffered, kGitDiffTargetNames);
    for (uint64_t i = 1; i < h.u; ++i) rest.items.push_back(r.skip_value());
    r.leave();
  } else {
    fail_type(r, buffered, "internally tagged enum GitDiffTarget");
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
          p.path = read_text(vr, true);
        } else {
          p.staged = read_flag(vr, true);
        }
      });
      return p;
    }
    default: {
      diff_target::Commit c;
      read_rest_record(rest, depth, kDiffCommitDesc, [&](size_t, Reader& vr) { c.oid = read_text(vr, true); });
      return c;
    }
  }
}

// ---- Field values by type ----

void read_value(Reader& r, bool buffered, std::string& v) { v = read_text(r, buffered); }
void read_value(Reader& r, bool buffered, uint16_t& v) { v = static_cast<uint16_t>(read_number(r, buffered, 0xffff, "u16")); }
void read_value(Reader& r, bool buffered, uint32_t& v) {
  v = static_cast<uint32_t>(read_number(r, buffered, 0xffffffffULL, "u32"));
}
void read_value(Reader& r, bool buffered, uint64_t& v) { v = read_number(r, buffered, ~0ULL, "u64"); }
void read_value(Reader& r, bool buffered, bool& v) { v = read_flag(r, buffered); }
void read_value(Reader& r, bool buffered, std::optional<std::string>& v) {
  if (r.take_nil()) {
    v.reset();
  } else {
    v = read_text(r, buffered);
  }
}
void read_value(Reader& r, bool buffered, std::vector<std::string>& v) { v = read_text_list(r, buffered); }
void read_value(Reader& r, bool buffered, std::vector<uint8_t>& v) { v = read_byte_string(r, buffered); }
void read_value(Reader& r, bool buffered, ImageVariant& v) {
  v = static_cast<ImageVariant>(read_unit_enum(r, buffered, kImageVariantNames));
}
void read_value(Reader& r, bool buffered, GitRemoteKind& v) {
  v = static_cast<GitRemoteKind>(read_unit_enum(r, buffered, kGitRemoteKindNames));
}
void read_value(Reader& r, bool buffered, GitCommitActionKind& v) {
  v = static_cast<GitCommitActionKind>(read_unit_enum(r, buffered, kGitCommitActionKindNames));
}
void read_value(Reader& r, bool buffered, GitResetMode& v) {
  v = static_cast<GitResetMode>(read_unit_enum(r, buffered, kGitResetModeNames));
}
void read_value(Reader& r, bool buffered, GitDiffTarget& v) { v = read_diff_target(r, buffered); }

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
    if (!r.take_nil()) fail_type(r, buffered, fmt::format("unit variant WorkspaceRequest::{}", Rec<T>::variant));
    return WorkspaceRequest(std::in_place_index<I>);
  } else {
    T a{};
    const RecordDesc d{struct_variant_expecting<T>(), Rec<T>::fields};
    read_args_record(r, buffered, d, [&](size_t field, Reader& fr) {
      size_t j = 0;
      Rec<T>::each(a, [&](auto& member) {
        if (j++ == field) read_value(fr, buffered, member);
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

enum class OpKey { Op, Args, Other };

OpKey read_op_key(Reader& r) {
  Kind k = r.peek_kind();
  if (k == Kind::Str || k == Kind::Bin) {
    Head h = r.read_head();
    auto name = as_chars(r.body(h.u));
    if (name == "op") return OpKey::Op;
    if (name == "args") return OpKey::Args;
    return OpKey::Other;
  }
  if (k == Kind::PosInt) {
    Head h = r.read_head();
    return h.u == 0 ? OpKey::Op : h.u == 1 ? OpKey::Args : OpKey::Other;
  }
  r.fail_invalid_type("\"op\", \"args\", or other ignored fields");
}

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
  Head h = r.read_head();
  r.enter();
  std::optional<size_t> op;
  std::optional<WorkspaceRequest> result;
  std::optional<std::span<const uint8_t>> held_args;
  bool args_seen = false;
  for (uint64_t e = 0; e < h.u; ++e) {
    switch (read_op_key(r)) {
      case OpKey::Other: r.skip_value(); break;
      case OpKey::Op:
        if (op) throw_duplicate_field("op");
        op = read_workspace_request_variant_id(r);
        if (held_args) {
          // Re-read with the budget left at this level; the skip already checked the nesting.
          Reader held(*held_args, r.depth());
          result = read_args(held, *op, true);
        }
        break;
      case OpKey::Args:
        if (args_seen) throw_duplicate_field("args");
        args_seen = true;
        if (op) {
          result = read_args(r, *op, false);
        } else {
          held_args = r.skip_value();
        }
        break;
    }
  }
  r.leave();
  if (!op) throw_missing_field("op");
  if (!args_seen) {
    if (!kIsUnitOp[*op]) throw_missing_field("args");
    static constexpr uint8_t kNil[] = {0xc0};
    Reader unit(kNil, r.depth());
    result = read_args(unit, *op, false);
  }
  return std::move(*result);
}

}  // namespace

size_t read_workspace_request_variant_id(Reader& r) { return read_variant_id(r, false, kWorkspaceOperationNames); }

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
      case 3: read_value(fr, false, e.idempotency_key); break;
      default: e.operation = read_workspace_request(fr); break;
    }
  });
  return e;
}

}  // namespace qv::proto
