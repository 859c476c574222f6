#pragma once
// The app's end of an in-memory paired link for session tests: seals what it types, opens what
// the program sends, keeps an app-side model of the screen, and waits for what a test expects
// with a deadline of its own, failing with what it waited for and the screen it saw.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/secure_session.hpp"
#include "support/link_fakes.hpp"
#include "support/mirror_test_util.hpp"

namespace qv::session::test {

using namespace std::chrono_literals;

class AppDriver {
 public:
  AppDriver(std::string room, const link::SessionKeys& keys)
      : session_(link::new_secure_session(std::move(room), keys)) {}

  std::shared_ptr<Channel<std::vector<std::uint8_t>>> to_app = std::make_shared<Channel<std::vector<std::uint8_t>>>();
  // The connection the app types into; a test may switch it after a reconnect.
  std::shared_ptr<CliBound> to_cli = std::make_shared<CliBound>();
  std::chrono::milliseconds step_limit = 30s;

  mirror::test::AppModel model;
  std::vector<proto::PlainMsg> received;

  // Must run first on the coroutine's own strand: wake-ups arrive there.
  asio::awaitable<void> attach() {
    wake_ = std::make_shared<Notifier>(co_await asio::this_coro::executor);
    to_app->set_receiver(wake_);
  }

  void send(proto::PlainMsg m) {
    auto f = link::encode_secure_frame(session_, proto::Direction::AppToCli, std::move(m));
    ASSERT_TRUE(f.ok()) << f.error().message();
    to_cli->try_send(link::LinkMessage{link::LinkMessage::Kind::Binary, {f->begin(), f->end()}, {}});
  }
  void send_outer(const proto::OuterFrame& frame) {
    std::vector<std::uint8_t> out;
    proto::Writer w(out);
    proto::write(w, frame);
    to_cli->try_send(link::LinkMessage{link::LinkMessage::Kind::Binary, std::move(out), {}});
  }
  void type(std::uint64_t seq, std::string_view text, std::string stream = "app") {
    send(proto::InputEventV2{std::move(stream), seq, std::vector<std::uint8_t>(text.begin(), text.end())});
  }

  // Opens what has arrived until `pred` holds. After `step_limit` the test fails naming `what`
  // with the screen as the app last saw it, and the result is false. (A plain lambda and a
  // literal: g++ 12 mishandles temporaries with destructors inside a co_await expression.)
  template <class Pred>
  asio::awaitable<bool> until(Pred pred, const char* what) {
    auto end = std::chrono::steady_clock::now() + step_limit;
    for (;;) {
      while (auto f = to_app->try_receive()) take(*f);
      if (pred()) co_return true;
      if (std::chrono::steady_clock::now() >= end) break;
      co_await wake_->wait(std::min(end, std::chrono::steady_clock::now() + 100ms));
    }
    std::string screen;
    for (const auto& r : model.screen) screen += "\n  |" + mirror::test::row_text(r);
    ADD_FAILURE() << "timed out after " << step_limit.count() << " ms waiting for " << what
                  << "; the app's screen:" << screen;
    co_return false;
  }

  // A row of the current screen reads `text`.
  bool row(std::string_view text) const { return find_row(text) < model.screen.size(); }
  // The shell has drawn its prompt: a row that is not blank (typing earlier would put the echo
  // of the typed line ahead of the prompt).
  bool prompt_shown() const {
    return std::any_of(model.screen.begin(), model.screen.end(),
                       [](const auto& r) { return !mirror::test::row_text(r).empty(); });
  }
  // A prompt below the row that reads `text`: the command that printed it has finished.
  bool prompt_after(std::string_view text) const {
    for (auto i = find_row(text) + 1; i < model.screen.size(); ++i)
      if (!mirror::test::row_text(model.screen[i]).empty()) return true;
    return false;
  }
  template <class T>
  bool got() const {
    return std::any_of(received.begin(), received.end(), [](const auto& m) { return std::holds_alternative<T>(m); });
  }
  std::vector<std::uint64_t> acks() const {
    std::vector<std::uint64_t> out;
    for (const auto& m : received)
      if (auto* a = std::get_if<proto::InputAckV2>(&m)) out.push_back(a->highest_contiguous_input_seq);
    return out;
  }

 private:
  void take(const std::vector<std::uint8_t>& frame) {
    auto outer = proto::decode_outer_frame(frame);
    ASSERT_TRUE(outer.ok());
    auto m = link::open_secure_frame(session_, proto::Direction::CliToApp, *outer);
    ASSERT_TRUE(m.ok() && *m);
    if (std::holds_alternative<proto::TerminalSnapshotV2>(**m) || std::holds_alternative<proto::TerminalPatchV2>(**m))
      model.apply(**m);
    received.push_back(std::move(**m));
  }
  // The last row that reads `text`, or the screen's height.
  std::size_t find_row(std::string_view text) const {
    for (auto i = model.screen.size(); i-- > 0;)
      if (mirror::test::row_text(model.screen[i]) == text) return i;
    return model.screen.size();
  }

  link::SecureSession session_;
  std::shared_ptr<Notifier> wake_;
};

}  // namespace qv::session::test
