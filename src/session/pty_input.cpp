#include "session/pty_input.hpp"

#include <span>

namespace qv::session {

Result<std::shared_ptr<PtyInput>> PtyInput::start(platform::PtyWriter writer, std::size_t backlog_limit) {
  auto stop = platform::WakeEvent::create();
  if (!stop) return fail(stop.error());
  std::shared_ptr<PtyInput> input(new PtyInput(std::move(writer), std::move(*stop), backlog_limit));
  input->thread_ = std::thread([raw = input.get()] { raw->run(); });
  return input;
}

PtyInput::PtyInput(platform::PtyWriter writer, platform::WakeEvent stop, std::size_t limit)
    : writer_(std::move(writer)), stop_(std::move(stop)), limit_(limit) {}

PtyInput::~PtyInput() {
  close();
  if (thread_.joinable()) thread_.join();
}

PtyInput::Queued PtyInput::try_push(std::string bytes) { return try_take(bytes); }

PtyInput::Queued PtyInput::try_take(std::string& bytes) {
  if (bytes.empty()) return Queued::Yes;
  {
    std::lock_guard lock(mu_);
    if (ended_) return Queued::Ended;
    if (backlog_ >= limit_) return Queued::Full;
    if (!take(std::move(bytes))) return Queued::Yes;
  }
  changed_.notify_all();
  return Queued::Yes;
}

bool PtyInput::push_wait(std::string bytes) {
  if (bytes.empty()) return true;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ended_ || backlog_ < limit_; });
    if (ended_) return false;
    if (!take(std::move(bytes))) return true;
  }
  changed_.notify_all();
  return true;
}

std::size_t PtyInput::backlog() {
  std::lock_guard lock(mu_);
  return backlog_;
}

std::optional<Error> PtyInput::failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

void PtyInput::on_room(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  on_room_ = std::move(wake);
}

void PtyInput::close() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    queue_.clear();
    backlog_ = 0;
  }
  stop_.signal();
  changed_.notify_all();
}

bool PtyInput::take(std::string bytes) {
  if (backlog_ == 0) {
    // A failed write leaves the bytes to the writer thread, which meets the same failure and
    // reports it as for any chunk: producers see writing end the same way either way.
    auto n = writer_.write_now(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (n && *n > 0) bytes.erase(0, *n);
  }
  if (bytes.empty()) return false;
  backlog_ += bytes.size();
  queue_.push_back(std::move(bytes));
  return true;
}

void PtyInput::run() {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return ended_ || !queue_.empty(); });
      if (ended_) return;
      // Stays counted in the backlog until it is written.
      chunk = std::move(queue_.front());
      queue_.pop_front();
    }
    auto written =
        writer_.write_all_unless(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()), stop_);
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      bool was_full = backlog_ >= limit_;
      if (!written) {
        failure_ = written.error();
        ended_ = true;
        queue_.clear();
        backlog_ = 0;
        wake = on_room_;
      } else if (*written && !ended_) {
        backlog_ -= chunk.size();
        if (was_full && backlog_ < limit_) wake = on_room_;
      }
    }
    changed_.notify_all();
    if (wake) wake();
    if (!written || !*written) return;
  }
}

}  // namespace qv::session
