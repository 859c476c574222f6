/*
 * Holds the decoding steps that a field list cannot express, and the builders that turn raw system
 * strings into valid records. A capability list is walked element by element: the reader cuts out
 * one whole value, a second reader over just those bytes interprets it, and what yields no
 * capability is dropped. Fragments go through the ordinary record decoding first and are then
 * checked for range.
 */
#include "protocol/stream_records.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace qv::proto {

namespace {

// The index of the matching name is cast to the enumerator, so the name table and the enum must
// keep the same order. Lengths are compared first, which keeps memcmp inside both buffers.
std::optional<ProtocolCapability> capability_named(std::span<const uint8_t> name) {
  constexpr auto& variants = Enum<ProtocolCapability>::variants;
  for (size_t i = 0; i < variants.size(); ++i) {
    const auto& n = variants[i].name;
    if (n.size() == name.size() && std::memcmp(n.data(), name.data(), n.size()) == 0) {
      return static_cast<ProtocolCapability>(i);
    }
  }
  return std::nullopt;
}

// One element of a capability list, already known to be well formed; nullopt drops it.
std::optional<ProtocolCapability> interpret_capability(std::span<const uint8_t> value) {
  Reader r(value);
  Head h = r.read_head();
  if (h.kind == Kind::Str) return capability_named(r.body(h.u));
  // Besides a plain string, only a one-entry map from a name or index to nil counts: {4: nil}
  // gives TerminalTranscript, {10: nil} is dropped.
  if (h.kind != Kind::Map || h.u != 1) return std::nullopt;
  std::optional<ProtocolCapability> cap;
  Head k = r.read_head();
  if (k.kind == Kind::Str || k.kind == Kind::Bin) {
    cap = capability_named(r.body(k.u));
  } else if (k.kind == Kind::PosInt && (k.marker <= 0x7f || k.marker == 0xcc || k.marker == 0xcf)) {
    if (k.u < Enum<ProtocolCapability>::variants.size()) cap = static_cast<ProtocolCapability>(k.u);
  }
  if (!cap || r.peek() != 0xc0) return std::nullopt;
  return cap;
}

}  // namespace

std::string default_input_stream_id() { return std::string(kDefaultInputStreamId); }

CliStatus make_cli_status(uint16_t cpu_percent_x10, uint64_t memory_bytes, uint64_t rx_bytes_per_sec,
                          uint64_t tx_bytes_per_sec, std::string_view raw_process_name, uint64_t collected_at_unix_ms) {
  // Filled by position; the two rates share a type, so swapping them would still compile.
  return CliStatus{
      cpu_percent_x10,     memory_bytes, rx_bytes_per_sec, tx_bytes_per_sec, to_utf8_lossy(raw_process_name),
      collected_at_unix_ms};
}

CliMetadata make_cli_metadata(std::string_view raw_project_path, std::optional<std::string_view> project_id) {
  CliMetadata m{to_utf8_lossy(raw_project_path), std::nullopt};
  if (project_id) m.project_id = to_utf8_lossy(*project_id);
  return m;
}

void CapabilityList::read(Reader& r, std::vector<ProtocolCapability>& out) {
  out.clear();
  Kind k = r.peek_kind();
  if (k == Kind::Bin) {
    // One bare integer per byte, and a bare integer is never a capability.
    Head h = r.read_head();
    r.body(h.u);
    return;
  }
  if (k != Kind::Array) r.fail_invalid_type("a sequence");
  Head h = r.read_head();
  const uint64_t admitted = r.admit_items(h.u, kMaxCapabilities, sizeof(ProtocolCapability));
  r.enter();
  out.reserve(bounded_reserve<ProtocolCapability>(std::min<uint64_t>(h.u, 64)));
  for (uint64_t i = 0; i < h.u; ++i) {
    if (i >= admitted) r.admit_item(i, h.u, kMaxCapabilities, sizeof(ProtocolCapability));
    // Takes the whole element, so the list stays in step even when its content is dropped.
    auto value = r.skip_value();
    if (auto c = interpret_capability(value)) out.push_back(*c);
  }
  r.leave();
}

void Codec<WireFragment>::read(Reader& r, WireFragment& v) {
  RecordCodec<WireFragment>::read(r, v);
  // Index 2 of 3 passes, 3 of 3 throws, and a count of 0 fails for any index.
  if (v.fragment_index >= v.fragment_count) throw DecodeError("invalid transcript fragment coordinates");
}

}  // namespace qv::proto
