#pragma once
// The workspace-terminal line protocol between the program and the GUI host: one JSON object per
// line, {"token":…,"message":{"direction":…,"payload":{"kind":…,…}}}. The host sends commands
// (attach, detach, input, resize, close); the program sends events (ready, started, output,
// exit, heartbeat). Pure text in and out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace qv::gui_bridge {

namespace gui_cmd {
struct Attach {
  bool operator==(const Attach&) const = default;
};
struct Detach {
  bool operator==(const Detach&) const = default;
};
struct Input {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Input&) const = default;
};
struct Resize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
}  // namespace gui_cmd

namespace gui_event {
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Started {
  std::string shell_id;
  bool operator==(const Started&) const = default;
};
struct Output {
  std::string shell_id;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Output&) const = default;
};
struct Exit {
  std::string shell_id;
  std::optional<std::int32_t> code;  // written as null when absent
  bool operator==(const Exit&) const = default;
};
struct Heartbeat {
  bool operator==(const Heartbeat&) const = default;
};
}  // namespace gui_event

using GuiWorkspaceTerminalCommand =
    std::variant<gui_cmd::Attach, gui_cmd::Detach, gui_cmd::Input, gui_cmd::Resize, gui_cmd::Close>;
// What a command holds of the host's input: its bytes for input, none for the rest.
inline std::size_t gui_command_input_bytes(const GuiWorkspaceTerminalCommand& cmd) {
  const auto* in = std::get_if<gui_cmd::Input>(&cmd);
  return in != nullptr ? in->bytes.size() : 0;
}
// Close and resize wait behind no input: the host wants its shell ended or sized now, whatever
// the shell has not read yet. The rest keep their place in line.
inline bool gui_command_overtakes_input(const GuiWorkspaceTerminalCommand& cmd) {
  return std::holds_alternative<gui_cmd::Close>(cmd) || std::holds_alternative<gui_cmd::Resize>(cmd);
}
using GuiWorkspaceTerminalEvent =
    std::variant<gui_event::Ready, gui_event::Started, gui_event::Output, gui_event::Exit, gui_event::Heartbeat>;

// "direction":"command" or "event".
struct GuiWorkspaceTerminalMessage {
  std::variant<GuiWorkspaceTerminalCommand, GuiWorkspaceTerminalEvent> body;
  bool operator==(const GuiWorkspaceTerminalMessage&) const = default;
};

struct GuiWorkspaceTerminalEnvelope {
  std::string token;
  GuiWorkspaceTerminalMessage message;
  bool operator==(const GuiWorkspaceTerminalEnvelope&) const = default;
};

// The line, LF included, keys in a fixed order ("kind" first, then the fields: shell_id before
// bytes or code, cols before rows); "code" is always written, null when absent; bytes are padded
// standard base64. Fails only for text that is not valid UTF-8.
Result<std::string> encode_gui_terminal_envelope(std::string_view token, const GuiWorkspaceTerminalMessage& message);

// One received line. Trailing white space (the LF among it) is ignored; the rest must be exactly
// one JSON object. Keys may come in any order and unknown ones are skipped, but a repeated key,
// a kind that is not exactly one of its direction's, a wrong type (80.0 for a size, a number for
// a string), unpadded or non-canonical base64 are all refused.
Result<GuiWorkspaceTerminalEnvelope> decode_gui_terminal_envelope(std::string_view line);

// Padded standard base64 (the form both sides use for bytes), via libsodium.
std::string encode_gui_base64(const std::vector<std::uint8_t>& bytes);
// Strict: the padding base64 requires, no stray bits in the last character, nothing else.
Result<std::vector<std::uint8_t>> decode_gui_base64(std::string_view text);

}  // namespace qv::gui_bridge
