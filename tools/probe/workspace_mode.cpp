// quorvane-probe workspace: one workspace service for a project, serving requests given as the
// hex of workspace_request messages, in order, on this thread.
#include <chrono>
#include <iostream>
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
          out << "shell started " << e.descriptor.shell_id << ' ' << e.descriptor.cols << ' ' << e.descriptor.rows << '\n';
        } else if constexpr (std::is_same_v<T, workspace::shell_event::Output>) {
          out << "shell output " << e.shell_id << ' ' << to_hex(e.bytes) << '\n';
        } else {
          out << "shell exit " << e.shell_id << ' ' << (e.code ? std::to_string(*e.code) : "-") << '\n';
        }
      },
      event);
}

// One poll; while a shell is live and nothing has come yet, polls again for up to 2 s.
void print_shells(std::ostream& out, workspace::ShellManager& shells) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto events = shells.poll_shell_events();
  while (events.empty() && shells.find_live_shell_id() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    events = shells.poll_shell_events();
  }
  for (const auto& e : events) print_shell_event(out, e);
}

void handle(workspace::WorkspaceService& service, const proto::CliMetadata& metadata,
            const std::vector<std::string>& w, std::ostream& out) {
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
    print_shells(out, service.shells());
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
