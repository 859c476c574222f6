/*
 * Keeps the flags describing the peer app's link, updating them before the observer is told the
 * new status.
 */
#include "session/app_link_state.hpp"

#include "session/link_status.hpp"

namespace qv::session {

void AppLinkState::joined(PeerJoinOutcome how) {
  if (how == PeerJoinOutcome::NotAJoin) return;
  joins.fetch_add(1);
  // The same keys keep the negotiated capabilities and key generation, so the link is live at
  // once.
  if (how == PeerJoinOutcome::SameKeys) {
    present.store(true);
    set_live(true);
    report_app_terminal_status(link::LinkState::Live, *observer_);
    return;
  }
  present.store(true);
  // Cleared until hello() stores the peer's values, so hello() must follow joined().
  incremental_attrs->store(false);
  terminal_streams.store(false);
  key_generation.fetch_add(1);
  set_live(false);
  report_app_terminal_status(link::LinkState::Syncing, *observer_);
}

void AppLinkState::left() {
  lost();
  report_app_terminal_status(link::LinkState::Disconnected, *observer_);
}

// Reports no status; left() adds that.
void AppLinkState::lost() {
  present.store(false);
  set_live(false);
}

// Leaves present unchanged, unlike a SameKeys join.
void AppLinkState::resumed() {
  set_live(true);
  report_app_terminal_status(link::LinkState::Live, *observer_);
}

void AppLinkState::hello(bool incremental, bool streams) {
  incremental_attrs->store(incremental);
  terminal_streams.store(streams);
}

}  // namespace qv::session
