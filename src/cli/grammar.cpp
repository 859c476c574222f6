/*
 * Turns an argument vector into either a filled command record or a finished text with its stream
 * and exit status, and renders help from the same definitions. parse_cli builds the definitions
 * for the language, lets the first token decide and hands what follows a subcommand name to
 * parse_subcommand. That collects raw values in a Matches, checks that the required ones came, and
 * only then has read_command build the variant. Help and errors return where they are met, so the
 * leftmost one wins. One index serves kSubcommandNames, CommandIndex, CliCommand and the built
 * definitions, so their orders must agree.
 */
#include "cli/grammar.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "cli/command_def.hpp"
#include "base/utf8.hpp"

namespace qv::cli {

namespace {

constexpr const char* kTab = "  ";

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives code points: a
// three-byte character adds 1, not 3. Padding computed from size() would come out short for
// translated text.
size_t text_width(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The argument as help and error messages name it, without the short form.
std::string arg_display(const ArgDef& a) {
  switch (a.form) {
    case ArgForm::Option: return fmt::format("--{} <{}>", a.long_name(), a.value_name);
    case ArgForm::Flag:
    case ArgForm::Help:
    case ArgForm::Version: return "--" + a.long_name();
    case ArgForm::Positional: return a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
    case ArgForm::Trailing: return fmt::format("[{}]...", a.value_name);
  }
  return a.id;
}

bool is_positional(const ArgDef& a) { return a.form == ArgForm::Positional || a.form == ArgForm::Trailing; }

// Builds the usage line in a fixed order: optional options collapse into [OPTIONS], required
// options are spelled out, then positional and trailing arguments follow in definition order. The
// top-level line stops at [COMMAND].
std::string usage_of(const CommandDef& cmd, std::string_view bin_name, bool top) {
  std::string u(bin_name);
  if (top) return u + " [COMMAND]";
  u += ' ';
  u += cmd.name;
  // Help and Version forms do not count here, so a command whose only switch is --help shows no
  // [OPTIONS].
  bool optional_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgDef& a) {
    return (a.form == ArgForm::Option || a.form == ArgForm::Flag) && !a.required;
  });
  if (optional_options) u += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (a.form == ArgForm::Option && a.required) u += " " + arg_display(a);
  }
  for (const auto& a : cmd.args) {
    if (a.form == ArgForm::Positional) u += " " + arg_display(a);
    if (a.form == ArgForm::Trailing) u += fmt::format(" [-- <{}>...]", a.value_name);
  }
  return u;
}

// Lays out one line per argument with the help texts aligned. The first pass finds the widest
// display form, the second pads to it.
std::string render_args_section(const std::vector<const ArgDef*>& args) {
  size_t longest = 2;
  for (const ArgDef* a : args) longest = std::max(longest, text_width(arg_display(*a)));
  std::string out;
  for (const ArgDef* a : args) {
    if (!out.empty()) out += '\n';
    out += kTab;
    std::string shown = arg_display(*a);
    // Options without a short form get four blanks, the width of "-h, ", so the long names line up
    // below each other.
    if (!is_positional(*a)) out += a->short_name() != 0 ? fmt::format("-{}, ", a->short_name()) : "    ";
    out += shown;
    std::string help = a->help;
    if (a->default_value) help += fmt::format(" [default: {}]", *a->default_value);
    if (!help.empty()) {
      // With a widest form of 17, "--png" (5) gets 17 + 2 - 5 = 14 blanks. The subtraction cannot
      // wrap, because longest covers every argument in the list.
      out.append(longest + 2 - text_width(shown), ' ');
      out += help;
    }
  }
  return out;
}

// Puts the subcommand list first, then one section per argument heading, with a blank line between
// sections and none after the last.
std::string render_all_args(const CommandDef& cmd) {
  std::vector<std::string> sections;
  if (!cmd.subcommands.empty()) {
    size_t longest = 0;
    for (const auto& s : cmd.subcommands) longest = std::max(longest, text_width(s.name));
    std::string sec = cmd.commands_heading + ":";
    for (const auto& s : cmd.subcommands) {
      sec += "\n";
      sec += kTab;
      sec += s.name;
      sec.append(longest + 2 - text_width(s.name), ' ');
      sec += s.about;
    }
    sections.push_back(std::move(sec));
  }
  // Sections by heading, in the order each heading first appears among the arguments.
  std::vector<std::string> headings;
  for (const auto& a : cmd.args) {
    if (std::find(headings.begin(), headings.end(), a.heading) == headings.end()) headings.push_back(a.heading);
  }
  for (const auto& h : headings) {
    std::vector<const ArgDef*> in;
    for (const auto& a : cmd.args) {
      if (a.heading == h) in.push_back(&a);
    }
    sections.push_back(h + ":\n" + render_args_section(in));
  }
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += sections[i];
  }
  return out;
}

