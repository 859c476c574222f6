/*
 * Splits the child's terminal output into bytes for the local console, bytes for the remote side,
 * and replies to queries the child sent. split_pty_output copies plain text to both sides, cuts
 * out whole sequences with find_control_string_end, and passes them to route_csi or route_string.
 * These pick the destinations from the session's kind, size and palette in OutputFilterState. A
 * sequence cut off at the end of a chunk waits in the state's carry, so chunks must be passed in
 * order with the same state.
 */
#include "session/output_filter.hpp"

#include <charconv>
#include <cstring>
#include <vector>

#include "base/utf8.hpp"
#include "session/control_chars.hpp"

namespace qv::session {

namespace {

// The primary device attributes a VT220-class terminal with ANSI colour reports. Agents wait for
// this answer at start, and no local terminal answers through the pseudo terminal here.
constexpr std::string_view kDeviceAttributes = "\x1b[?62;22c";

// Returns at least one entry, and empty fields are kept: "1;;2" gives three. The views point into
// `params` and must not outlive it.
std::vector<std::string_view> split_params(std::string_view params) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = params.find(';', start);
    out.push_back(params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) return out;
    start = semi + 1;
  }
}

// True for empty text as well, so callers that need a number must test for that themselves.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool digits_and_semicolons(std::string_view s) {
  for (char c : s) {
    if ((c < '0' || c > '9') && c != ';') return false;
  }
  return true;
}

// Private-mode CSI with h/l: (parameters after "?", final byte), else none.
std::optional<std::pair<std::string_view, char>> private_mode(std::string_view csi) {
  if (csi.size() < 4 || csi[2] != '?') return std::nullopt;
  char final_byte = csi.back();
  if (final_byte != 'h' && final_byte != 'l') return std::nullopt;
  // Drops the three bytes ESC [ ? and the final byte: ESC [ ? 25 h yields "25" and 'h'.
  return std::make_pair(csi.substr(3, csi.size() - 4), final_byte);
}

std::string join_private(const std::vector<std::string_view>& params, char final_byte) {
  std::string out = "\x1b[?";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ';';
    out += params[i];
  }
  out += final_byte;
  return out;
}

// The order of the cases matters: the exact queries come before the general rules for private
// modes and for 't', which would otherwise drop 18t unanswered. What no case claims goes to both
// sides.
void route_csi(const OutputFilterState& st, std::string_view seq, FilterOutput& out) {
  std::string_view params = seq.substr(2, seq.size() - 3);
  const char final_byte = seq.back();
  const bool is_private = !params.empty() && params.front() == '?';

  // The local side keeps the screen switch and the remote side does not; focus reporting reaches
  // neither. ESC [ ? 1049 ; 1004 ; 25 h becomes ESC [ ? 1049 ; 25 h locally and ESC [ ? 25 h
  // remotely.
  if (st.tui_agent && is_alt_screen_mode(seq)) {
    if (auto local = drop_focus_reporting_mode(seq)) out.local += *local;
    std::vector<std::string_view> kept;
    for (auto p : split_params(params.substr(1))) {
      if (p != "47" && p != "1047" && p != "1049" && p != "1004") kept.push_back(p);
    }
    if (!kept.empty()) out.remote += join_private(kept, final_byte);
    return;
  }
  if (seq == "\x1b[6n") {
    // A TUI agent gets a fixed position at once; otherwise the query goes to the local side alone.
    // The remote side never sees it.
    if (st.tui_agent) {
      out.replies += "\x1b[1;1R";
    } else {
      out.local += seq;
    }
    return;
  }
  if (seq == "\x1b[?6n") {
    if (st.tui_agent) {
      out.replies += "\x1b[?1;1R";
    } else {
      out.local += seq;
    }
    return;
  }
  if (seq == "\x1b[18t") {
    // Zero rows or columns mean there is no size to report, so the query ends unanswered. The
    // reply puts rows first: 24 rows by 80 columns give ESC [ 8 ; 24 ; 80 t.
    if (st.tui_agent && st.rows != 0 && st.cols != 0) {
      out.replies += "\x1b[8;" + std::to_string(st.rows) + ";" + std::to_string(st.cols) + "t";
    }
    return;
  }
  if (is_private) {
    if (final_byte == 'c') return;
    if (final_byte == 'h' || final_byte == 'l') {
      bool has_focus = false;
      for (auto p : split_params(params.substr(1))) has_focus = has_focus || p == "1004";
      if (has_focus) {
        // The other modes in the sequence survive on both sides; when 1004 was the only one,
        // nothing is written.
        if (auto kept = drop_focus_reporting_mode(seq)) {
          out.local += *kept;
          out.remote += *kept;
        }
        return;
      }
    }
    // A '$' before the final p marks a mode query (DECRQM), which is dropped without a reply.
    if (final_byte == 'p' && params.substr(1).find('$') != std::string_view::npos) return;
  } else {
    if (final_byte == 'c') {
      if (params.empty() || params == "0") {
        out.replies += kDeviceAttributes;
        return;
      }
      if (params == ">") return;
    }
    // Numeric window operations reach neither side, including the title stack pushes and pops that
    // save_window_title and restore_window_title use.
    if (final_byte == 't' && digits_and_semicolons(params)) return;
  }
  out.local += seq;
  out.remote += seq;
}

