#pragma once
// The end-to-end channel to the app over whichever relay connection is up: seals what the output
// task sends, opens what the input task receives, and re-keys both directions when the app comes
// back with new keys. What the app's return means for the link is the `AppLinkState`'s.
//
// Threads: sealing and opening each hold a lock of their own, so the output and input tasks never
// wait on each other; the rest runs on the relay loop.
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "link/crypto.hpp"
#include "link/frame_bytes.hpp"
#include "link/pairing.hpp"
#include "link/secure_session.hpp"
#include "protocol/outer_frame.hpp"
#include "protocol/plain_msg.hpp"
#include "session/app_link_state.hpp"

namespace qv::session {

class SecureChannel {
 public:
  SecureChannel(std::string room_id, const link::SessionKeys& keys);

  // One message for the app, sealed with the next sequence number of its direction.
  Result<link::FrameBytes> seal(const proto::PlainMsg& message);
  // The app's message in a data frame; nothing for other frames and for failing frames dropped
  // before the direction's first good frame.
  Result<std::optional<proto::PlainMsg>> open(const proto::OuterFrame& frame);
  // The app offered compression: what is sealed from now on is compressed.
  void enable_compression();
  bool compressing();

  // A peer_joined frame of the app: same keys keep both directions as they are, new keys re-key
  // both. Anything else is NotAJoin and changes nothing.
  Result<PeerJoinOutcome> peer_joined(link::PairingContext& pairing, const proto::OuterFrame& frame);

 private:
  std::string room_id_;
  std::mutex keys_mu_;  // the keys in force, read by peer_joined only
  link::SessionKeys keys_;
  std::mutex seal_mu_;
  link::SecureSession seal_;
  std::mutex open_mu_;
  link::SecureSession open_;
};

}  // namespace qv::session
