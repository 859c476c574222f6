#pragma once
// The resize-file watcher: the GUI host rewrites a small file whenever its terminal view changes
// size; a thread of ours polls it and stores each new size in the host's size word. It never
// resizes anything itself: the session reads the word when it next needs the host's size.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "gui_bridge/bridge_env.hpp"

namespace qv::gui_bridge {

// The file holds two numbers and a line end; anything larger is not a resize file and is
// skipped like an unreadable one.
inline constexpr std::size_t kMaxResizeFileBytes = 4096;

struct ResizeWatchOptions {
  std::chrono::milliseconds period{150};
  // Where a new size goes.
  std::function<void(TermSize)> store;
};

// One poll: the file's content (none when it could not be read as UTF-8 text) against the last
// size seen. Gives the size to store, and remembers it as the last seen, only when the content
// parses to a pair other than the last seen.
std::optional<TermSize> resize_watch_step(const std::optional<std::string>& content, TermSize& last_seen);

// The file's content when it exists, is a regular file (a FIFO or device is never opened for
// long: the open does not block), is at most kMaxResizeFileBytes and is valid UTF-8.
std::optional<std::string> read_resize_file(const std::filesystem::path& path);

// Sleeps one period, polls, and again, until `stop` is requested. The first read comes one
// period after the start, so a file that already holds the starting size stores nothing.
void resize_file_watcher(const std::filesystem::path& path, TermSize last_seen, const ResizeWatchOptions& options,
                         std::stop_token stop);

}  // namespace qv::gui_bridge
