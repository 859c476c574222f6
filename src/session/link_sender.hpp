#pragma once
// The relay link's one sender: what waits to go to the app, kept per kind of traffic within a
// bound of its own; each frame sealed as it leaves the queue, with the keys then in force; the
// frames paced by the send budget; the connection they go on; and, at the end, delivery before
// the connection is let go.
//
// Threads: `SendQueue` decides without I/O. `LinkSender` belongs to the output task and runs on
// its strand; its `run` is the one coroutine of the session that awaits sending on the link.
// `SendRoom` is read by the workspace pump and the input task, on their own strands.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "link/frame_bytes.hpp"
#include "link/link.hpp"
#include "protocol/plain_msg.hpp"
#include "session/app_link_state.hpp"
#include "session/channels.hpp"
#include "session/mode_banner.hpp"
#include "session/secure_channel.hpp"
#include "session/session_events.hpp"
#include "session/shared_state.hpp"
#include "session/state.hpp"
#include "session/title.hpp"

namespace qv::session {

using SessionClock = std::chrono::steady_clock;

inline constexpr double kSendBudgetBytesPerSec = 2097152.0;
struct SendBudget {
  double tokens = kSendBudgetBytesPerSec;
  SessionClock::time_point last_refill{};
};
// Nothing: go ahead (the tokens are spent). Otherwise how long to wait before asking again.
std::optional<std::chrono::nanoseconds> take_send_budget(SendBudget& budget, std::uint64_t bytes,
                                                         SessionClock::time_point now);

// Each kind of traffic has its own bound on what is kept for the link, and its own answer when it
// is reached:
// - Screen: main-screen snapshots and patches. New ones are dropped, and the app gets the screen
//   anew as a snapshot once the link has caught up.
// - Shell: the workspace_shell stream. The workspace pump leaves the shell's output in the shell,
//   whose terminal is then read no faster than its stream is sent.
// - Answers: everything else (acknowledgements, replies, workspace answers and events,
//   transcripts, status). Never dropped: the input task leaves the app's next requests unread in
//   the connection until the answers before them have gone.
enum class Traffic : std::uint8_t { Screen, Shell, Answers };
inline constexpr std::size_t kTrafficKinds = 3;
Traffic traffic_of(const proto::PlainMsg& message);

// Bounds on what is kept: messages as encoded, before compression (the queue holds them so, and
// a frame is only made when one leaves). About half a second of the send budget each for the
// screen and the shell; answers are larger (a file preview is up to a frame), and at most 16
// workspace requests run at once, so they overshoot the bound by at most 16 frames.
inline constexpr std::size_t kScreenKeptBytes = 1u << 20;
inline constexpr std::size_t kShellKeptBytes = 1u << 20;
inline constexpr std::size_t kAnswerKeptBytes = 4u << 20;
std::size_t kept_bound(Traffic kind);

// Before the connection is let go at the end, what was sent is given this long to be delivered
// (the relay to have taken it): a socket closed with bytes unsent loses them at the app's next
// message. Inside the 5 s the session waits for the output task after the exit went out.
inline constexpr std::chrono::seconds kDeliveryLimit{3};

// Whether each kind the producers hold back has room; set by the sender, read by the producers.
struct SendRoom {
  std::atomic<bool> shell{true};
  std::atomic<bool> answers{true};
};

// The messages waiting for the link, in the order they were queued, with what each kind keeps.
class SendQueue {
 public:
  struct Entry {
    proto::PlainMsg message;
    Traffic kind = Traffic::Answers;
    std::size_t bytes = 0;
    // The app's joins when it was queued: a screen message queued before a join may build on a
    // screen the app no longer holds.
    std::uint64_t joins = 0;
  };

  void push(proto::PlainMsg message, std::uint64_t joins);
  // The next message to send; it stays kept until `finished`. Screen messages the app could not
  // use (queued before its latest join, or it is away) are moved to `stale` instead.
  std::optional<Entry> take(std::uint64_t joins, bool app_present, std::vector<proto::PlainMsg>& stale);
  void finished(const Entry& entry);
  // Everything still queued, no longer kept; what is being sent stays kept until it is finished.
  std::vector<proto::PlainMsg> clear();

