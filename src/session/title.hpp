#pragma once
// The child's last window title, kept so a notice the program writes into the title can be undone.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

struct TitleSlot {
  std::mutex mu;
  std::optional<std::string> last_title;  // whole sequence as received, terminator included
  std::atomic<bool> notice_shown{false};
};

// Records the last complete OSC 0/1/2 title sequence found in `bytes`.
void scan_title_sequences(TitleSlot& slot, std::string_view bytes);

// When a notice is shown, writes the last title (or an empty title) to `write` and clears the
// flag. `write` gets the bytes to put on the local terminal.
template <class Write>
void sync_local_window_title(TitleSlot& slot, Write&& write) {
  if (!slot.notice_shown.exchange(false)) return;
  std::optional<std::string> title;
  {
    std::lock_guard lock(slot.mu);
    title = slot.last_title;
  }
  write(title ? std::string_view(*title) : std::string_view("\x1b]2;\x07"));
}

// Writes to the program's standard output under its lock.
void sync_local_window_title(TitleSlot& slot);

}  // namespace qv::session
