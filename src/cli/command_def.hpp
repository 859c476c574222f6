#pragma once
// The declared command definition and its localised form: what the parser parses against and
// what help pages show.
#include <optional>
#include <string>
#include <vector>

#include "base/ui_language.hpp"

namespace qv::cli {

enum class ArgForm {
  Option,      // --name VALUE or --name=VALUE
  Flag,        // --name
  Positional,  // one value
  Trailing,    // values only after a lone "--", one or more
  Help,        // -h, --help
  Version,     // -V, --version
};

struct ArgDef {
  std::string id;
  ArgForm form = ArgForm::Option;
  std::string value_name;
  bool required = false;
  std::optional<std::string> default_value;
  std::string help;
  std::string heading;

  std::string long_name() const;  // id with "-" for "_"
  char short_name() const;        // 'h', 'V' or 0
};

struct CommandDef {
  std::string name;
  std::string display_name;  // "quorvane", "quorvane-shell"
  std::optional<std::string> version;
  std::string about;
  std::string after_help;
  std::string commands_heading;
  bool chinese_layout = false;
  std::vector<ArgDef> args;  // declaration order, help (and version) last
  std::vector<CommandDef> subcommands;

  const ArgDef* find_long(std::string_view long_name) const;
  const ArgDef& arg(std::string_view id) const;
  ArgDef& arg(std::string_view id);
  CommandDef& subcommand(std::string_view name);
};

// The grammar without texts.
CommandDef declare_command();
// The grammar with every text, heading and layout of the language.
CommandDef build_localized_command(UiLanguage lang);

}  // namespace qv::cli
