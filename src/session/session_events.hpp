#pragma once
// What the session's threads and tasks tell the output task (`SessionEvent`), and the request to
// drop and redial the relay link.
#include <variant>

#include "gui_bridge/terminal_protocol.hpp"
#include "platform/pty.hpp"
#include "protocol/plain_msg.hpp"

namespace qv::session {

// Session events, in variant order.
struct LinkRestored {};
struct ResumeEvent {
  proto::ResumeV2 resume;
};
struct RenderAckEvent {
  proto::RenderAckV2 ack;
};
struct RequestSnapshotEvent {
  proto::RequestSnapshotV2 request;
};
struct RequestTranscriptEvent {
  proto::RequestTranscriptV2 request;
};
struct ResizeEvent {
  proto::ResizeEventV2 event;  // acknowledged by its resize_seq; its size is the app's wish
  platform::TermSize size;     // what the pseudo terminal and the mirror take
};
struct TerminalStreamEvent {
  proto::TerminalStreamV2 message;
};
struct GuiTerminalCommand {
  gui_bridge::GuiWorkspaceTerminalCommand command;
};
struct LocalResize {
  platform::TermSize size;
};
struct EnterLocalMode {};
struct EnterRemoteMode {};
struct StartResizeSettle {};
struct FreezeScrollback {};
using SessionEvent = std::variant<LinkRestored, ResumeEvent, RenderAckEvent, RequestSnapshotEvent,
                                  RequestTranscriptEvent, ResizeEvent, TerminalStreamEvent, GuiTerminalCommand,
                                  LocalResize, EnterLocalMode, EnterRemoteMode, StartResizeSettle, FreezeScrollback>;

struct ReconnectRequest {};

}  // namespace qv::session
