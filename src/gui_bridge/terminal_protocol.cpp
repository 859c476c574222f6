/*
 * Turns messages into single lines of JSON and back, keeping no state between calls. Encoding
 * appends to a LineWriter that remembers its first failure, which is looked at once, when the line
 * is complete. Decoding parses the whole line into a tree and then walks it from the outside in:
 * envelope, message, direction, kind, fields. Each step passes on the first error it meets, so a
 * caller gets a complete message or none. The helpers hand around pointers into that tree, which
 * the outermost decoder keeps alive until it returns.
 */
#include "gui_bridge/terminal_protocol.hpp"

#include <sodium.h>

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/json_doc.hpp"
#include "base/utf8.hpp"
#include "gui_bridge/json_line.hpp"
#include "gui_bridge/text.hpp"

namespace qv::gui_bridge {

namespace {

using json::Value;

// Padded, with `+` and `/` as the last two digits. Encoder and decoder must use the same variant,
// or we would refuse our own output.
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

// ---- encoding ----

struct LineWriter {
  // Holds a half-built line once `error` is set; encode_gui_terminal_envelope then returns the
  // error instead.
  std::string out;
  std::optional<Error> error;

  // Appends without escaping, so it is for fixed text and numbers; strings that come from a
  // message or caller go through str().
  void raw(std::string_view s) { out += s; }
  void str(std::string_view s) {
    // The first failure is the one reported: later strings are skipped, though raw() still
    // appends.
    if (error) return;
    if (auto r = append_json_string(out, s); !r) error = r.error();
  }
  // Begins with a comma, so kind() must have opened the object before it. The key is written as it
  // stands and must need no escaping.
  void field(std::string_view key, std::string_view value) {
    raw(",\"");
    raw(key);
    raw("\":");
    str(value);
  }
  void bytes(const std::vector<std::uint8_t>& b) { field("bytes", encode_gui_base64(b)); }
  void kind(std::string_view k) {
    raw("{\"kind\":\"");
    raw(k);
    raw("\"");
  }
};

// kind() opens the object and the last statement closes it, so a branch adds just its own fields.
// The final else takes whatever alternative is left, here Close: a new command type needs a branch
// of its own before it, or it would be written as a close.
void write_payload(LineWriter& w, const GuiWorkspaceTerminalCommand& c) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gui_cmd::Attach>) {
          w.kind("attach");
        } else if constexpr (std::is_same_v<T, gui_cmd::Detach>) {
          w.kind("detach");
        } else if constexpr (std::is_same_v<T, gui_cmd::Input>) {
          w.kind("input");
          w.bytes(v.bytes);
        } else if constexpr (std::is_same_v<T, gui_cmd::Resize>) {
          w.kind("resize");
          w.raw(fmt::format(",\"cols\":{},\"rows\":{}", v.cols, v.rows));
        } else {
          w.kind("close");
        }
      },
      c);
  w.raw("}");
}

// Built like the command overload; here the final else stands for Heartbeat, so a new event type
// needs its own branch too.
void write_payload(LineWriter& w, const GuiWorkspaceTerminalEvent& e) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gui_event::Ready>) {
          w.kind("ready");
        } else if constexpr (std::is_same_v<T, gui_event::Started>) {
          w.kind("started");
          w.field("shell_id", v.shell_id);
        } else if constexpr (std::is_same_v<T, gui_event::Output>) {
          w.kind("output");
          w.field("shell_id", v.shell_id);
          w.bytes(v.bytes);
        } else if constexpr (std::is_same_v<T, gui_event::Exit>) {
          w.kind("exit");
          w.field("shell_id", v.shell_id);
          w.raw(v.code ? fmt::format(",\"code\":{}", *v.code) : std::string(",\"code\":null"));
        } else {
          w.kind("heartbeat");
        }
      },
      e);
  w.raw("}");
}

// ---- decoding ----

// The values of `keys` in `obj` (null where absent); a key given twice is refused. Other keys are
// skipped, repeated or not.
template <std::size_t N>
Result<std::array<const Value*, N>> pick(const Value& obj, const std::array<std::string_view, N>& keys) {
  // Starts as all null pointers, so null means not seen. A key given as JSON null still gets a
  // pointer, so a second one is refused even when both values are null.
  std::array<const Value*, N> out{};
  for (const auto& m : obj.members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key != keys[i]) continue;
      if (out[i] != nullptr) return fail(fmt::format("duplicate field `{}`", keys[i]));
      out[i] = &m.value;
    }
  }
  // The pointers lead into `obj` and are good only while it lives unchanged.
  return out;
}

Result<const Value*> required(const Value* v, std::string_view key) {
  if (v == nullptr) return fail(fmt::format("missing field `{}`", key));
  return v;
}

