/*
 * Admits a joining app through the pairing context and, when its keys differ from those in force,
 * stores them, then re-keys output and input. Each lock is released before the next is taken.
 */
#include "session/peer_join.hpp"

#include <mutex>

namespace qv::session {

Result<PeerJoinOutcome> apply_peer_join(link::PairingContext& pairing, const proto::OuterFrame& frame,
                                        const std::string& room_id, const SharedSecure& secure) {
  auto admitted = link::admit_app_peer(pairing, frame);
  if (!admitted) return fail(admitted.error());
  if (!*admitted) return PeerJoinOutcome::NotAJoin;
  const link::SessionKeys& k = **admitted;
  {
    std::lock_guard lock(secure.keys->mu);
    // Equal keys return before either session is touched, so both carry on as they are.
    if (secure.keys->value == k) return PeerJoinOutcome::SameKeys;
    secure.keys->value = k;
  }
  {
    std::lock_guard lock(secure.output->mu);
    link::rekey_secure_session(secure.output->value, room_id, k);
  }
  {
    std::lock_guard lock(secure.input->mu);
    link::rekey_secure_session(secure.input->value, room_id, k);
  }
  return PeerJoinOutcome::NewKeys;
}

}  // namespace qv::session
