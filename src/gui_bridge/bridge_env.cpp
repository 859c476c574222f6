/*
 * Reads the host's settings from the environment and formats the size report sent back to it. Each
 * reader goes through read_unicode_var and turns unusable input into an empty optional, so callers
 * need a single test. Sizes from variables and from the resize file share parse_gui_u16 and the
 * rule that neither side may be zero.
 */
#include "gui_bridge/bridge_env.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "gui_bridge/text.hpp"
#include "platform/console.hpp"

namespace qv::gui_bridge {

namespace {

bool keeps_session_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> read_unicode_var(std::string_view name, const Env& env) {
  auto v = env.get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool gui_bridge_enabled(const Env& env) {
  auto v = read_unicode_var(kBridgeVar, env);
  if (!v) return false;
  return *v == "1" || equal_ignoring_ascii_case(*v, "pipe");
}

// "+080" gives 80; "", "+", "++5" and "-1" give nothing.
std::optional<std::uint16_t> parse_gui_u16(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the sum from overflowing: value is at most 65535 before the
    // next step, so it reaches at most 655359. Long runs of leading zeros stay valid.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_gui_env_u16(std::string_view name, const Env& env) {
  auto v = read_unicode_var(name, env);
  if (!v) return std::nullopt;
  return parse_gui_u16(trim_unicode_white_space(*v));
}

std::optional<TermSize> read_gui_env_size(const Env& env) {
  auto cols = read_gui_env_u16(kColsVar, env);
  auto rows = read_gui_env_u16(kRowsVar, env);
  if (!cols || !rows || *cols == 0 || *rows == 0) return std::nullopt;
  return TermSize{*cols, *rows};
}

std::string sanitize_gui_session_id(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The limit counts kept characters, not input bytes, so dropped ones use up none of it.
    if (out.size() == kMaxSessionIdChars) break;
    // Bytes of multi-byte characters are never ASCII, so they drop out here as whole characters.
    if (keeps_session_id_char(c)) out.push_back(c);
  }
  return out;
}

std::optional<std::string> gui_session_id(const Env& env) {
  auto v = read_unicode_var(kSessionIdVar, env);
  if (!v) return std::nullopt;
  std::string id = sanitize_gui_session_id(*v);
  // An id made up only of dropped characters counts as absent.
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<TermSize> parse_gui_size_text(std::string_view text) {
  auto tokens = split_unicode_space(text, 2);
  if (tokens.size() < 2) return std::nullopt;
  auto cols = parse_gui_u16(tokens[0]);
  auto rows = parse_gui_u16(tokens[1]);
  if (!cols || !rows || *cols == 0 || *rows == 0) return std::nullopt;
  return TermSize{*cols, *rows};
}

std::optional<TermSize> GuiSizeWord::current() const {
  // Loaded once, so both halves come from the same store. 120 by 40 is held as 7864360: shifted
  // right by 16 it gives 120, and the low half is 40.
  std::uint32_t w = raw();
  TermSize s{static_cast<std::uint16_t>(w >> 16), static_cast<std::uint16_t>(w & 0xFFFF)};
  if (s.cols == 0 || s.rows == 0) return std::nullopt;
  return s;
}

std::string format_gui_size_report(std::uint16_t cols, std::uint16_t rows) {
  return fmt::format("\x1b]9780;{};{}\x07", cols, rows);
}

void write_to_stdout(std::string_view bytes) {
  std::lock_guard lock(platform::stdout_mutex());
  (void)platform::write_stdout(bytes);
}

void write_gui_size_report(std::uint16_t cols, std::uint16_t rows, const ConsoleSink& sink) {
  sink(format_gui_size_report(cols, rows));
}

void report_gui_pty_size(std::uint16_t cols, std::uint16_t rows, const ConsoleSink& sink, const Env& env) {
  // Bridge mode is looked up on each call, after the cheaper zero test.
  if (cols == 0 || rows == 0 || !gui_bridge_enabled(env)) return;
  write_gui_size_report(cols, rows, sink);
}

}  // namespace qv::gui_bridge