// Answers the OSC 4 queries of `body` (after "4;"); false when it holds no query at all.
bool answer_palette_queries(std::string_view rest, const PaletteState& palette, std::string& replies) {
  auto parts = split_params(rest);
  bool any_query = false;
  // Parts come in pairs of index and value, and a last part without a partner is ignored.
  // "1;?;7;?" holds two queries and gets two separate replies.
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (all_digits(parts[i]) && parts[i + 1] == "?") any_query = true;
  }
  if (!any_query) return false;
  std::string answer;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string_view index = parts[i];
    if (parts[i + 1] != "?" || index.empty() || !all_digits(index)) continue;
    auto n = parse_u16_param(index);
    // An index above 65535 gets no reply, yet the string still counts as handled.
    if (!n) continue;
    auto rgb = resolve_color_rgb(TerminalColor::indexed(*n), palette, 0);
    answer += "\x1b]4;";
    answer += index;
    answer += ';';
    answer += format_rgb_text(rgb);
    answer += kBel;
  }
  replies += answer;
  return true;
}

void route_string(const OutputFilterState& st, std::string_view seq, bool osc, FilterOutput& out) {
  // Body: between the two-byte introducer and the terminator (BEL or ST).
  std::size_t term_len = seq.back() == kBel ? 1 : 2;
  std::string_view body = seq.substr(2, seq.size() - 2 - term_len);

  if (osc && st.query_palette) {
    if (body == "10;?" || body == "11;?" || body == "12;?") {
      const auto& pal = *st.query_palette;
      // The second digit tells the three queries apart: 10 is the foreground, 11 the background
      // and 12 the cursor.
      const TerminalColor& c = body[1] == '0' ? pal.default_fg : body[1] == '1' ? pal.default_bg : pal.cursor;
      out.replies += format_osc_color_reply(body.substr(0, 2), c, pal);
      return;
    }
    if (body.starts_with("4;") && answer_palette_queries(body.substr(2), *st.query_palette, out.replies)) return;
  }
  if (seq.size() >= 4) {
    // Queries not answered above end here, including colour queries when no palette is set. Passed
    // on, they could draw an answer from a terminal on either side.
    if (seq.substr(2).find(";?") != std::string_view::npos) return;
    if (body.starts_with("+q") || body.starts_with("$q")) return;
  }
  // Titles (OSC 0, 1 and 2) go to the remote side only, because the local window title carries the
  // mode banner.
  if (osc && body.size() >= 2 && body[1] == ';' && (body[0] == '0' || body[0] == '1' || body[0] == '2')) {
    out.remote += seq;
    return;
  }
  out.local += seq;
  out.remote += seq;
}

}  // namespace

