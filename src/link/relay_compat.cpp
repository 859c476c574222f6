/*
 * Judges whether this program can work with a relay and with the app on the other end. For the
 * relay, parse_health_response turns the health JSON into a record, and check_relay_compatibility
 * weighs its protocol number and then its minimum CLI version, ordered by compare_semver. For the
 * app, negotiate_protocol answers a hello with either an acknowledgement or a rejection that says
 * what was lacking. The functions keep no state between calls.
 */
#include "link/relay_compat.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "base/json_doc.hpp"

namespace qv::link {

Result<RelayHealthResponse> parse_health_response(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error());
  if (doc->kind != json::Value::Kind::Object) {
    return fail(
        json::at(fmt::format("invalid type: {}, expected struct RelayHealthResponse", json::describe(*doc)), doc->end));
  }
  RelayHealthResponse out;
  bool seen_status = false, seen_version = false, seen_protocol = false, seen_min = false;
  for (const auto& m : doc->members) {
    bool* seen = nullptr;
    if (m.key == "status")
      seen = &seen_status;
    else if (m.key == "version")
      seen = &seen_version;
    else if (m.key == "protocol_version")
      seen = &seen_protocol;
    else if (m.key == "min_cli_version")
      seen = &seen_min;
    else
      continue;
    // Checked before the value is read, so a key that was null the first time still counts as
    // repeated.
    if (*seen) return fail(json::at(fmt::format("duplicate field `{}`", m.key), m.key_end));
    *seen = true;
    if (m.key == "status" || m.key == "version") {
      auto s = json::as_string(m.value);
      if (!s) return fail(s.error());
      (m.key == "status" ? out.status : out.version) = std::move(*s);
    } else if (m.key == "protocol_version") {
      // Null is treated like an absent key: the field stays empty, and the compatibility check
      // then assumes protocol 1.
      if (m.value.kind == json::Value::Kind::Null) continue;
      auto v = json::as_unsigned(m.value, 0xffff, "u16");
      if (!v) return fail(v.error());
      out.protocol_version = static_cast<uint16_t>(*v);
    } else {
      if (m.value.kind == json::Value::Kind::Null) continue;
      auto s = json::as_string(m.value);
      if (!s) return fail(s.error());
      out.min_cli_version = std::move(*s);
    }
  }
  // Required keys can be checked only after the loop, since members may come in any order.
  if (!seen_status) return fail(json::at("missing field `status`", doc->end));
  if (!seen_version) return fail(json::at("missing field `version`", doc->end));
  return out;
}