  std::size_t kept(Traffic kind) const { return kept_[static_cast<std::size_t>(kind)]; }
  bool full(Traffic kind) const { return kept(kind) >= kept_bound(kind); }
  // Nothing queued and nothing being sent.
  bool idle() const { return queue_.empty() && in_flight_ == 0; }

 private:
  std::deque<Entry> queue_;
  std::array<std::size_t, kTrafficKinds> kept_{};
  std::size_t in_flight_ = 0;
};

// What the sender uses of the session, each part shared with the runner.
struct LinkSenderParts {
  std::shared_ptr<SecureChannel> secure;
  std::shared_ptr<AppLinkState> app;
  std::shared_ptr<SendRoom> room;
  std::shared_ptr<SharedControlState> control;
  // Asked for when a send fails in Remote mode.
  Sender<ReconnectRequest> reconnect;
  // Where the disconnect notice goes.
  std::shared_ptr<TitleSlot> title;
  ConsoleWrite console;
  // Screen messages and the exit that went out.
  std::shared_ptr<std::atomic<std::uint64_t>> screen_messages_sent;
};

class LinkSender {
 public:
  // What became of a queued message: sent, lost with its connection (or never queued for want of
  // one), or a screen message dropped because the app could not use it any more.
  enum class Outcome { Sent, Lost, Stale };
  using Told = std::function<void(const proto::PlainMsg&, Outcome)>;

  // `progress` is woken after each message that leaves the queue.
  LinkSender(asio::any_io_executor ex, LinkSenderParts parts, link::LinkPtr writer, Told told,
             std::shared_ptr<Notifier> progress);

  // Queues one message for the link; without a connection it is lost at once.
  void queue(proto::PlainMsg message);
  bool full(Traffic kind) const { return queue_.full(kind); }
  std::size_t kept(Traffic kind) const { return queue_.kept(kind); }
  bool idle() const { return queue_.idle(); }
  bool connected() const { return writer_ != nullptr; }

  // A new connection from the input task; in Local mode the app stays away, so it is dropped
  // (false). What was queued for the last one is stale on the new one: the app resumes there.
  bool take_connection(link::LinkPtr writer);
  // Local mode: the connection is closed and what is queued dropped.
  void close_connection();
  // The exit in Local mode, where the link is closed: a connection of its own, made from the
  // last one within kExitConnectLimit.
  asio::awaitable<void> connect_for_exit(const std::function<void()>& tell_user);
  // Until everything queued has gone out, or its connection went.
  asio::awaitable<void> drained();
  // Until the connection has delivered what was sent, for at most kDeliveryLimit.
  asio::awaitable<void> delivered();

  // Seals and sends the queued messages one at a time, paced by the budget; runs until cancelled.
  asio::awaitable<void> run();

 private:
  Result<link::FrameBytes> seal(const proto::PlainMsg& message);
  asio::awaitable<void> pace(std::size_t bytes);
  void finish(const SendQueue::Entry& entry, Outcome outcome);
  void drop_queued();
  void drop_connection();
  void update_room();

  LinkSenderParts parts_;
  link::LinkPtr writer_;
  // The newest connection, closed or not: the exit in Local mode connects again from it.
  link::LinkPtr last_link_;
  Told told_;
  std::shared_ptr<Notifier> progress_;
  std::shared_ptr<Notifier> wake_;
  SendQueue queue_;
  SendBudget budget_{kSendBudgetBytesPerSec, SessionClock::now()};
  asio::steady_timer pause_;
};

// The link is closed in Local mode, so a child's exit there goes to the app over a connection
// made for it. A relay that gives none within this long cannot hold up the end of the session
// (which waits 5 s for the output task after the exit).
inline constexpr std::chrono::seconds kExitConnectLimit{3};

}  // namespace qv::session