// Accepts one leading '+' and leading zeros, so "+5" and "007" are valid; empty text, other signs
// and values above 65535 give none.
std::optional<std::uint16_t> parse_u16_param(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !all_digits(s)) return std::nullopt;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || p != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_alt_screen_mode(std::string_view csi) {
  auto pm = private_mode(csi);
  if (!pm) return false;
  for (auto p : split_params(pm->first)) {
    if (p == "47" || p == "1047" || p == "1049") return true;
  }
  return false;
}

// None means either that `csi` is no private h/l sequence or that nothing but 1004 was in it. Both
// callers here have already checked the form, so for them it means there is nothing left to write.
std::optional<std::string> drop_focus_reporting_mode(std::string_view csi) {
  auto pm = private_mode(csi);
  if (!pm) return std::nullopt;
  std::vector<std::string_view> kept;
  for (auto p : split_params(pm->first)) {
    if (p != "1004") kept.push_back(p);
  }
  if (kept.empty()) return std::nullopt;
  return join_private(kept, pm->second);
}

// Returns the index just past the sequence, npos when its end has not arrived, or 0 when ESC
// starts no kind handled here. A real end is at least pos + 3, so 0 is unambiguous.
std::size_t find_control_string_end(std::string_view data, std::size_t pos) {
  if (pos + 1 >= data.size()) return std::string_view::npos;
  char kind = data[pos + 1];
  if (kind == '[') {
    for (std::size_t j = pos + 2; j < data.size(); ++j) {
      if (data[j] >= 0x40 && data[j] <= 0x7e) return j + 1;
    }
    return std::string_view::npos;
  }
  if (kind == ']' || kind == 'P') {
    for (std::size_t j = pos + 2; j < data.size(); ++j) {
      if (data[j] == kBel) return j + 1;
      // When the data stops between ESC and the backslash, the result is npos, and the caller
      // carries the whole string over to the next chunk.
      if (data[j] == kEsc && j + 1 < data.size() && data[j + 1] == '\\') return j + 2;
    }
    return std::string_view::npos;
  }
  return 0;
}

FilterOutput split_pty_output(OutputFilterState& st, std::string_view chunk) {
  FilterOutput out;
  std::string joined;
  std::string_view data = chunk;
  if (!st.carry.empty()) {
    // `data` becomes a view of `joined`, which therefore has to live until the loop is done.
    joined = std::move(st.carry);
    joined.append(chunk);
    data = joined;
  }
  st.carry.clear();
  if (data.empty()) return out;
  out.local.reserve(data.size());
  out.remote.reserve(data.size());

  std::size_t i = 0;
  while (i < data.size()) {
    const void* hit = std::memchr(data.data() + i, kEsc, data.size() - i);
    std::size_t esc = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data.data()) : data.size();
    if (esc > i) {
      out.local.append(data.substr(i, esc - i));
      out.remote.append(data.substr(i, esc - i));
      i = esc;
      if (i == data.size()) break;
    }
    if (i + 1 == data.size()) {
      st.carry.assign(data.substr(i));
      break;
    }
    std::size_t end = find_control_string_end(data, i);
    if (end == 0) {
      // ESC followed by anything else is an ordinary byte here.
      out.local += kEsc;
      out.remote += kEsc;
      // Moves past the ESC alone, so in ESC ESC [ the second ESC can still start a sequence.
      ++i;
      continue;
    }
    if (end == std::string_view::npos) {
      std::string_view rest = data.substr(i);
      // The limit bounds the memory an unterminated string can hold. Beyond it the bytes go to
      // both sides as they are, and the next chunk starts without a carry.
      if (rest.size() <= kMaxFilterCarry) {
        st.carry.assign(rest);
      } else {
        out.local.append(rest);
        out.remote.append(rest);
      }
      break;
    }
    std::string_view seq = data.substr(i, end - i);
    if (data[i + 1] == '[') {
      route_csi(st, seq, out);
    } else {
      route_string(st, seq, data[i + 1] == ']', out);
    }
    i = end;
  }
  return out;
}

}  // namespace qv::session
