/*
 * Builds, from one session context, the set of parts that the output task, the input task and the
 * console input thread each start with. The context is only read: shared pointers are copied, so
 * state changed later through them is seen by every holder, while plain values such as the kind
 * are fixed at the call. A member of the context assigned after a call does not reach the parts
 * already made, so whatever a set takes must be filled in first.
 */
#include "session/session_context.hpp"

namespace qv::session {

OutputTaskParts output_task_parts(const SessionContext& ctx) {
  // Events, outbound items and new connections are received by this task, so it gets the channels
  // themselves; for reconnect it gets the sender, to ask the input task for a redial.
  return OutputTaskParts{.events = ctx.events.channel(),
                         .outbound = ctx.outbound.channel(),
                         .writer_updates = ctx.writer_updates.channel(),
                         .reconnect = ctx.reconnect,
                         .secure = ctx.secure,
                         .app = ctx.app,
                         .room = ctx.send_room,
                         .pty_master = ctx.pty_master,
                         .control = ctx.control,
                         .gui = ctx.gui,
                         .title = ctx.title,
                         .console = ctx.console,
                         .screen_messages_sent = ctx.screen_messages_sent};
}

// The workspace is copied here, so start_tasks opens it and stores it in the context before
// calling this.
InputTaskParts input_task_parts(const SessionContext& ctx) {
  // The mirror image of the output task's set: the reconnect channel is received here, while
  // events, outbound and writer_updates are senders towards the output task.
  return InputTaskParts{.pairing = ctx.pairing,
                        .secure = ctx.secure,
                        .negotiate = ctx.negotiate,
                        .report_relay_error = ctx.report_relay_error,
                        .relay_silence = ctx.relay_silence,
                        .app = ctx.app,
                        .reconnect = ctx.reconnect.channel(),
                        .events = ctx.events,
                        .outbound = ctx.outbound,
                        .writer_updates = ctx.writer_updates,
                        .kind = ctx.kind,
                        .switches = ctx.switches,
                        .pty_input = ctx.pty_input,
                        .mouse = ctx.mouse,
                        .control = ctx.control,
                        .pty_size = ctx.pty_size,
                        .title = ctx.title,
                        .console = ctx.console,
                        .labels = ctx.labels,
                        .gui = ctx.gui,
                        .observer = ctx.observer,
                        .workspace = ctx.workspace,
                        .send_room = ctx.send_room};
}

// Called while the threads start, before start_tasks has opened the workspace, so nothing of the
// workspace may be taken here. Both channels it gets, events and reconnect, are senders, as this
// thread receives from neither.
ConsoleInputParts console_input_parts(const SessionContext& ctx) {
  return ConsoleInputParts{.kind = ctx.kind,
                           .switches = ctx.switches,
                           .child = ctx.child,
                           .pty_master = ctx.pty_master,
                           .pty_input = ctx.pty_input,
                           .control = ctx.control,
                           .pty_size = ctx.pty_size,
                           .gui = ctx.gui,
                           .observer = ctx.observer,
                           .console_terminal = ctx.console_terminal,
                           .first_size_word = ctx.first_size_word,
                           .labels = ctx.labels,
                           .title = ctx.title,
                           .console = ctx.console,
                           .events = ctx.events,
                           .reconnect = ctx.reconnect};
}

}  // namespace qv::session
