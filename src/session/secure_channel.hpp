#pragma once
// The end-to-end channel to the app over whichever relay connection is up: seals what the output
// task sends, opens what the input task receives, re-keys both directions when the app comes back
// with new keys, and keeps the app's side of the link state (present, live, the disconnect notice)
// in one place for both tasks.
//
// Threads: sealing and opening each hold a lock of their own, so the output and input tasks never
// wait on each other; the rest runs on the relay loop.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/crypto.hpp"
#include "link/frame_bytes.hpp"
#include "link/pairing.hpp"
#include "link/secure_session.hpp"
#include "protocol/outer_frame.hpp"
#include "protocol/plain_msg.hpp"
#include "base/result.hpp"
#include "session/mode_banner.hpp"
#include "session/link_status.hpp"
#include "session/shared_state.hpp"
#include "session/session_observer.hpp"
#include "session/title.hpp"

namespace qv::session {

enum class PeerJoinOutcome { NotAJoin, SameKeys, NewKeys };

// The parts of the session the channel keeps up to date. They live beside the channel in the
// session's context and outlive it.
struct ChannelPeer {
  AppFlags& app;
  TitleSlot& title;
  const ConsoleWrite& console;
  const std::shared_ptr<SessionObserver>& observer;
};

class SecureChannel {
 public:
  SecureChannel(std::string room_id, const link::SessionKeys& keys, ChannelPeer peer);

  // One message for the app, sealed with the next sequence number of its direction.
  Result<link::FrameBytes> seal(const proto::PlainMsg& message);
  // The app's message in a data frame; nothing for other frames and for failing frames dropped
  // before the direction's first good frame.
  Result<std::optional<proto::PlainMsg>> open(const proto::OuterFrame& frame);
  // The app offered compression: what is sealed from now on is compressed.
  void enable_compression();
  bool compressing();

  // A peer_joined frame of the app: the same keys bring it back live, new keys re-key both
  // directions and leave it syncing. Anything else is NotAJoin and changes nothing.
  Result<PeerJoinOutcome> peer_joined(link::PairingContext& pairing, const proto::OuterFrame& frame);
  // The relay said the app has left.
  void peer_left();
  // The connection is gone: the app is neither present nor live until it joins again.
  void link_down();
  // Shows the disconnect notice in the local window title, once.
  void show_disconnect_notice();

 private:
  std::string room_id_;
  ChannelPeer peer_;
  std::mutex keys_mu_;  // the keys in force, read by peer_joined only
  link::SessionKeys keys_;
  std::mutex seal_mu_;
  link::SecureSession seal_;
  std::mutex open_mu_;
  link::SecureSession open_;
};

}  // namespace qv::session
