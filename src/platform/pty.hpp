#pragma once
// POSIX pseudo terminals: the master side with its reader and writer, and window size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/term_size.hpp"
#include "platform/event.hpp"
#include "platform/fd.hpp"

namespace qv::platform {

using TermSize = qv::TermSize;

struct PtyWake;  // shared between a master and its readers

// Reads the child's output. The end of output is a read of 0 bytes: the slave side hung up (EIO),
// or the master was closed, after which whatever is still buffered is drained first.
class PtyReader {
 public:
  PtyReader() = default;
  PtyReader(Fd fd, std::shared_ptr<PtyWake> wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf);

 private:
  Fd fd_;
  std::shared_ptr<PtyWake> wake_;
  bool draining_ = false;
  std::size_t drained_ = 0;
};

// The keys the child's terminal turns into signals, as its termios has them now.
struct LineSignalKeys {
  bool isig = false;                     // the keys send signals at all
  bool noflsh = false;                   // a signal leaves the input waiting unread
  std::optional<char> intr, quit, susp;  // absent when disabled
  // The signal `key` sends (SIGINT, SIGQUIT, SIGTSTP), 0 for any other byte or with ISIG off.
  int signal_of(char key) const;
};

// Writes the child's input.
class PtyWriter {
 public:
  PtyWriter() = default;
  explicit PtyWriter(Fd fd) : fd_(std::move(fd)) {}
  Result<void> write_all(std::span<const std::uint8_t> bytes);
  Result<void> write_all(std::string_view bytes);
  // Writes go straight to the terminal; kept so callers can say what they mean.
  Result<void> flush() { return {}; }
  // Writes all of `bytes` without ever blocking in write(2): it waits for room with poll and
  // gives up as soon as `stop` is signalled. False when stopped first; `written`, when given,
  // then says how much went before. Switches the descriptor to non-blocking mode, which the
  // master and its reader share (both cope with it).
  Result<bool> write_all_unless(std::span<const std::uint8_t> bytes, const WakeEvent& stop,
                                std::size_t* written = nullptr);
  // One write(2) of what the terminal takes at once, never blocking: 0 when it has no room.
  // Switches the descriptor to non-blocking mode as write_all_unless does.
  Result<std::size_t> write_now(std::span<const std::uint8_t> bytes);
  // The child's terminal's signal keys (the master reads the child's side's settings).
  Result<LineSignalKeys> signal_keys() const;
  // Discards the input the child has not read: what waits for its line discipline and what that
  // holds. The child's side is opened for it, for a moment.
  Result<void> discard_unread() const;
  // Sends a signal key's signal to the terminal's foreground process group, as the key would.
  Result<void> send_signal(int sig) const;
  int fd() const { return fd_.get(); }

 private:
  Result<void> make_nonblocking();

  Fd fd_;
  bool nonblocking_ = false;
};

// The master side. Dropping or closing it wakes every reader taken from it, which then drains
// what is buffered and reports the end of output: closing a descriptor does not wake a read
// that is already blocked in another thread.
class PtyMaster {
 public:
  PtyMaster() = default;
  PtyMaster(Fd fd, std::shared_ptr<PtyWake> wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  PtyMaster(PtyMaster&&) noexcept = default;
  PtyMaster& operator=(PtyMaster&& o) noexcept;
  ~PtyMaster() { close(); }

  Result<void> resize(TermSize size);
  // Sends `sig` to the terminal's foreground process group (what runs in front in the child's
  // shell), as the line discipline does for its signal keys.
  Result<void> signal_foreground(int sig);
  Result<PtyReader> take_reader();
  Result<PtyWriter> take_writer();
  void close();
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::shared_ptr<PtyWake> wake_;
};

struct PtyPair {
  PtyMaster master;
  Fd slave;
  std::string slave_path;
};

// Opens a new pseudo terminal with the given size (pixel size 0 x 0).
Result<PtyPair> open_pty(TermSize size);

}  // namespace qv::platform
