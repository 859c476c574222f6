#pragma once
// The terminal the user types on, while the pairing waits. The kernel signals a hangup or a Ctrl-C
// only to the session the terminal controls, and this process may be in another one, or have none
// (su -c, setsid): then only the terminal itself says either. There its keys are read, and dropped
// (the wait shows none; its mode lets 0x03 through as a key): a read that finds it gone is its
// hangup, and a Ctrl-C is the user's interrupt, while the terminal keeps the mode that makes 0x03
// a key: once another program set its own (a shell in front of a `su -c ... &`), the keys are
// that program's and only the hangup is watched. On the controlling terminal, whose SIGINT comes,
// only its hangup is watched, and the keys are left to whoever reads them (a pager beside the
// program).
//
// Threading: create, wait on and stop on the event loop's thread; the reader thread only records
// the end and rings the loop. stop() (also run by the destructor) joins the reader; call it before
// the loop is destroyed and before anything else reads the terminal.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/event.hpp"

namespace qv::app {

class TerminalWatch {
 public:
  enum class End { None, HungUp, CtrlC };

  // Watches the terminal `fd` (nothing when it is none). With `ctrl_c_is_a_key` its keys are read,
  // and 0x03 among them ends the wait as the user's Ctrl-C; else only its hangup is watched.
  TerminalWatch(boost::asio::any_io_executor ex, int fd, bool ctrl_c_is_a_key);
  ~TerminalWatch() { stop(); }
  TerminalWatch(const TerminalWatch&) = delete;
  TerminalWatch& operator=(const TerminalWatch&) = delete;

  // Completes once the terminal hung up or a Ctrl-C was read, at once when it already did; never
  // while neither happened (cancel it to stop waiting).
  boost::asio::awaitable<void> ended();
  End end() const { return state_->end.load(); }
  void stop();

 private:
  void read_keys(int fd, bool ctrl_c_is_a_key);
  void watch_hangup(int fd);
  void finish(End end);

  // Shared with the rings posted to the loop, which may run after the watch is gone.
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : bell(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer bell;  // cancelled to wake the waiter
    std::atomic<End> end{End::None};
  };
  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
  std::unique_ptr<platform::WakeEvent> wake_;
  std::thread reader_;
};

}  // namespace qv::app
