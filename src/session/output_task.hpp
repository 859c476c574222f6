#pragma once
// The output task: turns the child's output into messages for the app. It mirrors the output into
// the terminal core, answers the app's resume, snapshot, transcript and resize requests, follows
// Local/Remote switches, and hands every message to the link's sender (`LinkSender`), which keeps
// each kind of traffic within its bound and is the only part that waits for the link.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/frame_bytes.hpp"
#include "link/link.hpp"
#include "mirror/stream.hpp"
#include "mirror/terminal_sync.hpp"
#include "platform/process.hpp"
#include "protocol/plain_msg.hpp"
#include "base/result.hpp"
#include "session/channels.hpp"
#include "session/gui_hooks.hpp"
#include "session/link_sender.hpp"
#include "session/session_events.hpp"
#include "session/app_link_state.hpp"
#include "session/mode_banner.hpp"
#include "session/outbound.hpp"
#include "session/secure_channel.hpp"
#include "session/shared_state.hpp"
#include "session/state.hpp"
#include "session/title.hpp"

namespace qv::workspace {
class WorkspaceService;
}

namespace qv::session {

inline constexpr std::chrono::milliseconds kFlushDelay{250};
inline constexpr std::size_t kImmediateFlushBytes = 0x3FFFF;
inline constexpr std::chrono::milliseconds kSettleMin{500};
inline constexpr std::chrono::milliseconds kSettleQuiet{100};
inline constexpr std::chrono::milliseconds kSettleMax{1500};
// App input for the mirrored workspace shell that the shell's queue has no room for waits in the
// task, unacknowledged, and goes as the shell reads. Above this, more is refused unacknowledged
// (the app sends it again): the link cannot stop reading for one shell as it does for the child.
inline constexpr std::size_t kHeldShellInputBytes = 4u << 20;
// How often waiting shell input is offered again: the shell's queue tells nobody when it has room;
// the workspace pump's period, which bounds the shell's latency anyway.
inline constexpr std::chrono::milliseconds kShellInputRecheck{50};
struct OutputConfig {
  std::string process_name;
  proto::CliMetadata metadata;
  std::optional<std::string> diag_kind;
  bool capture_screen_frames = false;
  std::optional<std::uint32_t> child_pid;
  platform::TermSize size{80, 24};
  std::optional<proto::PaletteState> palette;
  // Whose shells the workspace_shell stream shows and drives; none: its messages are dropped.
  std::shared_ptr<workspace::WorkspaceService> workspace;
  // What the GUI host's workspace-terminal commands drive; none: the commands do nothing.
  std::shared_ptr<GuiShellControl> gui_shells;
  // Told of each GUI command carried out or dropped, so the forwarder takes more.
  std::shared_ptr<GuiCommandsInFlight> gui_in_flight;
  // The task's, not the engine's: a blocking statistics sample (runs off the task); none
  // disables the sampler.
  std::function<proto::CliStatus()> sample;
  std::chrono::milliseconds stats_interval{3000};
};

using Batch = std::vector<proto::PlainMsg>;

// Everything the output task decides, without the sending: driven with explicit instants.
class OutputEngine {
 public:
  OutputEngine(const OutputConfig& config, std::shared_ptr<AppLinkState> app, std::shared_ptr<SharedPtyMaster> pty,
               SessionClock::time_point now);

  Result<Batch> on_bytes(std::string bytes, SessionClock::time_point now);
  Result<Batch> on_flush_deadline();
  Result<Batch> on_settle_deadline(SessionClock::time_point now);
  Result<Batch> on_child_exited(const platform::ExitStatus& status);
  Result<Batch> on_shell_event(const mirror::WorkspaceShellEvent& event);
  // Offers the shell input that waits for room again; its acknowledgements.
  Result<Batch> on_shell_input_deadline(SessionClock::time_point now);
  Result<Batch> on_event(SessionEvent event, SessionClock::time_point now);
  Batch on_stats(proto::CliStatus status) { return {proto::PlainMsg(std::move(status))}; }

  // The messages of a batch that go out now, in order; the rest is dropped. Empty and no exit
  // when the whole batch is dropped. A patch for a screen the app may not hold (it missed screen
  // messages, or joined again since the last snapshot or resume answer it got) gives way to a
  // snapshot of the screen now; an exit to an attached app whose screen is unknown follows such a
  // snapshot. An error is that snapshot's.
  struct SendPlan {
    Batch send;
    bool exit = false;
    // The exit came in Local mode: it alone goes, over a connection made for it.
    bool connect = false;
  };
  Result<SendPlan> plan_send(Batch batch);
  // After a send: what the result changes. A message that did not go out (also for want of a
  // connection) is send_failed.
  void sent(const proto::PlainMsg& message);
  void send_failed(const proto::PlainMsg& message);
  // Once a link that fell behind has caught up: the output still pending and, when that makes no
  // screen message, a snapshot of the screen now for an app whose screen is unknown.
  Result<Batch> catch_up();

  std::optional<SessionClock::time_point> flush_deadline() const { return flush_deadline_; }
  std::optional<SessionClock::time_point> settle_deadline() const { return settle_deadline_; }
  // Set while shell input waits for room.
  std::optional<SessionClock::time_point> shell_input_deadline() const { return shell_input_deadline_; }
  std::size_t held_shell_input_bytes() const { return shell_held_bytes_; }
  // Set by EnterLocalMode: the task closes its writer.
  bool take_close_writer() { return std::exchange(close_writer_, false); }
  void mark_metadata_dirty() { metadata_dirty_ = true; }

