#include "session/output_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "mirror/transcript.hpp"
#include "session/diagnostics.hpp"
#include "session/link_status.hpp"
#include "session/run_id.hpp"
#include "session/workspace_tasks.hpp"
#include "workspace/service.hpp"

namespace qv::session {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

bool is_snapshot(const proto::PlainMsg& m) { return std::holds_alternative<proto::TerminalSnapshotV2>(m); }
bool is_reset_snapshot(const proto::PlainMsg& m) {
  auto* s = std::get_if<proto::TerminalSnapshotV2>(&m);
  return s && s->reset_app_cache;
}
bool is_patch(const proto::PlainMsg& m) { return std::holds_alternative<proto::TerminalPatchV2>(m); }
bool is_screen_message(const proto::PlainMsg& m) { return is_snapshot(m) || is_patch(m); }
bool has(const Batch& b, bool (*pred)(const proto::PlainMsg&)) { return std::any_of(b.begin(), b.end(), pred); }
bool is_exit(const proto::PlainMsg& m) { return std::holds_alternative<proto::ProcessExit>(m); }

// Kinds that go out while the app is attached but still syncing.
bool sent_while_syncing(const proto::PlainMsg& m) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        return std::is_same_v<T, proto::HelloAckV2> || std::is_same_v<T, proto::ProtocolRejectV2> ||
               std::is_same_v<T, proto::ResumeAcceptedV2> || std::is_same_v<T, proto::ProcessExit> ||
               std::is_same_v<T, proto::InputAckV2> || std::is_same_v<T, proto::ResizeAckV2> ||
               std::is_same_v<T, proto::Heartbeat> || std::is_same_v<T, proto::CliStatus> ||
               std::is_same_v<T, proto::CliMetadata> || std::is_same_v<T, proto::WorkspaceResponseEnvelope> ||
               std::is_same_v<T, proto::WorkspaceEventEnvelope>;
      },
      m);
}

void append(Batch& into, Batch from) {
  for (auto& m : from) into.push_back(std::move(m));
}

const proto::TerminalSnapshotV2* first_snapshot(const Batch& b) {
  for (const auto& m : b)
    if (auto* s = std::get_if<proto::TerminalSnapshotV2>(&m)) return s;
  return nullptr;
}

}  // namespace

OutputEngine::OutputEngine(const OutputConfig& config, std::shared_ptr<AppLinkState> app,
                           std::shared_ptr<SharedPtyMaster> pty, SessionClock::time_point)
    : config_(config),
      app_(std::move(app)),
      pty_(std::move(pty)),
      core_(mirror::TerminalCoreConfig{random_run_id(), 4096, config.size.cols, config.size.rows},
            config.palette ? *config.palette : mirror::default_palette()) {
  core_.set_capture_screen_frames(config.capture_screen_frames);
  core_.share_incremental_attrs(app_->incremental_attrs);
}

