#pragma once
// What one paired session owns: the child, the relay link, the state its tasks and threads share,
// and the channels between them. The runner makes one and fills each part before it starts the
// first task or thread that uses it, and never replaces a part afterwards. Each task and thread
// gets only the parts it uses, sharing ownership of each, so one that outlives the runner's frame
// (a thread left behind) still holds what it uses. Mutable state is kept under its own lock or in
// atomics (see each type); which thread runs what is in docs/threads.md.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/link.hpp"
#include "link/pairing.hpp"
#include "platform/process.hpp"
#include "session/app_link_state.hpp"
#include "session/channels.hpp"
#include "session/child_launch.hpp"
#include "session/console_input.hpp"
#include "session/gui_hooks.hpp"
#include "session/input_task.hpp"
#include "session/mode_banner.hpp"
#include "session/mouse_modes.hpp"
#include "session/outbound.hpp"
#include "session/output_task.hpp"
#include "session/pty_input.hpp"
#include "session/secure_channel.hpp"
#include "session/session_events.hpp"
#include "session/session_observer.hpp"
#include "session/shared_state.hpp"
#include "session/state.hpp"
#include "session/title.hpp"
#include "session/workspace_tasks.hpp"

namespace qv::session {

struct SessionContext {
  // The child and how it runs.
  std::string kind;
  KindSwitches switches;
  platform::ChildProcess child;
  // The first size, as the banner shows it.
  std::uint32_t first_size_word = 0;
  BannerLabels labels;
  // Where console writes (banner, notices) go.
  ConsoleWrite console = write_console;
  // The local keyboard when it is a terminal (else -1): Local mode takes and follows its size.
  int console_terminal = -1;
  // Told the link's states and the pseudo terminal's applied sizes; never null.
  std::shared_ptr<SessionObserver> observer = std::make_shared<SessionObserver>();
  // The GUI host that may drive the session; never null.
  std::shared_ptr<GuiHost> gui = std::make_shared<GuiHost>();

  // The relay link. The input task reconnects and hands each new connection to the output task
  // through `writer_updates`.
  std::shared_ptr<link::PairingContext> pairing;
  std::shared_ptr<SecureChannel> secure;
  std::function<NegotiationReply(const proto::HelloV2&)> negotiate;
  std::function<void(const proto::ErrorFrame&)> report_relay_error;
  std::chrono::milliseconds relay_silence = kRelaySilenceLimit;

  // State the tasks and threads share.
  std::shared_ptr<AppLinkState> app;
  std::shared_ptr<SharedControlState> control = std::make_shared<SharedControlState>();
  std::shared_ptr<SharedMouseModes> mouse = std::make_shared<SharedMouseModes>();
  std::shared_ptr<TitleSlot> title = std::make_shared<TitleSlot>();
  std::shared_ptr<PtySizeCells> pty_size = std::make_shared<PtySizeCells>();
  std::shared_ptr<SharedPtyMaster> pty_master = std::make_shared<SharedPtyMaster>();
  std::shared_ptr<PtyInput> pty_input;
  // Screen messages and the exit the output task got out to the app: after the child's exit the
  // session waits for the output task while this still moves.
  std::shared_ptr<std::atomic<std::uint64_t>> screen_messages_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Serves the app's workspace requests; without a service they are dropped.
  WorkspaceRuntime workspace;
  // Which kinds of traffic the link's sender has room for (set by it in the output task).
  std::shared_ptr<SendRoom> send_room = std::make_shared<SendRoom>();

  // The channels, each with one receiver; the sending side is shared by every other holder.
  Sender<SessionEvent> events{std::make_shared<Channel<SessionEvent>>()};                     // output task
  Sender<OutboundItem> outbound{std::make_shared<Channel<OutboundItem>>(kOutboundCapacity)};  // output task
  Sender<link::LinkPtr> writer_updates{std::make_shared<Channel<link::LinkPtr>>()};           // output task
  Sender<ReconnectRequest> reconnect{std::make_shared<Channel<ReconnectRequest>>()};          // input task
};

// What each task and thread gets of the session.
OutputTaskParts output_task_parts(const SessionContext& ctx);
InputTaskParts input_task_parts(const SessionContext& ctx);
ConsoleInputParts console_input_parts(const SessionContext& ctx);

}  // namespace qv::session
