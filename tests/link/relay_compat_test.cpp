/*
 * Checks how the CLI decides whether it can work with a relay and with a peer. For the relay, a
 * JSON health body is parsed and its protocol number and minimum CLI version are turned into a
 * verdict, which rests on the version comparison tested here too. For the peer, the offered
 * versions and capabilities lead to an acknowledgement or to a rejection that states the reason.
 */
#include <gtest/gtest.h>

#include "link/relay_compat.hpp"

namespace qv::link {
namespace relay_compat_test {

using proto::ProtocolCapability;

TEST(HealthBody, ReadsKnownKeysAndRefusesBadBodies) {
  // Unknown keys are skipped even when their values are nested, so a relay can add fields without
  // breaking this parser.
  auto full = parse_health_response(
      R"({"status":"ok","version":"1.2.3","protocol_version":1,"min_cli_version":"0.1.0","extra":[1,{"a":2}]})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(*full, (RelayHealthResponse{"ok", "1.2.3", 1, "0.1.0"}));

  auto minimal = parse_health_response(R"({"version":"9","status":"up"})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->protocol_version);
  EXPECT_FALSE(minimal->min_cli_version);

  // The second string must occur in the error message. An empty one is found in every string, so
  // those rows require only the refusal; 65536 is one more than a uint16_t can hold.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"status":"ok"})", "missing field `version`"},
      {R"({"version":"1"})", "missing field `status`"},
      {R"({"status":"ok","version":"1","version":"2"})", "duplicate field `version`"},
      {R"({"status":"ok","version":1})", "invalid type"},
      {R"({"status":"ok","version":"1","protocol_version":65536})", ""},
      {R"({"status":"ok","version":"1","protocol_version":-1})", ""},
      {R"(["ok","1"])", "RelayHealthResponse"},
      {"<html>not json</html>", ""},
      {"", ""},
  };
  for (const auto& [body, fragment] : bad) {
    auto r = parse_health_response(body);
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().message().find(fragment), std::string::npos) << body << " -> " << r.error().message();
  }
}

struct VerdictCase {
  std::optional<uint16_t> protocol;
  std::optional<std::string> min_cli;
  std::optional<std::string> code;
  std::string message;
};

TEST(Compatibility, Verdicts) {
  // A missing protocol number passes, 0 asks for a newer server, and 2 or 7 for a newer CLI. A
  // minimum that is not a full semantic version, such as "latest", "v0.2.0" or "0.2", is not
  // enforced. The pre-release 0.1.6-beta ranks below 0.1.6, so it is met.
  const VerdictCase cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "compatible"},
      {1, std::nullopt, std::nullopt, "compatible"},
      {0, std::nullopt, "upgrade_server", "unsupported relay protocol 0"},
      {2, std::nullopt, "upgrade_cli", "unsupported relay protocol 2"},
      {7, "0.0.1", "upgrade_cli", "unsupported relay protocol 7"},
      {1, "0.1.7", "upgrade_cli", "CLI 0.1.6 is below required 0.1.7"},
      {std::nullopt, "1.0.0", "upgrade_cli", "CLI 0.1.6 is below required 1.0.0"},
      {1, "0.1.6", std::nullopt, "compatible"},
      {1, "0.1.6-beta", std::nullopt, "compatible"},
      // Build metadata breaks ties, a version without it first.
      {1, "0.1.6+build", "upgrade_cli", "CLI 0.1.6 is below required 0.1.6+build"},
      {1, "latest", std::nullopt, "compatible"},
      {1, "v0.2.0", std::nullopt, "compatible"},
      {1, "0.2", std::nullopt, "compatible"},
  };
  for (const auto& c : cases) {
    RelayHealthResponse h{"ok", "0.9.0", c.protocol, c.min_cli};
    // The expected messages spell out 0.1.6, so they and the minimum versions in the table must be
    // revised whenever kCliVersion changes.
    auto v = check_relay_compatibility(h, kCliVersion);
    EXPECT_EQ(v.code, c.code) << c.message;
    EXPECT_EQ(v.message, c.message);
    EXPECT_EQ(v.incompatible, c.code.has_value());
    EXPECT_EQ(v.server_version, "0.9.0");
    EXPECT_EQ(v.min_cli_version, c.min_cli);
  }
}

