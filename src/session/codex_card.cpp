/*
 * Finds a box-drawn card in terminal output that arrives in chunks and redraws it for the current
 * column count. reflow_codex_welcome passes ordinary bytes straight through and holds back
 * everything from a ╭ on a visually empty line to the line feed after a ╰. A finished card goes to
 * redraw_card, which refits text lines and border lines separately so that their right edges meet.
 * CodexCardState carries partial corners and cards between calls, so chunks must come in order,
 * and take_held_card_bytes must fetch what is still held when output ends.
 */
#include "session/codex_card.hpp"

#include <utf8proc.h>

#include "session/output_filter.hpp"

namespace qv::session {

namespace {

constexpr std::string_view kTopLeft = "\xE2\x95\xAD";      // ╭
constexpr std::string_view kTopRight = "\xE2\x95\xAE";     // ╮
constexpr std::string_view kBottomLeft = "\xE2\x95\xB0";   // ╰
constexpr std::string_view kBottomRight = "\xE2\x95\xAF";  // ╯
constexpr std::string_view kVertical = "\xE2\x94\x82";     // │
constexpr std::string_view kHorizontal = "\xE2\x94\x80";   // ─
constexpr std::size_t kMaxLine = 4096;
// A card that already holds this many bytes is given up at the next byte and passed on unchanged,
// so a corner with no matching bottom cannot hold output back without end.
constexpr std::size_t kMaxCard = 32768;

// Length of the escape sequence at `pos` as the card code sees it: CSI to its final byte, OSC and
// DCS to BEL or ST, any other ESC pair two bytes; 0 when it has no end (the ESC is then text).
std::size_t sequence_length(std::string_view s, std::size_t pos) {
  if (pos + 1 >= s.size()) return 0;
  std::size_t end = find_control_string_end(s, pos);
  if (end == std::string_view::npos) return 0;
  if (end == 0) return 2;
  return end - pos;
}

bool is_sgr(std::string_view seq) { return seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm'; }

// Bytes outside a card leave through here, which keeps st.line equal to the start of the current
// line: after "ab\ncd" it holds "cd". The test for a card's start depends on that.
void pass_on(CodexCardState& st, std::string_view bytes, std::string& out) {
  out.append(bytes);
  std::size_t nl = bytes.rfind('\n');
  if (nl != std::string_view::npos) {
    st.line.clear();
    st.seen_newline = true;
    bytes.remove_prefix(nl + 1);
  }
  if (st.line.size() < kMaxLine) st.line.append(bytes.substr(0, kMaxLine - st.line.size()));
}

// The last CSI H/f in `line` puts the cursor at row 1, column 1.
bool cursor_homed(std::string_view line) {
  std::optional<std::string_view> last;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b' || i + 1 >= line.size() || line[i + 1] != '[') continue;
    std::size_t end = find_control_string_end(line, i);
    if (end == std::string_view::npos) break;
    char f = line[end - 1];
    // Keeps only the parameters between the bracket and the final byte: ESC[1;1H at i = 0 has end
    // = 6, so substr(2, 3) gives "1;1".
    if (f == 'H' || f == 'f') last = line.substr(i + 2, end - i - 3);
    i = end - 1;
  }
  if (!last) return false;
  std::string_view params = *last;
  std::size_t semi = params.find(';');
  if (semi != std::string_view::npos && params.find(';', semi + 1) != std::string_view::npos) return false;
  std::string_view row = params.substr(0, semi);
  std::string_view col = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
  // A missing parameter means 1, so ESC[H, ESC[;H and ESC[1;1H all count as home, while ESC[2;1H
  // does not.
  return (row.empty() || row == "1") && (col.empty() || col == "1");
}

std::string_view strip_line_ending(std::string_view line, std::string_view& ending) {
  if (line.ends_with("\r\n")) {
    ending = line.substr(line.size() - 2);
    return line.substr(0, line.size() - 2);
  }
  if (line.ends_with("\n")) {
    ending = line.substr(line.size() - 1);
    return line.substr(0, line.size() - 1);
  }
  ending = {};
  return line;
}

std::size_t char_width(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w > 0 ? static_cast<std::size_t>(w) : 0;
}

// Needs cols of at least 2, or the limit wraps around; the caller redraws only from 4 up. With 80
// columns the left border and text fill 78 cells and the new right border is the 79th, which
// leaves the last column free.
std::string redraw_content_line(std::string_view line, std::size_t cols) {
  std::string_view ending;
  std::string_view body = strip_line_ending(line, ending);
  const std::size_t limit = cols - 2;
  std::string out;
  std::size_t width = 0;
  bool seen_visible = false;
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '\x1b') {
      if (std::size_t len = sequence_length(body, i); len > 0) {
        std::string_view seq = body.substr(i, len);
        // Colours are kept, but other sequences are dropped: a cursor move would make the counted
        // width wrong.
        if (is_sgr(seq)) out += seq;
        i += len;
        continue;
      }
    }
    auto ch = decode_utf8_char(body.substr(i));
    if (!ch) {
      out += body[i];
      ++i;
      continue;
    }
    auto [cp, len] = *ch;
    std::size_t w = char_width(cp);
    if (seen_visible && body.substr(i, len) == kVertical) break;  // the old right border
    // A wide character is never split: at width 77 of 78 a two-cell one ends the text and one
    // space fills the gap. This check also keeps limit - width from wrapping below.
    if (width + w > limit) break;
    out.append(body.substr(i, len));
    width += w;
    seen_visible = seen_visible || w > 0;
    i += len;
  }
  out.append(limit - width, ' ');
  // The reset ends colours the text left open, whose own reset may have been cut off with the
  // tail.
  out += "\x1b[0m\x1b[2m";
  out += kVertical;
  out += "\x1b[0m";
  out += ending;
  return out;
}

std::string redraw_card(std::string_view card, std::size_t cols) {
  std::string out = "\r";
  std::size_t start = 0;
  while (start < card.size()) {
    std::size_t nl = card.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(card.substr(start));
      break;
    }
    std::string_view line = card.substr(start, nl + 1 - start);
    start = nl + 1;
    // The line is classified by its visible text, so colour sequences before the border do not
    // hide it.
    std::string text = strip_ansi_to_text(line);
    std::string_view t = text;
    if (t.starts_with(kVertical)) {
      out += redraw_content_line(line, cols);
    } else if (t.starts_with(kTopLeft)) {
      out += build_card_border_line(line, cols - 1, kTopLeft, kTopRight);
    } else if (t.starts_with(kBottomLeft)) {
      out += build_card_border_line(line, cols - 1, kBottomLeft, kBottomRight);
    } else {
      out.append(line);
    }
  }
  return out;
}

}  // namespace

