/*
 * Sends messages to the app over the relay link one at a time, in the order queued. Messages enter
 * a queue that counts kept bytes per traffic kind, and the run loop takes each one, seals it,
 * waits for the send budget and hands it to the current connection. Each message that enters ends
 * in a report through told_ as Sent, Stale or Lost, and freed bytes reopen the room flags that
 * producers look at. Replacing or losing the connection empties the queue, while a message already
 * taken is settled by the loop itself.
 */
#include "session/link_sender.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "protocol/encoded_len.hpp"
#include "session/link_status.hpp"
#include "session/workspace_tasks.hpp"

namespace qv::session {

using namespace boost::asio::experimental::awaitable_operators;

// Token bucket: returns nullopt once the bytes are paid for, otherwise how long to wait before
// asking again, with nothing deducted. Being short by a quarter of kSendBudgetBytesPerSec gives
// 250 ms. Tokens are capped at one second's worth, so bytes must not exceed that amount or the
// request can never be met.
std::optional<std::chrono::nanoseconds> take_send_budget(SendBudget& b, std::uint64_t bytes,
                                                         SessionClock::time_point now) {
  // A time at or before the last refill adds nothing, so tokens never shrink from the clock.
  double elapsed = now > b.last_refill ? std::chrono::duration<double>(now - b.last_refill).count() : 0.0;
  b.last_refill = now;
  b.tokens = std::min(b.tokens + elapsed * kSendBudgetBytesPerSec, kSendBudgetBytesPerSec);
  double need = static_cast<double>(bytes);
  if (need <= b.tokens) {
    b.tokens -= need;
    return std::nullopt;
  }
  auto wait = std::chrono::duration<double>((need - b.tokens) / kSendBudgetBytesPerSec);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
  // The cast truncates, so a shortfall worth under a nanosecond would become a zero wait; it is
  // raised to 1.
  return ns.count() > 0 ? ns : std::chrono::nanoseconds(1);
}

Traffic traffic_of(const proto::PlainMsg& m) {
  if (std::holds_alternative<proto::TerminalSnapshotV2>(m) || std::holds_alternative<proto::TerminalPatchV2>(m))
    return Traffic::Screen;
  if (std::holds_alternative<proto::TerminalStreamV2>(m)) return Traffic::Shell;
  return Traffic::Answers;
}

// Answers leaves the switch and shares the final return, which also covers a value outside the
// enum.
std::size_t kept_bound(Traffic kind) {
  switch (kind) {
    case Traffic::Screen: return kScreenKeptBytes;
    case Traffic::Shell: return kShellKeptBytes;
    case Traffic::Answers: break;
  }
  return kAnswerKeptBytes;
}

// The size is predicted before the message is moved away and stored in the entry, so exactly the
// amount added here is subtracted later. joins records which join of the app the message was made
// for.
void SendQueue::push(proto::PlainMsg message, std::uint64_t joins) {
  Entry e;
  e.kind = traffic_of(message);
  e.bytes = static_cast<std::size_t>(proto::predict_plain_msg_len(message));
  e.joins = joins;
  e.message = std::move(message);
  kept_[static_cast<std::size_t>(e.kind)] += e.bytes;
  queue_.push_back(std::move(e));
}

// Only screen messages go stale: one queued at joins 3 is skipped once joins is 4, or while the
// app is absent, whereas shell output and answers are still returned. Skipped messages release
// their bytes here and go to the caller to report. A returned entry keeps its bytes counted until
// finished() is called for it.
std::optional<SendQueue::Entry> SendQueue::take(std::uint64_t joins, bool app_present,
                                                std::vector<proto::PlainMsg>& stale) {
  while (!queue_.empty()) {
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    if (e.kind == Traffic::Screen && (e.joins != joins || !app_present)) {
      kept_[static_cast<std::size_t>(e.kind)] -= e.bytes;
      stale.push_back(std::move(e.message));
      continue;
    }
    ++in_flight_;
    return e;
  }
  return std::nullopt;
}

void SendQueue::finished(const Entry& e) {
  kept_[static_cast<std::size_t>(e.kind)] -= e.bytes;
  --in_flight_;
}

// Covers waiting entries only; one already taken stays in flight and keeps its bytes until
// finished().
std::vector<proto::PlainMsg> SendQueue::clear() {
  std::vector<proto::PlainMsg> out;
  for (auto& e : queue_) {
    kept_[static_cast<std::size_t>(e.kind)] -= e.bytes;
    out.push_back(std::move(e.message));
  }
  queue_.clear();
  return out;
}

LinkSender::LinkSender(asio::any_io_executor ex, LinkSenderParts parts, link::LinkPtr writer, Told told,
                       std::shared_ptr<Notifier> progress)
    : parts_(std::move(parts)),
      writer_(std::move(writer)),
      last_link_(writer_),
      told_(std::move(told)),
      progress_(std::move(progress)),
      wake_(std::make_shared<Notifier>(ex)),
      pause_(ex) {}

void LinkSender::queue(proto::PlainMsg message) {
  if (!writer_) {
    told_(message, Outcome::Lost);
    return;
  }
  queue_.push(std::move(message), parts_.app->joins.load());
  update_room();
  wake_->notify();
}

// Returns whether the connection was adopted. In local mode it is only remembered in last_link_,
// which connect_for_exit can reconnect later. Otherwise, messages waiting for the previous
// connection are reported Lost before the new one is installed.
bool LinkSender::take_connection(link::LinkPtr writer) {
  last_link_ = writer;
  if (is_local_mode(*parts_.control)) return false;
  drop_queued();
  writer_ = std::move(writer);
  return true;
}

void LinkSender::close_connection() {
  if (!writer_) return;
  writer_->close();
  writer_.reset();
  drop_queued();
}

asio::awaitable<void> LinkSender::connect_for_exit(const std::function<void()>& tell_user) {
  if (writer_ || !last_link_) co_return;
  qv::write_log_line("INFO", "mode: child exited in LocalMode; connecting to tell the app");
  tell_user();
  asio::steady_timer limit(co_await asio::this_coro::executor, kExitConnectLimit);
  // Whichever completes first wins: index 0 is the reconnect, which may itself hold an error, and
  // index 1 is the time limit.
  auto made = co_await (last_link_->reconnect() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (made.index() == 0 && std::get<0>(made)) {
    writer_ = std::move(*std::get<0>(made));
    co_return;
  }
  const std::string why = made.index() == 0 ? std::get<0>(made).error().message()
                                            : fmt::format("no relay connection within {} s", kExitConnectLimit.count());
  qv::write_log_line("WARN", fmt::format("the app was not told of the exit: {}", why));
}

asio::awaitable<void> LinkSender::drained() {
  while (!queue_.idle()) co_await progress_->wait(std::nullopt);
}

asio::awaitable<void> LinkSender::delivered() {
  if (!writer_) co_return;
  // A local copy keeps the connection alive across the wait even if writer_ is replaced or reset.
  link::LinkPtr to = writer_;
  if (!co_await to->delivered(kDeliveryLimit))
    qv::write_log_line("WARN", fmt::format("the relay had not taken everything sent within {} s; closing all the same",
                                           kDeliveryLimit.count()));
}

asio::awaitable<void> LinkSender::run() {
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    std::vector<proto::PlainMsg> stale;
    auto next = queue_.take(parts_.app->joins.load(), parts_.app->present.load(), stale);
    for (const auto& m : stale) told_(m, Outcome::Stale);
    if (!stale.empty()) {
      update_room();
      progress_->notify();
    }
    if (!next) {
      co_await wake_->wait(std::nullopt);
      continue;
    }
    // Sealed as it leaves, so it carries the keys in force now, and a frame is only ever made
    // for the one message being sent.
    auto keys = parts_.app->key_generation.load();
    auto frame = seal(next->message);
    if (!frame) {
      qv::write_log_line("WARN", fmt::format("dropping {} that cannot be sealed: {}", proto::kind_name(next->message),
                                             frame.error().message()));
      finish(*next, Outcome::Lost);
      continue;
    }
    // Paid by the size of the first sealed frame; a reseal after the wait is not charged again.
    co_await pace(frame->size());
    if (next->kind == Traffic::Screen && (parts_.app->joins.load() != next->joins || !parts_.app->present.load())) {
      // The app joined again (or left) while this waited for the budget: it cannot use it.
      finish(*next, Outcome::Stale);
      continue;
    }
    // The keys may have changed during the wait, so the frame is sealed again from the message,
    // which is still held in the entry.
    if (parts_.app->key_generation.load() != keys) {
      frame = seal(next->message);
      if (!frame) {
        finish(*next, Outcome::Lost);
        continue;
      }
    }
    // Holding this connection locally also lets the failure path below tell whether writer_ was
    // replaced during the send.
    link::LinkPtr to = writer_;
    Result<void> sent = fail("no relay connection");
    if (to) sent = co_await to->send(std::move(*frame));
    if (sent) {
      if (next->kind == Traffic::Screen || std::holds_alternative<proto::ProcessExit>(next->message))
        parts_.screen_messages_sent->fetch_add(1, std::memory_order_relaxed);
      finish(*next, Outcome::Sent);
      continue;
    }
    finish(*next, Outcome::Lost);
    // A connection replaced meanwhile failed on its own; the new one stays.
    if (to && to == writer_) {
      qv::write_log_line("WARN", fmt::format("relay send failed: {}", sent.error().message()));
      drop_connection();
    }
  }
}

// A workspace answer too large for a frame is still answered: the app is told too_large.
Result<link::FrameBytes> LinkSender::seal(const proto::PlainMsg& msg) {
  auto frame = parts_.secure->seal(msg);
  if (!frame)
    if (auto swapped = too_large_workspace_answer(msg)) frame = parts_.secure->seal(*swapped);
  return frame;
}

asio::awaitable<void> LinkSender::pace(std::size_t bytes) {
  // The budget is asked again after each wait, since tokens are deducted only when it returns
  // nullopt. A timer that ends early just leads to another, shorter wait.
  while (auto wait = take_send_budget(budget_, bytes, SessionClock::now())) {
    pause_.expires_after(*wait);
    boost::system::error_code ec;
    co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Must run exactly once per taken entry. The bytes are released first, so the room flags are up to
// date before waiters on progress_ are woken.
void LinkSender::finish(const SendQueue::Entry& entry, Outcome outcome) {
  queue_.finished(entry);
  told_(entry.message, outcome);
  update_room();
  progress_->notify();
}

void LinkSender::drop_queued() {
  for (const auto& m : queue_.clear()) told_(m, Outcome::Lost);
  update_room();
  progress_->notify();
}

// The connection failed under a send: the link is down until the input task brings a new one.
void LinkSender::drop_connection() {
  // Reset before the queue is emptied, so anything queued from here on is reported Lost at once
  // instead of waiting on a dead link.
  writer_.reset();
  drop_queued();
  parts_.app->lost();
  print_notice_once(*parts_.title, kDisconnectNotice, parts_.console);
  if (!is_local_mode(*parts_.control)) parts_.reconnect->try_send(ReconnectRequest{});
}

void LinkSender::update_room() {
  parts_.room->shell.store(!queue_.full(Traffic::Shell));
  parts_.room->answers.store(!queue_.full(Traffic::Answers));
}

}  // namespace qv::session
