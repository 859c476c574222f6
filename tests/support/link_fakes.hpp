// In-memory stand-in for the app's relay connection, shared by the paired-session tests and the
// latency benchmark: frames the program sends land in one channel, and frames the test puts in
// another channel are what the program reads.
#pragma once

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "link/link.hpp"
#include "session/channels.hpp"

namespace qv::session::test {

using AppBound = Channel<std::vector<std::uint8_t>>;
using CliBound = Channel<link::LinkMessage>;

// Frames the program sends land in `to_app` (none: they are dropped); it reads what the test
// puts in `to_cli`. With `end_when_drained`, a channel whose senders are closed reads as the
// connection's end once empty; otherwise it waits until cancelled. A reconnect runs
// `on_reconnect`; without one no further connection can be made.
class AppLink : public link::Link {
 public:
  using Reconnect = std::function<asio::awaitable<Result<link::LinkPtr>>()>;
  AppLink(std::shared_ptr<AppBound> to_app, std::shared_ptr<CliBound> to_cli, bool end_when_drained = false,
          Reconnect on_reconnect = {})
      : to_app_(std::move(to_app)),
        to_cli_(std::move(to_cli)),
        end_when_drained_(end_when_drained),
        on_reconnect_(std::move(on_reconnect)) {}

  asio::awaitable<Result<void>> send(link::FrameBytes frame) override {
    if (to_app_) to_app_->try_send(std::vector<std::uint8_t>(frame.begin(), frame.end()));
    co_return Result<void>{};
  }
  asio::awaitable<link::LinkMessage> next() override {
    if (!wake_) {
      wake_ = std::make_shared<Notifier>(co_await asio::this_coro::executor);
      to_cli_->set_receiver(wake_);
    }
    for (;;) {
      if (auto f = to_cli_->try_receive()) co_return std::move(*f);
      if (end_when_drained_ && to_cli_->finished()) co_return link::LinkMessage{};
      co_await wake_->wait(std::nullopt);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return link::LinkMessage{link::LinkMessage::Kind::Text, {}, {}};
    }
  }
  void close() override {}
  asio::awaitable<Result<link::LinkPtr>> reconnect() override {
    if (!on_reconnect_) co_return fail("no further connection");
    auto next = co_await on_reconnect_();
    co_return next;
  }

 private:
  std::shared_ptr<AppBound> to_app_;
  std::shared_ptr<CliBound> to_cli_;
  bool end_when_drained_;
  Reconnect on_reconnect_;
  std::shared_ptr<Notifier> wake_;
};

}  // namespace qv::session::test
