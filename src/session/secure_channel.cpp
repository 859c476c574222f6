/*
 * Keeps one sealing and one opening session, both built from the same room id and keys and told
 * apart by the direction passed with each frame. Outgoing messages pass through the first,
 * incoming frames through the second. A join frame from the app either leaves both as they are or
 * re-keys both, then updates the shared app flags and tells the observer the new link state.
 */
#include "session/secure_channel.hpp"

namespace qv::session {

SecureChannel::SecureChannel(std::string room_id, const link::SessionKeys& keys, ChannelPeer peer)
    : room_id_(std::move(room_id)),
      peer_(peer),
      keys_(keys),
      seal_(link::new_secure_session(room_id_, keys)),
      open_(link::new_secure_session(room_id_, keys)) {}

Result<link::FrameBytes> SecureChannel::seal(const proto::PlainMsg& message) {
  std::lock_guard lock(seal_mu_);
  return link::encode_secure_frame(seal_, proto::Direction::CliToApp, message);
}

Result<std::optional<proto::PlainMsg>> SecureChannel::open(const proto::OuterFrame& frame) {
  std::lock_guard lock(open_mu_);
  return link::open_secure_frame(open_, proto::Direction::AppToCli, frame);
}

void SecureChannel::enable_compression() {
  std::lock_guard lock(seal_mu_);
  seal_.compression = true;
}

bool SecureChannel::compressing() {
  std::lock_guard lock(seal_mu_);
  return seal_.compression;
}

// A refused frame returns the error and a frame that is no join returns NotAJoin, both before the
// join is counted or a flag changes.
Result<PeerJoinOutcome> SecureChannel::peer_joined(link::PairingContext& pairing, const proto::OuterFrame& frame) {
  auto admitted = link::admit_app_peer(pairing, frame);
  if (!admitted) return fail(admitted.error());
  if (!*admitted) return PeerJoinOutcome::NotAJoin;
  const link::SessionKeys& k = **admitted;
  AppFlags& app = peer_.app;
  app.joins.fetch_add(1);
  // Compared and replaced under one lock, so the next join is measured against the keys of this
  // one.
  bool same;
  {
    std::lock_guard lock(keys_mu_);
    same = keys_ == k;
    keys_ = k;
  }
  // With unchanged keys the sealing and opening state carries on, so the app is live at once and
  // its negotiated flags stay.
  if (same) {
    app.present.store(true);
    app.set_live(true);
    report_app_terminal_status(link::LinkState::Live, *peer_.observer);
    return PeerJoinOutcome::SameKeys;
  }
  {
    // The two locks are taken one after the other, never together, so re-keying cannot deadlock
    // with sealing or opening.
    std::lock_guard lock(seal_mu_);
    link::rekey_secure_session(seal_, room_id_, k);
  }
  {
    std::lock_guard lock(open_mu_);
    link::rekey_secure_session(open_, room_id_, k);
  }
  app.present.store(true);
  app.incremental_attrs->store(false);
  app.terminal_streams.store(false);
  // Raised only after both sessions are re-keyed, so whoever sees the new generation does not seal
  // with the old keys.
  app.key_generation.fetch_add(1);
  app.set_live(false);
  report_app_terminal_status(link::LinkState::Syncing, *peer_.observer);
  return PeerJoinOutcome::NewKeys;
}

void SecureChannel::peer_left() {
  link_down();
  report_app_terminal_status(link::LinkState::Disconnected, *peer_.observer);
}

// Clears the flags without telling the observer; peer_left adds the Disconnected report.
void SecureChannel::link_down() {
  peer_.app.present.store(false);
  peer_.app.set_live(false);
}

void SecureChannel::show_disconnect_notice() { print_notice_once(peer_.title, kDisconnectNotice, peer_.console); }

}  // namespace qv::session
