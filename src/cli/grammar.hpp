#pragma once
// The command line: records of a parsed command line and the parser that fills them. Help,
// version and command-line errors come back as an outcome with the text, stream and exit status.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/ui_language.hpp"
#include "base/version.hpp"

namespace qv::cli {

struct ShellArgs {
  std::optional<std::string> cmd;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  bool operator==(const ShellArgs&) const = default;
};
struct AgentArgs {
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  bool operator==(const AgentArgs&) const = default;
};
struct ToolArgs {
  std::string name;
  std::string cmd;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  std::vector<std::string> args;
  bool operator==(const ToolArgs&) const = default;
};
struct TuiArgs {
  bool operator==(const TuiArgs&) const = default;
};
struct QrArgs {
  std::optional<std::filesystem::path> project;
  std::string kind = "shell";
  bool png = false;
  bool operator==(const QrArgs&) const = default;
};
struct RecentArgs {
  bool operator==(const RecentArgs&) const = default;
};
struct SelectorArgs {
  std::string selector;
  bool operator==(const SelectorArgs&) const = default;
};
using RunArgs = SelectorArgs;
using ForgetArgs = SelectorArgs;
struct ConfigArgs {
  bool path = false;
  bool operator==(const ConfigArgs&) const = default;
};
struct UpdateArgs {
  std::string manifest_url;
  bool download_only = false;
  bool operator==(const UpdateArgs&) const = default;
};

// One alternative per subcommand; the index is the subcommand's position in kSubcommandNames.
using CliCommand = std::variant<ShellArgs, AgentArgs, AgentArgs, AgentArgs, AgentArgs, ToolArgs, TuiArgs, QrArgs,
                                RecentArgs, RunArgs, ForgetArgs, ConfigArgs, UpdateArgs>;

enum CommandIndex : size_t {
  kShell,
  kClaude,
  kCodex,
  kOpencode,
  kGemini,
  kTool,
  kTui,
  kQr,
  kRecent,
  kRun,
  kForget,
  kConfig,
  kUpdate
};
inline constexpr const char* kSubcommandNames[] = {"shell", "claude", "codex", "opencode", "gemini", "tool",  "tui",
                                                   "qr",    "recent", "run",   "forget",   "config", "update"};

struct Cli {
  std::optional<CliCommand> command;
};

// What the parser decided when it did not yield a Cli: help or version (stdout, 0) or an error
// (stderr, 2).
struct ParseExit {
  std::string text;
  bool to_stdout = false;
  int status = 0;
};

struct ParseOutcome {
  std::optional<Cli> cli;
  ParseExit exit;  // meaningful when cli is empty
};

// `argv[0]` is the program's path; its file name (when UTF-8) is the name usage lines show.
ParseOutcome parse_cli(const std::vector<std::string>& argv, UiLanguage lang);

// The help page of the top-level command (subcommand empty) or of one subcommand.
std::string render_help(std::string_view bin_name, std::optional<size_t> subcommand, UiLanguage lang);

}  // namespace qv::cli