Result<std::string> string_of(const Value* v, std::string_view key) {
  auto r = required(v, key);
  if (!r) return fail(std::move(r).error());
  if ((*r)->kind != Value::Kind::String) return fail(fmt::format("`{}` must be a string", key));
  return (*r)->s;
}

Result<std::uint16_t> u16_of(const Value* v, std::string_view key) {
  auto r = required(v, key);
  if (!r) return fail(std::move(r).error());
  const Value& x = **r;
  // Integers only: 80.0 is a fraction to JSON readers that keep the difference.
  if (x.kind == Value::Kind::UInt && x.u <= 65535) return static_cast<std::uint16_t>(x.u);
  // The sign is tested before the cast, which would turn -1 into 65535.
  if (x.kind == Value::Kind::Int && x.i >= 0 && x.i <= 65535) return static_cast<std::uint16_t>(x.i);
  return fail(fmt::format("`{}` must be an integer from 0 to 65535", key));
}

Result<std::optional<std::int32_t>> code_of(const Value* v) {
  // An absent code and an explicit null both mean no exit code, so this field does not go through
  // required().
  if (v == nullptr || v->kind == Value::Kind::Null) return std::optional<std::int32_t>();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // The limit is cast to unsigned to match `u`: 2147483647 passes, while 2147483648 matches
  // neither branch and reaches the error below.
  if (v->kind == Value::Kind::UInt && v->u <= static_cast<std::uint64_t>(kMax)) {
    return std::optional<std::int32_t>(static_cast<std::int32_t>(v->u));
  }
  if (v->kind == Value::Kind::Int && v->i >= kMin && v->i <= kMax) {
    return std::optional<std::int32_t>(static_cast<std::int32_t>(v->i));
  }
  return fail(std::string("`code` must be a 32-bit integer or null"));
}

Result<std::vector<std::uint8_t>> bytes_of(const Value* v) {
  auto s = string_of(v, "bytes");
  if (!s) return fail(std::move(s).error());
  return decode_gui_base64(*s);
}

Result<GuiWorkspaceTerminalCommand> decode_command(std::string_view kind, const Value& p) {
  if (kind == "attach") return GuiWorkspaceTerminalCommand(gui_cmd::Attach{});
  if (kind == "detach") return GuiWorkspaceTerminalCommand(gui_cmd::Detach{});
  if (kind == "close") return GuiWorkspaceTerminalCommand(gui_cmd::Close{});
  if (kind == "input") {
    // `kind` is not asked for here, so pick skips it as an unknown key;
    // decode_gui_terminal_payload has already refused a repeated one.
    auto f = pick<1>(p, {"bytes"});
    if (!f) return fail(std::move(f).error());
    auto b = bytes_of((*f)[0]);
    if (!b) return fail(std::move(b).error());
    return GuiWorkspaceTerminalCommand(gui_cmd::Input{std::move(*b)});
  }
  if (kind == "resize") {
    auto f = pick<2>(p, {"cols", "rows"});
    if (!f) return fail(std::move(f).error());
    // Indexes follow the key list given to pick, not the order in the line: {"rows":24,"cols":80}
    // still has cols at 0.
    auto cols = u16_of((*f)[0], "cols");
    if (!cols) return fail(std::move(cols).error());
    auto rows = u16_of((*f)[1], "rows");
    if (!rows) return fail(std::move(rows).error());
    return GuiWorkspaceTerminalCommand(gui_cmd::Resize{*cols, *rows});
  }
  return fail(fmt::format("unknown command kind `{}`", kind));
}

Result<GuiWorkspaceTerminalEvent> decode_event(std::string_view kind, const Value& p) {
  if (kind == "ready") return GuiWorkspaceTerminalEvent(gui_event::Ready{});
  if (kind == "heartbeat") return GuiWorkspaceTerminalEvent(gui_event::Heartbeat{});
  if (kind == "started") {
    auto f = pick<1>(p, {"shell_id"});
    if (!f) return fail(std::move(f).error());
    auto id = string_of((*f)[0], "shell_id");
    if (!id) return fail(std::move(id).error());
    return GuiWorkspaceTerminalEvent(gui_event::Started{std::move(*id)});
  }
  if (kind == "output") {
    auto f = pick<2>(p, {"shell_id", "bytes"});
    if (!f) return fail(std::move(f).error());
    auto id = string_of((*f)[0], "shell_id");
    if (!id) return fail(std::move(id).error());
    auto b = bytes_of((*f)[1]);
    if (!b) return fail(std::move(b).error());
    return GuiWorkspaceTerminalEvent(gui_event::Output{std::move(*id), std::move(*b)});
  }
  if (kind == "exit") {
    auto f = pick<2>(p, {"shell_id", "code"});
    if (!f) return fail(std::move(f).error());
    auto id = string_of((*f)[0], "shell_id");
    if (!id) return fail(std::move(id).error());
    auto code = code_of((*f)[1]);
    if (!code) return fail(std::move(code).error());
    return GuiWorkspaceTerminalEvent(gui_event::Exit{std::move(*id), *code});
  }
  return fail(fmt::format("unknown event kind `{}`", kind));
}