  mirror::TerminalCore& core() { return core_; }
  bool metadata_dirty() const { return metadata_dirty_; }
  bool full_history_pending() const { return full_history_pending_; }
  bool in_local_mode() const { return in_local_mode_; }
  const std::string& pending_output() const { return pending_; }

 private:
  Result<std::optional<mirror::FeedOutput>> feed_pending();
  Result<Batch> flush_pty_output();
  void mark_local_output(const Batch& batch);
  Result<std::optional<Batch>> feed_for_answer();
  Result<Batch> pending_answer(const std::function<Result<Batch>()>& fallback);
  Result<Batch> answer_resume(const proto::ResumeV2& resume);
  Result<Batch> answer_snapshot_request();
  Result<Batch> resize_pty(platform::TermSize size, bool local);
  // A snapshot that resets the app's copy: the whole history when a reset snapshot was lost.
  Result<Batch> reset_snapshot();
  // One per session event; on_event picks it.
  Result<Batch> on(const LinkRestored& e, SessionClock::time_point now);
  Result<Batch> on(const ResumeEvent& e, SessionClock::time_point now);
  Result<Batch> on(const RenderAckEvent& e, SessionClock::time_point now);
  Result<Batch> on(const RequestSnapshotEvent& e, SessionClock::time_point now);
  Result<Batch> on(const RequestTranscriptEvent& e, SessionClock::time_point now);
  Result<Batch> on(const ResizeEvent& e, SessionClock::time_point now);
  Result<Batch> on(const TerminalStreamEvent& e, SessionClock::time_point now);
  Result<Batch> on(const GuiTerminalCommand& e, SessionClock::time_point now);
  Result<Batch> on(const LocalResize& e, SessionClock::time_point now);
  Result<Batch> on(const EnterLocalMode& e, SessionClock::time_point now);
  Result<Batch> on(const EnterRemoteMode& e, SessionClock::time_point now);
  Result<Batch> on(const StartResizeSettle& e, SessionClock::time_point now);
  Result<Batch> on(const FreezeScrollback& e, SessionClock::time_point now);
  void apply_shell_action(mirror::WorkspaceShellAction action);
  // Queues the waiting shell input, in order, while the shell has room; the acknowledgements.
  Batch write_held_shell_input(SessionClock::time_point now);
  // The GUI command first in line: false while the shell's queue is full.
  bool carry_out_gui_command(const gui_bridge::GuiWorkspaceTerminalCommand& cmd);
  // The host's commands that wait in line, dropped: its close ends the shell they were for.
  void drop_held_gui_commands();

  OutputConfig config_;
  std::shared_ptr<AppLinkState> app_;
  std::shared_ptr<SharedPtyMaster> pty_;
  mirror::TerminalCore core_;
  std::optional<mirror::WorkspaceShellStream> shell_stream_;
  // Accepted input for the shell named, oldest first, that its queue has not taken yet; the GUI
  // host's commands wait in the same line, for whichever shell is live when their turn comes.
  struct HeldShellInput {
    std::string shell_id;
    mirror::WorkspaceShellAction write;
    std::optional<gui_bridge::GuiWorkspaceTerminalCommand> gui;
  };
  std::deque<HeldShellInput> shell_held_;
  std::size_t shell_held_bytes_ = 0;
  std::optional<SessionClock::time_point> shell_input_deadline_;
  // A GUI command was dropped and none carried out on a shell since: later drops are not logged
  // one by one.
  bool gui_dropping_ = false;
  // Some of the input the shell was behind on was dropped, not read: the end of the wait says
  // nothing of the shell reading it.
  bool behind_dropped_ = false;
  std::string pending_;
  std::string feeding_;  // the output being fed, kept for its capacity
  std::optional<SessionClock::time_point> flush_deadline_, settle_started_, settle_deadline_;
  bool output_while_local_ = false;
  bool in_local_mode_ = false;
  bool full_history_pending_ = false;
  bool metadata_dirty_ = true;
  bool close_writer_ = false;
  // The app may not hold the screen the next patch builds on; nothing is known at the start.
  bool app_screen_unknown_ = true;
  // Some screen message never reached the app: an exit must not leave it without that output.
  bool screen_missed_ = false;
  std::uint64_t seen_joins_ = 0;  // the app's joins (`AppLinkState::joins`) taken into account
};

// What the output task uses of the session, each part shared with the runner.
struct OutputTaskParts {
  // Its sources, received here alone; the task closes them when it ends.
  std::shared_ptr<Channel<SessionEvent>> events;
  std::shared_ptr<Channel<OutboundItem>> outbound;
  std::shared_ptr<Channel<link::LinkPtr>> writer_updates;
  // Asked for when a send fails in Remote mode.
  Sender<ReconnectRequest> reconnect;
  std::shared_ptr<SecureChannel> secure;
  std::shared_ptr<AppLinkState> app;
  // Which kinds of traffic have room: told to the workspace pump and the input task.
  std::shared_ptr<SendRoom> room = std::make_shared<SendRoom>();
  std::shared_ptr<SharedPtyMaster> pty_master;
  std::shared_ptr<SharedControlState> control;
  // Sees each workspace shell event before the app's mirror does.
  std::shared_ptr<GuiHost> gui;
  // Where the disconnect notice goes.
  std::shared_ptr<TitleSlot> title;
  ConsoleWrite console;
  // Screen messages and the exit that went out: after the child's exit the session waits for the
  // task while this still moves.
  std::shared_ptr<std::atomic<std::uint64_t>> screen_messages_sent;
};

// Runs on a strand until the child's exit went out, every source closed, or an error.
asio::awaitable<Result<void>> relay_output_task(OutputConfig config, OutputTaskParts parts, link::LinkPtr writer);

}  // namespace qv::session
