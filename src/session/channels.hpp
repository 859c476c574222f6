#pragma once
// Channels between the session's OS threads and its coroutines. A channel wakes its one
// receiver through a Notifier; a bounded channel makes senders wait for room (OS threads block,
// coroutines suspend); closing wakes every waiting sender.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qv::session {

namespace asio = boost::asio;

// Wakes one coroutine from any thread. The coroutine must run on a strand (or a single-threaded
// context) that is also the notifier's executor, so a wake posted before the wait starts is
// never lost.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  explicit Notifier(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  void notify() {
    {
      std::lock_guard lock(mu_);
      if (pending_) return;
      pending_ = true;
    }
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }
  // Returns at a notify (also one that came before the call) or at the deadline.
  asio::awaitable<void> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    {
      std::lock_guard lock(mu_);
      if (pending_) {
        pending_ = false;
        co_return;
      }
    }
    timer_.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mu_);
    pending_ = false;
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  asio::steady_timer timer_;
};

template <class T>
class Channel {
 public:
  // capacity 0: unbounded.
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}

  // The receiver's wake-up; set before the first send.
  void set_receiver(std::shared_ptr<Notifier> n) {
    std::lock_guard lock(mu_);
    receiver_ = std::move(n);
  }

  // Never waits: false when full or closed.
  bool try_send(T item) {
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || (capacity_ && items_.size() >= capacity_)) return false;
      items_.push_back(std::move(item));
      wake = receiver_;
    }
    if (wake) wake->notify();
    return true;
  }

  // OS threads: blocks while full; false once the receiver is gone.
  bool blocking_send(T item) {
    std::shared_ptr<Notifier> wake;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return closed_ || !capacity_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
      wake = receiver_;
    }
    if (wake) wake->notify();
    return true;
  }

  // Coroutines: suspends while full; false once the receiver is gone.
  asio::awaitable<bool> async_send(T item) {
    std::shared_ptr<Notifier> me;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Notifier> wake;
      bool pushed = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return false;
        if (!capacity_ || items_.size() < capacity_) {
          items_.push_back(std::move(item));
          wake = receiver_;
          pushed = true;
        } else {
          if (!me) me = std::make_shared<Notifier>(ex);
          waiting_senders_.push_back(me);
        }
      }
      if (pushed) {
        if (wake) wake->notify();
        co_return true;
      }
      co_await me->wait(std::nullopt);
    }
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    std::vector<std::shared_ptr<Notifier>> wake;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      wake.swap(waiting_senders_);
    }
    room_.notify_one();
    for (auto& w : wake) w->notify();
    return out;
  }

  // Drops every queued item (a burst of requests collapses into one).
  void drain() {
    while (try_receive()) {
    }
  }

  // No sender is left: once empty, the receiver sees the end.
  void close_senders() {
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(mu_);
      senders_done_ = true;
      wake = receiver_;
    }
    if (wake) wake->notify();
  }
  bool finished() {
    std::lock_guard lock(mu_);
    return senders_done_ && items_.empty();
  }

  // The receiver is gone: queued items are dropped and waiting senders fail. Its wake-up is
  // dropped too, so a sender that outlives the event loop holds nothing of the loop's.
  void close() {
    std::vector<std::shared_ptr<Notifier>> wake;
    std::shared_ptr<Notifier> receiver;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      items_.clear();
      wake.swap(waiting_senders_);
      receiver.swap(receiver_);
    }
    room_.notify_all();
    for (auto& w : wake) w->notify();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  bool senders_done_ = false;
  std::shared_ptr<Notifier> receiver_;
  std::vector<std::shared_ptr<Notifier>> waiting_senders_;
};

// Counts the holders of a channel's sending side; the last one to go ends the channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)), token_(std::make_shared<Token>(ch_)) {}
  Channel<T>* operator->() const { return ch_.get(); }
  Channel<T>& operator*() const { return *ch_; }
  explicit operator bool() const { return ch_ != nullptr; }
  // The channel itself, for its receiver: holding it does not count as a sender.
  const std::shared_ptr<Channel<T>>& channel() const { return ch_; }
  void reset() {
    ch_.reset();
    token_.reset();
  }

 private:
  struct Token {
    explicit Token(std::shared_ptr<Channel<T>> c) : ch(std::move(c)) {}
    ~Token() { ch->close_senders(); }
    std::shared_ptr<Channel<T>> ch;
  };
  std::shared_ptr<Channel<T>> ch_;
  std::shared_ptr<Token> token_;
};

}  // namespace qv::session
