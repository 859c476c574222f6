// quorvane-probe mirror: one TerminalCore (and an optional workspace shell stream) driven by
// line commands; every produced message is printed as the hex of its encoding.
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "mirror/core_state.hpp"
#include "mirror/stream.hpp"
#include "mirror/terminal_sync.hpp"
#include "probe/probe.hpp"
#include "protocol/codec.hpp"
#include "protocol/plain_msg.hpp"

namespace qv::probe {

namespace {

// Turns text commands into calls on a terminal model and prints what comes back, so the message
// stream can be checked line by line. mirror_mode parses the options, builds one MirrorProbe and
// hands each command's words to handle, which picks a branch by the first word. State carries over
// from command to command: the core lives for the whole run, while the shell stream starts empty
// and is passed to the shell event commands by reference. Failed results from the model become
// error lines, whereas malformed arguments are thrown as exceptions out of handle. Messages leave
// through print_msgs in the order they were built.
struct MirrorProbe {
  mirror::TerminalCore core;
  std::optional<mirror::WorkspaceShellStream> shell;
};

// A "-" word means no value. A word that is absent is not treated the same way: it goes on to
// num_arg like an ordinary number.
std::optional<uint64_t> opt_num_arg(const std::vector<std::string>& w, size_t i) {
  if (i < w.size() && w[i] == "-") return std::nullopt;
  return num_arg(w, i);
}

// The range is checked before narrowing, because the cast would wrap: 65535 passes, while 65536
// would become 0 and throws instead.
uint16_t u16_arg(const std::vector<std::string>& w, size_t i) {
  uint64_t v = num_arg(w, i);
  if (v > 0xffff) throw std::runtime_error("value out of range " + w[i]);
  return static_cast<uint16_t>(v);
}

// Encodes and prints one message at a time, so a failure at the third message leaves two msg lines
// already written, followed by the error line, and drops the rest.
void print_msgs(std::ostream& out, const std::vector<proto::PlainMsg>& msgs) {
  for (const auto& m : msgs) {
    auto bytes = proto::encode_plain_msg(m);
    if (!bytes) {
      write_error_line(out, bytes.error().message());
      return;
    }
    out << "msg " << to_hex(*bytes) << '\n';
  }
}

void print_result(std::ostream& out, const qv::Result<std::vector<proto::PlainMsg>>& r) {
  if (!r) {
    write_error_line(out, r.error().message());
    return;
  }
  print_msgs(out, *r);
}

// Prints the state as one JSON line. The ordered_json type keeps the keys in insertion order, so
// moving an assignment here changes the text that is printed. Tables and histories appear as their
// lengths, not their contents.
void print_state(std::ostream& out, const mirror::TerminalCore& core) {
  const mirror::CoreState& c = mirror::state_of(core);
  nlohmann::ordered_json j;
  j["state_seq"] = c.state_seq;
  j["snapshot_id"] = c.snapshot_id;
  j["next_snapshot_id"] = c.next_snapshot_id;
  j["snapshot_issued"] = c.snapshot_issued;
  j["attrs_sent"] = c.attrs_sent;
  j["attr_table_len"] = c.attr_table.entries.size();
  j["next_line_id"] = c.next_line_id;
  j["history_len"] = c.history.size();
  j["retained_len"] = c.retained_patches.size();
  j["transcript_len"] = c.transcript.entries.size();
  j["next_entry_id"] = c.transcript.next_entry_id;
  j["cols"] = c.cols;
  j["rows"] = c.rows;
  out << "state " << j.dump() << '\n';
}

// Needs at least one word, since w[0] is read unchecked. Extra words after those a command uses
// are ignored.
void handle(MirrorProbe& p, const std::vector<std::string>& w, std::ostream& out) {
  const std::string& cmd = w[0];
  mirror::TerminalCore& core = p.core;
  if (cmd == "feed") {
    auto r = mirror::feed_pty_bytes(core, hex_arg(w, 1));
    if (!r) {
      write_error_line(out, r.error().message());
      return;
    }
    print_msgs(out, mirror::wrap_patches_as_plain_msgs(std::move(r->resync_messages), std::move(r->patches)));
  } else if (cmd == "snapshot") {
    print_result(out, mirror::build_resync_messages(core, false));
  } else if (cmd == "full_history") {
    // A fresh flag is set for each command, so every full_history counts as a pending request
    // whatever earlier ones did. A successful call may still yield no value, and then nothing is
    // printed.
    bool pending = true;
    auto r = mirror::build_full_history_snapshot(core, pending);
    if (!r) {
      write_error_line(out, r.error().message());
    } else if (r->has_value()) {
      print_msgs(out, **r);
    }
  } else if (cmd == "resize_event") {
    proto::ResizeEventV2 ev;
    ev.resize_seq = num_arg(w, 1);
    ev.cols = u16_arg(w, 2);
    ev.rows = u16_arg(w, 3);
    ev.input_stream_id = "legacy";
    ev.last_input_ack = 0;
    print_result(out, mirror::apply_resize_event(core, ev));
  } else if (cmd == "local_resize") {
    mirror::resize_terminal_model(core, u16_arg(w, 1), u16_arg(w, 2));
  } else if (cmd == "resume") {
    proto::ResumeV2 r;
    // Checked up front because w[1] is indexed directly below, without the help of num_arg.
    if (w.size() < 4) throw std::runtime_error("usage: resume <run|-> <applied> <snap|->");
    if (w[1] != "-") r.terminal_run_id = w[1];
    r.last_applied_state_seq = num_arg(w, 2);
    r.last_snapshot_id = opt_num_arg(w, 3);
    r.input_stream_id = "legacy";
    r.last_input_ack = 0;
    auto msgs = mirror::resume_terminal_stream(core, r);
    if (!msgs) {
      write_error_line(out, msgs.error().message());
      return;
    }
    // The answer is built from the core after the resume call has run on it, so these two calls
    // must keep their order.
    print_msgs(out, mirror::resume_answer(core, std::move(*msgs)));
  } else if (cmd == "ack") {
    if (w.size() < 4) throw std::runtime_error("usage: ack <run> <snap> <applied>");
    mirror::release_acked_patches(core, proto::RenderAckV2{w[1], num_arg(w, 2), num_arg(w, 3)});
  } else if (cmd == "transcript") {
    proto::RequestTranscriptV2 req;
    req.terminal_run_id = core.terminal_run_id();
    req.before_entry_id = opt_num_arg(w, 1);
    uint64_t max = num_arg(w, 2);
    // Guards the cast to 32 bits: 4294967296 would otherwise turn into a request for 0 entries.
    if (max > 0xffffffffULL) throw std::runtime_error("value out of range " + w[2]);
    req.max_entries = static_cast<uint32_t>(max);
    print_msgs(out, {mirror::msg_transcript_chunk(mirror::build_transcript_chunk(core, req))});
  } else if (cmd == "frozen") {
    core.set_frozen(num_arg(w, 1) != 0);
  } else if (cmd == "incremental") {
    core.set_incremental_attrs(num_arg(w, 1) != 0);
  } else if (cmd == "state") {
    print_state(out, core);
  } else if (cmd == "shell_start" || cmd == "shell_output" || cmd == "shell_exit") {
    mirror::WorkspaceShellEvent ev;
    if (w.size() < 2) throw std::runtime_error("missing shell id");
    ev.shell_id = w[1];
    if (cmd == "shell_start") {
      ev.kind = mirror::WorkspaceShellEvent::Kind::Start;
      ev.cols = u16_arg(w, 2);
      ev.rows = u16_arg(w, 3);
    } else if (cmd == "shell_output") {
      ev.kind = mirror::WorkspaceShellEvent::Kind::Output;
      ev.bytes = hex_arg(w, 2);
    } else {
      ev.kind = mirror::WorkspaceShellEvent::Kind::Exit;
      // The exit code is optional: with no third word, or with "-", ev.code keeps its default.
      if (w.size() > 2 && w[2] != "-") {
        size_t used = 0;
        long long v = std::stoll(w[2], &used, 10);
        // stoll stops at the first character that is not a digit, so "12x" parses as 12 with used
        // at 2; comparing that with the word's length of 3 rejects it. The bounds keep the cast to
        // int32_t exact, so 2147483648 is refused.
        if (used != w[2].size() || v < INT32_MIN || v > INT32_MAX) throw std::runtime_error("bad exit code");
        ev.code = static_cast<int32_t>(v);
      }
    }
    print_result(out, mirror::mirror_workspace_shell_event(p.shell, ev));
  } else if (cmd == "stream") {
    // Decoding comes before the check for a shell, so a malformed message is reported as such even
    // when no shell is mirrored.
    auto msg =
        proto::decode_value(hex_arg(w, 1), [](proto::Reader& r) { return proto::read<proto::TerminalStreamV2>(r); });
    if (!msg) {
      write_error_line(out, msg.error().text());
      return;
    }
    if (!p.shell) {
      out << "error no workspace shell is mirrored\n";
      return;
    }
    auto r = mirror::handle_workspace_shell_message(*p.shell, *msg);
    if (!r) {
      write_error_line(out, r.error().display());
      return;
    }
    // The action lines are all printed before any msg line of the same command.
    for (const auto& a : r->actions) {
      switch (a.kind) {
        case mirror::WorkspaceShellAction::Kind::WriteInput: out << "action write " << to_hex(a.bytes) << '\n'; break;
        case mirror::WorkspaceShellAction::Kind::Resize:
          out << "action resize " << a.cols << ' ' << a.rows << '\n';
          break;
        case mirror::WorkspaceShellAction::Kind::Close: out << "action close\n"; break;
      }
    }
    std::vector<proto::PlainMsg> replies;
    // Moves out the replies but leaves r->actions intact, which the next loop still reads.
    // Acknowledgements are appended after these replies, so they are printed last.
    for (auto& s : r->replies) replies.push_back(mirror::msg_terminal_stream(std::move(s)));
    // The probe's shell queues every write at once, so each is acknowledged as it is taken.
    for (const auto& a : r->actions) {
      if (a.kind != mirror::WorkspaceShellAction::Kind::WriteInput) continue;
      if (auto ack = mirror::take_workspace_shell_input(*p.shell, a)) {
        replies.push_back(mirror::msg_terminal_stream(std::move(*ack)));
      }
    }
    print_msgs(out, replies);
  } else {
    throw std::runtime_error("unknown command " + cmd);
  }
}

}  // namespace

int mirror_mode(const std::vector<std::string>& args) {
  mirror::TerminalCoreConfig cfg;
  cfg.terminal_run_id = "ab12";
  cfg.retain_capacity = 4096;
  cfg.cols = 80;
  cfg.rows = 24;
  bool incremental = false;
  bool frames = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the word after the option and advances the shared index i, so the loop does not read
    // that value as an option. With "--cols" as the last argument it throws, and the catch below
    // turns that into exit status 2.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::runtime_error("missing value for " + a);
      return args[++i];
    };
    try {
      if (a == "--cols") {
        cfg.cols = u16_arg({value()}, 0);
      } else if (a == "--rows") {
        cfg.rows = u16_arg({value()}, 0);
      } else if (a == "--run-id") {
        cfg.terminal_run_id = value();
      } else if (a == "--incremental-attrs") {
        incremental = true;
      } else if (a == "--capture-frames") {
        frames = true;
      } else {
        std::cerr << "unknown option " << a << '\n';
        return 2;
      }
    } catch (const std::exception& e) {
      std::cerr << e.what() << '\n';
      return 2;
    }
  }
  // Built after the option loop because the size and run id are handed over at construction; the
  // two flags are then set before the first command is read.
  MirrorProbe p{mirror::new_terminal_core_with_default_palette(cfg), std::nullopt};
  p.core.set_incremental_attrs(incremental);
  p.core.set_capture_screen_frames(frames);
  // Has to come before the first input or output on the standard streams; the earlier writes to
  // cerr are on paths that return. From here on, mixing in C stdio calls could put output out of
  // order.
  std::ios::sync_with_stdio(false);
  return run_command_loop(std::cin, std::cout,
                          [&](const std::vector<std::string>& w, std::ostream& out) { handle(p, w, out); });
}

}  // namespace qv::probe
