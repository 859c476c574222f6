#include "session/output_pump.hpp"

#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "base/log.hpp"
#include "platform/console.hpp"
#include "session/codex_card.hpp"
#include "session/diagnostics.hpp"
#include "session/output_filter.hpp"

namespace qv::session {

int write_local_console(std::string_view bytes) {
  std::lock_guard lock(platform::stdout_mutex());
  return platform::write_stdout(bytes);
}

namespace {

// Answers are queued, never waited for: this thread must keep reading, or a child that writes
// while it does not read its input would block both sides.
Result<void> write_replies(OutputPumpInputs& in, std::string replies, bool log) {
  if (replies.empty() || !in.input) return {};
  std::size_t n = replies.size();
  switch (in.input->try_push(std::move(replies))) {
    case PtyInput::Queued::Yes:
      if (log) qv::write_log_line("INFO", fmt::format("answered terminal query with {} bytes", n));
      return {};
    case PtyInput::Queued::Full:
      // Behind that much unread input the answer would come too late to mean anything.
      qv::write_log_line("WARN", fmt::format("dropped a {}-byte answer to a terminal query: the child is not "
                                             "reading its input",
                                             n));
      return {};
    case PtyInput::Queued::Ended: break;
  }
  return fail(in.input->failure().value_or(Error("pty input closed")));
}

Result<void> write_local(OutputPumpInputs& in, const std::string& local) {
  if (local.empty()) return {};
  if (in.output_failure && in.output_failure->error() != 0) return {};
  // Followed before they are written: a stop in between switches off at most a mode that is not
  // on yet, never leaves one on.
  if (in.local_modes) in.local_modes->feed(local);
  if (int err = in.write_local(local); err != 0) {
    // The run ends on it (wait_for_child); until the child is gone its output is still read.
    if (in.output_failure) {
      in.output_failure->report(err);
      return {};
    }
    return fail(std::string("write stdout: ") + std::strerror(err));
  }
  if (in.delivered) in.delivered->fetch_add(local.size(), std::memory_order_relaxed);
  if (in.title) scan_title_sequences(*in.title, local);
  return {};
}

}  // namespace

Result<void> pty_output_pump(OutputPumpInputs in) {
  if (!in.write_local) in.write_local = write_local_console;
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
      const auto size = in.size->load();
      filter.cols = size.cols;
      filter.rows = size.rows;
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
      qv::write_log_line("INFO",
                         fmt::format("PTY output filtered: local={} remote={}", out.local.size(), out.remote.size()));
      first = false;
    }
    // Answers first, so the child is not kept waiting behind the console or the app.
    if (auto r = write_replies(in, std::move(out.replies), true); !r) return r;
    if (auto r = write_local(in, out.local); !r) return r;
    if (!out.remote.empty() && in.send_remote) {
      const std::size_t queued = out.remote.size();
      if (!in.send_remote(std::move(out.remote))) return {};
      if (in.delivered) in.delivered->fetch_add(queued, std::memory_order_relaxed);
    }
  }

  // End of output: what the card reflow held back is delivered; an unfinished escape sequence
  // held by the filter is not.
  std::string held = take_held_card_bytes(card);
  if (!held.empty()) {
    FilterOutput out = split_pty_output(filter, held);
    if (auto r = write_replies(in, std::move(out.replies), false); !r) return r;
    if (auto r = write_local(in, out.local); !r) return r;
    if (!out.remote.empty() && in.send_remote) (void)in.send_remote(std::move(out.remote));
  }
  return {};
}

}  // namespace qv::session
