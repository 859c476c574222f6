#pragma once
// Can this program work with a relay, and with the app's protocol offer: the health record and
// its verdict, and the answer to the app's hello.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "base/version.hpp"
#include "protocol/stream_records.hpp"

namespace qv::link {

inline constexpr std::string_view kCliVersion = qv::kVersion;
inline constexpr uint16_t kMaxProtocolVersion = 2;

struct RelayHealthResponse {
  std::string status;
  std::string version;
  std::optional<uint16_t> protocol_version;  // absent counts as 1
  std::optional<std::string> min_cli_version;
  bool operator==(const RelayHealthResponse&) const = default;
};

// The health endpoint's JSON body. Unknown keys are ignored; a missing required key, a repeated
// key or a value of the wrong type is an error.
Result<RelayHealthResponse> parse_health_response(std::string_view body);

struct RelayCompatibility {
  std::string message;              // "compatible" or the reason
  std::optional<std::string> code;  // "upgrade_server" / "upgrade_cli"
  std::optional<std::string> server_version;
  std::optional<std::string> min_cli_version;
  bool incompatible = false;
};

RelayCompatibility check_relay_compatibility(const RelayHealthResponse& health, std::string_view cli_version);

// SemVer 2.0.0 ordering (with build metadata as the last tie-break, none first); nothing when
// either text is not a version.
std::optional<int> compare_semver(std::string_view a, std::string_view b);

using NegotiationOutcome = std::variant<proto::HelloAckV2, proto::ProtocolRejectV2>;
NegotiationOutcome negotiate_protocol(const proto::HelloV2& hello);

}  // namespace qv::link