// A "kind"-tagged payload of the given direction.
Result<GuiWorkspaceTerminalMessage> decode_gui_terminal_payload(bool command, const Value& payload) {
  if (payload.kind != Value::Kind::Object) return fail(std::string("`payload` must be an object"));
  // The kind is read first because it decides which fields the same object must have; the
  // direction decides which set of kinds applies, so `ready` sent as a command is unknown.
  auto f = pick<1>(payload, {"kind"});
  if (!f) return fail(std::move(f).error());
  auto kind = string_of((*f)[0], "kind");
  if (!kind) return fail(std::move(kind).error());
  if (command) {
    auto c = decode_command(*kind, payload);
    if (!c) return fail(std::move(c).error());
    return GuiWorkspaceTerminalMessage{std::move(*c)};
  }
  auto e = decode_event(*kind, payload);
  if (!e) return fail(std::move(e).error());
  return GuiWorkspaceTerminalMessage{std::move(*e)};
}

}  // namespace

std::string encode_gui_base64(const std::vector<std::uint8_t>& bytes) {
  // The length from libsodium counts a terminating NUL: 3 bytes need 4 digits and the NUL, so 5,
  // and the resize below leaves 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), kBase64Variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kBase64Variant);
  out.resize(out.size() - 1);  // the encoder's terminator
  return out;
}

Result<std::vector<std::uint8_t>> decode_gui_base64(std::string_view text) {
  // libsodium 1.0.18 takes every byte from 0x80 up for a digit.
  if (find_non_ascii(text)) return fail(std::string("invalid base64 text"));
  // Room for 3 bytes per whole group of 4 digits, plus 3 for a partial group, so the decoder never
  // runs short and malformed text is refused for its form. "QUJD" gets 6 bytes of room.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // No end pointer: the decoder then refuses anything left over, and it checks the padding
  // and the unused bits itself.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr, kBase64Variant) !=
      0) {
    return fail(std::string("invalid base64 text"));
  }
  // Cuts the spare room down to what was decoded: "QUJD" gives 3 bytes, "QQ==" gives 1.
  out.resize(len);
  return out;
}

Result<std::string> encode_gui_terminal_envelope(std::string_view token, const GuiWorkspaceTerminalMessage& message) {
  LineWriter w;
  w.raw("{\"token\":");
  w.str(token);
  w.raw(",\"message\":{\"direction\":\"");
  // The direction comes from the alternative held, so it cannot disagree with the payload that the
  // visit below writes.
  w.raw(std::holds_alternative<GuiWorkspaceTerminalCommand>(message.body) ? "command" : "event");
  w.raw("\",\"payload\":");
  std::visit([&](const auto& body) { write_payload(w, body); }, message.body);
  // Closes `message` and the envelope; write_payload has closed the payload itself.
  w.raw("}}\n");
  if (w.error) return fail(std::move(*w.error).context("failed to encode workspace terminal line"));
  return std::move(w.out);
}

Result<GuiWorkspaceTerminalEnvelope> decode_gui_terminal_envelope(std::string_view line) {
  if (!is_valid_utf8(line)) return fail(std::string("line is not valid UTF-8"));
  // Trimming takes Unicode white space, a wider set than JSON allows between tokens, but just at
  // the end of the line.
  auto root = json::parse(trim_unicode_space_end(line));
  if (!root) return fail(std::move(root).error());
  if (root->kind != Value::Kind::Object) return fail(std::string("line must be a JSON object"));
  auto top = pick<2>(*root, {"token", "message"});
  if (!top) return fail(std::move(top).error());
  auto token = string_of((*top)[0], "token");
  if (!token) return fail(std::move(token).error());
  auto msg = required((*top)[1], "message");
  if (!msg) return fail(std::move(msg).error());
  if ((*msg)->kind != Value::Kind::Object) return fail(std::string("`message` must be an object"));
  // These pointers lead into `root`, which must therefore stay in scope until the message is
  // built.
  auto inner = pick<2>(**msg, {"direction", "payload"});
  if (!inner) return fail(std::move(inner).error());
  auto direction = string_of((*inner)[0], "direction");
  if (!direction) return fail(std::move(direction).error());
  if (*direction != "command" && *direction != "event") {
    return fail(fmt::format("unknown direction `{}`", *direction));
  }
  auto payload = required((*inner)[1], "payload");
  if (!payload) return fail(std::move(payload).error());
  auto message = decode_gui_terminal_payload(*direction == "command", **payload);
  if (!message) return fail(std::move(message).error());
  // The token is handed back as received; comparing it with the expected one is left to the
  // caller.
  return GuiWorkspaceTerminalEnvelope{std::move(*token), std::move(*message)};
}

}  // namespace qv::gui_bridge
