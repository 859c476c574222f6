/*
 * Encodes link states as JSON lines and sends them from one writer thread. report and report_error
 * number a snapshot and put it in the single `pending` slot, replacing one not yet taken. The
 * writer takes it, connects if it must, and holds it until it is written, replaced by a newer one
 * or found impossible to encode. `mu` guards the slot and the revision, and `cv` wakes the writer
 * for a new snapshot or a stop.
 */
#include "gui_bridge/state_stream.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "gui_bridge/bridge_env.hpp"
#include "gui_bridge/json_line.hpp"

namespace qv::gui_bridge {

std::string_view gui_link_state_name(GuiLinkState state) {
  switch (state) {
    case GuiLinkState::Wait: return "wait";
    case GuiLinkState::Syncing: return "syncing";
    case GuiLinkState::Paired: return "paired";
    case GuiLinkState::Error: return "error";
  }
  // Reached only by a value outside the enum.
  return "error";
}

Result<std::string> encode_gui_state_line(std::string_view token, const GuiStateSnapshot& s) {
  std::string out = "{\"token\":";
  if (auto r = append_json_string(out, token); !r) return fail(std::move(r).error().context("failed to encode token"));
  // Doubled braces are fmt's escape for one brace; a first Paired report adds
  // ,"snapshot":{"revision":1,"state":"paired" and the object is closed at the end.
  out += fmt::format(",\"snapshot\":{{\"revision\":{},\"state\":\"{}\"", s.revision, gui_link_state_name(s.state));
  if (s.code) {
    out += ",\"code\":";
    if (auto r = append_json_string(out, *s.code); !r)
      return fail(std::move(r).error().context("failed to encode code"));
  }
  if (s.retryable) out += *s.retryable ? ",\"retryable\":true" : ",\"retryable\":false";
  if (s.message) {
    out += ",\"message\":";
    if (auto r = append_json_string(out, *s.message); !r) {
      return fail(std::move(r).error().context("failed to encode message"));
    }
  }
  out += "}}\n";
  return out;
}

struct StateStreamShared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<GuiStateSnapshot> pending;  // the newest unsent snapshot
  std::uint64_t revision = 0;
  std::atomic<bool> stop{false};
  std::thread writer;

  // Takes the pending snapshot, when there is one, in place of `snap`.
  void take_newer(GuiStateSnapshot& snap) {
    // The replaced snapshot may never reach the host, which can see revision 1 and then 4:
    // revisions rise but may skip.
    std::lock_guard lock(mu);
    if (pending) {
      snap = std::move(*pending);
      pending.reset();
    }
  }
  // Sleeps `d` unless stopped first; true when stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return stop.load(); });
  }
  void queue(GuiStateSnapshot snap) {
    {
      std::lock_guard lock(mu);
      // Numbered under the lock, so the line order on the wire follows the revisions.
      snap.revision = ++revision;
      pending = std::move(snap);
    }
    cv.notify_all();
  }
};

namespace {

void state_stream_writer(StateStreamShared& s, GuiSocketAddr addr, std::string token, StateStreamOptions options);

}  // namespace

StateStream::StateStream(GuiSocketAddr addr, std::string token, StateStreamOptions options)
    : shared_(std::make_shared<StateStreamShared>()) {
  shared_->writer = std::thread(
      [s = shared_, addr, token = std::move(token), options] { state_stream_writer(*s, addr, token, options); });
}

StateStream::~StateStream() {
  {
    std::lock_guard lock(shared_->mu);
    // Set under the lock, so the writer cannot test its wait condition, miss the change and then
    // sleep through the notify.
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  // The join can last as long as a connect under way, since that waits for its time limit without
  // looking at `stop`.
  if (shared_->writer.joinable()) shared_->writer.join();
}

std::unique_ptr<StateStream> StateStream::from_env(const Env& env, StateStreamOptions options) {
  auto endpoint = read_gui_endpoint(env, kStateAddrVar, kStateTokenVar);
  if (!endpoint) return nullptr;
  return std::make_unique<StateStream>(endpoint->addr, std::move(endpoint->token), options);
}

void StateStream::report(GuiLinkState state) {
  GuiStateSnapshot snap;
  snap.state = state;
  shared_->queue(std::move(snap));
}

void StateStream::report_error(std::string code, bool retryable, std::string message) {
  GuiStateSnapshot snap;
  snap.state = GuiLinkState::Error;
  snap.code = code.empty() ? std::string("unknown") : std::move(code);
  snap.retryable = retryable;
  snap.message = std::move(message);
  shared_->queue(std::move(snap));
}

namespace {

void state_stream_writer(StateStreamShared& s, GuiSocketAddr addr, std::string token, StateStreamOptions options) {
  std::optional<LoopbackSocket> conn;
  for (;;) {
    GuiStateSnapshot snap;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.stop.load() || s.pending.has_value(); });
      if (s.stop) return;
      snap = std::move(*s.pending);
      s.pending.reset();
    }
    for (;;) {
      if (!conn) {
        auto c = LoopbackSocket::connect(addr, options.connect);
        if (!c) {
          // The pause keeps a refused connect from spinning, and after it a report that came
          // meanwhile takes the place of the held one.
          if (s.pause(options.retry_pause)) return;
          s.take_newer(snap);
          continue;
        }
        conn.emplace(std::move(*c));
      }
      auto line = encode_gui_state_line(token, snap);
      if (!line) break;  // cannot be written as JSON: dropped
      if (conn->write_all(*line, s.stop)) break;
      // A failed write may have left part of a line on the wire, so the connection goes and a
      // whole line is sent on a new one.
      conn.reset();
      // write_all also fails when stopped, and that must end the thread, not start another
      // connect.
      if (s.stop) return;
      // Resent on a new connection at once, unless a newer one has arrived meanwhile.
      s.take_newer(snap);
    }
  }
}

}  // namespace

}  // namespace qv::gui_bridge
