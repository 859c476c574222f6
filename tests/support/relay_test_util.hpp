#pragma once
// Shared pieces of the relay tests: the process log (opened once for the whole test binary in a
// directory of its own) and flow inputs that never touch the real console.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "link/crypto.hpp"
#include "link/pairing.hpp"
#include "link/relay_transport.hpp"

namespace qv::link::testing {

// The process-wide log every relay test writes to; opened on first use, removed with the binary.
const std::filesystem::path& relay_test_log();
// Everything written to that log since `mark` (a byte offset from log_mark()).
size_t log_mark();
std::string log_since(size_t mark);

// A pairing built from fixed secrets, so join frames can be compared byte for byte.
std::shared_ptr<PairingContext> fixture_pairing(std::optional<uint64_t> deadline = std::nullopt);

// Back-off pauses are recorded, not waited.
struct RecordingSleeper {
  std::shared_ptr<std::vector<std::chrono::seconds>> pauses = std::make_shared<std::vector<std::chrono::seconds>>();
  RelaySleeper sleeper() const;
};

// A Ctrl-C a test can press from any thread.
class ManualInterrupt {
 public:
  std::function<boost::asio::awaitable<void>()> waiter();
  void press();

 private:
  struct Shared {
    std::mutex mu;
    bool pressed = false;
    std::vector<boost::asio::steady_timer*> waiting;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// An output stream that other threads can wait on.
class WatchedStream {
 public:
  WatchedStream();
  std::ostream& stream() { return out_; }
  std::string text() const;
  // Waits until the text holds `needle` and returns the text after it up to the next line feed.
  std::optional<std::string> wait_line_after(const std::string& needle,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(WatchedStream& owner) : owner_(owner) {}

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    WatchedStream& owner_;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  Buf buf_;
  std::ostream out_;
};

}  // namespace qv::link::testing

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "support/deadline.hpp"

namespace qv::link::testing {

// Runs one coroutine on an event loop of its own until it ends; whatever it left running (a
// connection's read pump) is then dropped with the loop, so the result must not hold connections.
// After `limit` the test fails, the loop is stopped and this throws.
template <class T>
T run_async(std::function<boost::asio::awaitable<T>()> make,
            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        try {
          out.emplace(co_await make());
        } catch (...) {
          error = std::current_exception();
        }
        ioc.stop();
      },
      [](std::exception_ptr) {});
  {
    qv::testing::Watchdog deadline(limit, "a relay coroutine to finish", [&ioc] { ioc.stop(); });
    ioc.run();
  }
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("the relay coroutine did not finish in time");
  return std::move(*out);
}

}  // namespace qv::link::testing
