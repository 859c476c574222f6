#include "session/input_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "base/log.hpp"
#include "session/desync_backoff.hpp"
#include "session/input_gap.hpp"
#include "session/link_status.hpp"
#include "session/pty_size.hpp"

namespace qv::session {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

class InputTask {
 public:
  InputTask(InputTaskParts parts, link::LinkPtr link)
      : parts_(std::move(parts)), link_(std::move(link)), reading_(link_ != nullptr) {}

  asio::awaitable<Result<void>> run() {
    auto ex = co_await asio::this_coro::executor;
    wake_ = std::make_shared<Notifier>(ex);
    parts_.reconnect->set_receiver(wake_);
    // However the task ends (also when aborted), requests have nobody to go to any more.
    struct CloseOnExit {
      Channel<ReconnectRequest>& requests;
      ~CloseOnExit() { requests.close(); }
    } close_on_exit{*parts_.reconnect};
    seen_generation_ = parts_.app->key_generation.load();
    last_traffic_ = SessionClock::now();
    // The child read some of its input: what is held may go now. A wake of its own, so the
    // relay read is never interrupted for it.
    room_ = std::make_shared<Notifier>(ex);
    parts_.pty_input->on_room([w = std::weak_ptr<Notifier>(room_)] {
      if (auto n = w.lock()) n->notify();
    });
    auto ended = co_await (read_relay() || write_when_room());
    co_return ended.index() == 0 ? std::move(std::get<0>(ended)) : std::move(std::get<1>(ended));
  }

 private:
  enum class Flow { Go, Stop };

  // Held input goes on whenever the child has read, without waiting for the app's next input.
  asio::awaitable<Result<void>> write_when_room() {
    for (;;) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return Result<void>{};
      co_await room_->wait(std::nullopt);
      if (held_.empty()) continue;
      auto r = co_await write_held();
      if (!r) co_return fail(r.error());
      if (*r == Flow::Stop) co_return Result<void>{};
      if (paused_ && held_bytes_ < kHeldInputBytes) wake_->notify();
    }
  }

  asio::awaitable<Result<void>> read_relay() {
    for (;;) {
      if (auto req = parts_.reconnect->try_receive()) {
        if (is_local_mode(*parts_.control)) continue;
        if (auto r = co_await reconnect_procedure(true); !r) co_return r;
        continue;
      }
      if (parts_.reconnect->finished()) co_return Result<void>{};
      if (held_bytes_ < kHeldInputBytes) paused_ = false;
      if (held_bytes_ >= kHeldInputBytes) {
        // The connection holds the rest of the paste until the child reads; the silence is ours.
        pause_reading();
        last_traffic_ = SessionClock::now();
        co_await wake_->wait(SessionClock::now() + kHeldInputRecheck);
        continue;
      }
      if (!reading_) {
        co_await wake_->wait(std::nullopt);
        continue;
      }
      if (parts_.send_room && !parts_.send_room->answers.load()) {
        // Answers are behind: what the app asks next waits unread, the silence is ours.
        last_traffic_ = SessionClock::now();
        co_await wake_->wait(SessionClock::now() + kAnswerRoomRecheck);
        continue;
      }
      if (gap_reconnect_ && !still_missing(*gap_reconnect_)) gap_reconnect_.reset();
      if (gap_reconnect_ && SessionClock::now() >= gap_reconnect_->at) {
        const GapReconnect gap = *std::exchange(gap_reconnect_, std::nullopt);
        if (is_local_mode(*parts_.control)) continue;
        qv::write_log_line("WARN",
                           fmt::format("terminal input stream={} still misses input_seq={} after the reconnect; "
                                       "reconnecting transport",
                                       gap.stream, gap.highest + 1));
        if (auto r = co_await reconnect_procedure(true); !r) co_return r;
        continue;
      }
      if (desync_reconnect_at_ && SessionClock::now() >= *desync_reconnect_at_) {
        if (auto r = co_await desync_reconnect(); !r) co_return r;
        continue;
      }
      auto deadline = last_traffic_ + parts_.relay_silence;
      if (SessionClock::now() >= deadline) {
        last_traffic_ = SessionClock::now();
        if (is_local_mode(*parts_.control)) continue;
        qv::write_log_line("WARN",
                           fmt::format("no relay traffic for {}s; reconnecting transport",
                                       std::chrono::duration_cast<std::chrono::seconds>(parts_.relay_silence).count()));
        if (auto r = co_await reconnect_procedure(true); !r) co_return r;
        continue;
      }
      auto wake_at = std::min(deadline, desync_reconnect_at_.value_or(deadline));
      if (gap_reconnect_) wake_at = std::min(wake_at, gap_reconnect_->at);
      auto got = co_await (link_->next() || wake_->wait(wake_at));
      if (got.index() != 0) continue;
      link::LinkMessage frame = std::move(std::get<0>(got));
      last_traffic_ = SessionClock::now();
      switch (frame.kind) {
        case link::LinkMessage::Kind::Closed:
          if (auto r = co_await link_lost(); !r) co_return r;
          break;
        case link::LinkMessage::Kind::Failed:
          qv::write_log_line("WARN", fmt::format("websocket receive failed: {}", frame.error));
          if (auto r = co_await link_lost(); !r) co_return r;
          break;
        case link::LinkMessage::Kind::Text: break;
        case link::LinkMessage::Kind::Binary: {
          auto r = co_await handle_frame(frame.bytes);
          if (!r) co_return fail(r.error());
          if (*r == Flow::Stop) co_return Result<void>{};
        }
      }
    }
  }

