#pragma once
// The state one paired session shares among its tasks and threads (gathered in its
// `SessionContext`), and the items of its channels.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "gui_bridge/terminal_protocol.hpp"
#include "link/crypto.hpp"
#include "link/pairing.hpp"
#include "link/secure_session.hpp"
#include "mirror/stream.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "protocol/plain_msg.hpp"
#include "session/channels.hpp"
#include "session/mode_banner.hpp"
#include "session/session_observer.hpp"
#include "session/state.hpp"
#include "session/title.hpp"

namespace qv::session {

// Session events, in variant order.
struct LinkRestored {};
struct ResumeEvent { proto::ResumeV2 resume; };
struct RenderAckEvent { proto::RenderAckV2 ack; };
struct RequestSnapshotEvent { proto::RequestSnapshotV2 request; };
struct RequestTranscriptEvent { proto::RequestTranscriptV2 request; };
struct ResizeEvent {
  proto::ResizeEventV2 event;
  platform::TermSize size;
};
struct TerminalStreamEvent { proto::TerminalStreamV2 message; };
struct GuiTerminalCommand { gui_bridge::GuiWorkspaceTerminalCommand command; };
struct LocalResize { platform::TermSize size; };
struct EnterLocalMode {};
struct EnterRemoteMode {};
struct StartResizeSettle {};
struct FreezeScrollback {};
using SessionEvent = std::variant<LinkRestored, ResumeEvent, RenderAckEvent, RequestSnapshotEvent,
                                  RequestTranscriptEvent, ResizeEvent, TerminalStreamEvent, GuiTerminalCommand,
                                  LocalResize, EnterLocalMode, EnterRemoteMode, StartResizeSettle, FreezeScrollback>;

// Outbound items, in variant order.
struct OutputBytes { std::string bytes; };
struct OutboundMessage { std::unique_ptr<proto::PlainMsg> message; };
struct ShellEventItem { mirror::WorkspaceShellEvent event; };
struct ChildExited { platform::ExitStatus status; };
using OutboundItem = std::variant<OutputBytes, OutboundMessage, ShellEventItem, ChildExited>;

inline constexpr std::size_t kOutboundCapacity = 256;

struct ReconnectRequest {};

template <class T>
struct Locked {
  std::mutex mu;
  T value;
};

// The pseudo terminal's master, taken out and dropped to close it.
struct SharedPtyMaster {
  std::mutex mu;
  std::optional<platform::PtyMaster> master;
};

struct AppFlags {
  std::atomic<bool> present{true};
  Locked<bool> live{};  // under its mutex
  std::shared_ptr<std::atomic<bool>> incremental_attrs = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> terminal_streams{false};
  std::atomic<std::uint64_t> key_generation{1};
  std::atomic<bool> snapshot_request_pending{false};

  bool is_live() {
    std::lock_guard lock(live.mu);
    return live.value;
  }
  void set_live(bool v) {
    std::lock_guard lock(live.mu);
    live.value = v;
  }
};

// Queues one message for the output task, waiting for room; false once it is gone.
asio::awaitable<bool> queue_outbound_message(Channel<OutboundItem>& outbound, proto::PlainMsg message);
// Offers one message without waiting (replies that may be lost).
bool offer_outbound_message(Channel<OutboundItem>& outbound, proto::PlainMsg message);

// Shows a notice once in the local window title.
void print_notice_once(TitleSlot& title, std::string_view text, const ConsoleWrite& write = write_console);
inline constexpr std::string_view kDisconnectNotice = "quorvane: disconnected, reconnecting...";

// The pseudo terminal's size for an app size, limited by the GUI size when there is one.
platform::TermSize effective_pty_size(std::uint16_t cols, std::uint16_t rows, std::optional<platform::TermSize> gui);
std::uint16_t codex_min_columns(std::string_view kind, std::uint16_t cols);

// Logs the app terminal's link state (naming the observer's session id when it has one) and
// reports it to the observer.
void report_app_terminal_status(link::LinkState state, SessionObserver& observer);

std::string random_run_id();

}  // namespace qv::session