namespace {

// The identifiers are views into the parsed text, so that text must outlive the struct. An empty
// pre means a release, an empty build no metadata.
struct SemVer {
  std::array<uint64_t, 3> core{};
  std::vector<std::string_view> pre;
  std::vector<std::string_view> build;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ident_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Keeps empty pieces: "1..2" gives three, and empty text gives one empty piece. That is how the
// parser comes to refuse "1.0.0-", whose pre-release part is a single empty identifier.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::optional<uint64_t> numeric(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the loop below
  // cannot overflow. A lone "0" passes, "01" does not.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build metadata is cut off first because it may contain a dash: in "1.0.0+a-b" nothing is a
  // pre-release, but searching for the dash first would split inside the metadata.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = split_dots(rest.substr(plus + 1));
    for (auto id : v.build) {
      if (!ident_ok(id)) return std::nullopt;
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = split_dots(rest.substr(dash + 1));
    for (auto id : v.pre) {
      // An identifier made of digits must also be a valid number here, so "1.0.0-rc.01" is
      // refused. Build identifiers have no such rule: "1.0.0+001" parses.
      if (!ident_ok(id) || (all_digits(id) && !numeric(id))) return std::nullopt;
    }
    rest = rest.substr(0, dash);
  }
  auto parts = split_dots(rest);
  if (parts.size() != 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    auto n = numeric(parts[i]);
    if (!n) return std::nullopt;
    v.core[i] = *n;
  }
  return v;
}

// Identifiers compare numerically when both are numeric, numeric before alphanumeric, else by
// bytes; a shorter list that is a prefix sorts first.
int compare_ids(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    int c = 0;
    if (an && bn) {
      // Compared by value, so rc.2 sorts before rc.10; byte order would reverse them.
      auto x = numeric(a[i]).value_or(0), y = numeric(b[i]).value_or(0);
      c = x < y ? -1 : x > y ? 1 : 0;
    } else if (an != bn) {
      c = an ? -1 : 1;
    } else {
      c = a[i].compare(b[i]) < 0 ? -1 : a[i].compare(b[i]) > 0 ? 1 : 0;
    }
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::string version_list(const std::vector<uint16_t>& versions) {
  return fmt::format("[{}]", fmt::join(versions, ", "));
}

// Indexed by the numeric value of ProtocolCapability, so the order must follow that enum. The
// array's size also sets how many values negotiate_protocol tries: a capability without a name
// here is never shared.
constexpr std::array<std::string_view, 10> kCapabilityDebugNames = {
    "TerminalState", "SnapshotRecovery", "ExactlyOnceInput", "IncrementalScrollback", "TerminalTranscript",
    "CliMetadata",   "Compression",      "IncrementalAttrs", "WorkspaceRpc",          "TerminalStreams"};

}  // namespace

std::optional<int> compare_semver(std::string_view a_text, std::string_view b_text) {
  auto a = parse_semver(a_text);
  auto b = parse_semver(b_text);
  if (!a || !b) return std::nullopt;
  if (a->core != b->core) return a->core < b->core ? -1 : 1;
  // A pre-release sorts below its release: 1.2.0-rc.1 comes before 1.2.0.
  if (a->pre.empty() != b->pre.empty()) return a->pre.empty() ? 1 : -1;
  if (int c = compare_ids(a->pre, b->pre); c != 0) return c;
  // The opposite of the pre-release rule: 1.2.0 comes before 1.2.0+5.
  if (a->build.empty() != b->build.empty()) return a->build.empty() ? -1 : 1;
  return compare_ids(a->build, b->build);
}

RelayCompatibility check_relay_compatibility(const RelayHealthResponse& health, std::string_view cli_version) {
  RelayCompatibility out;
  out.server_version = health.version;
  out.min_cli_version = health.min_cli_version;
  // Only relay protocol 1 passes: 0 asks for a newer server, 2 and above for a newer CLI. This
  // number is separate from kMaxProtocolVersion, which limits only what is negotiated with the
  // app.
  const uint16_t pv = health.protocol_version.value_or(1);
  if (pv == 0) {
    out.code = "upgrade_server";
    out.message = fmt::format("unsupported relay protocol {}", pv);
  } else if (pv >= 2) {
    out.code = "upgrade_cli";
    out.message = fmt::format("unsupported relay protocol {}", pv);
  } else if (health.min_cli_version) {
    auto order = compare_semver(cli_version, *health.min_cli_version);
    // If either text is not a version there is no order, and the relay is accepted. CLI 1.4.0
    // against a minimum of 1.5.0-rc.1 gives -1 and is turned down.
    if (order && *order < 0) {
      out.code = "upgrade_cli";
      out.message = fmt::format("CLI {} is below required {}", cli_version, *health.min_cli_version);
    }
  }
  // The code carries the verdict: without one the relay is compatible, and the incompatible flag
  // is derived from it.
  if (!out.code) out.message = "compatible";
  out.incompatible = out.code.has_value();
  return out;
}

NegotiationOutcome negotiate_protocol(const proto::HelloV2& hello) {
  std::optional<uint16_t> version;
  for (uint16_t v : hello.protocol_versions) {
    // Keeps the highest offered version in range, whatever the order of the offer: 1, 7, 2 gives
    // 2, while 3 alone gives none and leads to a rejection.
    if (v >= 1 && v <= kMaxProtocolVersion && (!version || v > *version)) version = v;
  }
  if (!version) {
    return proto::ProtocolRejectV2{
        fmt::format("no shared protocol version (peer offered {}, CLI supports up to {}); upgrade the older side",
                    version_list(hello.protocol_versions), kMaxProtocolVersion),
        {kMaxProtocolVersion}};
  }
  std::vector<proto::ProtocolCapability> shared;
  // Walks our own list and not the peer's, so the answer comes in enum order, values unknown here
  // drop out, and the break keeps a capability offered twice from being listed twice.
  for (size_t i = 0; i < kCapabilityDebugNames.size(); ++i) {
    auto cap = static_cast<proto::ProtocolCapability>(i);
    for (auto offered : hello.capabilities) {
      if (offered == cap) {
        shared.push_back(cap);
        break;
      }
    }
  }
  std::vector<std::string_view> missing;
  // Collects the absent ones before rejecting, so the message names them together. A peer that
  // offers only TerminalState is told that SnapshotRecovery is missing.
  for (auto mandatory : {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}) {
    bool present = false;
    for (auto c : shared) present = present || c == mandatory;
    if (!present) missing.push_back(kCapabilityDebugNames[static_cast<size_t>(mandatory)]);
  }
  if (!missing.empty()) {
    return proto::ProtocolRejectV2{
        fmt::format("peer is missing mandatory capabilities [{}]; upgrade the older side", fmt::join(missing, ", ")),
        {kMaxProtocolVersion}};
  }
  return proto::HelloAckV2{*version, std::move(shared)};
}

}  // namespace qv::link
