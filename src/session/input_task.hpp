#pragma once
// The input task: the receiving half of the relay link. It opens the app's frames, writes the
// app's keystrokes into the pseudo terminal exactly once and in order, applies the app's sizes,
// answers hello and heartbeat, forwards what the mirror must answer to the output task, and
// reconnects on silence, errors, input gaps and desynced frames.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/link.hpp"
#include "link/pairing.hpp"
#include "link/relay_compat.hpp"
#include "mirror/stream.hpp"
#include "protocol/outer_frame.hpp"
#include "protocol/plain_msg.hpp"
#include "base/result.hpp"
#include "session/child_launch.hpp"
#include "session/diagnostics.hpp"
#include "session/mode_banner.hpp"
#include "session/mouse_modes.hpp"
#include "session/output_task.hpp"
#include "session/pty_input.hpp"
#include "session/secure_channel.hpp"
#include "session/session_observer.hpp"
#include "session/state.hpp"
#include "session/title.hpp"
#include "session/workspace_tasks.hpp"

namespace qv::session {

using NegotiationReply = link::NegotiationOutcome;

inline constexpr std::size_t kMaxInboundFrameBytes = 1048576;
// Remote mode reconnects after this long without any relay traffic.
inline constexpr std::chrono::milliseconds kRelaySilenceLimit{20000};
inline constexpr std::uint32_t kFrameErrorsBeforeReconnect = 8;
// App input the child has no room for yet (past the pty's own backlog) waits in the input task,
// accepted and acknowledged as it is written. Above this the task stops reading the relay until
// the child reads, so a larger paste waits in the connection rather than in memory.
inline constexpr std::size_t kHeldInputBytes = 4u << 20;
// Input streams the app left whose counts are kept for its return on them: an app starts one per
// rejoin with new keys and comes back on its own; older ones are forgotten and count from 0.
inline constexpr std::size_t kLeftInputStreams = 8;
// While reading is paused, how often the backlog is looked at besides the writer's wake-up.
inline constexpr std::chrono::milliseconds kHeldInputRecheck{1000};
// While the answers to the app wait at their bound in the link's sender, the app's next requests
// wait unread in the connection; this is how often the sender's room is looked at meanwhile.
inline constexpr std::chrono::milliseconds kAnswerRoomRecheck{20};

// What the input task uses of the session, each part shared with the runner.
struct InputTaskParts {
  // The relay link: how the app's frames are admitted and opened, and its hello answered.
  std::shared_ptr<link::PairingContext> pairing;
  std::shared_ptr<SecureChannel> secure;
  std::function<NegotiationReply(const proto::HelloV2&)> negotiate{};
  std::function<void(const proto::ErrorFrame&)> report_relay_error{};
  std::chrono::milliseconds relay_silence = kRelaySilenceLimit;
  std::shared_ptr<AppLinkState> app;
  // Requests to reconnect, received here alone (the task asks for one itself on an input gap);
  // the task closes them when it ends.
  std::shared_ptr<Channel<ReconnectRequest>> reconnect;
  // To the output task.
  Sender<SessionEvent> events;
  Sender<OutboundItem> outbound;
  Sender<link::LinkPtr> writer_updates;
  // The child: its input, and what the app's input and sizes are fitted to.
  std::string kind;
  KindSwitches switches{};
  std::shared_ptr<PtyInput> pty_input;
  std::shared_ptr<SharedMouseModes> mouse;
  std::shared_ptr<SharedControlState> control;
  std::shared_ptr<PtySizeCells> pty_size;
  // The local side: the banner and notices, the GUI host's size, the observer told of applied sizes.
  std::shared_ptr<TitleSlot> title;
  ConsoleWrite console;
  BannerLabels labels{};
  std::shared_ptr<GuiHost> gui;
  std::shared_ptr<SessionObserver> observer;
  // Serves the app's workspace requests; without a service they are dropped.
  WorkspaceRuntime workspace{};
  // Whether the link's sender has room for more answers; none: always.
  std::shared_ptr<SendRoom> send_room{};
};

// Reads `link` and the connections that replace it.
asio::awaitable<Result<void>> relay_input_task(InputTaskParts parts, link::LinkPtr link);

}  // namespace qv::session