  // Accepted input not yet taken by the child, in order, with the step that acknowledges it.
  struct HeldInput {
    std::string bytes;
    mirror::MainTerminalInput step;
    std::uint64_t seq = 0;
  };

  asio::awaitable<Result<void>> reconnect_procedure(bool from_start) {
    if (from_start) {
      parts_.reconnect->drain();
      parts_.app->lost();
    }
    print_notice_once(*parts_.title, kDisconnectNotice, parts_.console);
    if (!link_) co_return fail("no relay connection to reconnect from");
    auto fresh = co_await link_->reconnect();
    if (!fresh) co_return fail(fresh.error());
    // The output task sends on the new connection too.
    if (!parts_.writer_updates->try_send(*fresh)) co_return fail("relay writer update channel closed");
    sync_local_window_title(*parts_.title, parts_.console);
    link_ = std::move(*fresh);
    reading_ = true;
    last_traffic_ = SessionClock::now();
    parts_.reconnect->drain();
    // A run of failed frames was the old connection's.
    frames_ok();
    // Input the app had on its way is lost with the old connection: gaps for it are ours.
    gap_wait_.reconnected(received_.input_ack.input_stream_id, received_.input_ack.highest_contiguous_input_seq,
                          SessionClock::now());
    gap_reconnect_.reset();
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> link_lost() {
    parts_.reconnect->drain();
    parts_.app->lost();
    reading_ = false;
    if (is_local_mode(*parts_.control)) co_return Result<void>{};
    co_return co_await reconnect_procedure(false);
  }

  // A frame that failed admission or opening; the eighth in a row forces a reconnect, as soon as
  // the back-off of such reconnects allows.
  asio::awaitable<Result<void>> frame_error(const Error& e) {
    ++frame_errors_;
    desync_.frame_failed(SessionClock::now());
    qv::write_log_line("WARN", fmt::format("skipping relay frame decode error ({}): {}", frame_errors_, e.message()));
    if (frame_errors_ >= kFrameErrorsBeforeReconnect) co_return co_await desync_reconnect();
    co_return Result<void>{};
  }

  // Until the back-off allows it, frames go on being read: the app that holds the room is
  // served meanwhile, and a frame that opens ends the run.
  asio::awaitable<Result<void>> desync_reconnect() {
    const auto now = SessionClock::now();
    const auto at = desync_.reconnect_at(now);
    if (at > now) {
      if (!desync_reconnect_at_) {
        qv::write_log_line("WARN", fmt::format("secure input stream desynced; reconnecting transport in {}s",
                                               std::chrono::ceil<std::chrono::seconds>(at - now).count()));
      }
      desync_reconnect_at_ = at;
      co_return Result<void>{};
    }
    desync_reconnect_at_.reset();
    frame_errors_ = 0;
    qv::write_log_line("WARN", "secure input stream desynced; forcing transport reconnect");
    auto r = co_await link_lost();
    desync_.reconnected(SessionClock::now());
    co_return r;
  }

  // A frame that is no error ends a run of failed ones.
  void frames_ok() {
    frame_errors_ = 0;
    desync_reconnect_at_.reset();
  }

  asio::awaitable<Result<Flow>> handle_frame(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > kMaxInboundFrameBytes) {
      qv::write_log_line("WARN", fmt::format("skipping malformed relay frame: relay binary frame exceeds {} bytes: {}",
                                             kMaxInboundFrameBytes, bytes.size()));
      co_return Flow::Go;
    }
    auto decoded = proto::decode_outer_frame(bytes);
    if (!decoded) {
      qv::write_log_line("WARN", fmt::format("skipping malformed relay frame: failed to decode relay frame: {}",
                                             decoded.error().text()));
      co_return Flow::Go;
    }
    const proto::OuterFrame& frame = *decoded;
    Flow flow = Flow::Go;
    if (auto* err = std::get_if<proto::ErrorFrame>(&frame)) {
      if (parts_.report_relay_error) parts_.report_relay_error(*err);
      frames_ok();
    } else if (auto* left = std::get_if<proto::PeerLeftFrame>(&frame); left && left->role == proto::Role::App) {
      parts_.app->left();
      frames_ok();
    } else {
      auto joined = parts_.secure->peer_joined(*parts_.pairing, frame);
      if (!joined) {
        if (auto r = co_await frame_error(joined.error()); !r) co_return fail(r.error());
        co_return Flow::Go;
      }
      parts_.app->joined(*joined);
      if (*joined == PeerJoinOutcome::NotAJoin) {
        auto opened = parts_.secure->open(frame);
        if (!opened) {
          if (auto r = co_await frame_error(opened.error()); !r) co_return fail(r.error());
          co_return Flow::Go;
        }
        if (*opened) {
          desync_.frame_opened(SessionClock::now());
          auto r = co_await dispatch(std::move(**opened));
          if (!r) co_return fail(r.error());
          flow = *r;
        }
      }
      frames_ok();
    }
    auto gen = parts_.app->key_generation.load();
    if (gen != seen_generation_) {
      seen_generation_ = gen;
      if (parts_.app->present.load()) {
        sync_local_window_title(*parts_.title, parts_.console);
        parts_.events->try_send(LinkRestored{});
      }
    }
    co_return flow;
  }