// The Chinese layout opens with the display name and version and has its own usage label; the
// other layout starts directly with the description. Both share the argument sections and the
// closing text.
std::string render_help_of(const CommandDef& cmd, std::string_view bin_name, bool top) {
  std::string out;
  const std::string usage = usage_of(cmd, bin_name, top);
  if (cmd.chinese_layout) {
    out += cmd.display_name;
    if (cmd.version) out += " " + *cmd.version;
    out += "\n" + cmd.about + "\n\n用法: " + usage + "\n\n";
  } else {
    out += cmd.about + "\n\nUsage: " + usage + "\n\n";
  }
  out += render_all_args(cmd);
  if (!cmd.after_help.empty()) out += "\n\n" + cmd.after_help;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Trailing blanks and newlines were stripped above, so the page ends in exactly one newline
  // whatever the definition's texts end with.
  out += '\n';
  return out;
}

// "/usr/bin/qv" gives "qv". An empty argv, a path without a file name or a name that is not UTF-8
// falls back to the fixed name, so the result can always be put into messages.
std::string bin_name_of(const std::vector<std::string>& argv) {
  if (argv.empty()) return "quorvane";
  std::string name = std::filesystem::path(argv[0]).filename().string();
  if (name.empty() || !qv::is_valid_utf8(name)) return "quorvane";
  return name;
}

// Leaves cli empty, which is how a caller tells a finished text from a parsed command.
ParseOutcome exit_with(std::string text, bool to_stdout, int status) {
  ParseOutcome o;
  o.exit = ParseExit{std::move(text), to_stdout, status};
  return o;
}

// Command-line errors share this shape: message, usage and a hint, sent to standard error with
// status 2.
ParseOutcome grammar_error(std::string_view message, const std::string& usage) {
  return exit_with(fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage),
                   false, 2);
}

// Raw results of one parse, keyed by argument id. An id is present only if the user supplied it;
// defaults are not entered here, so they cannot satisfy the required-argument check.
struct Matches {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> trailing;
  std::map<std::string, bool, std::less<>> flags;
};

// Copies the value and leaves it in place, so taking the same id twice gives the same result.
std::optional<std::string> take(Matches& m, std::string_view id) {
  auto it = m.values.find(id);
  if (it == m.values.end()) return std::nullopt;
  return it->second;
}

// Fills the record of subcommand `index` from its matches.
CliCommand read_command(size_t index, Matches& m, const CommandDef& def) {
  auto project = [&]() -> std::optional<std::filesystem::path> {
    auto v = take(m, "project");
    if (!v) return std::nullopt;
    return std::filesystem::path(*v);
  };
  // The user's value wins, then the definition's default, then an empty string.
  auto with_default = [&](std::string_view id) { return take(m, id).value_or(def.arg(id).default_value.value_or("")); };
  // Several alternatives of CliCommand have the same type, so the command is chosen by index;
  // constructing from the type alone would be ambiguous.
  switch (index) {
    case kShell: return CliCommand(std::in_place_index<kShell>, ShellArgs{take(m, "cmd"), project(), take(m, "relay")});
    case kClaude: return CliCommand(std::in_place_index<kClaude>, AgentArgs{project(), take(m, "relay")});
    case kCodex: return CliCommand(std::in_place_index<kCodex>, AgentArgs{project(), take(m, "relay")});
    case kOpencode: return CliCommand(std::in_place_index<kOpencode>, AgentArgs{project(), take(m, "relay")});
    case kGemini: return CliCommand(std::in_place_index<kGemini>, AgentArgs{project(), take(m, "relay")});
    case kTool:
      // name and cmd are dereferenced unchecked. This relies on their definitions being marked
      // required, so that parse_subcommand has already rejected a command line without them. The
      // selector of run and forget relies on the same.
      return CliCommand(std::in_place_index<kTool>,
                        ToolArgs{*take(m, "name"), *take(m, "cmd"), project(), take(m, "relay"), m.trailing});
    case kTui: return CliCommand(std::in_place_index<kTui>, TuiArgs{});
    // Indexing flags inserts false for a flag that was not given, which is why Matches is passed
    // as non-const.
    case kQr: return CliCommand(std::in_place_index<kQr>, QrArgs{project(), with_default("kind"), m.flags["png"]});
    case kRecent: return CliCommand(std::in_place_index<kRecent>, RecentArgs{});
    case kRun: return CliCommand(std::in_place_index<kRun>, RunArgs{*take(m, "selector")});
    case kForget: return CliCommand(std::in_place_index<kForget>, ForgetArgs{*take(m, "selector")});
    case kConfig: return CliCommand(std::in_place_index<kConfig>, ConfigArgs{m.flags["path"]});
    // Stands for kUpdate, the last index. A new subcommand needs its own case, or it would be read
    // as an update.
    default:
      return CliCommand(std::in_place_index<kUpdate>,
                        UpdateArgs{with_default("manifest_url"), m.flags["download_only"]});
  }
}

