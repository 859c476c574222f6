/*
 * Builds the launcher's tool list and turns the user's choice into something to start. Each entry
 * from build_tool_entries carries a ToolChoice, which travels inside a LaunchRequest to
 * build_request_target, where the variant's alternative selects the builder.
 */
#include "launcher/tools.hpp"

#include <fmt/format.h>

namespace qv::launcher {

namespace {

struct BuiltInEntry {
  std::string_view label;
  std::string_view kind;
};
// Labels pair with kToolKinds by index, so reordering that array would put a label on another
// tool's kind.
constexpr BuiltInEntry kBuiltIns[] = {
    {"Shell", kToolKinds[0]},    {"Codex", kToolKinds[1]},      {"Claude Code", kToolKinds[2]},
    {"OpenCode", kToolKinds[3]}, {"Gemini CLI", kToolKinds[4]},
};

}  // namespace

// Both branches return a reference into the argument, so the result must not outlive the tool
// passed in.
const std::string& tool_key(const ToolChoice& tool) {
  if (const auto* b = std::get_if<BuiltInTool>(&tool)) return b->kind;
  return std::get<CustomToolChoice>(tool).name;
}

std::vector<LauncherTool> build_tool_entries(const app::Config& config, UiLanguage lang) {
  std::vector<LauncherTool> out;
  for (const auto& b : kBuiltIns) out.push_back({std::string(b.label), BuiltInTool{std::string(b.kind)}});
  for (const auto& t : config.tools) {
    out.push_back({fmt::format("{}  ({})", t.label ? *t.label : t.name, pick(lang, "custom", "自定义")),
                   CustomToolChoice{t.name, t.cmd, t.args}});
  }
  return out;
}

std::optional<LaunchRequest> build_launch_request(const LaunchRequest& request, bool start_over) {
  if (start_over) return std::nullopt;
  return request;
}

Result<LaunchTarget> build_request_target(const LaunchRequest& request, const Env& env) {
  if (const auto* b = std::get_if<BuiltInTool>(&request.tool)) {
    return build_tool_kind_target(b->kind, request.project, request.relay, env);
  }
  const auto& c = std::get<CustomToolChoice>(request.tool);
  return build_custom_tool_target(c.name, c.cmd, c.args, request.project, request.relay);
}

}  // namespace qv::launcher