// An ESC whose sequence has no end is not skipped as a sequence, and spaces count as text too.
std::string strip_ansi_to_text(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b' && i + 1 < s.size()) {
      if (std::size_t len = sequence_length(s, i); len > 0) {
        i += len;
        continue;
      }
    }
    if (s[i] == '\r') {
      ++i;
      continue;
    }
    if (s[i] == '\n') {
      out += '\n';
      ++i;
      continue;
    }
    if (auto ch = decode_utf8_char(s.substr(i))) {
      out.append(s.substr(i, ch->second));
      i += ch->second;
    } else {
      ++i;
    }
  }
  return out;
}

// Only the colours before the corner survive; the rest is rebuilt. Width 79 gives 77 horizontal
// bars between the corners, and a width below 2 still gives both corners.
std::string build_card_border_line(std::string_view line, std::size_t width, std::string_view left,
                                   std::string_view right) {
  std::string_view ending;
  std::string_view body = strip_line_ending(line, ending);
  std::string out;
  std::size_t i = 0;
  while (i < body.size() && body[i] == '\x1b') {
    std::size_t len = sequence_length(body, i);
    if (len == 0) break;
    std::string_view seq = body.substr(i, len);
    if (is_sgr(seq)) out += seq;
    i += len;
  }
  out += left;
  for (std::size_t k = 0; k + 2 < width; ++k) out += kHorizontal;
  out += right;
  out += "\x1b[0m";
  out += ending;
  return out;
}

std::string reflow_codex_welcome(CodexCardState& st, std::string_view chunk, std::uint16_t cols) {
  if (!st.enabled) return std::string(chunk);
  std::string out;
  out.reserve(chunk.size() + 16);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char b = chunk[i];
    if (!st.collecting && st.lookahead.empty() && b != kTopLeft[0]) {
      // Nothing can start a card before the next lead byte of the corner: pass the run whole.
      std::size_t next = chunk.find(kTopLeft[0], i);
      if (next == std::string_view::npos) next = chunk.size();
      pass_on(st, chunk.substr(i, next - i), out);
      // The loop's own increment then lands on the lead byte itself.
      i = next - 1;
      continue;
    }
    if (!st.collecting) {
      st.lookahead += b;
      // Releases bytes from the front until the rest can still begin the corner. E2 followed by 94
      // lets both go, while E2 E2 lets the first go and holds the second.
      while (!st.lookahead.empty() && !kTopLeft.starts_with(st.lookahead)) {
        pass_on(st, std::string_view(st.lookahead).substr(0, 1), out);
        st.lookahead.erase(0, 1);
      }
      if (st.lookahead == kTopLeft) {
        // Text before the corner rules a card out. On the very first line, where no line feed has
        // been seen, the cursor must also have been sent home.
        bool starts = strip_ansi_to_text(st.line).empty() && (st.seen_newline || cursor_homed(st.line));
        if (starts) {
          st.card = std::move(st.lookahead);
          st.collecting = true;
        } else {
          pass_on(st, st.lookahead, out);
        }
        st.lookahead.clear();
      }
      continue;
    }
    std::size_t before = st.card.size();
    st.card += b;
    if (std::string_view(st.card).ends_with(kBottomLeft)) st.card_has_bottom = true;
    if (before >= kMaxCard) {
      std::string card = std::move(st.card);
      st.card.clear();
      st.collecting = false;
      st.card_has_bottom = false;
      pass_on(st, card, out);
      continue;
    }
    if (b == '\n' && before >= 2 && st.card_has_bottom) {
      // The title must appear as unbroken bytes; other boxes leave exactly as they came.
      if (before > 10 && st.card.find("OpenAI Codex") != std::string::npos) {
        out += cols >= 4 ? redraw_card(st.card, cols) : st.card;
        ++st.cards_normalized;
      } else {
        out += st.card;
      }
      // Card bytes bypass pass_on, so the line state is set here as its closing line feed would
      // have left it.
      st.card.clear();
      st.card_has_bottom = false;
      st.line.clear();
      st.collecting = false;
      st.seen_newline = true;
    }
  }
  return out;
}

// At most one of the two strings is filled, since lookahead is emptied when collecting starts.
std::string take_held_card_bytes(CodexCardState& st) {
  std::string held = std::move(st.lookahead);
  held += st.card;
  st.lookahead.clear();
  st.card.clear();
  st.card_has_bottom = false;
  st.collecting = false;
  return held;
}

}  // namespace qv::session
