/*
 * Builds one-line key=value diagnostics for terminal patches, snapshots and input, returning the
 * text and writing nothing itself. The patch line joins counts over the patch's operations, the
 * mirror core's state and a scan of the raw bytes for CSI sequences. The input line masks
 * printable text and shows key codes and control bytes.
 */
#include "session/diagnostics.hpp"

#include <fmt/format.h>

namespace qv::session {

namespace {

// Compares whole items of the list, so "?25;1049" matches and "?10490" does not. These three modes
// select the alternate screen.
bool names_alt_mode(std::string_view params) {
  if (!params.empty() && params[0] == '?') params.remove_prefix(1);
  while (true) {
    auto semi = params.find(';');
    auto item = params.substr(0, semi);
    if (item == "47" || item == "1047" || item == "1049") return true;
    if (semi == std::string_view::npos) return false;
    params.remove_prefix(semi + 1);
  }
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string format_hex_preview(std::string_view bytes) {
  return format_hex_preview(bytes, [](std::size_t, unsigned char) { return true; });
}

std::string format_hex_preview(std::string_view bytes, const std::function<bool(std::size_t, unsigned char)>& shown) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t n = bytes.size() < 32 ? bytes.size() : 32;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    auto b = static_cast<unsigned char>(bytes[i]);
    if (shown(i, b)) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += "..";
    }
  }
  if (bytes.size() > 32) out += " ...";
  return out;
}

// Flags add up over the whole input and go by the final byte: r sets the scroll region, S and T
// scroll, h and l switch modes on and off. No state is kept between calls.
RawScan scan_raw_csi(std::string_view raw) {
  RawScan s;
  std::size_t p = 0;
  while (p + 1 < raw.size()) {
    if (raw[p] != '\x1b' || raw[p + 1] != '[') {
      ++p;
      continue;
    }
    std::size_t q = p + 2;
    while (q < raw.size() && !(raw[q] >= 0x40 && raw[q] <= 0x7e)) ++q;
    // A sequence cut off at the end of the input sets no flag.
    if (q >= raw.size()) break;
    char fin = raw[q];
    if (fin == 'r') s.csi_r = true;
    if (fin == 'S' || fin == 'T') s.csi_scroll = true;
    // For ESC[?1049h at p = 0 the final byte is at q = 7, so the five bytes "?1049" are checked.
    if ((fin == 'h' || fin == 'l') && names_alt_mode(raw.substr(p + 2, q - p - 2))) s.alt = true;
    p = q + 1;
  }
  return s;
}

std::string log_terminal_patch_diag(std::string_view kind, std::string_view raw, const mirror::TerminalCore& core,
                                    const proto::TerminalPatchV2& patch) {
  std::uint64_t plain_bytes = 0;
  // The patch is encoded only to measure it; when encoding fails the size is logged as 0.
  if (auto enc = proto::encode_plain_msg(proto::PlainMsg(patch))) plain_bytes = enc->size();
  std::uint64_t append_rows = 0, replace_rows = 0, scroll_ops = 0;
  std::string switch_alt = "None";
  for (const auto& op : patch.ops) {
    // This sums rows, since one append can carry many, while the two counters below count
    // operations.
    if (auto* a = std::get_if<proto::AppendScrollbackOp>(&op)) append_rows += a->row_count();
    if (std::holds_alternative<proto::ReplaceRowOp>(op)) ++replace_rows;
    if (std::holds_alternative<proto::ScrollRegionOp>(op)) ++scroll_ops;
    // With several switches in one patch the last one is reported; "None" means there was none.
    if (auto* s = std::get_if<proto::SwitchAltScreenOp>(&op)) switch_alt = fmt::format("Some({})", bool_text(s->alt));
  }
  auto diag = mirror::collect_snapshot_diag(core);
  auto scan = scan_raw_csi(raw);
  return fmt::format(
      "terminal_patch_diag kind={} bytes={} patch_plain_bytes={} seq={} ops={} append_rows={} replace_rows={} "
      "scroll_region_ops={} switch_alt={} attrs={} core_history={} vt_scrollback={} frozen={} alt={} size={}x{} "
      "raw_csi_r={} raw_csi_scroll={} raw_alt={} raw_preview={}",
      kind, raw.size(), plain_bytes, patch.to_state_seq, patch.ops.size(), append_rows, replace_rows, scroll_ops,
      switch_alt, patch.attrs.size(), diag.core_history, diag.vt_scrollback, bool_text(diag.frozen),
      bool_text(diag.alt), diag.cols, diag.rows, bool_text(scan.csi_r), bool_text(scan.csi_scroll), bool_text(scan.alt),
      format_hex_preview(raw));
}

