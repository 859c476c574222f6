/*
 * Declares the program's command line as plain data and lays the texts of one language over it.
 * declare_command sets ids, forms, required marks and defaults; build_localized_command starts
 * from that result and adds help texts, headings, examples and the help and version arguments. The
 * text tables are joined to the declaration by subcommand position and argument id, so a change on
 * one side needs its match on the other. An argument text whose id is not declared ends the
 * program in missing_definition.
 */
#include "cli/command_def.hpp"

#include <cstdio>
#include <cstdlib>

#include "update/settings.hpp"
#include "cli/grammar.hpp"

namespace qv::cli {

namespace {

// Aborts rather than returns, so arg and subcommand can hand out references without a not-found
// case. A string_view need not end in NUL, hence the explicit length in the format.
[[noreturn]] void missing_definition(std::string_view what) {
  // A lookup of something the declaration does not hold is a programming error.
  std::fprintf(stderr, "command definition lacks %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

ArgDef option(std::string id, std::string value_name, bool required = false) {
  ArgDef a;
  a.id = std::move(id);
  a.form = ArgForm::Option;
  a.value_name = std::move(value_name);
  a.required = required;
  return a;
}
ArgDef flag(std::string id) {
  ArgDef a;
  a.id = std::move(id);
  a.form = ArgForm::Flag;
  return a;
}
// Marks the argument as required, which is why declare_command builds the trailing one by hand.
ArgDef positional(std::string id, std::string value_name) {
  ArgDef a;
  a.id = std::move(id);
  a.form = ArgForm::Positional;
  a.value_name = std::move(value_name);
  a.required = true;
  return a;
}

CommandDef sub(std::string name, std::vector<ArgDef> args) {
  CommandDef c;
  c.name = std::move(name);
  // Reads c.name because `name` has just been moved from.
  c.display_name = "quorvane-" + c.name;
  c.args = std::move(args);
  return c;
}

struct Texts {
  const char* en;
  const char* zh;
};

// One entry per subcommand, in the order of kSubcommandNames: build_localized_command indexes both
// with the same i. An entry inserted here alone would shift the descriptions of the commands after
// it.
const Texts kAbout[] = {
    {"Start a local shell in a PTY.", "在 PTY 中启动本地 shell。"},
    {"Start Claude Code in a PTY.", "在 PTY 中启动 Claude Code。"},
    {"Start Codex in a PTY.", "在 PTY 中启动 Codex。"},
    {"Start OpenCode in a PTY.", "在 PTY 中启动 OpenCode。"},
    {"Start Gemini CLI in a PTY.", "在 PTY 中启动 Gemini CLI。"},
    {"Start any command as a named tool session in a PTY.", "启动任意命令作为具名工具会话。"},
    {"Launch the interactive TUI to pick and start a tool.", "启动交互式 TUI，用于选择并启动工具。"},
    {"Re-display the pairing QR/URL for an existing session.", "重新显示已有会话的配对二维码/URL。"},
    {"List previously used relay sessions.", "列出之前使用过的 relay 会话。"},
    {"Run a previously used relay session by number or id.", "按编号或 ID 运行之前使用过的 relay 会话。"},
    {"Remove a previously used relay session by number or id.", "按编号或 ID 删除之前使用过的 relay 会话。"},
    {"Show the launcher config file path and its current contents.", "显示启动器配置文件路径及当前内容。"},
    {"Check for a Quorvane CLI update and download it.", "检查并下载 Quorvane CLI 升级。"},
};

// Used by shell and tool through the table below and by the agent commands through
// localize_shared_args; qr has a project text of its own.
const Texts kProjectHelp = {"Working directory for the child process.", "子进程的项目目录。"};
const Texts kRelayHelp = {"Relay websocket URL for secure app pairing.", "用于安全 app 配对的中继 WebSocket URL。"};

struct ArgText {
  size_t command;
  const char* id;
  Texts texts;
};

// Rows are matched by subcommand index and argument id, not by long name: `manifest_url`, not
// `manifest-url`. Their order does not matter, but a row with an undeclared id aborts when the
// localized command is built. The four agent commands have no rows, since localize_shared_args
// fills in their texts.
const ArgText kArgHelp[] = {
    {kShell,
     "cmd",
     {"Shell program to run. Defaults to $SHELL, or /bin/sh when it is unset or empty.",
      "要运行的 shell 程序。默认 $SHELL；未设置或为空时用 /bin/sh。"}},
    {kShell, "project", kProjectHelp},
    {kShell, "relay", kRelayHelp},
    {kTool,
     "name",
     {"Stable tool id shown in the app and recent list, for tools without a built-in subcommand.",
      "显示在 app 和最近列表中的稳定工具 ID，用于没有内置子命令的工具。"}},
    {kTool, "cmd", {"Program to run for this tool session.", "这个工具会话要运行的程序。"}},
    {kTool, "project", kProjectHelp},
    {kTool, "relay", kRelayHelp},
    {kTool, "args", {"Arguments passed to the tool program after `--`.", "`--` 后传递给工具程序的参数。"}},
    {kQr,
     "project",
     {"Project directory whose pairing session should be shown. Defaults to the current directory.",
      "要显示配对会话的项目目录。默认使用当前目录。"}},
    {kQr,
     "kind",
     {"Session kind to show, for example codex, claude, opencode, gemini or shell.",
      "要显示的会话类型，例如 codex、claude、opencode、gemini 或 shell。"}},
    {kQr,
     "png",
     {"Also write the QR to a room-scoped PNG under `.quorvane/pairing/`.",
      "同时把二维码写入 `.quorvane/pairing/` 下按房间区分的 PNG。"}},
    {kRun, "selector", {"Recent session number or id.", "最近会话编号或 ID。"}},
    {kForget, "selector", {"Recent session number or id.", "最近会话编号或 ID。"}},
    {kConfig,
     "path",
     {"Print only the config file path (useful for scripting/editing).", "只打印配置文件路径（便于脚本或编辑）。"}},
    {kUpdate, "manifest_url", {"CLI update manifest URL.", "CLI 升级清单 URL。"}},
    {kUpdate,
     "download_only",
     {"Download and verify the update without replacing the current executable.",
      "只下载并校验升级文件，不替换当前可执行文件。"}},
};

// Relay addresses of the examples: a LAN address, a public name, the loopback address.
constexpr const char* kExamplesBody =
    "  quorvane shell --relay ws://192.168.1.20:8787\n"
    "  quorvane codex --relay ws://192.168.1.20:8787\n"
    "  quorvane claude --project /path/to/project --relay wss://relay.example.com\n"
    "  quorvane opencode --relay ws://127.0.0.1:8787\n"
    "  quorvane gemini --relay ws://127.0.0.1:8787\n"
    "  quorvane tool my-agent --cmd my-agent --relay wss://relay.example.com -- --model flash\n"
    "  quorvane qr --project /path/to/project --kind codex\n"
    "  quorvane update\n"
    "\n"
    "Relay:\n";

// The heading and the last two lines depend on the language; the command lines between them are
// shared. The shared body ends with the `Relay:` heading, so the lines appended after it become
// that section's content.
std::string examples(UiLanguage lang) {
  std::string s = lang == UiLanguage::Chinese ? "示例:\n" : "Examples:\n";
  s += kExamplesBody;
  if (lang == UiLanguage::Chinese) {
    s += "  --relay 会启动 relay 模式，并为 app 打印配对二维码/链接。\n";
    s += "  运行 `quorvane <command> --help` 查看具体命令选项。\n";
  } else {
    s += "  --relay starts relay mode and prints a pairing QR/code for the app.\n";
    s += "  Run `quorvane <command> --help` for command-specific options.\n";
  }
  return s;
}

// Appends the help argument after the declared ones, so it must run once per command, and before
// anything meant to follow help, such as the top command's version. Every argument gets the
// Options heading here; build_localized_command later replaces it for positional and trailing
// ones.
void localize_help_template(CommandDef& cmd, UiLanguage lang) {
  const std::string options(pick(lang, "Options", "选项"));
  for (auto& a : cmd.args) a.heading = options;
  ArgDef help;
  help.id = "help";
  help.form = ArgForm::Help;
  help.help = pick(lang, "Print help", "打印帮助");
  help.heading = options;
  cmd.args.push_back(std::move(help));
  cmd.chinese_layout = lang == UiLanguage::Chinese;
}

// Serves commands that declare just project and relay. Texts are matched by id, so the help
// argument appended first keeps its own.
void localize_shared_args(CommandDef& cmd, UiLanguage lang, const Texts& about) {
  localize_help_template(cmd, lang);
  cmd.about = pick(lang, about.en, about.zh);
  for (auto& a : cmd.args) {
    if (a.id == "project") a.help = pick(lang, kProjectHelp.en, kProjectHelp.zh);
    if (a.id == "relay") a.help = pick(lang, kRelayHelp.en, kRelayHelp.zh);
  }
}

}  // namespace

// The id manifest_url, for example, is typed as --manifest-url.
std::string ArgDef::long_name() const {
  std::string s = id;
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

char ArgDef::short_name() const {
  if (form == ArgForm::Help) return 'h';
  if (form == ArgForm::Version) return 'V';
  return 0;
}

// Positional and trailing arguments have ids but are not typed by name, so `--args` on `tool`
// finds nothing. An unknown name gives null and is left to the caller, where arg would abort. The
// pointer refers into `args` and does not survive growth of that vector.
const ArgDef* CommandDef::find_long(std::string_view long_name) const {
  for (const auto& a : args) {
    if (a.form != ArgForm::Positional && a.form != ArgForm::Trailing && a.long_name() == long_name) return &a;
  }
  return nullptr;
}

const ArgDef& CommandDef::arg(std::string_view id) const {
  for (const auto& a : args) {
    if (a.id == id) return a;
  }
  missing_definition(std::string("argument ") + std::string(id));
}

// Reuses the const lookup; casting const away is allowed because this object is not const here.
ArgDef& CommandDef::arg(std::string_view id) {
  return const_cast<ArgDef&>(static_cast<const CommandDef&>(*this).arg(id));
}

// The reference points into the `subcommands` vector, so adding another subcommand can invalidate
// it.
CommandDef& CommandDef::subcommand(std::string_view sub_name) {
  for (auto& c : subcommands) {
    if (c.name == sub_name) return c;
  }
  missing_definition(std::string("subcommand ") + std::string(sub_name));
}

CommandDef declare_command() {
  CommandDef top;
  top.name = "quorvane";
  top.display_name = "quorvane";
  top.version = std::string(kVersion);
  const auto shared = [] { return std::vector<ArgDef>{option("project", "PROJECT"), option("relay", "RELAY")}; };
  top.subcommands.push_back(
      sub("shell", {option("cmd", "CMD"), option("project", "PROJECT"), option("relay", "RELAY")}));
  for (const char* agent : {"claude", "codex", "opencode", "gemini"}) top.subcommands.push_back(sub(agent, shared()));
  // `required` stays false, so a tool can be started without extra arguments.
  ArgDef trailing;
  trailing.id = "args";
  trailing.form = ArgForm::Trailing;
  trailing.value_name = "ARGS";
  top.subcommands.push_back(sub("tool", {positional("name", "NAME"), option("cmd", "CMD", true),
                                         option("project", "PROJECT"), option("relay", "RELAY"), trailing}));
  top.subcommands.push_back(sub("tui", {}));
  ArgDef kind = option("kind", "KIND");
  // Set on a local copy, because `option` takes no default value.
  kind.default_value = "shell";
  top.subcommands.push_back(sub("qr", {option("project", "PROJECT"), kind, flag("png")}));
  top.subcommands.push_back(sub("recent", {}));
  top.subcommands.push_back(sub("run", {positional("selector", "SELECTOR")}));
  top.subcommands.push_back(sub("forget", {positional("selector", "SELECTOR")}));
  top.subcommands.push_back(sub("config", {flag("path")}));
  ArgDef manifest = option("manifest_url", "MANIFEST_URL");
  manifest.default_value = std::string(update::primary_manifest_url());
  top.subcommands.push_back(sub("update", {manifest, flag("download_only")}));
  return top;
}

CommandDef build_localized_command(UiLanguage lang) {
  CommandDef top = declare_command();
  localize_help_template(top, lang);
  ArgDef version;
  version.id = "version";
  version.form = ArgForm::Version;
  version.help = pick(lang, "Print version", "打印版本");
  // Set by hand, since localize_help_template has already gone over the list.
  version.heading = pick(lang, "Options", "选项");
  top.args.push_back(std::move(version));
  top.about = pick(lang, "Remote AI coding agent controller", "远程 AI Coding Agent 控制器");
  top.after_help = examples(lang);
  top.commands_heading = pick(lang, "Commands", "命令");

  for (size_t i = 0; i < std::size(kSubcommandNames); ++i) {
    CommandDef& cmd = top.subcommand(kSubcommandNames[i]);
    // Relies on kClaude to kGemini being neighbours in the index order, with no other command
    // between them.
    if (i >= kClaude && i <= kGemini) {
      localize_shared_args(cmd, lang, kAbout[i]);
    } else {
      localize_help_template(cmd, lang);
      cmd.about = pick(lang, kAbout[i].en, kAbout[i].zh);
    }
    for (const auto& t : kArgHelp) {
      if (t.command != i) continue;
      // Runs after the shared helpers, so a table row would replace a text they had set.
      cmd.arg(t.id).help = pick(lang, t.texts.en, t.texts.zh);
    }
    for (auto& a : cmd.args) {
      // Has to follow localize_help_template, which put these arguments under Options too.
      if (a.form == ArgForm::Positional || a.form == ArgForm::Trailing) a.heading = pick(lang, "Arguments", "参数");
    }
  }
  return top;
}

}  // namespace qv::cli
