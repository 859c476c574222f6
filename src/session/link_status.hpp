#pragma once
// How the state of the app's link shows: in the log, to the session's observer, and once in the
// local window title while the link is down.
#include <string_view>

#include "link/link_observer.hpp"
#include "session/mode_banner.hpp"
#include "session/session_observer.hpp"
#include "session/title.hpp"

namespace qv::session {

// Shows a notice once in the local window title.
void print_notice_once(TitleSlot& title, std::string_view text, const ConsoleWrite& write = write_console);
inline constexpr std::string_view kDisconnectNotice = "quorvane: disconnected, reconnecting...";
// A line on the terminal while a child's exit in Local mode is sent over a new connection.
inline constexpr std::string_view kTellingAppOfExitLine = "quorvane: telling the app that the session ended...\r\n";

// Logs the app terminal's link state (naming the observer's session id when it has one) and
// reports it to the observer.
void report_app_terminal_status(link::LinkState state, SessionObserver& observer);

}  // namespace qv::session