std::string terminal_snapshot_diag(std::string_view kind, const proto::TerminalSnapshotV2& s,
                                   const mirror::SnapshotDiag& d) {
  return fmt::format(
      "terminal_snapshot_diag kind={} snapshot={} seq={} scrollback_window={} screen_rows={} core_history={} "
      "vt_scrollback={} frozen={} alt={} size={}x{}",
      kind, s.snapshot_id, s.state_seq, s.scrollback_window.size(), s.screen_rows.size(), d.core_history,
      d.vt_scrollback, bool_text(d.frozen), bool_text(d.alt), d.cols, d.rows);
}

std::string terminal_resize_snapshot_diag(std::string_view kind, const proto::TerminalSnapshotV2& s,
                                          const mirror::SnapshotDiag& d) {
  return fmt::format(
      "terminal_resize_snapshot_diag kind={} snapshot={} seq={} scrollback_window={} core_history={} "
      "vt_scrollback={} frozen={} alt={} size={}x{}",
      kind, s.snapshot_id, s.state_seq, s.scrollback_window.size(), d.core_history, d.vt_scrollback,
      bool_text(d.frozen), bool_text(d.alt), d.cols, d.rows);
}

// The whole input must equal one sequence: two arrow keys read together give "other", and so does
// the ESC O form of an arrow.
std::string_view input_control_class(std::string_view b) {
  if (b == "\x1b[A") return "arrow_up";
  if (b == "\x1b[B") return "arrow_down";
  if (b == "\x1b[C") return "arrow_right";
  if (b == "\x1b[D") return "arrow_left";
  if (b == "\x1b[5~") return "page_up";
  if (b == "\x1b[6~") return "page_down";
  return "other";
}

// A dash stands for empty input, so the field is never blank. ESC[A followed by "hi" reads "1B 5B
// 41 .. ..".
std::string input_raw_preview(std::string_view bytes) {
  if (bytes.empty()) return "-";
  // Length of a leading ESC [ ... final or ESC x key sequence: key codes, not text.
  std::size_t seq_len = 0;
  if (bytes[0] == '\x1b') {
    // An ESC before anything but [ or O counts alone, so the character after it is masked if
    // printable.
    seq_len = 1;
    if (bytes.size() > 1 && (bytes[1] == '[' || bytes[1] == 'O')) {
      std::size_t q = 2;
      // Steps over parameter and intermediate bytes to where the final byte should be.
      while (q < bytes.size() && static_cast<unsigned char>(bytes[q]) >= 0x20 &&
             static_cast<unsigned char>(bytes[q]) <= 0x3f)
        ++q;
      // The final byte is included only if it is there: ESC[5~ gives 4, and an unfinished ESC[5
      // gives 3.
      seq_len = q < bytes.size() && bytes[q] >= 0x40 && bytes[q] <= 0x7e ? q + 1 : q;
    }
  }
  // After the key sequence only control bytes and DEL are shown; bytes from 0x80 up are masked as
  // text is.
  return format_hex_preview(bytes,
                            [seq_len](std::size_t i, unsigned char b) { return i < seq_len || b < 0x20 || b == 0x7f; });
}

std::string log_terminal_input_diag(std::string_view kind, std::string_view stream, std::uint64_t seq,
                                    std::string_view bytes, mirror::InputDecision decision) {
  return fmt::format(
      "terminal_input_diag kind={} stream={} input_seq={} decision={} bytes={} control={} raw_preview={}", kind, stream,
      seq, to_string(decision), bytes.size(), input_control_class(bytes), input_raw_preview(bytes));
}

}  // namespace qv::session
