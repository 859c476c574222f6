#pragma once
// The launcher's tool list (built-in kinds, then the configured tools) and what it hands back.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/config_store.hpp"
#include "base/env.hpp"
#include "base/launch_target.hpp"
#include "base/result.hpp"
#include "base/ui_language.hpp"

namespace qv::launcher {

struct BuiltInTool {
  std::string kind;  // one of qv::kToolKinds
  bool operator==(const BuiltInTool&) const = default;
};
struct CustomToolChoice {
  std::string name;
  std::string cmd;
  std::vector<std::string> args;
  bool operator==(const CustomToolChoice&) const = default;
};
using ToolChoice = std::variant<BuiltInTool, CustomToolChoice>;

struct LauncherTool {
  std::string label;
  ToolChoice tool;
  bool operator==(const LauncherTool&) const = default;
};

// What the user chose: absent project = the current directory, absent relay = a local run.
struct LaunchRequest {
  ToolChoice tool;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  bool operator==(const LaunchRequest&) const = default;
};

// The kind text of a built-in tool or the name of a configured one.
const std::string& tool_key(const ToolChoice& tool);

// "Shell", "Codex", "Claude Code", "OpenCode", "Gemini CLI", then each configured tool as
// "{label or name}  (custom)" ("自定义" in Chinese); an empty label still counts as a label.
std::vector<LauncherTool> build_tool_entries(const app::Config& config, UiLanguage lang);

// Where the launcher reopens: a copy of the request, or nothing (the tool list) on start-over.
std::optional<LaunchRequest> build_launch_request(const LaunchRequest& request, bool start_over);

// The target the request starts (the builders of qv::LaunchTarget).
Result<LaunchTarget> build_request_target(const LaunchRequest& request, const Env& env = Env::process());

}  // namespace qv::launcher
