/*
 * Runs a process on a pseudo terminal while a reader thread collects its output in a buffer that
 * tests can wait on. The constructor opens the terminal and starts the reader, start puts the
 * process on it, and type writes to the master side. The buffer is shared under mu_, and the
 * reader signals grew_ after each read to wake shows_within. close stops and joins the reader
 * before it closes the master, so the thread does not poll a closed descriptor.
 */
#include "support/own_terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qv::testing {

OwnTerminal::OwnTerminal(platform::TermSize size) {
  auto pty = platform::open_pty(size);
  if (!pty) {
    ADD_FAILURE() << "no terminal: " << pty.error().message();
    return;
  }
  master_ = std::move(pty->master);
  slave_ = std::move(pty->slave);
  path_ = pty->slave_path;
  reader_ = std::thread([this] { read_output(); });
}

OwnTerminal::~OwnTerminal() {
  if (process_.valid() && !process_.try_wait()) {
    (void)process_.kill();
    (void)process_.wait();
  }
  close();
}

bool OwnTerminal::start(const platform::SpawnRequest& request, OwnTerminal* elsewhere) {
  if (!opened() || (elsewhere && !elsewhere->opened())) return false;
  auto spawned = platform::spawn_on_tty(request, elsewhere ? elsewhere->slave() : slave_.get());
  if (!spawned) {
    ADD_FAILURE() << "starting " << request.program << ": " << spawned.error().message();
    return false;
  }
  process_ = *spawned;
  // Until the process has opened this one, only its side held here keeps the output open.
  if (elsewhere) {
    elsewhere->slave_.reset();
  } else {
    slave_.reset();
  }
  return true;
}

bool OwnTerminal::type(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take part of the bytes: if 4 of 10 are accepted, the loop goes on with the other
    // 6.
    const ssize_t n = ::write(master_.fd(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string OwnTerminal::text() {
  std::lock_guard lock(mu_);
  return text_;
}

bool OwnTerminal::shows_within(std::string_view needle, std::size_t from, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The text is searched before sleeping, so a needle already there returns at once. A `from` past
  // the end simply finds nothing yet.
  return grew_.wait_for(lock, limit, [&] { return text_.find(needle, from) != std::string::npos; });
}

bool OwnTerminal::wait_text(std::string_view needle, std::size_t from, std::chrono::milliseconds limit) {
  if (shows_within(needle, from, limit)) return true;
  // shows_within has released the lock, so text_ needs it again; output that arrived in between
  // may appear in the message.
  std::lock_guard lock(mu_);
  ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for \"" << needle
                << "\" on the terminal, which shows:\n"
                << text_;
  return false;
}

termios OwnTerminal::modes() const {
  termios t{};
  (void)::tcgetattr(master_.fd(), &t);
  return t;
}

bool OwnTerminal::resize(platform::TermSize size) { return master_.resize(size).ok(); }

void OwnTerminal::close() {
  stop_ = true;
  // Not joinable after an earlier close or when the terminal could not be opened, so the
  // destructor can call close again.
  if (reader_.joinable()) reader_.join();
  master_.close();
}

void OwnTerminal::read_output() {
  char buf[4096];
  while (!stop_) {
    // Setting stop_ does not wake poll, so the 50 ms timeout bounds how long close waits for a
    // quiet terminal.
    pollfd p{master_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(master_.fd(), buf, sizeof buf);
    // EIO: the process and all it started have let go of the terminal.
    if (n <= 0) return;
    {
      std::lock_guard lock(mu_);
      if (text_.size() < kTerminalTextLimit)
        text_.append(buf, std::min(static_cast<std::size_t>(n), kTerminalTextLimit - text_.size()));
    }
    grew_.notify_all();
  }
}

}  // namespace qv::testing
