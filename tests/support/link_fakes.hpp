// In-memory stand-ins for the app's relay connection, shared by the paired-session tests and
// the latency benchmark: frames the program sends land in a channel, and frames the test puts
// in another channel are what the program reads.
#pragma once

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "session/input_task.hpp"
#include "session/output_task.hpp"

namespace qv::session::test {

// Frames the program sends land in `to_app`.
class AppBoundWriter : public SocketWriter {
 public:
  explicit AppBoundWriter(std::shared_ptr<Channel<std::vector<std::uint8_t>>> to_app) : to_app_(std::move(to_app)) {}
  asio::awaitable<Result<void>> send(link::FrameBytes frame) override {
    to_app_->try_send(std::vector<std::uint8_t>(frame.begin(), frame.end()));
    co_return Result<void>{};
  }
  asio::awaitable<void> close() override { co_return; }

 private:
  std::shared_ptr<Channel<std::vector<std::uint8_t>>> to_app_;
};

// Yields what the test puts in `ch`. With `end_when_drained`, a channel whose senders are closed
// reads as the connection's end once empty; otherwise it waits until cancelled.
class AppSource : public FrameSource {
 public:
  explicit AppSource(std::shared_ptr<Channel<InboundFrame>> ch, bool end_when_drained = false)
      : ch_(std::move(ch)), end_when_drained_(end_when_drained) {}
  asio::awaitable<InboundFrame> next() override {
    if (!wake_) {
      wake_ = std::make_shared<Notifier>(co_await asio::this_coro::executor);
      ch_->set_receiver(wake_);
    }
    for (;;) {
      if (auto f = ch_->try_receive()) co_return std::move(*f);
      if (end_when_drained_ && ch_->finished()) co_return InboundFrame{};
      co_await wake_->wait(std::nullopt);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return InboundFrame{InboundFrame::Kind::Other, {}, {}};
    }
  }

 private:
  std::shared_ptr<Channel<InboundFrame>> ch_;
  bool end_when_drained_;
  std::shared_ptr<Notifier> wake_;
};

}  // namespace qv::session::test
