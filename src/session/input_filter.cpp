#include "session/input_filter.hpp"

#include <algorithm>

#include "session/control_chars.hpp"

namespace qv::session {
namespace {

bool all_of(std::string_view s, std::string_view allowed) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

// Replies and reports the local terminal sends on its own; the user never types them.
bool is_terminal_report(std::string_view params, char final_byte) {
  if (params.empty()) return final_byte == 'I' || final_byte == 'O';
  switch (final_byte) {
    case 'c': return params[0] == '>' || params[0] == '?';
    case 't': return all_of(params, "0123456789;");
    case 'x': return all_of(params, "0123456789 !\"$';>?");
    case 'y': return params[0] == '?';
    default: return false;
  }
}

struct Scan {
  FilteredInput out;
  std::size_t carry_from = std::string_view::npos;  // offset of the unfinished sequence
};

// `plain_first`: the ESC at offset 0 is a key press, not the start of a sequence.
Scan scan(std::string_view d, bool plain_first) {
  Scan s;
  std::size_t p = 0;
  const std::size_t n = d.size();
  while (p < n) {
    const char c = d[p];
    if (c == kBel) {
      ++s.out.ctrl_g;
      ++p;
      continue;
    }
    if (c != kEsc || (plain_first && p == 0)) {
      s.out.kept += c;
      ++p;
      continue;
    }
    if (p + 1 == n) {
      s.carry_from = p;
      break;
    }
    const char next = d[p + 1];
    if (next == 'P' || next == ']' || next == '^' || next == '_') {
      std::size_t q = p + 2;
      std::size_t end = std::string_view::npos;
      while (q < n) {
        if (d[q] == kBel) {
          end = q + 1;
          break;
        }
        if (d[q] == kEsc && q + 1 < n && d[q + 1] == '\\') {
          end = q + 2;
          break;
        }
        ++q;
      }
      if (end == std::string_view::npos) {
        s.carry_from = p;
        break;
      }
      p = end;
      continue;
    }
    if (next == '[') {
      std::size_t q = p + 2;
      while (q < n && !(d[q] >= 0x40 && d[q] <= 0x7e)) ++q;
      if (q == n) {
        s.carry_from = p;
        break;
      }
      if (!is_terminal_report(d.substr(p + 2, q - p - 2), d[q])) s.out.kept.append(d.substr(p, q + 1 - p));
      p = q + 1;
      continue;
    }
    s.out.kept += kEsc;
    ++p;
  }
  return s;
}

void append(FilteredInput& into, FilteredInput from) {
  into.kept += from.kept;
  into.ctrl_g += from.ctrl_g;
}

// Scans `d` (the old carry, if any, then new bytes) and stores what stays unfinished. A carry
// over the size bound is released byte by byte until what remains fits.
FilteredInput run(ConsoleInputFilter& f, std::string d, bool plain_first, bool carry_was_first,
                  InputClock::time_point now) {
  FilteredInput out;
  bool keep_since = carry_was_first && !plain_first;
  for (;;) {
    Scan s = scan(d, plain_first);
    append(out, std::move(s.out));
    if (s.carry_from == std::string_view::npos) {
      f.carry.clear();
      f.since.reset();
      return out;
    }
    if (s.carry_from != 0) keep_since = false;
    std::string rest = d.substr(s.carry_from);
    if (rest.size() <= kHeldSequenceMaxBytes) {
      f.carry = std::move(rest);
      if (!keep_since || !f.since) f.since = now;
      return out;
    }
    d = std::move(rest);
    plain_first = true;
    keep_since = false;
  }
}

}  // namespace

std::optional<InputClock::time_point> filter_deadline(const ConsoleInputFilter& filter) {
  if (filter.carry.empty() || !filter.since) return std::nullopt;
  return *filter.since + (filter.carry.size() == 1 ? std::chrono::milliseconds(kLoneEscDelay) : kHeldSequenceMaxAge);
}

FilteredInput filter_console_input(ConsoleInputFilter& filter, std::string_view bytes, InputClock::time_point now) {
  auto deadline = filter_deadline(filter);
  // A lone ESC still waits for what follows within its delay; anything else older than its
  // bound is released first.
  bool stale = deadline && now >= *deadline;
  bool had_carry = !filter.carry.empty();
  std::string d = std::move(filter.carry);
  d.append(bytes);
  return run(filter, std::move(d), stale, had_carry, now);
}

FilteredInput flush_console_input(ConsoleInputFilter& filter, InputClock::time_point now) {
  auto deadline = filter_deadline(filter);
  if (!deadline || now < *deadline) return {};
  std::string d = std::move(filter.carry);
  return run(filter, std::move(d), true, false, now);
}

}  // namespace qv::session