  void send_event(SessionEvent e) { parts_.events->try_send(std::move(e)); }

  asio::awaitable<Result<Flow>> dispatch(proto::PlainMsg msg) {
    if (auto* hello = std::get_if<proto::HelloV2>(&msg)) {
      auto offered = [&](proto::ProtocolCapability c) {
        return std::find(hello->capabilities.begin(), hello->capabilities.end(), c) != hello->capabilities.end();
      };
      if (offered(proto::ProtocolCapability::Compression)) parts_.secure->enable_compression();
      parts_.app->hello(offered(proto::ProtocolCapability::IncrementalAttrs),
                        offered(proto::ProtocolCapability::TerminalStreams));
      if (parts_.negotiate) {
        auto reply = parts_.negotiate(*hello);
        if (auto* reject = std::get_if<proto::ProtocolRejectV2>(&reply)) {
          qv::write_log_line("WARN", fmt::format("protocol negotiation rejected: {}", reject->reason));
          offer_outbound_message(*parts_.outbound, proto::PlainMsg(*reject));
        } else {
          offer_outbound_message(*parts_.outbound, proto::PlainMsg(std::get<proto::HelloAckV2>(reply)));
        }
      }
      co_return Flow::Go;
    }
    if (auto* input = std::get_if<proto::InputEventV2>(&msg)) co_return co_await on_input(*input);
    if (auto* resume = std::get_if<proto::ResumeV2>(&msg)) {
      follow_view(resume->input_stream_id, resume->last_input_ack);
      send_event(ResumeEvent{std::move(*resume)});
    } else if (auto* ra = std::get_if<proto::RenderAckV2>(&msg)) {
      send_event(RenderAckEvent{*ra});
    } else if (auto* rs = std::get_if<proto::RequestSnapshotV2>(&msg)) {
      bool expected = false;
      if (parts_.app->snapshot_request_pending.compare_exchange_strong(expected, true) &&
          !parts_.events->try_send(RequestSnapshotEvent{*rs}))
        parts_.app->snapshot_request_pending.store(false);
    } else if (auto* rt = std::get_if<proto::RequestTranscriptV2>(&msg)) {
      send_event(RequestTranscriptEvent{*rt});
    } else if (auto* rz = std::get_if<proto::ResizeEventV2>(&msg)) {
      on_resize(*rz);
    } else if (auto* ts = std::get_if<proto::TerminalStreamV2>(&msg)) {
      if (parts_.app->terminal_streams.load()) send_event(TerminalStreamEvent{std::move(*ts)});
    } else if (std::holds_alternative<proto::Heartbeat>(msg)) {
      offer_outbound_message(*parts_.outbound, proto::Heartbeat{});
    } else if (auto* wr = std::get_if<proto::WorkspaceRequestEnvelope>(&msg)) {
      if (parts_.workspace.service) co_await start_workspace_request(parts_.workspace, std::move(*wr), parts_.outbound);
    }
    co_return Flow::Go;
  }

