#pragma once
// An app's peer_joined while the session runs: the keys it brings, and re-keying on new ones.
#include <string>

#include "base/result.hpp"
#include "link/pairing.hpp"
#include "protocol/outer_frame.hpp"
#include "session/shared_state.hpp"

namespace qv::session {

enum class PeerJoinOutcome { NotAJoin, SameKeys, NewKeys };
// Decides whether a returning app keeps the keys in force; new keys re-key both sessions.
Result<PeerJoinOutcome> apply_peer_join(link::PairingContext& pairing, const proto::OuterFrame& frame,
                                        const std::string& room_id, const SharedSecure& secure);

}  // namespace qv::session
