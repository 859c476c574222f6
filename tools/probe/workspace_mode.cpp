// quorvane-probe workspace: one workspace service for a project, serving requests given as the
// hex of workspace_request messages, in order, on this thread; its shells are polled, typed into
// and resized as the session would.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <thread>

#include "probe/probe.hpp"
#include "protocol/plain_msg.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/service.hpp"

namespace qv::probe {

namespace {

void print_msg(std::ostream& out, const proto::PlainMsg& m) {
  auto bytes = proto::encode_plain_msg(m);
  if (!bytes) {
    write_error_line(out, bytes.error().message());
    return;
  }
  out << "msg " << to_hex(*bytes) << '\n';
}

void print_events(std::ostream& out, workspace::WorkspaceService& service) {
  for (auto& e : service.drain_workspace_events()) print_msg(out, proto::PlainMsg(std::move(e)));
}

void print_shell_event(std::ostream& out, const workspace::ShellEvent& event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, workspace::shell_event::Started>) {
          out << "shell started " << e.descriptor.shell_id << ' ' << e.descriptor.cols << ' ' << e.descriptor.rows
              << '\n';
        } else if constexpr (std::is_same_v<T, workspace::shell_event::Output>) {
          out << "shell output " << e.shell_id << ' ' << to_hex(e.bytes) << '\n';
        } else {
          out << "shell exit " << e.shell_id << ' ' << (e.code ? std::to_string(*e.code) : "-") << '\n';
        }
      },
      event);
}

using Clock = std::chrono::steady_clock;
// How long the waiting shell commands wait before they give up.
constexpr std::chrono::seconds kShellWait{10};
constexpr std::chrono::milliseconds kShellPollPause{10};

// Output chunks printed so far, per shell.
std::map<std::string, uint64_t> printed_chunks;

void print_events(std::ostream& out, const std::vector<workspace::ShellEvent>& events) {
  for (const auto& e : events) {
    if (auto* o = std::get_if<workspace::shell_event::Output>(&e)) ++printed_chunks[o->shell_id];
    print_shell_event(out, e);
  }
}

// Waits without polling until `done`; false after kShellWait.
bool wait_unpolled(const std::function<bool()>& done) {
  for (auto until = Clock::now() + kShellWait; !done(); std::this_thread::sleep_for(kShellPollPause)) {
    if (Clock::now() >= until) return false;
  }
  return true;
}

// shells: one poll; while a shell is live and nothing has come yet, polls again for up to 2 s.
// shells until HEX: polls until the output of these polls holds the bytes or a shell exits.
// shells ended: waits, without polling, until no shell is live.
// shells held: waits, without polling, until the live shell's reader holds a full queue (it has
// read a chunk more than the queue takes since the last printed one).
void shells_command(std::ostream& out, workspace::ShellManager& shells, const std::vector<std::string>& w) {
  const std::string mode = w.size() > 1 ? w[1] : "";
  if (mode.empty()) {
    const auto until = Clock::now() + std::chrono::seconds(2);
    auto events = shells.poll_shell_events();
    while (events.empty() && shells.find_live_shell_id() && Clock::now() < until) {
      std::this_thread::sleep_for(kShellPollPause);
      events = shells.poll_shell_events();
    }
    print_events(out, events);
  } else if (mode == "until") {
    const auto want = hex_arg(w, 2);
    const auto until = Clock::now() + kShellWait;
    std::vector<uint8_t> seen;
    for (;;) {
      auto events = shells.poll_shell_events();
      bool exited = false;
      for (const auto& e : events) {
        if (auto* o = std::get_if<workspace::shell_event::Output>(&e)) {
          seen.insert(seen.end(), o->bytes.begin(), o->bytes.end());
        }
        exited = exited || std::holds_alternative<workspace::shell_event::Exit>(e);
      }
      print_events(out, events);
      if (exited || std::search(seen.begin(), seen.end(), want.begin(), want.end()) != seen.end()) return;
      if (Clock::now() >= until) throw std::runtime_error("timed out waiting for " + to_hex(want));
      std::this_thread::sleep_for(kShellPollPause);
    }
  } else if (mode == "ended") {
    if (!wait_unpolled([&] { return !shells.find_live_shell_id(); })) throw std::runtime_error("a shell is still live");
  } else if (mode == "held") {
    auto live = shells.find_live_shell_id();
    if (!live) throw std::runtime_error("no live shell");
    const uint64_t full = printed_chunks[*live] + workspace::kShellQueueChunks + 1;
    auto read = [&] {
      auto listed = shells.list_shells();
      return listed.empty() ? 0 : listed.front().last_output_seq;
    };
    if (!wait_unpolled([&] { return read() >= full; })) throw std::runtime_error("the shell's queue never filled");
  } else {
    throw std::runtime_error("unknown shells mode " + mode);
  }
}