  // The app's input is taken in order as it comes and written as the child reads: what the child
  // has no room for yet is held here (a paste into a busy child), each event acknowledged once it
  // is written. A full backlog is not a gap: nothing accepted is dropped, so the app never has
  // to replay it.
  asio::awaitable<Result<Flow>> on_input(const proto::InputEventV2& ev) {
    follow_stream(ev.input_stream_id);
    mirror::MainTerminalInput step = mirror::decide_main_terminal_input(received_, ev);
    std::string_view bytes(reinterpret_cast<const char*>(ev.bytes.data()), ev.bytes.size());
    if (parts_.switches.diag_kind)
      qv::write_log_line("INFO", log_terminal_input_diag(*parts_.switches.diag_kind, ev.input_stream_id, ev.input_seq,
                                                         bytes, step.decision));
    if (step.decision == mirror::InputDecision::Gap) {
      on_gap(ev);
      co_return Flow::Go;
    }
    if (step.decision == mirror::InputDecision::Duplicate) {
      // Acknowledges what is written; a duplicate of input still held is answered when it goes.
      proto::InputAckV2 ack = mirror::make_input_ack(terminal_.input_ack);
      if (held_.empty()) {
        mirror::take_main_terminal_input(terminal_, step);
        mirror::take_main_terminal_input(received_, step);
        ack = std::move(*step.ack);
      }
      bool queued = co_await queue_outbound_message(*parts_.outbound, proto::PlainMsg(std::move(ack)));
      co_return queued ? Flow::Go : Flow::Stop;
    }
    std::string out(bytes);
    if (parts_.switches.opencode) {
      WheelEncoding enc;
      {
        std::lock_guard lock(parts_.mouse->mu);
        enc = read_wheel_encoding(parts_.mouse->state);
      }
      auto rw = rewrite_wheel_input(bytes, enc);
      if (rw.rewritten > 0) {
        qv::write_log_line("INFO", fmt::format("terminal_input_wheel_rewrite encoding={} reports={} bytes={}",
                                               to_string(enc), rw.rewritten, rw.bytes.size()));
        out = std::move(rw.bytes);
      }
    }
    mirror::take_main_terminal_input(received_, step);
    held_bytes_ += out.size();
    held_.push_back(HeldInput{std::move(out), std::move(step), ev.input_seq});
    co_return co_await write_held();
  }

  // The gapped input is dropped unacknowledged. A gap the last reconnect explains (it lost the
  // same missing input, and the app has not sent it again yet) waits for it instead of
  // reconnecting again, which would lose the app's next input and make the next gap.
  void on_gap(const proto::InputEventV2& ev) {
    const std::uint64_t highest = received_.input_ack.highest_contiguous_input_seq;
    const auto now = SessionClock::now();
    const auto at = gap_wait_.reconnect_at(ev.input_stream_id, highest, now);
    if (at <= now) {
      qv::write_log_line("WARN", fmt::format("terminal input sequence gap stream={} seq={} highest_contiguous={}; "
                                             "reconnecting transport",
                                             ev.input_stream_id, ev.input_seq, highest));
      parts_.reconnect->try_send(ReconnectRequest{});
      return;
    }
    if (gap_reconnect_) return;
    qv::write_log_line("WARN", fmt::format("terminal input sequence gap stream={} seq={} highest_contiguous={}; the "
                                           "last reconnect lost it, waiting up to {}s for the app to send it again",
                                           ev.input_stream_id, ev.input_seq, highest,
                                           std::chrono::ceil<std::chrono::seconds>(at - now).count()));
    gap_reconnect_ = GapReconnect{ev.input_stream_id, highest, at};
  }

