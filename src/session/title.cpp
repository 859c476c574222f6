/*
 * Finds the last complete window title sequence in a chunk of terminal output and keeps it in the
 * slot, introducer and terminator included, so it can be replayed as it stands. The slot's mutex
 * is held only for the store.
 */
#include "session/title.hpp"

#include "platform/console.hpp"

namespace qv::session {

void scan_title_sequences(TitleSlot& slot, std::string_view bytes) {
  std::optional<std::string_view> found;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] != '\x1b') {
      ++i;
      continue;
    }
    if (i + 1 >= bytes.size()) break;
    char kind = bytes[i + 1];
    // These kinds open strings that are skipped whole, so title-like text inside one is not taken
    // for a title.
    if (kind != 'P' && kind != ']' && kind != '^' && kind != '_') {
      ++i;
      continue;
    }
    if (i + 2 >= bytes.size()) break;
    std::size_t end = std::string_view::npos;
    std::size_t term = 0;
    for (std::size_t j = i + 2; j < bytes.size(); ++j) {
      if (bytes[j] == '\x07') {
        end = j + 1;
        term = 1;
        break;
      }
      if (bytes[j] == '\x1b' && j + 1 < bytes.size() && bytes[j + 1] == '\\') {
        end = j + 2;
        term = 2;
        break;
      }
    }
    // An unterminated string ends the scan, but a title found before it is still stored.
    if (end == std::string_view::npos) break;
    // For ESC ]0;hi BEL, end is 7 and term 1, leaving the body "0;hi".
    std::string_view body = bytes.substr(i + 2, end - term - (i + 2));
    if (kind == ']' && body.size() >= 2 && body[1] == ';' && (body[0] == '0' || body[0] == '1' || body[0] == '2')) {
      found = bytes.substr(i, end - i);
    }
    i = end;
  }
  if (found) {
    std::lock_guard lock(slot.mu);
    slot.last_title = std::string(*found);
  }
}

void sync_local_window_title(TitleSlot& slot) {
  sync_local_window_title(slot, [](std::string_view bytes) {
    std::lock_guard lock(platform::stdout_mutex());
    (void)platform::write_stdout(bytes);
  });
}

}  // namespace qv::session
