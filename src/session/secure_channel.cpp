#include "session/secure_channel.hpp"

namespace qv::session {

SecureChannel::SecureChannel(std::string room_id, const link::SessionKeys& keys)
    : room_id_(std::move(room_id)),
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

Result<PeerJoinOutcome> SecureChannel::peer_joined(link::PairingContext& pairing, const proto::OuterFrame& frame) {
  auto admitted = link::admit_app_peer(pairing, frame);
  if (!admitted) return fail(admitted.error());
  if (!*admitted) return PeerJoinOutcome::NotAJoin;
  const link::SessionKeys& k = **admitted;
  {
    std::lock_guard lock(keys_mu_);
    if (keys_ == k) return PeerJoinOutcome::SameKeys;
    keys_ = k;
  }
  {
    std::lock_guard lock(seal_mu_);
    link::rekey_secure_session(seal_, room_id_, k);
  }
  {
    std::lock_guard lock(open_mu_);
    link::rekey_secure_session(open_, room_id_, k);
  }
  return PeerJoinOutcome::NewKeys;
}

}  // namespace qv::session