  // Writes held input in order while the child has room, acknowledging each event as it goes.
  // One writer at a time: a second caller leaves it to the one under way, which looks again.
  asio::awaitable<Result<Flow>> write_held() {
    if (writing_) co_return Flow::Go;
    writing_ = true;
    struct Done {
      bool& writing;
      ~Done() { writing = false; }
    } done{writing_};
    while (!held_.empty()) {
      HeldInput& next = held_.front();
      std::size_t size = next.bytes.size();
      switch (parts_.pty_input->try_take(next.bytes)) {
        case PtyInput::Queued::Yes: break;
        case PtyInput::Queued::Full: hold(next); co_return Flow::Go;
        case PtyInput::Queued::Ended:
          co_return fail(Error(parts_.pty_input->failure().value_or(Error("pty input closed")))
                             .context("failed to write terminal input"));
      }
      HeldInput written = std::move(next);
      held_.pop_front();
      held_bytes_ -= size;
      const auto& after = written.step.after;
      if (after.input_stream_id != terminal_.input_ack.input_stream_id) {
        // Input of a stream the app has left is written, but not told: counted for its return.
        for (auto& left : left_streams_)
          if (left.id == after.input_stream_id)
            left.written = std::max(left.written, after.highest_contiguous_input_seq);
        continue;
      }
      if (after.highest_contiguous_input_seq <= terminal_.input_ack.highest_contiguous_input_seq) continue;
      mirror::take_main_terminal_input(terminal_, written.step);
      bool queued = co_await queue_outbound_message(*parts_.outbound, proto::PlainMsg(std::move(*written.step.ack)));
      if (!queued) co_return Flow::Stop;
    }
    if (std::exchange(holding_, false)) {
      paused_told_ = false;
      qv::write_log_line("INFO", "terminal input: the child has read the input it was behind on");
    }
    co_return Flow::Go;
  }

  // One line for each stretch of input the child is behind on.
  void hold(const HeldInput& first) {
    if (std::exchange(holding_, true)) return;
    qv::write_log_line(
        "WARN", fmt::format("terminal input waits: the child has not read {} bytes of its input; "
                            "stream={} input_seq={} and later input are written as it reads",
                            parts_.pty_input->backlog(), terminal_.input_ack.input_stream_id.value_or(""), first.seq));
  }

  // Told once for each stretch the child is behind on, however often reading stops and starts
  // again in it.
  void pause_reading() {
    if (std::exchange(paused_, true) || std::exchange(paused_told_, true)) return;
    qv::write_log_line("WARN", fmt::format("terminal input: {} bytes wait for the child; reading from the relay "
                                           "pauses until it reads",
                                           held_bytes_));
  }

  // The app's view of its input, from a resume or a resize: both counts follow it.
  void follow_view(std::string_view stream, std::uint64_t last_input_ack) {
    follow_stream(stream);
    mirror::follow_main_terminal_view(terminal_, stream, last_input_ack);
    mirror::follow_main_terminal_view(received_, stream, last_input_ack);
  }

  // Both counts move to `stream`. The one left is kept: an app that comes back on it (a rejoin
  // with new keys resumes at its last acknowledgement and resends) continues from what was
  // accepted and written here, so input it sends again is not written twice. A stream not seen
  // before counts from 0.
  void follow_stream(std::string_view stream) {
    const auto& now = received_.input_ack.input_stream_id;
    if (now && *now == stream) return;
    if (now) {
      std::string id = *now;
      std::erase_if(left_streams_, [&](const LeftStream& l) { return l.id == id; });
      left_streams_.push_back(LeftStream{std::move(id), terminal_.input_ack.highest_contiguous_input_seq,
                                         received_.input_ack.highest_contiguous_input_seq});
      if (left_streams_.size() > kLeftInputStreams) left_streams_.pop_front();
    }
    LeftStream back{std::string(stream)};
    auto it =
        std::find_if(left_streams_.begin(), left_streams_.end(), [&](const LeftStream& l) { return l.id == stream; });
    if (it != left_streams_.end()) {
      back = std::move(*it);
      left_streams_.erase(it);
    }
    terminal_.input_ack = mirror::InputAckState{back.id, back.written};
    received_.input_ack = mirror::InputAckState{std::move(back.id), back.accepted};
  }