// Feeds the pty output gathered since the last flush to the terminal core; none when nothing is pending.
Result<std::optional<mirror::FeedOutput>> OutputEngine::feed_pending() {
  flush_deadline_.reset();
  if (pending_.empty()) return std::optional<mirror::FeedOutput>{};
  // The two buffers trade places, so a flood reuses their capacity instead of growing anew.
  feeding_.clear();
  std::swap(feeding_, pending_);
  const std::string& raw = feeding_;
  auto fed = mirror::feed_pty_bytes(core_, std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  if (!fed) return fail(fed.error());
  if (config_.diag_kind)
    for (const auto& p : fed->patches)
      qv::write_log_line("INFO", log_terminal_patch_diag(*config_.diag_kind, raw, core_, p));
  return std::optional<mirror::FeedOutput>(std::move(*fed));
}

Result<Batch> OutputEngine::flush_pty_output() {
  auto fed = feed_pending();
  if (!fed) return fail(fed.error());
  if (!*fed) return Batch{};
  return mirror::wrap_patches_as_plain_msgs(std::move((*fed)->resync_messages), std::move((*fed)->patches));
}

void OutputEngine::mark_local_output(const Batch& batch) {
  if (in_local_mode_ && has(batch, is_screen_message)) output_while_local_ = true;
}

Result<Batch> OutputEngine::on_bytes(std::string bytes, SessionClock::time_point now) {
  pending_ += bytes;
  if (settle_started_ && settle_deadline_) {
    auto ext = std::min(now + kSettleQuiet, *settle_started_ + kSettleMax);
    settle_deadline_ = std::max(*settle_deadline_, ext);
  }
  if (!flush_deadline_) flush_deadline_ = now + kFlushDelay;
  if (pending_.size() > kImmediateFlushBytes) return on_flush_deadline();
  return Batch{};
}

Result<Batch> OutputEngine::on_flush_deadline() {
  auto b = flush_pty_output();
  if (b) mark_local_output(*b);
  return b;
}

Result<Batch> OutputEngine::on_settle_deadline(SessionClock::time_point now) {
  if (!settle_deadline_ || now < *settle_deadline_) return Batch{};
  settle_started_.reset();
  settle_deadline_.reset();
  auto b = flush_pty_output();
  if (!b) return b;
  mark_local_output(*b);
  core_.set_frozen(false);
  return b;
}

Result<Batch> OutputEngine::on_child_exited(const platform::ExitStatus& status) {
  auto b = flush_pty_output();
  if (!b) return b;
  proto::ProcessExit exit;
  // A signal is told as the program exits with it: 128 + its number.
  if (status.signal) {
    exit.code = status.shell_status();
  } else if (status.code < 0x80000000u) {
    exit.code = static_cast<std::int32_t>(status.code);
  }
  b->push_back(exit);
  return b;
}

Result<Batch> OutputEngine::on_shell_event(const mirror::WorkspaceShellEvent& event) {
  auto msgs = mirror::mirror_workspace_shell_event(shell_stream_, event);
  if (!msgs) return fail(msgs.error());
  if (!app_->terminal_streams.load()) return Batch{};
  return std::move(*msgs);
}

// Steps shared by resume and snapshot requests: feed what is pending; messages of the feed
// itself (resync snapshots) are the candidate answer, with the wrapped patches after them.
Result<std::optional<Batch>> OutputEngine::feed_for_answer() {
  auto pending = feed_pending();
  if (!pending) return fail(pending.error());
  if (!*pending) return std::optional<Batch>{};
  auto& fed = *pending;
  bool produced = !fed->resync_messages.empty() || !fed->patches.empty();
  if (in_local_mode_ && produced) output_while_local_ = true;
  if (fed->resync_messages.empty()) return std::optional<Batch>{};
  return std::optional<Batch>(
      mirror::wrap_patches_as_plain_msgs(std::move(fed->resync_messages), std::move(fed->patches)));
}

// A pending full-history snapshot wins, then what the fed output produced, then `fallback`.
Result<Batch> OutputEngine::pending_answer(const std::function<Result<Batch>()>& fallback) {
  auto candidate = feed_for_answer();
  if (!candidate) return fail(candidate.error());
  auto full = mirror::build_full_history_snapshot(core_, full_history_pending_);
  if (!full) return fail(full.error());
  if (*full) return std::move(**full);
  if (*candidate) return std::move(**candidate);
  return fallback();
}

Result<Batch> OutputEngine::answer_resume(const proto::ResumeV2& resume) {
  auto answer = pending_answer([&] { return mirror::resume_terminal_stream(core_, resume); });
  if (!answer) return answer;
  app_->resumed();
  return mirror::resume_answer(core_, std::move(*answer));
}

Result<Batch> OutputEngine::answer_snapshot_request() {
  auto result = pending_answer([&] { return mirror::build_resync_messages(core_, false); });
  if (!result) return result;
  Batch answer = std::move(*result);
  if (config_.diag_kind)
    if (auto* s = first_snapshot(answer))
      qv::write_log_line("INFO", terminal_snapshot_diag(*config_.diag_kind, *s, mirror::collect_snapshot_diag(core_)));
  app_->snapshot_request_pending.store(false);
  return answer;
}

Result<Batch> OutputEngine::resize_pty(platform::TermSize size, bool local) {
  std::lock_guard lock(pty_->mu);
  // Closed once the child has ended: a resize still queued then (Ctrl+G just before the exit) has
  // no terminal left to size, and must not turn the child's exit into a failure.
  if (!pty_->master) return Batch{};
  if (auto r = pty_->master->resize(size); !r)
    return fail(Error(r.error()).context(local ? "failed to resize PTY for local mode" : "failed to resize PTY"));
  return Batch{};
}

void OutputEngine::apply_shell_action(mirror::WorkspaceShellAction action) {
  if (!config_.workspace) return;
  auto& shells = config_.workspace->shells();
  workspace::WsResult<void> done;
  std::string_view what;
  switch (action.kind) {
    case mirror::WorkspaceShellAction::Kind::WriteInput:
      // In order behind what waits already; acknowledged once queued.
      shell_held_bytes_ += action.bytes.size();
      shell_held_.push_back(HeldShellInput{shell_stream_->shell_id, std::move(action), std::nullopt});
      return;
    case mirror::WorkspaceShellAction::Kind::Resize:
      what = "resize";
      done = shells.resize_live_shell(action.cols, action.rows);
      break;
    case mirror::WorkspaceShellAction::Kind::Close:
      what = "close";
      if (auto id = shells.find_live_shell_id()) done = shells.close_shell(*id);
      break;
  }
  if (!done) {
    qv::write_log_line("WARN", fmt::format("dropping workspace shell {}: {}", what, done.error().message));
  }
}

bool OutputEngine::carry_out_gui_command(const gui_bridge::GuiWorkspaceTerminalCommand& cmd) {
  // A command the shell refuses (no live shell) is the host's mistake: it must not stop the mirror.
  auto r = apply_gui_terminal_command(config_.gui_shells.get(), cmd);
  if (r && *r == GuiCommandOutcome::ShellFull) return false;
  if (!r) {
    if (shell_input_deadline_) behind_dropped_ = true;
    if (!std::exchange(gui_dropping_, true)) {
      // A host typing into a shell that has gone sends many; one line tells of them all.
      qv::write_log_line("WARN", fmt::format("dropping GUI terminal commands: {}; further ones are dropped unlogged "
                                             "until one is carried out",
                                             r.error().message()));
    }
  }
  // A close or detach does nothing on a shell that has gone, so it tells nothing of the next input.
  if (r && !std::holds_alternative<gui_bridge::gui_cmd::Close>(cmd) &&
      !std::holds_alternative<gui_bridge::gui_cmd::Detach>(cmd)) {
    gui_dropping_ = false;
  }
  if (config_.gui_in_flight) config_.gui_in_flight->done(cmd);
  return true;
}

void OutputEngine::drop_held_gui_commands() {
  std::size_t bytes = 0;
  bool any = false;
  for (auto it = shell_held_.begin(); it != shell_held_.end();) {
    if (!it->gui) {
      ++it;
      continue;
    }
    any = true;
    bytes += gui_bridge::gui_command_input_bytes(*it->gui);
    if (config_.gui_in_flight) config_.gui_in_flight->done(*it->gui);
    it = shell_held_.erase(it);
  }
  if (!any) return;
  shell_held_bytes_ -= bytes;
  if (shell_input_deadline_) behind_dropped_ = true;
  if (!std::exchange(gui_dropping_, true)) {
    qv::write_log_line("WARN", fmt::format("dropping GUI terminal commands: the host closed the shell they waited for "
                                           "({} bytes of input); further ones are dropped unlogged until one is "
                                           "carried out",
                                           bytes));
  }
}

Batch OutputEngine::write_held_shell_input(SessionClock::time_point now) {
  Batch acks;
  while (!shell_held_.empty()) {
    HeldShellInput& next = shell_held_.front();
    const std::size_t size = next.gui ? gui_bridge::gui_command_input_bytes(*next.gui) : next.write.bytes.size();
    if (next.gui) {
      if (!carry_out_gui_command(*next.gui)) {
        if (!shell_input_deadline_) {
          qv::write_log_line("WARN", fmt::format("GUI terminal input waits: {} bytes are not queued for the shell; "
                                                 "the host's commands are taken as it reads",
                                                 shell_held_bytes_));
        }
        shell_input_deadline_ = now + kShellInputRecheck;
        return acks;
      }
      shell_held_bytes_ -= size;
      shell_held_.pop_front();
      continue;
    }
    auto drop = [&](std::string_view why) {
      // Nothing will read it, and the app is not told it was written.
      qv::write_log_line("WARN", fmt::format("dropping workspace shell input: {}", why));
      if (shell_input_deadline_) behind_dropped_ = true;
      shell_held_bytes_ -= size;
      shell_held_.pop_front();
    };
    if (!config_.workspace || !shell_stream_ || shell_stream_->shell_id != next.shell_id) {
      drop("its shell's stream has ended");
      continue;
    }
    auto done = config_.workspace->shells().write_live_shell_input(next.write.bytes);
    if (!done && done.error().code == workspace::WorkspaceErrorCode::Busy) {
      if (!shell_input_deadline_) {
        qv::write_log_line("WARN", fmt::format("workspace shell input waits: {} bytes are not queued for the shell; "
                                               "input_seq={} and later input are queued as it reads",
                                               shell_held_bytes_, next.write.after.highest_contiguous_input_seq));
      }
      shell_input_deadline_ = now + kShellInputRecheck;
      return acks;
    }
    if (!done) {
      drop(done.error().message);
      continue;
    }
    if (auto ack = mirror::take_workspace_shell_input(*shell_stream_, next.write)) {
      acks.push_back(mirror::msg_terminal_stream(std::move(*ack)));
    }
    shell_held_bytes_ -= size;
    shell_held_.pop_front();
  }
  if (std::exchange(shell_input_deadline_, std::nullopt) && !behind_dropped_) {
    qv::write_log_line("INFO", "workspace shell input: the shell has read the input it was behind on");
  }
  behind_dropped_ = false;
  return acks;
}

Result<Batch> OutputEngine::on_shell_input_deadline(SessionClock::time_point now) {
  if (!shell_input_deadline_ || now < *shell_input_deadline_) return Batch{};
  return write_held_shell_input(now);
}

Result<Batch> OutputEngine::on_event(SessionEvent event, SessionClock::time_point now) {
  return std::visit([&](const auto& e) { return on(e, now); }, event);
}

Result<Batch> OutputEngine::on(const LinkRestored&, SessionClock::time_point) {
  metadata_dirty_ = true;
  if (!app_->is_live()) return Batch{};
  auto full = mirror::build_full_history_snapshot(core_, full_history_pending_);
  if (!full) return fail(full.error());
  return full->value_or(Batch{});
}

Result<Batch> OutputEngine::on(const ResumeEvent& e, SessionClock::time_point) { return answer_resume(e.resume); }

Result<Batch> OutputEngine::on(const RenderAckEvent& e, SessionClock::time_point) {
  if (!settle_deadline_) core_.set_frozen(false);
  mirror::release_acked_patches(core_, e.ack);
  return Batch{};
}

Result<Batch> OutputEngine::on(const RequestSnapshotEvent&, SessionClock::time_point) {
  return answer_snapshot_request();
}

Result<Batch> OutputEngine::on(const RequestTranscriptEvent& e, SessionClock::time_point) {
  return Batch{proto::PlainMsg(mirror::build_transcript_chunk(core_, e.request))};
}

Result<Batch> OutputEngine::on(const ResizeEvent& e, SessionClock::time_point) {
  auto m = on_flush_deadline();
  if (!m) return m;
  if (auto r = resize_pty(e.size, false); !r) return r;
  // The mirror takes the size the pseudo terminal got, which the event's may not be: raised to the
  // codex minimum, capped by the GUI host, or none at all on the switch back to Remote mode.
  proto::ResizeEventV2 applied = e.event;
  applied.cols = e.size.cols;
  applied.rows = e.size.rows;
  auto ack = mirror::apply_resize_event(core_, applied);
  if (!ack) return fail(ack.error());
  if (config_.diag_kind)
    if (auto* s = first_snapshot(*ack))
      qv::write_log_line("INFO",
                         terminal_resize_snapshot_diag(*config_.diag_kind, *s, mirror::collect_snapshot_diag(core_)));
  append(*m, std::move(*ack));
  return m;
}

// The app's message for the workspace_shell stream. Nothing about it may end the task: a message
// the stream refuses, or an action the shell refuses (input for a shell that has just ended,
// input beyond its backlog), is logged and dropped.
Result<Batch> OutputEngine::on(const TerminalStreamEvent& e, SessionClock::time_point now) {
  if (!app_->terminal_streams.load()) return Batch{};
  // The app may speak first: the stream then shows the first listed shell. So it does when the
  // stream's shell has gone and another is listed: the app speaks to the new one before the old
  // one's exit came, and that exit must not end the new one's stream or reset its input count.
  if (config_.workspace) {
    auto listed = config_.workspace->shells().list_shells();
    const bool mirrored_listed = shell_stream_ && std::any_of(listed.begin(), listed.end(), [&](const auto& d) {
                                   return d.shell_id == shell_stream_->shell_id;
                                 });
    if (!mirrored_listed && !listed.empty()) {
      mirror::WorkspaceShellEvent start{mirror::WorkspaceShellEvent::Kind::Start,
                                        listed.front().shell_id,
                                        listed.front().cols,
                                        listed.front().rows,
                                        {},
                                        std::nullopt};
      if (auto made = mirror::mirror_workspace_shell_event(shell_stream_, start); !made) {
        qv::write_log_line("WARN", fmt::format("workspace shell stream not started: {}", made.error().message()));
      }
    }
  }
  if (!shell_stream_) {
    qv::write_log_line("WARN",
                       fmt::format("dropping terminal stream message for {}: no workspace shell", e.message.stream_id));
    return Batch{};
  }
  if (auto* in = std::get_if<proto::TerminalStreamInput>(&e.message.message);
      in && e.message.stream_id == mirror::kWorkspaceShellStreamId && shell_held_bytes_ >= kHeldShellInputBytes) {
    auto probe = shell_stream_->input_ack;
    if (mirror::accept_input(probe, in->input_stream_id, in->input_seq) == mirror::InputDecision::Accept) {
      qv::write_log_line("WARN", fmt::format("workspace shell input refused: {} bytes already wait for the shell; "
                                             "input_seq={} is not acknowledged",
                                             shell_held_bytes_, in->input_seq));
      return Batch{};
    }
  }
  auto handled = mirror::handle_workspace_shell_message(*shell_stream_, e.message);
  if (!handled) {
    qv::write_log_line("WARN", fmt::format("dropping terminal stream message: {}", handled.error().display()));
    return Batch{};
  }
  Batch out;
  for (auto& r : handled->replies) out.push_back(std::move(r));
  for (auto& action : handled->actions) apply_shell_action(std::move(action));
  append(out, write_held_shell_input(now));
  return out;
}

// In line behind the input that waits for the shell, the app's too, so nothing the host sent
// overtakes its own input; the forwarder takes no more while these wait. A close or resize waits
// behind nothing, as the app's own do: a close ends the shell at once and drops what the host
// had waiting for it.
Result<Batch> OutputEngine::on(const GuiTerminalCommand& e, SessionClock::time_point now) {
  if (gui_bridge::gui_command_overtakes_input(e.command)) {
    if (std::holds_alternative<gui_bridge::gui_cmd::Close>(e.command)) drop_held_gui_commands();
    (void)carry_out_gui_command(e.command);
    // What waits may now be gone, or find its shell gone.
    return write_held_shell_input(now);
  }
  shell_held_bytes_ += gui_bridge::gui_command_input_bytes(e.command);
  shell_held_.push_back(HeldShellInput{{}, {}, e.command});
  return write_held_shell_input(now);
}

Result<Batch> OutputEngine::on(const LocalResize& e, SessionClock::time_point) {
  auto m = on_flush_deadline();
  if (!m) return m;
  if (auto r = resize_pty(e.size, true); !r) return r;
  mirror::resize_terminal_model(core_, e.size.cols, e.size.rows);
  return m;
}

Result<Batch> OutputEngine::on(const EnterLocalMode&, SessionClock::time_point) {
  flush_deadline_.reset();
  bool produced = false;
  if (!pending_.empty()) {
    auto fed_bytes = std::move(pending_);
    pending_.clear();
    auto fed = mirror::feed_pty_bytes(
        core_, std::span(reinterpret_cast<const std::uint8_t*>(fed_bytes.data()), fed_bytes.size()));
    if (!fed) return fail(fed.error());
    if (config_.diag_kind)
      for (const auto& p : fed->patches)
        qv::write_log_line("INFO", log_terminal_patch_diag(*config_.diag_kind, fed_bytes, core_, p));
    if (!fed->resync_messages.empty()) full_history_pending_ = true;
    produced = !fed->resync_messages.empty() || !fed->patches.empty();
  }
  output_while_local_ = produced;
  in_local_mode_ = true;
  close_writer_ = true;
  app_->local_mode();
  qv::write_log_line("INFO", "mode: entered LocalMode; closed relay websocket");
  return Batch{};
}

Result<Batch> OutputEngine::on(const EnterRemoteMode&, SessionClock::time_point) {
  auto m = flush_pty_output();
  if (!m) return m;
  if (output_while_local_ || has(*m, is_screen_message)) {
    output_while_local_ = false;
    if (!has(*m, is_reset_snapshot)) {
      m->clear();
      if (app_->present.load()) {
        auto r = reset_snapshot();
        if (!r) return r;
        *m = std::move(*r);
      }
    }
  }
  in_local_mode_ = false;
  return m;
}

Result<Batch> OutputEngine::on(const StartResizeSettle&, SessionClock::time_point now) {
  settle_started_ = now;
  settle_deadline_ = now + kSettleMin;
  return Batch{};
}

Result<Batch> OutputEngine::on(const FreezeScrollback&, SessionClock::time_point) {
  settle_started_.reset();
  settle_deadline_.reset();
  core_.set_frozen(true);
  return Batch{};
}

Result<Batch> OutputEngine::reset_snapshot() {
  auto full = mirror::build_full_history_snapshot(core_, full_history_pending_);
  if (!full) return fail(full.error());
  if (*full) return std::move(**full);
  return mirror::build_resync_messages(core_, true);
}

Result<OutputEngine::SendPlan> OutputEngine::plan_send(Batch batch) {
  SendPlan plan;
  if (in_local_mode_ && has(batch, is_exit)) {
    // The app was shown nothing of Local mode, so screen messages built on it would not apply.
    plan.exit = plan.connect = true;
    for (auto& m : batch)
      if (is_exit(m)) plan.send.push_back(std::move(m));
    return plan;
  }
  bool attached = app_->present.load();
  if (metadata_dirty_ && attached) batch.insert(batch.begin(), proto::PlainMsg(config_.metadata));
  plan.exit = has(batch, is_exit);
  bool live = attached && app_->is_live();
  // Read after `present`: a join is counted before the app shows as present.
  if (auto joins = app_->joins.load(); joins != seen_joins_) {
    seen_joins_ = joins;
    app_screen_unknown_ = true;
  }
  if (plan.exit && attached && app_screen_unknown_ && screen_missed_ && !has(batch, is_screen_message)) {
    // The child's last output was fed while the app synced (or missed it otherwise), and no
    // resume is answered after the exit: the app gets that screen ahead of the exit.
    auto fresh = reset_snapshot();
    if (!fresh) return fail(fresh.error());
    batch.insert(std::find_if(batch.begin(), batch.end(), is_exit), std::make_move_iterator(fresh->begin()),
                 std::make_move_iterator(fresh->end()));
  }
  if (!attached) {
    if (has(batch, is_reset_snapshot)) full_history_pending_ = true;
    if (has(batch, is_screen_message)) app_screen_unknown_ = screen_missed_ = true;
    if (!plan.exit) return plan;
  }
  bool superseded = false;  // the batch's patches are in a snapshot already planned
  for (auto it = batch.begin(); it != batch.end(); ++it) {
    auto& m = *it;
    if (!(plan.exit || live || sent_while_syncing(m))) {
      if (is_reset_snapshot(m)) full_history_pending_ = true;
      if (is_screen_message(m)) app_screen_unknown_ = screen_missed_ = true;
      continue;
    }
    // A resume is answered from what the app says it holds; a snapshot replaces what it holds.
    if (std::holds_alternative<proto::ResumeAcceptedV2>(m) || is_snapshot(m)) {
      app_screen_unknown_ = false;
    } else if (is_patch(m) && (superseded || app_screen_unknown_)) {
      // The batch's own snapshot comes later; else one of the screen now, which these patches built.
      if (superseded || std::any_of(it + 1, batch.end(), is_snapshot)) continue;
      auto fresh = reset_snapshot();
      if (!fresh) return fail(fresh.error());
      append(plan.send, std::move(*fresh));
      app_screen_unknown_ = false;
      superseded = true;
      continue;
    }
    plan.send.push_back(std::move(m));
  }
  return plan;
}

void OutputEngine::sent(const proto::PlainMsg& message) {
  if (std::holds_alternative<proto::CliMetadata>(message)) metadata_dirty_ = false;
}

void OutputEngine::send_failed(const proto::PlainMsg& message) {
  if (is_reset_snapshot(message)) full_history_pending_ = true;
  if (is_screen_message(message)) app_screen_unknown_ = screen_missed_ = true;
}

Result<Batch> OutputEngine::catch_up() {
  auto b = on_flush_deadline();
  if (!b) return b;
  if (!in_local_mode_ && app_screen_unknown_ && !has(*b, is_screen_message)) {
    auto fresh = reset_snapshot();
    if (!fresh) return fresh;
    append(*b, std::move(*fresh));
  }
  return b;
}

namespace {

// Samples on its own thread and hands each sample over a channel of one; ends when the
// channel is closed.
class StatsSampler {
 public:
  StatsSampler(std::function<proto::CliStatus()> sample, std::chrono::milliseconds interval,
               std::shared_ptr<Channel<proto::CliStatus>> out)
      : thread_([sample = std::move(sample), interval, out](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          while (!stop.stop_requested()) {
            auto next = std::chrono::steady_clock::now() + interval;
            std::optional<proto::CliStatus> s;
            try {
              s = sample();
            } catch (...) {
              // a failed sample skips this tick
            }
            if (s && !out->blocking_send(std::move(*s))) return;
            std::unique_lock lock(mu);
            cv.wait_until(lock, stop, next, [] { return false; });
          }
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

namespace {

// The output task's sources and their wake-up: its three channels and the statistics samples.
// However the task ends (also when aborted), the channels are closed behind it.
class OutputSources {
 public:
  OutputSources(asio::any_io_executor ex, const OutputTaskParts& parts, const OutputConfig& config)
      : wake(std::make_shared<Notifier>(ex)), parts_(parts) {
    parts.writer_updates->set_receiver(wake);
    parts.events->set_receiver(wake);
    parts.outbound->set_receiver(wake);
    stats->set_receiver(wake);
    if (config.sample) sampler_.emplace(config.sample, config.stats_interval, stats);
  }
  ~OutputSources() {
    stats->close();
    parts_.outbound->close();
    parts_.events->close();
    parts_.writer_updates->close();
  }
  OutputSources(const OutputSources&) = delete;
  OutputSources& operator=(const OutputSources&) = delete;

  bool all_finished() const {
    return parts_.writer_updates->finished() && parts_.events->finished() && parts_.outbound->finished();
  }

  std::shared_ptr<Notifier> wake;
  std::shared_ptr<Channel<proto::CliStatus>> stats = std::make_shared<Channel<proto::CliStatus>>(1);

 private:
  const OutputTaskParts& parts_;
  std::optional<StatsSampler> sampler_;
};

LinkSenderParts sender_parts(const OutputTaskParts& p) {
  return LinkSenderParts{p.secure, p.app, p.room, p.control, p.reconnect, p.title, p.console, p.screen_messages_sent};
}

class OutputTask {
 public:
  OutputTask(asio::any_io_executor ex, const OutputConfig& config, OutputTaskParts parts, link::LinkPtr writer)
      : parts_(std::move(parts)),
        sources_(ex, parts_, config),
        engine_(config, parts_.app, parts_.pty_master, SessionClock::now()),
        sender_(
            ex, sender_parts(parts_), std::move(writer),
            [this](const proto::PlainMsg& m, LinkSender::Outcome how) { told(m, how); }, sources_.wake) {}

  asio::awaitable<Result<void>> run() {
    auto ended = co_await (take_sources() || sender_.run());
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    co_return Result<void>{};
  }

 private:
  asio::awaitable<Result<void>> take_sources() {
    for (;;) {
      if (behind_ && sender_.kept(Traffic::Screen) == 0) {
        qv::write_log_line("INFO", fmt::format("relay link caught up; {} screen messages were dropped, the app gets "
                                               "the screen anew",
                                               std::exchange(dropped_, 0)));
        behind_ = false;
        auto batch = engine_.catch_up();
        if (!batch) co_return fail(batch.error());
        auto plan = engine_.plan_send(std::move(*batch));
        if (!plan) co_return fail(plan.error());
        enqueue(plan->send);
        continue;
      }
      Next next = take_next(SessionClock::now());
      if (next.idle) {
        if (sources_.all_finished()) {
          co_await sender_.drained();
          co_return Result<void>{};
        }
        co_await sources_.wake->wait(next_deadline());
        continue;
      }
      if (!next.batch) continue;
      if (!*next.batch) co_return fail(next.batch->error());
      auto plan = engine_.plan_send(std::move(**next.batch));
      if (!plan) co_return fail(plan.error());
      if (plan->connect) {
        // The wait is the user's too: said on the terminal, so it does not look like a hang.
        co_await sender_.connect_for_exit([&] {
          if (parts_.console) parts_.console(kTellingAppOfExitLine);
        });
      }
      if (plan->exit && behind_ && !has(plan->send, is_snapshot)) {
        // The app's last screen is the child's: what was dropped comes back whole before the exit.
        auto batch = engine_.catch_up();
        if (!batch) co_return fail(batch.error());
        auto again = engine_.plan_send(std::move(*batch));
        if (!again) co_return fail(again.error());
        enqueue(again->send, true);
      }
      enqueue(plan->send, plan->exit);
      if (plan->exit) {
        co_await sender_.drained();
        // The exit is on its way; the connection is let go only once the relay has it.
        co_await sender_.delivered();
        co_return Result<void>{};
      }
    }
  }

  // What the sources hold now: a batch to send, nothing to send (the source was taken all the
  // same), or nothing at all (idle).
  struct Next {
    std::optional<Result<Batch>> batch;
    bool idle = false;
  };

  // One item from the first source that has one, in order: a new connection, a session event,
  // a statistics sample, a due flush, a due settle, due shell input, the child's output and
  // messages.
  Next take_next(SessionClock::time_point now) {
    if (auto w = parts_.writer_updates->try_receive()) {
      if (sender_.take_connection(std::move(*w))) engine_.mark_metadata_dirty();
      return {};
    }
    if (auto ev = parts_.events->try_receive()) {
      Next next{engine_.on_event(std::move(*ev), now)};
      if (engine_.take_close_writer()) sender_.close_connection();
      return next;
    }
    if (auto s = sources_.stats->try_receive()) return {engine_.on_stats(std::move(*s))};
    if (engine_.flush_deadline() && now >= *engine_.flush_deadline()) {
      if (auto fed = take_queued_output()) return {std::move(*fed)};
      return {engine_.on_flush_deadline()};
    }
    if (engine_.settle_deadline() && now >= *engine_.settle_deadline()) return {engine_.on_settle_deadline(now)};
    if (engine_.shell_input_deadline() && now >= *engine_.shell_input_deadline())
      return {engine_.on_shell_input_deadline(now)};
    if (held_) return {on_outbound(*std::exchange(held_, std::nullopt))};
    if (auto item = parts_.outbound->try_receive()) return {on_outbound(std::move(*item))};
    return {std::nullopt, true};
  }

  // Output already queued when a flush falls due is pending output too: it joins this feed.
  // Fed chunk by chunk instead, a flood whose queue waits longer than the flush delay would
  // send the whole screen once per chunk. Stops at the first other item (kept, in order, for
  // the next turn) and at a feed the size limit forces, which it returns.
  std::optional<Result<Batch>> take_queued_output() {
    while (!held_) {
      auto item = parts_.outbound->try_receive();
      if (!item) break;
      if (!std::holds_alternative<OutputBytes>(*item)) {
        held_ = std::move(item);
        break;
      }
      if (auto fed = on_outbound(std::move(*item))) return fed;
    }
    return std::nullopt;
  }

  // Output bytes that only gather for the next flush make no batch.
  std::optional<Result<Batch>> on_outbound(OutboundItem item) {
    return std::visit(
        Overloaded{
            [&](OutputBytes& it) -> std::optional<Result<Batch>> {
              auto r = engine_.on_bytes(std::move(it.bytes), it.read_at);
              if (r && r->empty()) return std::nullopt;
              return r;
            },
            [&](OutboundMessage& it) -> std::optional<Result<Batch>> {
              return Result<Batch>(Batch{std::move(*it.message)});
            },
            [&](ShellEventItem& it) -> std::optional<Result<Batch>> {
              // The GUI host's workspace terminal sees the shell before the app's mirror does.
              parts_.gui->shell_event(it.event);
              return engine_.on_shell_event(it.event);
            },
            [&](ChildExited& it) -> std::optional<Result<Batch>> { return engine_.on_child_exited(it.status); },
        },
        item);
  }

  std::optional<SessionClock::time_point> next_deadline() const {
    std::optional<SessionClock::time_point> deadline = engine_.flush_deadline();
    for (auto other : {engine_.settle_deadline(), engine_.shell_input_deadline()})
      if (other && (!deadline || *other < *deadline)) deadline = other;
    return deadline;
  }

  // Hands a batch's messages to the sender, in order. While the screen messages kept for the link
  // are at their bound, the batch's screen messages are dropped instead (an answer to a resume,
  // and a `whole` batch, go whole): the app gets the screen anew once the link has caught up.
  void enqueue(Batch& batch, bool whole = false) {
    bool behind = !whole && sender_.full(Traffic::Screen) &&
                  !std::any_of(batch.begin(), batch.end(),
                               [](const auto& m) { return std::holds_alternative<proto::ResumeAcceptedV2>(m); });
    for (auto& msg : batch) {
      if (behind && is_screen_message(msg)) {
        engine_.send_failed(msg);
        fell_behind();
        continue;
      }
      // Queued is as good as sent for the metadata: one copy on its way is enough.
      if (std::holds_alternative<proto::CliMetadata>(msg) && sender_.connected()) engine_.sent(msg);
      sender_.queue(std::move(msg));
    }
  }

  // One line for each stretch the link cannot keep up, however many messages it drops.
  void fell_behind() {
    ++dropped_;
    if (std::exchange(behind_, true)) return;
    qv::write_log_line("WARN", fmt::format("relay link cannot keep up: {} bytes of screen updates wait to be sent; "
                                           "screen updates are dropped until it catches up",
                                           sender_.kept(Traffic::Screen)));
  }

  // What became of a message handed to the sender.
  void told(const proto::PlainMsg& msg, LinkSender::Outcome how) {
    switch (how) {
      case LinkSender::Outcome::Sent: engine_.sent(msg); return;
      case LinkSender::Outcome::Stale:
        // Dropped for an app that joined again or left: it gets the screen anew once the screen
        // queue is empty.
        engine_.send_failed(msg);
        ++dropped_;
        behind_ = true;
        return;
      case LinkSender::Outcome::Lost:
        // Queued metadata counted as sent is due again.
        if (std::holds_alternative<proto::CliMetadata>(msg)) engine_.mark_metadata_dirty();
        engine_.send_failed(msg);
        return;
    }
  }

  OutputTaskParts parts_;
  OutputSources sources_;
  OutputEngine engine_;
  LinkSender sender_;
  // An item taken from the queue ahead of its turn by take_queued_output.
  std::optional<OutboundItem> held_;
  // Screen messages were dropped (the link fell behind, or the app joined again): the app needs
  // the screen anew.
  bool behind_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace

asio::awaitable<Result<void>> relay_output_task(OutputConfig config, OutputTaskParts parts, link::LinkPtr writer) {
  OutputTask task(co_await asio::this_coro::executor, config, std::move(parts), std::move(writer));
  co_return co_await task.run();
}

}  // namespace qv::session
