/*
 * Gives relay tests a log file they can read back, a fixed pairing context, and replacements for
 * the pause, the interrupt and the output stream. A test takes log_mark before an action and
 * passes it to log_since afterwards to get what was added. ManualInterrupt and WatchedStream guard
 * their shared state with a mutex: press ends coroutines parked on a timer, and writes to the
 * stream wake wait_line_after.
 */
#include "support/relay_test_util.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <random>

#include <unistd.h>

#include "base/log.hpp"
#include "link/test_util.hpp"

namespace qv::link::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
// The directory goes with the test binary, so runs leave nothing in the temporary directory. The log
// stays open to its end; writes after the removal land in an unlinked file. A forked child that
// exits normally must not take the directory from its parent.
struct TestLogDir {
  fs::path dir;
  fs::path file;
  pid_t owner = ::getpid();
  TestLogDir() {
    std::random_device rd;
    // The random suffix keeps test binaries that run at the same time out of each other's
    // directory.
    dir = fs::temp_directory_path() / ("qv-relay-log-" + std::to_string(rd()));
    fs::create_directories(dir);
    auto opened = qv::init_log_file(dir);
    file = opened && *opened ? **opened : dir / ".quorvane" / "cli.log";
  }
  ~TestLogDir() {
    if (::getpid() != owner) return;
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  TestLogDir(const TestLogDir&) = delete;
  TestLogDir& operator=(const TestLogDir&) = delete;
};
}  // namespace

// The first call creates the directory and opens the log; later calls return the same path.
const fs::path& relay_test_log() {
  static const TestLogDir log;
  return log.file;
}

// A file that cannot be sized counts as 0, so log_since then returns the log from its start.
size_t log_mark() {
  std::error_code ec;
  auto size = fs::file_size(relay_test_log(), ec);
  return ec ? 0 : static_cast<size_t>(size);
}

std::string log_since(size_t mark) {
  std::ifstream in(relay_test_log(), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A mark beyond the end gives an empty string, where substr alone would throw.
  return mark <= all.size() ? all.substr(mark) : std::string();
}

std::shared_ptr<PairingContext> fixture_pairing(std::optional<uint64_t> deadline) {
  auto token = Fixture::token();
  KeyPair keys{Fixture::cli_private(), unhex_array<32>(Fixture::cli_public_hex)};
  return std::make_shared<PairingContext>(deadline, std::string(Fixture::room),
                                          std::vector<uint8_t>(token.begin(), token.end()), keys, Fixture::cli_salt());
}

// Records the pause and finishes without waiting. The coroutine reads its capture through the
// function object, so that object must outlive the awaitable it returned.
RelaySleeper RecordingSleeper::sleeper() const {
  return [pauses = pauses](std::chrono::seconds pause) -> asio::awaitable<void> {
    pauses->push_back(pause);
    co_return;
  };
}

std::function<asio::awaitable<void>()> ManualInterrupt::waiter() {
  return [shared = shared_]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // This timer does not expire in practice; cancelling it is what ends the wait.
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(shared->mu);
      // pressed stays set, so a waiter that starts after the press returns at once.
      if (shared->pressed) co_return;
      shared->waiting.push_back(&timer);
    }
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(shared->mu);
    // The timer lives in this coroutine, so its pointer must leave the list before the coroutine
    // ends.
    std::erase(shared->waiting, &timer);
  };
}

void ManualInterrupt::press() {
  std::lock_guard lock(shared_->mu);
  shared_->pressed = true;
  for (auto* timer : shared_->waiting) {
    // Cancelling is posted because the timer belongs to its executor, and cancel has no effect on
    // a wait that has not begun.
    asio::post(timer->get_executor(), [shared = shared_, timer] {
      std::lock_guard inner(shared->mu);
      // The waiter may have ended in the meantime; only a timer still registered is touched.
      if (std::find(shared->waiting.begin(), shared->waiting.end(), timer) != shared->waiting.end()) timer->cancel();
    });
  }
}

WatchedStream::WatchedStream() : buf_(*this), out_(&buf_) {}

std::string WatchedStream::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

// Looks at the first occurrence of the needle and waits for the newline, so a half-written line is
// not returned: "code: 42\n" with needle "code: " gives "42". The result is empty after `limit`.
std::optional<std::string> WatchedStream::wait_line_after(const std::string& needle, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> line;
  cv_.wait_for(lock, limit, [&] {
    auto at = text_.find(needle);
    if (at == std::string::npos) return false;
    auto start = at + needle.size();
    auto end = text_.find('\n', start);
    if (end == std::string::npos) return false;
    line = text_.substr(start, end - start);
    return true;
  });
  return line;
}

WatchedStream::Buf::int_type WatchedStream::Buf::overflow(int_type ch) {
  if (ch == traits_type::eof()) return traits_type::not_eof(ch);
  char c = static_cast<char>(ch);
  xsputn(&c, 1);
  return ch;
}

std::streamsize WatchedStream::Buf::xsputn(const char* s, std::streamsize n) {
  {
    std::lock_guard lock(owner_.mu_);
    owner_.text_.append(s, static_cast<size_t>(n));
  }
  // Notified after the lock is released, so a woken waiter can take it straight away.
  owner_.cv_.notify_all();
  return n;
}

}  // namespace qv::link::testing