  void on_resize(const proto::ResizeEventV2& ev) {
    follow_view(ev.input_stream_id, ev.last_input_ack);
    std::uint16_t c = codex_min_columns(parts_.kind, ev.cols);
    auto gui = parts_.gui->size();
    auto eff = effective_pty_size(c, ev.rows, gui);
    ControlMode mode;
    std::optional<platform::TermSize> remote;
    {
      std::lock_guard lock(parts_.control->mu);
      std::tie(mode, remote) = read_control_state(parts_.control->state);
    }
    qv::write_log_line("INFO",
                       fmt::format("size: app reported {}x{} (cols x rows); effective {}x{}; mode={} "
                                   "remote_size={}",
                                   ev.cols, ev.rows, eff.cols, eff.rows, to_string(mode), remote_size_text(remote)));
    if (eff.cols < 20 || eff.rows < 5) return;
    bool taken;
    {
      std::lock_guard lock(parts_.control->mu);
      taken = try_set_remote_size(parts_.control->state, ev.cols, ev.rows);
    }
    if (!taken) {
      qv::write_log_line(
          "INFO", fmt::format("size: ignored app {}x{} (RemoteMode size already established)", eff.cols, eff.rows));
      return;
    }
    refresh_mode_banner(ControlMode::Remote, *parts_.title, size_word(eff), gui, parts_.labels, parts_.console);
    send_event(FreezeScrollback{});
    if (parts_.switches.not_shell && mode == ControlMode::Remote)
      clear_console_if_smaller(eff.cols, eff.rows, gui, parts_.console);
    parts_.observer->pty_size(eff, parts_.console);
    parts_.pty_size->store(eff);
    qv::write_log_line("INFO", fmt::format("size: applied PTY resize to {}x{}; model {}x{} (cols x rows)", eff.cols,
                                           eff.rows, eff.cols, eff.rows));
    send_event(ResizeEvent{ev, eff});
    send_event(StartResizeSettle{});
  }

  InputTaskParts parts_;
  // The newest connection, kept to reconnect from; read while `reading_`.
  link::LinkPtr link_;
  bool reading_ = false;
  std::shared_ptr<Notifier> wake_;

  // What is written (and acknowledged), and what is accepted, held input included.
  mirror::MainTerminalStream terminal_;
  mirror::MainTerminalStream received_;
  std::deque<HeldInput> held_;
  // Streams the app left, oldest first: what was written and accepted of each.
  struct LeftStream {
    std::string id;
    std::uint64_t written = 0;
    std::uint64_t accepted = 0;
  };
  std::deque<LeftStream> left_streams_;
  std::size_t held_bytes_ = 0;
  SessionClock::time_point last_traffic_;
  std::uint32_t frame_errors_ = 0;
  DesyncBackoff desync_;
  // A run of failed frames waits for the back-off to reconnect.
  std::optional<SessionClock::time_point> desync_reconnect_at_;
  // A gap after a reconnect waits for the input it lost, until `at`.
  struct GapReconnect {
    std::string stream;
    std::uint64_t highest = 0;
    SessionClock::time_point at;
  };
  bool still_missing(const GapReconnect& gap) const {
    const auto& taken = received_.input_ack;
    return taken.input_stream_id == gap.stream && taken.highest_contiguous_input_seq == gap.highest;
  }
  InputGapWait gap_wait_;
  std::optional<GapReconnect> gap_reconnect_;
  std::uint64_t seen_generation_ = 0;
  bool holding_ = false;
  bool paused_ = false;
  bool paused_told_ = false;
  bool writing_ = false;
  std::shared_ptr<Notifier> room_;
};

}  // namespace

asio::awaitable<Result<void>> relay_input_task(InputTaskParts parts, link::LinkPtr link) {
  InputTask task(std::move(parts), std::move(link));
  co_return co_await task.run();
}

}  // namespace qv::session