void print_outcome(std::ostream& out, const workspace::WsResult<void>& r) {
  if (r) {
    out << "ok\n";
  } else {
    write_error_line(out, std::string(proto::wire_name(r.error().code)) + " " + r.error().message);
  }
}

void handle(workspace::WorkspaceService& service, const proto::CliMetadata& metadata, const std::vector<std::string>& w,
            std::ostream& out) {
  const std::string& cmd = w[0];
  if (cmd == "metadata") {
    print_msg(out, proto::PlainMsg(metadata));
  } else if (cmd == "request") {
    auto msg = proto::decode_plain_msg(hex_arg(w, 1));
    if (!msg) {
      write_error_line(out, msg.error().text());
      return;
    }
    auto* request = std::get_if<proto::WorkspaceRequestEnvelope>(&*msg);
    if (!request) {
      write_error_line(out, "expected a workspace_request message, got " + std::string(proto::kind_name(*msg)));
      return;
    }
    print_msg(out, proto::PlainMsg(service.serve_workspace_request(std::move(*request))));
    print_events(out, service);
  } else if (cmd == "events") {
    print_events(out, service);
  } else if (cmd == "shells") {
    shells_command(out, service.shells(), w);
  } else if (cmd == "shell-input") {
    print_outcome(out, service.shells().write_live_shell_input(hex_arg(w, 1)));
  } else if (cmd == "shell-resize") {
    auto cols = num_arg(w, 1), rows = num_arg(w, 2);
    if (cols > 65535 || rows > 65535) throw std::runtime_error("size out of range");
    print_outcome(out, service.shells().resize_live_shell(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows)));
  } else {
    throw std::runtime_error("unknown command " + cmd);
  }
}

}  // namespace

int workspace_mode(const std::vector<std::string>& args) {
  std::optional<std::string> root;
  uint8_t shell_switch = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    try {
      if (i + 1 >= args.size()) throw std::runtime_error("missing value for " + a);
      if (a == "--root") {
        root = args[++i];
      } else if (a == "--shell-limit") {
        uint64_t n = num_arg(args, ++i);
        if (n > 255) throw std::runtime_error("value out of range " + args[i]);
        shell_switch = static_cast<uint8_t>(n);
      } else {
        throw std::runtime_error("unknown option " + a);
      }
    } catch (const std::exception& e) {
      std::cerr << e.what() << '\n';
      return 2;
    }
  }
  if (!root) {
    std::cerr << "usage: quorvane-probe workspace --root DIR [--shell-limit N]\n";
    return 2;
  }
  // The project as the session resolves it: the metadata first, then the service's root from it.
  auto metadata = workspace::resolve_cli_metadata(std::filesystem::path(*root));
  if (!metadata) {
    std::cerr << "Error: " << metadata.error().message() << '\n';
    return 1;
  }
  auto config = workspace::workspace_config_for(metadata->project_path);
  if (!config) {
    std::cerr << "Error: " << config.error().message() << '\n';
    return 1;
  }
  auto service = workspace::new_workspace_service(std::move(*config), shell_switch);
  std::ios::sync_with_stdio(false);
  return run_command_loop(std::cin, std::cout, [&](const std::vector<std::string>& w, std::ostream& out) {
    handle(*service, *metadata, w, out);
  });
}

}  // namespace qv::probe
