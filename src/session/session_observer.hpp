#pragma once
// The link observer of a paired session, told also the pseudo terminal's size as the session
// applies it. The base class does nothing (local runs, tests).
//
// Threads: link states and relay errors come on the relay loop, sizes on the loop or the console
// input thread. An implementation must not block: what it writes goes through `console` in one
// write (its lock keeps it out of the child's output).
#include <optional>

#include "link/link_observer.hpp"
#include "platform/pty.hpp"
#include "session/mode_banner.hpp"

namespace qv::session {

class SessionObserver : public link::LinkObserver {
 public:
  // The app's size now sizes the pseudo terminal; none: local mode gives the local terminal's
  // own size back.
  virtual void pty_size(std::optional<platform::TermSize> /*size*/, const ConsoleWrite& /*console*/) {}
};

}  // namespace qv::session
