#include "session/output_pump.hpp"

#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "base/log.hpp"
#include "platform/console.hpp"
#include "session/codex_card.hpp"
#include "session/diag.hpp"
#include "session/output_filter.hpp"

namespace qv::session {

namespace {

int write_stdout_locked(std::string_view bytes) {
  std::lock_guard lock(platform::stdout_mutex());
  return platform::write_stdout(bytes);
}

Result<void> write_replies(OutputPumpInputs& in, const std::string& replies, bool log) {
  if (replies.empty() || !in.writer) return {};
  std::lock_guard lock(in.writer->mu);
  if (auto r = in.writer->writer.write_all(replies); !r) return r;
  if (auto r = in.writer->writer.flush(); !r) return r;
  if (log) qv::write_log_line("INFO", fmt::format("answered terminal query with {} bytes", replies.size()));
  return {};
}

Result<void> write_local(OutputPumpInputs& in, const std::string& local) {
  if (local.empty()) return {};
  if (int err = in.write_local(local); err != 0) return fail(std::string("write stdout: ") + std::strerror(err));
  if (in.title) scan_title_sequences(*in.title, local);
  return {};
}

}  // namespace

Result<void> pty_output_pump(OutputPumpInputs in) {
  if (!in.write_local) in.write_local = write_stdout_locked;
  std::vector<std::uint8_t> buf(8192, 0);
  CodexCardState card;
  card.enabled = in.codex_card;
  OutputFilterState filter;
  filter.query_palette = in.query_palette;
  filter.tui_agent = in.tui_agent;
  bool first = true;

  for (;;) {
    auto n = in.reader.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view raw(reinterpret_cast<const char*>(buf.data()), *n);
    if (first) {
      qv::write_log_line("INFO", fmt::format("PTY output first read: {} bytes raw={}", *n, format_hex_preview(raw)));
    }
    if (in.size) {
      filter.cols = in.size->cols.load();
      filter.rows = in.size->rows.load();
    }
    std::string reflowed = reflow_codex_welcome(card, raw, filter.cols);
    if (card.cards_normalized != 0) {
      qv::write_log_line("INFO", fmt::format("codex welcome: normalized {} card(s) to {} columns",
                                              card.cards_normalized, filter.cols));
      card.cards_normalized = 0;
    }
    if (in.track_mouse && in.mouse) {
      std::lock_guard lock(in.mouse->mu);
      track_mouse_modes(in.mouse->state, reflowed);
    }
    FilterOutput out = split_pty_output(filter, reflowed);
    if (first) {
      qv::write_log_line("INFO", fmt::format("PTY output filtered: local={} remote={}", out.local.size(), out.remote.size()));
      first = false;
    }
    // Answers first, so the child is not kept waiting behind the console or the app.
    if (auto r = write_replies(in, out.replies, true); !r) return r;
    if (auto r = write_local(in, out.local); !r) return r;
    if (!out.remote.empty() && in.send_remote && !in.send_remote(std::move(out.remote))) return {};
  }

  // End of output: what the card reflow held back is delivered; an unfinished escape sequence
  // held by the filter is not.
  std::string held = take_held_card_bytes(card);
  if (!held.empty()) {
    FilterOutput out = split_pty_output(filter, held);
    if (auto r = write_replies(in, out.replies, false); !r) return r;
    if (auto r = write_local(in, out.local); !r) return r;
    if (!out.remote.empty() && in.send_remote) (void)in.send_remote(std::move(out.remote));
  }
  return {};
}

}  // namespace qv::session
