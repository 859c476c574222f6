#include "session/pty_input.hpp"

#include <span>
#include <utility>

namespace qv::session {

namespace {

std::span<const std::uint8_t> byte_span(const std::string& bytes) {
  return std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

SignalKeyCut cut_signal_keys(std::string_view bytes, const platform::LineSignalKeys& line) {
  SignalKeyCut cut;
  std::size_t after_last = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (line.signal_of(bytes[i]) == 0) continue;
    cut.keys.push_back(bytes[i]);
    after_last = i + 1;
  }
  if (cut.keys.empty()) {
    cut.input.assign(bytes);
    return cut;
  }
  cut.discard = !line.noflsh;
  if (cut.discard) {
    cut.input.assign(bytes.substr(after_last));
  } else {
    for (char c : bytes)
      if (line.signal_of(c) == 0) cut.input.push_back(c);
  }
  return cut;
}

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

PtyInput::Queued PtyInput::offer(Lane& lane, std::string& bytes) {
  if (bytes.empty()) return Queued::Yes;
  {
    std::lock_guard lock(mu_);
    if (ended_) return Queued::Ended;
    if (lane.backlog >= limit_) return Queued::Full;
    if (!take(lane, std::move(bytes))) return Queued::Yes;
  }
  changed_.notify_all();
  return Queued::Yes;
}

PtyInput::Queued PtyInput::try_push(std::string bytes) { return offer(local_, bytes); }

PtyInput::Queued PtyInput::try_take(std::string& bytes) { return offer(app_, bytes); }

bool PtyInput::push_wait(std::string bytes) {
  if (bytes.empty()) return true;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ended_ || local_.backlog < limit_; });
    if (ended_) return false;
    if (!take(local_, std::move(bytes))) return true;
  }
  changed_.notify_all();
  return true;
}

bool PtyInput::push_keys(std::string bytes) {
  // Read for every read of the keyboard: the child changes its terminal's modes as it goes.
  auto line = writer_.signal_keys();
  if (!line) return push_wait(std::move(bytes));
  SignalKeyCut cut = cut_signal_keys(bytes, *line);
  if (cut.keys.empty()) return push_wait(std::move(bytes));
  if (cut.discard) {
    if (!interrupt(std::move(cut.keys))) return false;
  } else {
    // Nothing is discarded, so the key would wait behind all of it: its signal goes now.
    for (char key : cut.keys) (void)writer_.send_signal(line->signal_of(key));
  }
  return push_wait(std::move(cut.input));
}

bool PtyInput::interrupt(std::string keys) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    local_ = Lane{};
    app_ = Lane{};
    keys_ += keys;
    interrupting_ = true;
    ++cuts_;
    // Ends the chunk under way; taken back by the writer under this lock.
    stop_.signal();
  }
  changed_.notify_all();
  return true;
}

Result<bool> PtyInput::write_keys(const std::string& keys, std::size_t& written) {
  // Where the discard fails the keys still go, behind what waits, as any input.
  (void)writer_.discard_unread();
  return writer_.write_all_unless(byte_span(keys), stop_, &written);
}

void PtyInput::hold_app_input(bool hold) {
  {
    std::lock_guard lock(mu_);
    app_held_ = hold;
  }
  changed_.notify_all();
}

std::size_t PtyInput::backlog() {
  std::lock_guard lock(mu_);
  return local_.backlog + app_.backlog;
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
    local_ = Lane{};
    app_ = Lane{};
  }
  stop_.signal();
  changed_.notify_all();
}

bool PtyInput::take(Lane& lane, std::string bytes) {
  bool may_write = (&lane != &app_ || !app_held_) && !interrupting_;
  std::size_t started = 0;
  if (may_write && local_.backlog == 0 && app_.backlog == 0) {
    // A failed write leaves the bytes to the writer thread, which meets the same failure and
    // reports it as for any chunk: producers see writing end the same way either way.
    auto n = writer_.write_now(byte_span(bytes));
    if (n) started = *n;
    bytes.erase(0, started);
  }
  if (bytes.empty()) return false;
  if (started > 0) lane.front_started = true;
  lane.backlog += bytes.size();
  lane.queue.push_back(std::move(bytes));
  return true;
}

PtyInput::Lane* PtyInput::next_lane() {
  // A chunk under way is finished first, so nothing lands inside it.
  for (Lane* lane : {&local_, &app_})
    if (lane->front_started && !lane->queue.empty()) return lane;
  if (!local_.queue.empty()) return &local_;
  if (!app_held_ && !app_.queue.empty()) return &app_;
  return nullptr;
}

void PtyInput::run() {
  for (;;) {
    std::string chunk;
    std::string keys;
    Lane* lane = nullptr;
    std::uint64_t cuts = 0;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return ended_ || interrupting_ || next_lane() != nullptr; });
      if (ended_) return;
      if (interrupting_) {
        stop_.clear();
        keys = std::exchange(keys_, std::string());
      } else {
        // Stays counted in its lane's backlog until it is written.
        lane = next_lane();
        lane->front_started = false;
        chunk = std::move(lane->queue.front());
        lane->queue.pop_front();
        cuts = cuts_;
      }
    }
    // Stopped: closed, or cut by an interrupt, which dropped the chunk with its lane.
    std::size_t keys_written = 0;
    auto written = lane ? writer_.write_all_unless(byte_span(chunk), stop_) : write_keys(keys, keys_written);
    std::function<void()> wake;
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      bool was_full = app_.backlog >= limit_;
      if (!written) {
        failure_ = written.error();
        ended_ = true;
        local_ = Lane{};
        app_ = Lane{};
        wake = on_room_;
      } else if (!lane) {
        // Stopped by a later interrupt before all of them went: the rest goes first, with its
        // keys; what went is not sent again.
        if (!*written) keys_.insert(0, keys, keys_written);
        // A later interrupt is still to come.
        if (keys_.empty()) interrupting_ = false;
        // The app's lane was emptied.
        wake = on_room_;
      } else if (*written && cuts == cuts_) {
        lane->backlog -= chunk.size();
        if (lane == &app_ && was_full && app_.backlog < limit_) wake = on_room_;
      }
      ended = ended_;
    }
    changed_.notify_all();
    if (wake) wake();
    if (ended) return;
  }
}

}  // namespace qv::session
