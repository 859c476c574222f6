/*
 * Polls the host's size file on a timer and passes on a size that differs from the last one seen.
 * Each period reads the file afresh and resize_watch_step compares it; content that is missing or
 * does not parse changes nothing, so the last size stands until a later poll.
 */
#include "gui_bridge/resize_watcher.hpp"

#include <fcntl.h>

#include <condition_variable>
#include <mutex>

#include "base/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"

namespace qv::gui_bridge {

std::optional<TermSize> resize_watch_step(const std::optional<std::string>& content, TermSize& last_seen) {
  if (!content) return std::nullopt;
  auto size = parse_gui_size_text(*content);
  if (!size || *size == last_seen) return std::nullopt;
  last_seen = *size;
  return size;
}

std::optional<std::string> read_resize_file(const std::filesystem::path& path) {
  // Without blocking and only when regular: a FIFO in the file's place would stop the watcher
  // for good. The path is the host's and may be a link.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto info = platform::file_info_fd(fd.get());
  if (!info || info->type != platform::FileType::Regular) return std::nullopt;
  // Asks for one byte past the limit, so that a larger file shows itself: 4096 bytes pass and 4097
  // are refused.
  auto bytes = platform::read_up_to(fd.get(), kMaxResizeFileBytes + 1, 64);
  if (!bytes || bytes->size() > kMaxResizeFileBytes) return std::nullopt;
  std::string content(bytes->begin(), bytes->end());
  if (!is_valid_utf8(content)) return std::nullopt;
  return content;
}

void resize_file_watcher(const std::filesystem::path& path, TermSize last_seen, const ResizeWatchOptions& options,
                         std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is false throughout, so a stray wake-up cannot cut the period short; only a
      // stop request ends the wait early.
      if (cv.wait_for(lock, stop, options.period, [] { return false; }) || stop.stop_requested()) return;
    }
    if (auto size = resize_watch_step(read_resize_file(path), last_seen)) options.store(*size);
  }
}

}  // namespace qv::gui_bridge
