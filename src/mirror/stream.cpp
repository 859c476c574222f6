/*
 * Carries terminal state and input between the app and two terminals: a mirrored workspace shell
 * and the session's own. Shell events create, feed or drop the mirror in a slot, and the resulting
 * messages are wrapped under the shell's stream id. App messages become replies plus actions for
 * the caller to carry out. Input runs in two steps for both terminals: it is first checked against
 * the running count, and the caller reports back once the bytes are queued. For the shell this
 * needs two counts, one for input taken and one for input the app may be told about.
 */
#include "mirror/stream.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "mirror/core_state.hpp"

namespace qv::mirror {

// The factories fill only the fields that display and debug read for their kind; the others keep
// their defaults.
TerminalStreamError TerminalStreamError::wrong_stream(std::string id) {
  TerminalStreamError e;
  e.kind_ = Kind::WrongStream;
  e.text_ = std::move(id);
  return e;
}
TerminalStreamError TerminalStreamError::input_gap(uint64_t expected, uint64_t received) {
  TerminalStreamError e;
  e.kind_ = Kind::InputGap;
  e.expected_ = expected;
  e.received_ = received;
  return e;
}
TerminalStreamError TerminalStreamError::unsupported() {
  TerminalStreamError e;
  e.kind_ = Kind::UnsupportedInboundMessage;
  return e;
}
TerminalStreamError TerminalStreamError::wire(std::string message) {
  TerminalStreamError e;
  e.kind_ = Kind::Wire;
  e.text_ = std::move(message);
  return e;
}

std::string TerminalStreamError::display() const {
  switch (kind_) {
    case Kind::WrongStream: return fmt::format("unknown terminal stream: {}", text_);
    case Kind::InputGap: return fmt::format("workspace terminal input gap: expected {}, got {}", expected_, received_);
    case Kind::UnsupportedInboundMessage: return "unsupported inbound workspace terminal message";
    // Wire errors leave the switch and return the stored message unchanged.
    case Kind::Wire: break;
  }
  return text_;
}

namespace {
// Rust-style debug quoting of a text.
std::string debug_str(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes get a backslash in front; other characters, line breaks
    // included, pass through as they are.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string TerminalStreamError::debug() const {
  switch (kind_) {
    case Kind::WrongStream: return fmt::format("WrongStream({})", debug_str(text_));
    // Doubled braces are fmt's escape for literal ones, so the text reads InputGap { expected: 5,
    // received: 7 }.
    case Kind::InputGap: return fmt::format("InputGap {{ expected: {}, received: {} }}", expected_, received_);
    case Kind::UnsupportedInboundMessage: return "UnsupportedInboundMessage";
    case Kind::Wire: break;
  }
  return fmt::format("Wire(TerminalWireError {{ message: {} }})", debug_str(text_));
}

// Appends the patches after the given messages. The order matters: a snapshot among the messages
// has to arrive before patches that build on it.
std::vector<proto::PlainMsg> wrap_patches_as_plain_msgs(std::vector<proto::PlainMsg> messages,
                                                        std::vector<proto::TerminalPatchV2> patches) {
  messages.reserve(messages.size() + patches.size());
  for (auto& p : patches) messages.push_back(msg_patch(std::move(p)));
  return messages;
}

// All or nothing: one message without a stream form fails the whole batch, and those already
// converted are dropped.
qv::Result<std::vector<proto::TerminalStreamV2>, TerminalStreamError> wrap_as_workspace_shell_stream(
    std::vector<proto::PlainMsg> messages) {
  std::vector<proto::TerminalStreamV2> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    auto form = stream_form(std::move(m));
    if (!form) return qv::fail(TerminalStreamError::unsupported());
    out.push_back(proto::TerminalStreamV2{kWorkspaceShellStreamId, std::move(*form)});
  }
  return out;
}

// Feeds shell output to the mirror and wraps what comes of it, resync messages ahead of patches. A
// feed failure becomes a Wire error that keeps its message text.
qv::Result<std::vector<proto::TerminalStreamV2>, TerminalStreamError> feed_workspace_shell_output(
    WorkspaceShellStream& stream, std::span<const uint8_t> bytes) {
  auto fed = feed_pty_bytes(stream.core, bytes);
  if (!fed) return qv::fail(TerminalStreamError::wire(fed.error().message()));
  return wrap_as_workspace_shell_stream(
      wrap_patches_as_plain_msgs(std::move(fed->resync_messages), std::move(fed->patches)));
}

// Turns one app message into actions for the shell and replies for the app. The caller has to
// carry out the actions and report each queued WriteInput through take_workspace_shell_input.
qv::Result<ShellHandling, TerminalStreamError> handle_workspace_shell_message(WorkspaceShellStream& stream,
                                                                              const proto::TerminalStreamV2& message) {
  using R = qv::Result<ShellHandling, TerminalStreamError>;
  // Checked before anything else, so a message for another stream changes no counts and no screen.
  if (message.stream_id != kWorkspaceShellStreamId)
    return qv::fail(TerminalStreamError::wrong_stream(message.stream_id));
  ShellHandling out;
  std::vector<proto::PlainMsg> replies;
  auto wire_err = [](const qv::Error& e) { return R(qv::fail(TerminalStreamError::wire(e.message()))); };

  // Each branch returns nullopt to go on to the shared wrapping of replies below, or a result that
  // ends the call at once.
  std::optional<R> early = std::visit(
      Overloaded{
          [&](const proto::RenderAckV2& ack) -> std::optional<R> {
            // Acknowledged patches are released from the core; the app gets no reply to this.
            release_acked_patches(stream.core, ack);
            return std::nullopt;
          },
          [&](const proto::RequestSnapshotV2&) -> std::optional<R> {
            auto msgs = build_resync_messages(stream.core, true);
            if (!msgs) return wire_err(msgs.error());
            replies = std::move(*msgs);
            return std::nullopt;
          },
          [&](const proto::ResumeV2& resume) -> std::optional<R> {
            // The app's view of its input is applied to both counts before the screen is dealt
            // with, so it holds even if building the answer fails.
            raise_input_ack(stream.input_ack, resume.input_stream_id, resume.last_input_ack);
            raise_input_ack(stream.queued_ack, resume.input_stream_id, resume.last_input_ack);
            auto msgs = resume_terminal_stream(stream.core, resume);
            if (!msgs) return wire_err(msgs.error());
            // Built only after the resume has run, since that may have started a new snapshot with
            // another state_seq.
            replies = resume_answer(stream.core, std::move(*msgs));
            return std::nullopt;
          },
          [&](const proto::TerminalStreamInput& in) -> std::optional<R> {
            // Done before the decision, so that a duplicate's reply is made from a count belonging
            // to this message's input stream.
            reset_input_ack_for_stream(stream.queued_ack, in.input_stream_id);
            // The decision uses the count of input taken, which may run ahead of the queued one.
            // With input taken up to 7 and queued up to 5, a repeat of 6 is a duplicate, yet the
            // reply still reports 5.
            const InputDecision d = accept_input(stream.input_ack, in.input_stream_id, in.input_seq);
            if (d == InputDecision::Gap) {
              // The bytes of a gap are not passed on, and the error names the number the stream
              // still waits for.
              return R(qv::fail(TerminalStreamError::input_gap(expected_input_seq(stream.input_ack), in.input_seq)));
            }
            if (d == InputDecision::Accept) {
              WorkspaceShellAction a;
              a.kind = WorkspaceShellAction::Kind::WriteInput;
              a.bytes = in.bytes;
              // The action keeps its own copy of the count as of this input. The stream may take
              // more input before these bytes are queued, and a later count would acknowledge too
              // much.
              a.after = stream.input_ack;
              out.actions.push_back(std::move(a));
              return std::nullopt;
            }
            // A duplicate of input still waiting for room is answered once it is queued.
            replies.push_back(msg_input_ack(make_input_ack(stream.queued_ack)));
            return std::nullopt;
          },
          [&](const proto::ResizeEventV2& ev) -> std::optional<R> {
            raise_input_ack(stream.input_ack, ev.input_stream_id, ev.last_input_ack);
            raise_input_ack(stream.queued_ack, ev.input_stream_id, ev.last_input_ack);
            // The shell gets the size its mirror takes, never more than the mirror allows.
            const TermSize size = clamp_term_size(ev.cols, ev.rows);
            // The mirror clamps the event by the same function, so both sides end up with the same
            // size. The shell's action is added only after the snapshot was built.
            auto msgs = apply_resize_event(stream.core, ev);
            if (!msgs) return wire_err(msgs.error());
            WorkspaceShellAction a;
            a.kind = WorkspaceShellAction::Kind::Resize;
            a.cols = size.cols;
            a.rows = size.rows;
            out.actions.push_back(std::move(a));
            replies = std::move(*msgs);
            return std::nullopt;
          },
          [&](const proto::TerminalStreamExit&) -> std::optional<R> {
            // Closing is left to the caller; the mirror stays in place and no reply is made.
            WorkspaceShellAction a;
            a.kind = WorkspaceShellAction::Kind::Close;
            out.actions.push_back(std::move(a));
            return std::nullopt;
          },
          [&](const auto&) -> std::optional<R> { return R(qv::fail(TerminalStreamError::unsupported())); },
      },
      message.message);
  // An early result replaces `out`, so any actions or replies gathered so far are not returned.
  if (early) return std::move(*early);
  auto wrapped = wrap_as_workspace_shell_stream(std::move(replies));
  if (!wrapped) return qv::fail(std::move(wrapped).error());
  out.replies = std::move(*wrapped);
  return out;
}

// Moves the queued count up to the one stored in the action and builds the acknowledgement from
// it.
std::optional<proto::TerminalStreamV2> take_workspace_shell_input(WorkspaceShellStream& stream,
                                                                  const WorkspaceShellAction& written) {
  const InputAckState& after = written.after;
  // The action belongs to an earlier input stream, whose numbers mean nothing in the current one.
  if (after.input_stream_id != stream.queued_ack.input_stream_id) return std::nullopt;
  // The queued count only moves forward: once 7 was reported, a late report for 6 or a second one
  // for 7 gives no message.
  if (after.highest_contiguous_input_seq <= stream.queued_ack.highest_contiguous_input_seq) return std::nullopt;
  stream.queued_ack = after;
  return proto::TerminalStreamV2{kWorkspaceShellStreamId, proto::InputAckV2(make_input_ack(after))};
}

namespace {

// Puts each stream message into the outer message form in which it travels with the session's
// other messages.
std::vector<proto::PlainMsg> as_plain(std::vector<proto::TerminalStreamV2> streams) {
  std::vector<proto::PlainMsg> out;
  out.reserve(streams.size());
  for (auto& s : streams) out.push_back(msg_terminal_stream(std::move(s)));
  return out;
}

}  // namespace

// Applies one shell event to the slot and returns what the app has to be sent. The slot mirrors
// one shell at a time, and a start for another shell replaces it.
qv::Result<std::vector<proto::PlainMsg>> mirror_workspace_shell_event(std::optional<WorkspaceShellStream>& slot,
                                                                      const WorkspaceShellEvent& event) {
  switch (event.kind) {
    case WorkspaceShellEvent::Kind::Start: {
      // The app spoke to this shell before its start came: what it sent is counted and its screen
      // kept, so nothing is taken twice or lost; the start brings the app that screen.
      if (slot && slot->shell_id == event.shell_id) {
        // The app's cache is not reset for a start, unlike for a snapshot the app requests itself.
        auto msgs = build_resync_messages(slot->core, false);
        if (!msgs) return qv::fail(msgs.error());
        auto wrapped = wrap_as_workspace_shell_stream(std::move(*msgs));
        if (!wrapped) return qv::fail(wrapped.error().display());
        return as_plain(std::move(*wrapped));
      }
      TerminalCoreConfig cfg;
      cfg.terminal_run_id = fmt::format("{}-run", kWorkspaceShellStreamId);
      cfg.retain_capacity = 4096;
      cfg.cols = event.cols;
      cfg.rows = event.rows;
      WorkspaceShellStream s{event.shell_id, new_terminal_core_with_default_palette(cfg), {}};
      // The new stream stays local until its first snapshot is built and wrapped, so a failure
      // leaves the slot as it was.
      auto msgs = build_resync_messages(s.core, false);
      if (!msgs) return qv::fail(msgs.error());
      auto wrapped = wrap_as_workspace_shell_stream(std::move(*msgs));
      if (!wrapped) return qv::fail(wrapped.error().display());
      slot.emplace(std::move(s));
      return as_plain(std::move(*wrapped));
    }
    case WorkspaceShellEvent::Kind::Output: {
      // Output of a shell that is not mirrored, such as one already replaced, is dropped without
      // an error.
      if (!slot || slot->shell_id != event.shell_id) return std::vector<proto::PlainMsg>{};
      auto fed = feed_workspace_shell_output(*slot, event.bytes);
      if (!fed) return qv::fail(fed.error().display());
      return as_plain(std::move(*fed));
    }
    case WorkspaceShellEvent::Kind::Exit: {
      // A late exit of a replaced shell must not clear the slot of its successor.
      if (!slot || slot->shell_id != event.shell_id) return std::vector<proto::PlainMsg>{};
      // The mirror is released here; the exit message needs only the event's code.
      slot.reset();
      std::vector<proto::PlainMsg> out;
      out.push_back(
          msg_terminal_stream(proto::TerminalStreamV2{kWorkspaceShellStreamId, proto::TerminalStreamExit{event.code}}));
      return out;
    }
  }
  // Reached only for a kind outside the enumeration, which yields no messages.
  return std::vector<proto::PlainMsg>{};
}

// Reads sizes and flags without changing the core. History rows are reported from two places, the
// core's own list and the screen's scrollback, so the two can be compared.
SnapshotDiag collect_snapshot_diag(const TerminalCore& tc) {
  const CoreState& core = state_of(tc);
  SnapshotDiag d;
  d.core_history = core.history.size();
  d.vt_scrollback = screen_vt_scrollback(*core.screen);
  d.cols = core.cols;
  d.rows = core.rows;
  d.frozen = core.frozen;
  d.alt = core.synced.alt_screen;
  return d;
}

// Decides on a copy of the stream's count, so nothing changes if the queue then refuses the bytes.
// If 4 was taken last and 5 arrives, step.after reaches 5 while the stream stays at 4 until
// take_main_terminal_input.
MainTerminalInput decide_main_terminal_input(const MainTerminalStream& stream, const proto::InputEventV2& event) {
  MainTerminalInput step;
  step.after = stream.input_ack;
  step.decision = accept_input(step.after, event.input_stream_id, event.input_seq);
  // A gap carries no acknowledgement; the other decisions report the count in step.after.
  if (step.decision != InputDecision::Gap) step.ack = make_input_ack(step.after);
  return step;
}

// Call this only after the step's bytes are queued. It replaces the whole count, so a step should
// be taken before the next one is decided; taking an older step later would set the count back.
void take_main_terminal_input(MainTerminalStream& stream, const MainTerminalInput& step) {
  stream.input_ack = step.after;
}

// Passes the app's last acknowledged number to the count, the way the shell's resume and resize do
// for theirs.
void follow_main_terminal_view(MainTerminalStream& stream, std::string_view input_stream_id, uint64_t last_input_ack) {
  raise_input_ack(stream.input_ack, input_stream_id, last_input_ack);
}

}  // namespace qv::mirror