constexpr const char* kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// Parses the tokens from `start`, the one after the subcommand name. Options and positional
// arguments may be mixed until "--".
ParseOutcome parse_subcommand(const CommandDef& cmd, size_t index, const std::vector<std::string>& argv, size_t start,
                              const std::string& bin_name) {
  const std::string usage = usage_of(cmd, bin_name, false);
  Matches m;
  // Ids of options and flags already met. Positional arguments are not listed; for them a stored
  // value marks the slot as taken.
  std::vector<std::string> seen;
  bool after_dashes = false;
  // Returns an error outcome, or nothing when the value was stored. The project path alone may
  // hold bytes that are not UTF-8, since it becomes a filesystem path and not text.
  auto store = [&](const ArgDef& a, std::string value) -> std::optional<ParseOutcome> {
    if (a.id != "project" && !qv::is_valid_utf8(value)) return grammar_error(kInvalidUtf8, usage);
    m.values[a.id] = std::move(value);
    return std::nullopt;
  };
  for (size_t i = start; i < argv.size(); ++i) {
    const std::string& tok = argv[i];
    // Only the first "--" is a separator; a later one is an ordinary value.
    if (!after_dashes && tok == "--") {
      after_dashes = true;
      continue;
    }
    if (!after_dashes && tok.size() > 2 && tok.compare(0, 2, "--") == 0) {
      size_t eq = tok.find('=');
      // For "--relay=x" the "=" is at 7, so substr(2, 5) gives "relay". Only the first "=" splits,
      // and the value may contain more.
      std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const ArgDef* a = cmd.find_long(name);
      // A Version argument is treated as unknown here: --version is answered by parse_cli, before
      // a subcommand name.
      if (a == nullptr || a->form == ArgForm::Version) {
        // The message below quotes the token, so one that is not UTF-8 gets the fixed text
        // instead.
        if (!qv::is_valid_utf8(tok)) return grammar_error(kInvalidUtf8, usage);
        return grammar_error(fmt::format("unexpected argument '{}' found", tok.substr(0, eq)), usage);
      }
      if (a->form == ArgForm::Help && eq != std::string::npos) {
        return grammar_error(
            fmt::format("unexpected value '{}' for '--help' found; no more were expected", tok.substr(eq + 1)), usage);
      }
      if (a->form == ArgForm::Help) return exit_with(render_help_of(cmd, bin_name, false), true, 0);
      // Checked before the value is read, so a repeated option is reported as such even if its
      // second value is missing.
      if (std::find(seen.begin(), seen.end(), a->id) != seen.end()) {
        return grammar_error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(*a)), usage);
      }
      seen.push_back(a->id);
      if (a->form == ArgForm::Flag) {
        if (eq != std::string::npos) {
          return grammar_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                           tok.substr(eq + 1), arg_display(*a)),
                               usage);
        }
        m.flags[a->id] = true;
        continue;
      }
      if (eq != std::string::npos) {
        if (auto e = store(*a, tok.substr(eq + 1))) return *e;
        continue;
      }
      // A following token that starts with "-" is taken for another option, not a value; a lone
      // "-" is accepted. A value with a leading dash must be written as --name=-value.
      if (i + 1 >= argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
        return grammar_error(fmt::format("a value is required for '{}' but none was supplied", arg_display(*a)), usage);
      }
      // Advances i past the value, so the loop does not read it again as a positional argument.
      if (auto e = store(*a, argv[++i])) return *e;
      continue;
    }
    // A lone "-" falls through and counts as a positional value.
    if (!after_dashes && tok.size() > 1 && tok[0] == '-') {
      // Short options: only -h exists here; in a cluster the first letter decides.
      if (tok[1] == 'h') return exit_with(render_help_of(cmd, bin_name, false), true, 0);
      if (!qv::is_valid_utf8(tok)) return grammar_error(kInvalidUtf8, usage);
      return grammar_error(fmt::format("unexpected argument '-{}' found", tok.substr(1, 1)), usage);
    }
    // A value for a positional argument.
    const ArgDef* target = nullptr;
    // Positional arguments fill in definition order: the first one without a value takes the
    // token.
    for (const auto& a : cmd.args) {
      if (a.form == ArgForm::Positional && !m.values.count(a.id)) {
        target = &a;
        break;
      }
    }
    // A trailing argument takes everything after "--", even while a positional slot is empty.
    // Without one, such tokens still fill the positional slots, which lets a value start with a
    // dash.
    if (after_dashes) {
      auto trailing =
          std::find_if(cmd.args.begin(), cmd.args.end(), [](const ArgDef& a) { return a.form == ArgForm::Trailing; });
      if (trailing != cmd.args.end()) {
        if (!qv::is_valid_utf8(tok)) return grammar_error(kInvalidUtf8, usage);
        m.trailing.push_back(tok);
        continue;
      }
    }
    if (target == nullptr) {
      if (!qv::is_valid_utf8(tok)) return grammar_error(kInvalidUtf8, usage);
      return grammar_error(fmt::format("unexpected argument '{}' found", tok), usage);
    }
    if (auto e = store(*target, tok)) return *e;
  }
  // Gathers every missing argument before failing, so one message names them all.
  std::vector<std::string> missing;
  // Listed as the usage line lists them: options first, then positional arguments.
  for (bool positional_pass : {false, true}) {
    for (const auto& a : cmd.args) {
      if (a.required && is_positional(a) == positional_pass && !m.values.count(a.id)) missing.push_back(arg_display(a));
    }
  }
  if (!missing.empty()) {
    std::string msg = "the following required arguments were not provided:";
    for (const auto& s : missing) msg += "\n  " + s;
    return grammar_error(msg, usage);
  }
  ParseOutcome o;
  o.cli = Cli{read_command(index, m, cmd)};
  return o;
}

}  // namespace