TEST(Compatibility, SemverPrecedence) {
  // Numeric parts compare as numbers, so 0.1.10 is above 0.1.9 and beta.11 above beta.2. A numeric
  // identifier ranks below a textual one, and a pre-release below its release. Unlike standard
  // semver precedence, build metadata counts here, giving a total order.
  const std::tuple<std::string, std::string, int> ordered[] = {
      {"1.0.0", "2.0.0", -1},
      {"2.0.0", "2.1.0", -1},
      {"2.1.0", "2.1.1", -1},
      {"0.1.10", "0.1.9", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0", "1.0.0+b1", -1},
      {"1.0.0+a", "1.0.0+b", -1},
      {"1.0.0", "1.0.0", 0},
  };
  for (const auto& [a, b, want] : ordered) {
    EXPECT_EQ(compare_semver(a, b), want) << a << " vs " << b;
    EXPECT_EQ(compare_semver(b, a), -want) << b << " vs " << a;
  }
  // Malformed input yields an empty result instead of 0, so it cannot be mistaken for equal
  // versions.
  for (const char* bad : {"1", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "a.b.c", "1.0.0-a..b", " 1.0.0"}) {
    EXPECT_FALSE(compare_semver(bad, "1.0.0")) << bad;
  }
}

TEST(Negotiation, PicksTheHighestSharedVersion) {
  // Offering both mandatory capabilities leaves the version list as the sole ground for a
  // rejection below.
  const std::vector<ProtocolCapability> mandatory = {ProtocolCapability::TerminalState,
                                                     ProtocolCapability::SnapshotRecovery};
  // Neither list order nor unknown numbers matter: {1, 2, 7} gives 2, because 7 is above what the
  // CLI supports.
  const std::pair<std::vector<uint16_t>, uint16_t> accepted[] = {{{1}, 1}, {{2, 1}, 2}, {{1, 2, 7}, 2}, {{0, 2}, 2}};
  for (const auto& [offered, version] : accepted) {
    auto out = negotiate_protocol({offered, mandatory});
    ASSERT_TRUE(std::holds_alternative<proto::HelloAckV2>(out));
    EXPECT_EQ(std::get<proto::HelloAckV2>(out).selected_protocol_version, version);
  }
  const std::pair<std::vector<uint16_t>, std::string> rejected[] = {{{3}, "[3]"}, {{3, 4}, "[3, 4]"}, {{}, "[]"}};
  for (const auto& [offered, text] : rejected) {
    auto out = negotiate_protocol({offered, mandatory});
    ASSERT_TRUE(std::holds_alternative<proto::ProtocolRejectV2>(out));
    EXPECT_EQ(std::get<proto::ProtocolRejectV2>(out).reason,
              "no shared protocol version (peer offered " + text + ", CLI supports up to 2); upgrade the older side");
    EXPECT_EQ(std::get<proto::ProtocolRejectV2>(out).supported_versions, std::vector<uint16_t>{2});
  }
}

TEST(Negotiation, CapabilitiesInProgramOrderAndMandatoryOnes) {
  std::vector<ProtocolCapability> all_reversed;
  // The casts rely on enumerators numbered 0 to 9 without gaps. A new capability means raising
  // this bound and the expected count of 10.
  for (int i = 9; i >= 0; --i) all_reversed.push_back(static_cast<ProtocolCapability>(i));
  all_reversed.push_back(ProtocolCapability::Compression);  // repeated
  auto out = negotiate_protocol({{2}, all_reversed});
  ASSERT_TRUE(std::holds_alternative<proto::HelloAckV2>(out));
  const auto& caps = std::get<proto::HelloAckV2>(out).capabilities;
  ASSERT_EQ(caps.size(), 10u);
  for (size_t i = 0; i < caps.size(); ++i) EXPECT_EQ(static_cast<size_t>(caps[i]), i);

  // The reason lists missing capabilities in a fixed order, and version 2 is offered so that the
  // version check passes.
  const std::pair<std::vector<ProtocolCapability>, std::string> missing[] = {
      {{ProtocolCapability::SnapshotRecovery}, "[TerminalState]"},
      {{ProtocolCapability::TerminalState, ProtocolCapability::Compression}, "[SnapshotRecovery]"},
      {{}, "[TerminalState, SnapshotRecovery]"},
  };
  for (const auto& [caps_offered, text] : missing) {
    auto r = negotiate_protocol({{2}, caps_offered});
    ASSERT_TRUE(std::holds_alternative<proto::ProtocolRejectV2>(r));
    EXPECT_EQ(std::get<proto::ProtocolRejectV2>(r).reason,
              "peer is missing mandatory capabilities " + text + "; upgrade the older side");
  }
}

}  // namespace relay_compat_test
}  // namespace qv::link
