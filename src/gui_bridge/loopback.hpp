#pragma once
// The client end of the GUI host's local endpoints: numeric loopback addresses only, a connect
// with a time limit that hands the connection over only when the listener belongs to our own
// user (whoever else took the port would get a token that lets them type into a shell), and
// reads and writes that never block past a time limit or a stop request. Sockets are closed on
// exec and never raise SIGPIPE. One thread at a time uses a socket.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/result.hpp"
#include "platform/fd.hpp"

namespace qv::gui_bridge {

// "127.0.0.1:7000" or "[::1]:7000" (a numeric scope id allowed after "%"). Host names are not
// resolved, and only loopback addresses (127.0.0.0/8, ::1) count: anything else is unusable.
struct GuiSocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::uint32_t scope_id = 0;
  std::uint16_t port = 0;
  bool operator==(const GuiSocketAddr&) const = default;
};
std::optional<GuiSocketAddr> parse_gui_socket_addr(std::string_view text);

// One of the host's endpoints: its address and the token every line carries.
struct GuiEndpoint {
  GuiSocketAddr addr;
  std::string token;
};
// Both variables valid UTF-8, the address numeric loopback, the token not empty; else none.
std::optional<GuiEndpoint> read_gui_endpoint(const Env& env, std::string_view addr_var, std::string_view token_var);

struct ConnectPolicy {
  std::chrono::milliseconds timeout{500};
  // The user whose listener may receive our lines: our own unless a test says otherwise.
  std::optional<std::uint32_t> owner_uid;
};

// Why a connect failed: nobody took it (refused, timed out, another user's listener), or a
// listener took it and ended it before the connect returned, as a host that resets every
// connection does when this side is slow to look.
enum class ConnectFailure { NotTaken, EndedByListener };

enum class ReadStatus { Data, TimedOut, Ended, Failed };
struct ReadOutcome {
  ReadStatus status = ReadStatus::Failed;
  std::size_t bytes = 0;
};

class LoopbackSocket {
 public:
  // Connects within the policy's time limit; a listener of another user is a failed connect. On
  // failure `why`, when given, says which kind it was.
  static Result<LoopbackSocket> connect(const GuiSocketAddr& addr, const ConnectPolicy& policy,
                                        ConnectFailure* why = nullptr);
  // Wraps a descriptor of a connected socket (a reader's second handle).
  static Result<LoopbackSocket> adopt(platform::Fd fd);

  LoopbackSocket(LoopbackSocket&&) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&&) noexcept;
  ~LoopbackSocket();

  // Nagle off; a failure is ignored.
  void set_nodelay();
  // A second descriptor of the same connection (closed on exec).
  Result<platform::Fd> dup_handle() const;
  // Ends the connection both ways, for every descriptor of it: the peer reads its end at once and
  // our later writes fail. May be called while another thread writes on a second descriptor.
  void shutdown();
  // Writes all of `bytes`, retrying interrupted and partial writes; a write that takes nothing
  // fails. Gives up once `stop` is set (checked every `stop_check`).
  Result<void> write_all(std::string_view bytes, const std::atomic<bool>& stop,
                         std::chrono::milliseconds stop_check = std::chrono::milliseconds(50));
  // One read of at most `buf.size()` bytes, waiting at most `timeout` for data.
  ReadOutcome read_some(std::span<char> buf, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit LoopbackSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::gui_bridge
