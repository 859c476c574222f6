/*
 * Covers what the CLI does with relay frames while it waits for the app, and how relay text
 * reaches messages and logs. Encoded frames go through one classifier, which answers joined with
 * keys, rejected with a message, or ignored with or without a reason. A reason marks a frame worth
 * a warning, and a counter limits how many such warnings are written. Text from the relay is
 * stripped of control characters before it is shown or logged.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/log.hpp"
#include "link/relay_errors.hpp"
#include "support/relay_test_util.hpp"
#include "support/scripted_app.hpp"
#include "link/test_util.hpp"

namespace qv::link {
namespace relay_errors_test {

using namespace qv::link::testing;
using proto::RelayErrorCode;

std::vector<uint8_t> encode(const proto::OuterFrame& f) {
  // A failed encoding is recorded as a test failure and yields empty bytes, so the caller goes on
  // without reading an empty result.
  auto bytes = proto::encode_outer_frame(f);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<uint8_t>{};
}

// The app's peer_joined as the relay would forward it.
proto::PeerJoinedFrame app_joined(const Key32& app_public, const Key32& app_salt) {
  auto token = Fixture::token();
  proto::PeerJoinedFrame pj;
  pj.role = proto::Role::App;
  pj.device_pubkey = app_public;
  pj.connection_salt = app_salt;
  pj.pairing_token_proof = pairing_token_proof(token, Fixture::room, kRoleApp, app_public, app_salt);
  return pj;
}

TEST(RelayText, DropsControlCharactersKeepsOtherText) {
  // Removing ESC leaves the rest of its sequence, here "[31m", as ordinary text. The C1 controls
  // are two bytes in UTF-8, so c2 9b goes as a unit while c2 a0 stays, and an invalid byte becomes
  // U+FFFD. The NUL case passes its length because the literal would otherwise end at the NUL. One
  // literal is split after \x9b since the 'c' that follows would be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"line\nfeed\ttab\x1b[31mred", "linefeedtab[31mred"},
      {"del\x7f and nul", "del and nul"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"c1 \xc2\x9b"
       "csi \xc2\x85 nel",
       "c1 csi  nel"},
      {"keep \xc2\xa0 nbsp \xe4\xbd\xa0\xe5\xa5\xbd", "keep \xc2\xa0 nbsp \xe4\xbd\xa0\xe5\xa5\xbd"},
      {"bad \xff utf8", "bad \xef\xbf\xbd utf8"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_relay_text(in), out) << in;
}

struct CodeCase {
  RelayErrorCode code;
  bool retryable;
};

TEST(WaitFrames, ErrorFramesRejectWithCodeAndRetryableClass) {
  const CodeCase codes[] = {
      {RelayErrorCode::InvalidRoomId, false},
      {RelayErrorCode::ServerAtCapacity, true},
      {RelayErrorCode::JoinTimeout, true},
      {RelayErrorCode::FrameTooLarge, false},
      {RelayErrorCode::InvalidJoin, false},
      {RelayErrorCode::JoinRoomRoleMismatch, false},
      {RelayErrorCode::PeerNotRegistered, false},
      {RelayErrorCode::AdmissionRejected, false},
      {RelayErrorCode::JoinNotificationFailed, true},
      {RelayErrorCode::HeartbeatTimeout, true},
      {RelayErrorCode::RateLimited, true},
      {RelayErrorCode::RoomExpired, false},
      {RelayErrorCode::AppSessionTaken, false},
  };
  auto pairing = fixture_pairing();
  // The retryable class must agree in both outputs: as a word after the code in the message, and
  // as true or false in the log line.
  for (const auto& c : codes) {
    auto outcome = classify_wait_frame(*pairing, encode(proto::ErrorFrame{"M", c.code}));
    ASSERT_TRUE(std::holds_alternative<WaitRejected>(outcome));
    const std::string name(proto::wire_name(c.code));
    const std::string expected = c.retryable ? "relay rejected connection (" + name + " retryable): M"
                                             : "relay rejected connection (" + name + "): M";
    EXPECT_EQ(std::get<WaitRejected>(outcome).message, expected);
    EXPECT_EQ(relay_error_log_line("M", c.code, std::nullopt),
              "relay error code=" + name + " retryable=" + (c.retryable ? "true" : "false") + " message=M");
  }
  // Without a code the message has no parentheses at all, while the log line keeps its fields and
  // reports unknown and not retryable.
  auto uncoded = classify_wait_frame(*pairing, encode(proto::ErrorFrame{"no code", std::nullopt}));
  EXPECT_EQ(std::get<WaitRejected>(uncoded).message, "relay rejected connection: no code");
  EXPECT_EQ(relay_error_log_line("x", std::nullopt, std::string("g1")),
            "relay error gui_session=g1 code=unknown retryable=false message=x");
}

TEST(WaitFrames, RelayTextIsCleanedBeforeItIsShown) {
  auto pairing = fixture_pairing();
  auto outcome =
      classify_wait_frame(*pairing, encode(proto::ErrorFrame{"bad\n\x1b]0;title\x07 news \xc2\xa9", std::nullopt}));
  EXPECT_EQ(std::get<WaitRejected>(outcome).message, "relay rejected connection: bad]0;title news \xc2\xa9");
  // Dropping the carriage return and line feed keeps relay text from starting a log line of its
  // own.
  EXPECT_EQ(relay_error_log_line("a\r\nb", RelayErrorCode::RateLimited, std::nullopt),
            "relay error code=rate_limited retryable=true message=ab");
}

// These frames are normal traffic during the wait. The absent reason is what keeps them out of the
// log, because log_unusable_wait_frame writes nothing without one.
TEST(WaitFrames, OtherFramesAreIgnoredWithoutReason) {
  auto pairing = fixture_pairing();
  const proto::OuterFrame frames[] = {proto::JoinAcceptedFrame{},
                                      proto::PingFrame{},
                                      proto::PongFrame{},
                                      proto::EvictedFrame{},
                                      proto::PeerLeftFrame{proto::Role::App},
                                      proto::AckFrame{std::string(Fixture::room), proto::Direction::CliToApp, 3}};
  for (const auto& f : frames) {
    auto outcome = classify_wait_frame(*pairing, encode(f));
    ASSERT_TRUE(std::holds_alternative<WaitIgnored>(outcome)) << f.index();
    EXPECT_FALSE(std::get<WaitIgnored>(outcome).reason) << f.index();
  }
  EXPECT_EQ(pairing->admitted_device_count(), 0u);
}

TEST(WaitFrames, MalformedAndMisroutedFramesCarryAReason) {
  auto pairing = fixture_pairing();
  const std::vector<uint8_t> garbage[] = {{0xc1}, {0x81, 0xa4, 'j', 'o', 'i', 'n'}, {}};
  for (const auto& g : garbage) {
    auto outcome = classify_wait_frame(*pairing, g);
    ASSERT_TRUE(std::holds_alternative<WaitIgnored>(outcome));
    ASSERT_TRUE(std::get<WaitIgnored>(outcome).reason);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the decoder's own wording free.
    EXPECT_EQ(std::get<WaitIgnored>(outcome).reason->rfind("malformed relay frame: ", 0), 0u)
        << *std::get<WaitIgnored>(outcome).reason;
  }
  proto::DataFrame data{std::string(Fixture::room), proto::Direction::AppToCli, 1, {}, {1, 2, 3}};
  EXPECT_FALSE(std::get<WaitIgnored>(classify_wait_frame(*pairing, encode(data))).reason);

  proto::DataFrame other_room = data;
  // The line feed shows that a room name taken from a frame is cleaned too before it enters the
  // reason.
  other_room.room_id = "other\nroom";
  auto r1 = classify_wait_frame(*pairing, encode(other_room));
  EXPECT_EQ(std::get<WaitIgnored>(r1).reason.value_or(""), "data frame for another room refused: otherroom");
  proto::DataFrame echoed = data;
  // The room is still correct, so the direction alone causes the refusal.
  echoed.direction = proto::Direction::CliToApp;
  auto r2 = classify_wait_frame(*pairing, encode(echoed));
  EXPECT_EQ(std::get<WaitIgnored>(r2).reason.value_or(""), "data frame with direction cli_to_app refused");

  EXPECT_TRUE(check_inbound_data_frame(data, Fixture::room, proto::Direction::AppToCli));
  EXPECT_FALSE(check_inbound_data_frame(echoed, Fixture::room, proto::Direction::AppToCli));
}

TEST(WaitFrames, PeerJoinedIsAdmittedOnlyFromAVerifiedApp) {
  auto pairing = fixture_pairing();
  const Key32 app_public = unhex_array<32>(Fixture::app_public_hex);
  const Key32 app_salt = Fixture::app_salt();

  struct Refusal {
    const char* what;
    proto::PeerJoinedFrame frame;
    std::string reason;
  };
  // The first three refusals start from a valid join and change one field. The low-order one gets
  // a proof made for its own key, since otherwise the proof check would refuse it before the key
  // is looked at.
  proto::PeerJoinedFrame as_cli = app_joined(app_public, app_salt);
  as_cli.role = proto::Role::Cli;
  proto::PeerJoinedFrame no_proof = app_joined(app_public, app_salt);
  no_proof.pairing_token_proof.reset();
  proto::PeerJoinedFrame wrong_salt = app_joined(app_public, app_salt);
  wrong_salt.connection_salt = Fixture::cli_salt();
  proto::PeerJoinedFrame low_order{proto::Role::App, Key32{}, std::nullopt, app_salt};
  low_order.pairing_token_proof = pairing_token_proof(Fixture::token(), Fixture::room, kRoleApp, Key32{}, app_salt);
  const Refusal refusals[] = {
      {"role cli", as_cli, "unverified peer_joined ignored: expected app peer, got Cli"},
      {"no proof", no_proof, "unverified peer_joined ignored: missing pairing token proof"},
      {"wrong salt", wrong_salt, "unverified peer_joined ignored: invalid pairing token proof"},
      {"low order", low_order, "unverified peer_joined ignored: peer public key is not contributory (low-order point)"},
  };
  for (const auto& r : refusals) {
    auto outcome = classify_wait_frame(*pairing, encode(r.frame));
    ASSERT_TRUE(std::holds_alternative<WaitIgnored>(outcome)) << r.what;
    EXPECT_EQ(std::get<WaitIgnored>(outcome).reason.value_or(""), r.reason) << r.what;
  }
  EXPECT_EQ(pairing->admitted_device_count(), 0u);

  // Some refused joins carried this same key and salt. That this one is admitted shows that a
  // refusal does not use up the salt.
  auto joined = classify_wait_frame(*pairing, encode(app_joined(app_public, app_salt)));
  ASSERT_TRUE(std::holds_alternative<WaitJoined>(joined));
  const SessionKeys& keys = std::get<WaitJoined>(joined).keys;
  EXPECT_EQ(hex(keys.cli_to_app()), Fixture::cli_to_app_hex);
  EXPECT_EQ(hex(keys.app_to_cli()), Fixture::app_to_cli_hex);
  // The app computes the same keys from its side.
  auto token = Fixture::token();
  // Comparing the whole key set with the app's own derivation catches a mix-up of roles or salts
  // that would leave the two sides unable to read each other.
  EXPECT_EQ(keys,
            app_side_session_keys(Fixture::room, Fixture::app_private(), app_public,
                                  unhex_array<32>(Fixture::cli_public_hex), token, Fixture::cli_salt(), app_salt));
}

TEST(WaitFrames, OnlyTheFirstFiveIgnoredFramesAreLogged) {
  relay_test_log();
  const size_t mark = log_mark();
  uint32_t counter = 0;
  // This call takes one of the five places, so of the six reasons that follow, 1 to 4 are logged
  // and 5 and 6 are not. The counter goes on to 1 + 6 = 7.
  log_unusable_wait_frame(counter, std::nullopt);  // counts, logs nothing
  for (int i = 1; i <= 6; ++i) log_unusable_wait_frame(counter, "reason " + std::to_string(i));
  EXPECT_EQ(counter, 7u);
  const std::string log = log_since(mark);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NE(log.find("WARN quorvane: ignoring unusable frame while waiting for app: reason " + std::to_string(i)),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find("reason 5"), std::string::npos) << log;
  EXPECT_EQ(log.find("reason 6"), std::string::npos) << log;

  // At its maximum the counter stays put. Wrapping to 0 would make the warnings start again.
  uint32_t full = std::numeric_limits<uint32_t>::max();
  log_unusable_wait_frame(full, "late");
  EXPECT_EQ(full, std::numeric_limits<uint32_t>::max());
}

TEST(SessionRelayErrors, AreLoggedCleanWithoutAnObserverSessionId) {
  relay_test_log();
  LinkObserver quiet;
  const size_t mark = log_mark();
  // The line feed, ESC and the two-byte C1 control c2 85 disappear, which leaves "slowdown!". A
  // default observer supplies no session id, so the expected line has no gui_session field.
  report_relay_error("slow\ndown\x1b\xc2\x85!", RelayErrorCode::RateLimited, quiet);
  const std::string log = log_since(mark);
  EXPECT_NE(log.find("WARN quorvane: relay error code=rate_limited retryable=true message=slowdown!\n"),
            std::string::npos)
      << log;
}

}  // namespace relay_errors_test
}  // namespace qv::link
