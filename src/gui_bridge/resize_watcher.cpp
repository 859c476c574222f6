#include "gui_bridge/resize_watcher.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"

namespace qv::gui_bridge {

std::optional<GuiSize> resize_watch_step(const std::optional<std::string>& content, GuiSize& last_seen) {
  if (!content) return std::nullopt;
  auto size = parse_gui_size_text(*content);
  if (!size || *size == last_seen) return std::nullopt;
  last_seen = *size;
  return size;
}

std::optional<std::string> read_resize_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(kMaxResizeFileBytes + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (in.bad()) return std::nullopt;
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (content.size() > kMaxResizeFileBytes || !is_valid_utf8(content)) return std::nullopt;
  return content;
}

void resize_file_watcher(const std::filesystem::path& path, GuiSize last_seen, const ResizeWatchOptions& options,
                         std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, options.period, [] { return false; }) || stop.stop_requested()) return;
    }
    if (auto size = resize_watch_step(read_resize_file(path), last_seen)) options.store(*size);
  }
}

void start_resize_file_thread(std::filesystem::path path, std::uint16_t cols, std::uint16_t rows) {
  // Detached on purpose: the watcher lives as long as the process. It owns everything it uses
  // apart from the size word, which is never destroyed.
  std::thread([path = std::move(path), cols, rows] {
    resize_file_watcher(path, GuiSize{cols, rows}, ResizeWatchOptions{}, std::stop_token{});
  }).detach();
}

}  // namespace qv::gui_bridge
