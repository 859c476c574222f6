/*
 * Checks what a peer's join frame does to a channel's keys and how the app's link state follows
 * from it. A case starts a ChannelFixture on chosen keys, gives peer_joined a frame, and hands the
 * outcome to AppLinkState::joined, which is the step that moves the flags, the generation and the
 * observer. Another test sends sealed heartbeats both ways after a key change, through the same
 * encoding and decoding a real frame takes. The rest call the link state's other transitions
 * directly and check the disconnect notice.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/test_util.hpp"
#include "support/relay_test_util.hpp"
#include "session/link_status.hpp"
#include "session/secure_channel.hpp"

namespace qv::session {
namespace secure_channel_test {

using link::testing::Fixture;
using link::testing::fixture_pairing;
using link::testing::unhex_array;

class RecordingObserver : public SessionObserver {
 public:
  // Keeps the reports in order, so that comparing the whole vector also catches an extra or a
  // repeated one.
  void link_state(link::LinkState state) override { states.push_back(state); }
  std::vector<link::LinkState> states;
};

// Index 0 is the cli-to-app key and index 1 the app-to-cli key. The fixture join leads to these
// same keys, so a channel started on them reports SameKeys.
link::SessionKeys fixture_keys() {
  link::SessionKeys k;
  k.keys[0] = unhex_array<32>(Fixture::cli_to_app_hex);
  k.keys[1] = unhex_array<32>(Fixture::app_to_cli_hex);
  return k;
}

// Differ from the fixture keys in both directions, so an accepted join has to replace them.
link::SessionKeys other_keys() {
  link::SessionKeys k;
  k.keys[0].fill(7);
  k.keys[1].fill(9);
  return k;
}

// The role is the one thing that varies: with Role::Cli the same public key, proof and salt are
// refused.
proto::PeerJoinedFrame app_joined(proto::Role role = proto::Role::App) {
  return {role, unhex_array<32>(Fixture::app_public_hex), unhex_array<32>(Fixture::app_proof_hex), Fixture::app_salt()};
}

// A channel that starts on `keys`, and the app's link state with the app away and its extras on.
struct ChannelFixture {
  // Must stay above `app`: members are initialized in declaration order, and `app` is built from
  // this pointer.
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  SecureChannel secure;
  AppLinkState app{observer};

  // The extras start on so that a case can tell "cleared" from "left alone". None of these calls
  // reports to the observer, so `states` starts out empty.
  explicit ChannelFixture(const link::SessionKeys& keys) : secure(std::string(Fixture::room), keys) {
    app.present.store(false);
    app.set_live(false);
    app.incremental_attrs->store(true);
    app.terminal_streams.store(true);
  }
};

TEST(SecureChannel, AnAppJoinKeepsOrReplacesTheKeysAndSaysWhereTheAppStands) {
  struct Case {
    const char* name;
    link::SessionKeys start;
    proto::OuterFrame frame;
    std::optional<PeerJoinOutcome> outcome;  // none: refused
    bool present, live, extras;
    // Starts at 1 and goes to 2 when the keys are replaced; the same keys coming back leave it
    // alone.
    std::uint64_t generation;
    std::vector<link::LinkState> reported;
  };
  const Case cases[] = {
      {"same keys",
       fixture_keys(),
       app_joined(),
       PeerJoinOutcome::SameKeys,
       true,
       true,
       true,
       1,
       {link::LinkState::Live}},
      {"new keys",
       other_keys(),
       app_joined(),
       PeerJoinOutcome::NewKeys,
       true,
       false,
       false,
       2,
       {link::LinkState::Syncing}},
      {"not a join", other_keys(), proto::PingFrame{}, PeerJoinOutcome::NotAJoin, false, false, true, 1, {}},
      {"a cli's join", other_keys(), app_joined(proto::Role::Cli), std::nullopt, false, false, true, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFixture f(c.start);
    auto pairing = fixture_pairing();
    auto outcome = f.secure.peer_joined(*pairing, c.frame);
    // A ping is a success with NotAJoin, while a cli's join is an error. This assert also makes
    // the dereference of `outcome` below valid.
    ASSERT_EQ(outcome.ok(), c.outcome.has_value());
    if (c.outcome) {
      EXPECT_EQ(*outcome, *c.outcome);
      // Called for NotAJoin too, which must change nothing and report nothing.
      f.app.joined(*outcome);
    }
    EXPECT_EQ(f.app.present.load(), c.present);
    EXPECT_EQ(f.app.is_live(), c.live);
    EXPECT_EQ(f.app.incremental_attrs->load(), c.extras);
    EXPECT_EQ(f.app.terminal_streams.load(), c.extras);
    EXPECT_EQ(f.app.key_generation.load(), c.generation);
    EXPECT_EQ(f.observer->states, c.reported);
  }
}

TEST(SecureChannel, NewKeysRestartBothDirectionsOnTheAppsKeys) {
  ChannelFixture f(other_keys());
  auto pairing = fixture_pairing();
  ASSERT_EQ(f.secure.peer_joined(*pairing, app_joined()).value(), PeerJoinOutcome::NewKeys);
  // The app seals with the admitted keys from sequence 1, and opens ours the same way.
  link::SecureSession app = link::new_secure_session(std::string(Fixture::room), fixture_keys());
  // The frame goes through its encoded bytes and decode_outer_frame, since `open` takes a decoded
  // outer frame.
  auto sealed = link::encode_secure_frame(app, proto::Direction::AppToCli, proto::PlainMsg(proto::Heartbeat{}));
  ASSERT_TRUE(sealed.ok());
  auto outer = proto::decode_outer_frame(std::vector<std::uint8_t>(sealed->begin(), sealed->end()));
  ASSERT_TRUE(outer.ok());
  auto opened = f.secure.open(*outer);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // Opening can succeed without yielding a message, so the result and the optional inside it are
  // checked separately before the double dereference.
  ASSERT_TRUE(opened->has_value());
  EXPECT_TRUE(std::holds_alternative<proto::Heartbeat>(**opened));

  auto ours = f.secure.seal(proto::PlainMsg(proto::Heartbeat{}));
  ASSERT_TRUE(ours.ok());
  auto ours_outer = proto::decode_outer_frame(std::vector<std::uint8_t>(ours->begin(), ours->end()));
  ASSERT_TRUE(ours_outer.ok());
  // The first frame sealed after the join carries sequence 1, where the app's fresh session
  // starts.
  EXPECT_EQ(std::get<proto::DataFrame>(*ours_outer).seq, 1u);
  auto back = link::open_secure_frame(app, proto::Direction::CliToApp, *ours_outer);
  ASSERT_TRUE(back.ok() && back->has_value());
}

TEST(AppLinkState, LeavingLosingResumingAndHelloSayWhereTheAppStands) {
  ChannelFixture f(fixture_keys());
  f.app.present.store(true);
  f.app.set_live(true);
  f.app.lost();
  EXPECT_FALSE(f.app.present.load());
  EXPECT_FALSE(f.app.is_live());
  EXPECT_TRUE(f.observer->states.empty());  // a lost connection is not the app leaving

  f.app.present.store(true);
  f.app.set_live(true);
  f.app.left();
  EXPECT_FALSE(f.app.present.load());
  EXPECT_FALSE(f.app.is_live());
  EXPECT_EQ(f.observer->states, std::vector<link::LinkState>{link::LinkState::Disconnected});

  // Adds Live after Disconnected, which makes the two reports counted at the end of the test.
  f.app.resumed();
  EXPECT_TRUE(f.app.is_live());
  EXPECT_EQ(f.observer->states.back(), link::LinkState::Live);

  // The first argument sets incremental_attrs and the second terminal_streams; opposite values
  // show that they are not swapped.
  f.app.hello(false, true);
  EXPECT_FALSE(f.app.incremental_attrs->load());
  EXPECT_TRUE(f.app.terminal_streams.load());

  f.app.present.store(true);
  // Going local clears `present` without a report, so the count stays at two.
  f.app.local_mode();
  EXPECT_FALSE(f.app.present.load());
  EXPECT_EQ(f.observer->states.size(), 2u);
}

// Both calls share one TitleSlot, which is what lets the second see that the same notice is
// already showing. The expected bytes are the terminal sequence that sets the window title, ended
// by BEL.
TEST(LinkStatus, TheDisconnectNoticeShowsOnce) {
  std::vector<std::string> console;
  TitleSlot title;
  auto write = [&](std::string_view b) { console.emplace_back(b); };
  print_notice_once(title, kDisconnectNotice, write);
  print_notice_once(title, kDisconnectNotice, write);
  EXPECT_EQ(console, std::vector<std::string>{"\x1b]2;quorvane: disconnected, reconnecting...\x07"});
}

}  // namespace secure_channel_test
}  // namespace qv::session