// The index is not range-checked; it must be a valid position in kSubcommandNames.
std::string render_help(std::string_view bin_name, std::optional<size_t> subcommand, UiLanguage lang) {
  CommandDef top = build_localized_command(lang);
  if (!subcommand) return render_help_of(top, bin_name, true);
  return render_help_of(top.subcommand(kSubcommandNames[*subcommand]), bin_name, false);
}

// Each path through the loop body returns or leaves the loop, so only the first token after the
// program name is examined here.
ParseOutcome parse_cli(const std::vector<std::string>& argv, UiLanguage lang) {
  const CommandDef top = build_localized_command(lang);
  const std::string bin_name = bin_name_of(argv);
  const std::string usage = usage_of(top, bin_name, true);
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& tok = argv[i];
    if (!qv::is_valid_utf8(tok)) return grammar_error(kInvalidUtf8, usage);
    // A bare "--" with nothing after it means the same as no arguments.
    if (tok == "--") {
      if (i + 1 < argv.size()) return grammar_error(fmt::format("unexpected argument '{}' found", argv[i + 1]), usage);
      break;
    }
    if (tok.size() > 2 && tok.compare(0, 2, "--") == 0) {
      const size_t eq = tok.find('=');
      const std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if ((name == "help" || name == "version") && eq != std::string::npos) {
        return grammar_error(
            fmt::format("unexpected value '{}' for '--{}' found; no more were expected", tok.substr(eq + 1), name),
            usage);
      }
      if (name == "help") return exit_with(render_help_of(top, bin_name, true), true, 0);
      if (name == "version") return exit_with(fmt::format("quorvane {}\n", kVersion), true, 0);
      return grammar_error(fmt::format("unexpected argument '--{}' found", name), usage);
    }
    // The first letter of a cluster decides: "-hV" prints help and "-Vh" the version.
    if (tok.size() > 1 && tok[0] == '-') {
      if (tok[1] == 'h') return exit_with(render_help_of(top, bin_name, true), true, 0);
      if (tok[1] == 'V') return exit_with(fmt::format("quorvane {}\n", kVersion), true, 0);
      return grammar_error(fmt::format("unexpected argument '-{}' found", tok.substr(1, 1)), usage);
    }
    for (size_t index = 0; index < std::size(kSubcommandNames); ++index) {
      if (tok == kSubcommandNames[index]) {
        // The name's position also selects the definition, so top.subcommands must be built in the
        // order of kSubcommandNames.
        return parse_subcommand(top.subcommands[index], index, argv, i + 1, bin_name);
      }
    }
    return grammar_error(fmt::format("unrecognized subcommand '{}'", tok), usage);
  }
  // Reached without arguments or after a bare "--". The Cli is present but its command is empty,
  // which means no subcommand and not an error.
  ParseOutcome o;
  o.cli = Cli{};
  return o;
}

}  // namespace qv::cli
