#pragma once
// Message wrappers, the mirrored workspace shell ("workspace_shell" terminal stream) and the input
// side of the session's own terminal. Both streams sequence input by the rule of input_ack.hpp.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirror/input_ack.hpp"
#include "mirror/terminal_sync.hpp"

namespace qv::mirror {

inline constexpr const char* kWorkspaceShellStreamId = "workspace_shell";

class TerminalStreamError {
 public:
  enum class Kind { WrongStream, InputGap, UnsupportedInboundMessage, Wire };

  static TerminalStreamError wrong_stream(std::string id);
  static TerminalStreamError input_gap(uint64_t expected, uint64_t received);
  static TerminalStreamError unsupported();
  static TerminalStreamError wire(std::string message);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  uint64_t expected() const { return expected_; }
  uint64_t received() const { return received_; }
  std::string display() const;
  std::string debug() const;

 private:
  Kind kind_ = Kind::Wire;
  std::string text_;
  uint64_t expected_ = 0;
  uint64_t received_ = 0;
};

struct WorkspaceShellStream {
  std::string shell_id;
  TerminalCore core;
  // Input taken in order: queued for the shell, or waiting for room in its queue.
  InputAckState input_ack{};
  // What the app is told: input written to the shell or queued for it, never input still waiting.
  InputAckState queued_ack{};
};

struct WorkspaceShellAction {
  enum class Kind { WriteInput, Resize, Close };
  Kind kind = Kind::Close;
  std::vector<uint8_t> bytes;
  uint16_t cols = 0;
  uint16_t rows = 0;
  // WriteInput: the stream's count once these bytes are queued (take_workspace_shell_input).
  InputAckState after;
};

struct ShellHandling {
  std::vector<WorkspaceShellAction> actions;
  std::vector<proto::TerminalStreamV2> replies;
};

struct WorkspaceShellEvent {
  enum class Kind { Start, Output, Exit };
  Kind kind = Kind::Output;
  std::string shell_id;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::vector<uint8_t> bytes;
  std::optional<int32_t> code;
};

struct SnapshotDiag {
  uint64_t core_history = 0;
  uint64_t vt_scrollback = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool frozen = false;
  bool alt = false;
};

std::vector<proto::PlainMsg> wrap_patches_as_plain_msgs(std::vector<proto::PlainMsg> messages,
                                                        std::vector<proto::TerminalPatchV2> patches);
qv::Result<std::vector<proto::TerminalStreamV2>, TerminalStreamError> wrap_as_workspace_shell_stream(
    std::vector<proto::PlainMsg> messages);
qv::Result<std::vector<proto::TerminalStreamV2>, TerminalStreamError> feed_workspace_shell_output(
    WorkspaceShellStream& stream, std::span<const uint8_t> bytes);
// A failure concerns this one message only; the stream stays usable. Accepted input is answered
// only once its WriteInput is queued (take_workspace_shell_input): the shell's queue may refuse it
// for now, and an acknowledged input is never sent again by the app.
qv::Result<ShellHandling, TerminalStreamError> handle_workspace_shell_message(WorkspaceShellStream& stream,
                                                                              const proto::TerminalStreamV2& message);
// A WriteInput's bytes are queued for the shell: its acknowledgement, none when the app has moved
// to another input stream since or was told as much already.
std::optional<proto::TerminalStreamV2> take_workspace_shell_input(WorkspaceShellStream& stream,
                                                                  const WorkspaceShellAction& written);
// A start makes the shell's stream once, whichever side spoke first: a start for the shell the
// slot already mirrors keeps the stream (its input counts and screen) and sends that screen.
qv::Result<std::vector<proto::PlainMsg>> mirror_workspace_shell_event(std::optional<WorkspaceShellStream>& slot,
                                                                      const WorkspaceShellEvent& event);
SnapshotDiag collect_snapshot_diag(const TerminalCore& core);

// The session's own terminal as an input stream. Its output is the output task's `TerminalCore`;
// its input goes to the child through a queue that may refuse it, so a step is decided first and
// taken only once the bytes are queued: refused input stays unacknowledged for the app to replay.
struct MainTerminalStream {
  InputAckState input_ack{};
};

// What one app input event asks of the session's terminal.
struct MainTerminalInput {
  InputDecision decision = InputDecision::Duplicate;
  InputAckState after;  // the stream's state once the step is taken
  // Accept: write the event's bytes, then send this. Duplicate: send this only. Gap: nothing; the
  // bytes are dropped and the link reconnects, so the app replays from its last acknowledgement.
  std::optional<proto::InputAckV2> ack;
};

MainTerminalInput decide_main_terminal_input(const MainTerminalStream& stream, const proto::InputEventV2& event);
void take_main_terminal_input(MainTerminalStream& stream, const MainTerminalInput& step);
// A resume or a resize of the session's terminal carries the app's view of its input.
void follow_main_terminal_view(MainTerminalStream& stream, std::string_view input_stream_id, uint64_t last_input_ack);

}  // namespace qv::mirror
