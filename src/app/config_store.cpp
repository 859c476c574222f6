/*
 * Loads, saves and shows config.json. Reading turns the text into a JSON tree and decodes it
 * strictly into a Config; writing builds ordered JSON and replaces the file atomically. A file
 * that isn't there gives the defaults, while a broken one is an error that the warning loaders
 * turn into defaults plus a message. Updates hold the store lock while they load, change and save,
 * so a change applies to what the file holds at that moment. Errors travel up as results and gain
 * the file's path on the way.
 */
#include "app/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json_doc.hpp"
#include "base/launch_target.hpp"
#include "base/store_io.hpp"
#include "base/utf8.hpp"
#include "link/relay_url.hpp"
#include "platform/user_dirs.hpp"

namespace qv::app {

namespace fs = std::filesystem;
using json::Value;

namespace {

// Null reads the same as a member left out: `"label": null` gives no label. Other values that are
// not strings are errors.
Result<std::optional<std::string>> optional_string(const Value& v) {
  if (v.kind == Value::Kind::Null) return std::optional<std::string>();
  auto s = json::as_string(v);
  if (!s) return fail(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

// Only the first occurrence of a known member is read; a second one is refused.
template <size_t N>
Result<void> check_duplicate(bool (&seen)[N], size_t index, const json::Member& m) {
  // The size N comes from the array, so the caller's index must lie within its own field table.
  // The error is placed at the end of the repeated key.
  if (seen[index]) return fail(json::at(fmt::format("duplicate field `{}`", m.key), m.key_end));
  seen[index] = true;
  return {};
}

// A member's position in kFields is also its slot in seen and its case in the switch, so the three
// must change together. For example, `{"name": "a", "x": 1, "cmd": "b"}` gives positions 0, 4 and
// 2: the middle one is skipped, and label and args keep their defaults.
Result<CustomTool> decode_tool(const Value& v) {
  if (v.kind != Value::Kind::Object) return fail(json::invalid_type(v, "struct CustomTool"));
  static constexpr const char* kFields[] = {"name", "label", "cmd", "args"};
  bool seen[4] = {};
  CustomTool t;
  for (const auto& m : v.members) {
    size_t k = 0;
    while (k < 4 && m.key != kFields[k]) ++k;
    // Unknown members are passed over before the duplicate check, so they may repeat and hold
    // values of any kind.
    if (k == 4) continue;
    if (auto r = check_duplicate(seen, k, m); !r) return fail(std::move(r).error());
    switch (k) {
      case 0: {
        auto s = json::as_string(m.value);
        if (!s) return fail(std::move(s).error());
        t.name = std::move(*s);
        break;
      }
      case 1: {
        auto s = optional_string(m.value);
        if (!s) return fail(std::move(s).error());
        t.label = std::move(*s);
        break;
      }
      case 2: {
        auto s = json::as_string(m.value);
        if (!s) return fail(std::move(s).error());
        t.cmd = std::move(*s);
        break;
      }
      default: {
        auto l = json::as_string_list(m.value);
        if (!l) return fail(std::move(l).error());
        t.args = std::move(*l);
        break;
      }
    }
  }
  // Only name and cmd are required. A missing field has no place of its own in the text, so the
  // error points to the end of the tool's object.
  if (!seen[0]) return fail(json::at("missing field `name`", v.end));
  if (!seen[2]) return fail(json::at("missing field `cmd`", v.end));
  return t;
}

// Works by position in kFields as decode_tool does, but no member is required: an empty object
// gives a default Config. The first bad member, or a bad tool within the list, fails the whole
// decode, so callers never get half a configuration.
Result<Config> decode_config(const Value& v) {
  if (v.kind != Value::Kind::Object) return fail(json::invalid_type(v, "struct Config"));
  static constexpr const char* kFields[] = {"default_relay", "default_tool", "favorites", "tools",
                                            "return_to_launcher"};
  bool seen[5] = {};
  Config c;
  for (const auto& m : v.members) {
    size_t k = 0;
    while (k < 5 && m.key != kFields[k]) ++k;
    // An unknown member leaves no trace in Config, so a later save writes the file without it.
    if (k == 5) continue;
    if (auto r = check_duplicate(seen, k, m); !r) return fail(std::move(r).error());
    switch (k) {
      // The two optional strings share one case, and k picks which of them is set.
      case 0:
      case 1: {
        auto s = optional_string(m.value);
        if (!s) return fail(std::move(s).error());
        (k == 0 ? c.default_relay : c.default_tool) = std::move(*s);
        break;
      }
      case 2: {
        auto l = json::as_string_list(m.value);
        if (!l) return fail(std::move(l).error());
        c.favorites.assign(l->begin(), l->end());
        break;
      }
      case 3: {
        if (m.value.kind != Value::Kind::Array) return fail(json::invalid_type(m.value, "a sequence"));
        for (const auto& item : m.value.items) {
          auto t = decode_tool(item);
          if (!t) return fail(std::move(t).error());
          // Tools keep the order of the file, and two with the same name are both kept.
          c.tools.push_back(std::move(*t));
        }
        break;
      }
      default: {
        auto b = json::as_bool(m.value);
        if (!b) return fail(std::move(b).error());
        c.return_to_launcher = *b;
        break;
      }
    }
  }
  return c;
}

}  // namespace

// Puts the message first and the causes after it in their stored order: message "a" with causes
// "b" and "c" gives "a: b: c".
std::string join_error_chain(const Error& e) {
  std::string out = e.message();
  for (const auto& c : e.causes()) {
    out += ": ";
    out += c;
  }
  return out;
}

Result<fs::path> resolve_config_dir(const Env& env) {
  auto base = platform::user_config_home(env);
  if (!base) return fail(std::move(base).error());
  return *base / "quorvane";
}

Result<fs::path> resolve_config_path(const Env& env) {
  auto dir = resolve_config_dir(env);
  if (!dir) return fail(std::move(dir).error());
  return *dir / "config.json";
}

// Makes no UTF-8 check of its own; load_config does that before calling it.
Result<Config> parse_config(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc).error());
  return decode_config(*doc);
}

Result<Config> load_config(const fs::path& path) {
  auto bytes = read_store_file(path, Links::FollowOwn);
  if (!bytes) return fail(std::move(bytes).error());
  // This tests the inner optional, not the length of the text. No file gives the defaults, whereas
  // a file that exists but is empty goes on to the parser.
  if (!*bytes) return Config{};
  const std::string& text = **bytes;
  if (!qv::is_valid_utf8(text)) {
    return fail(Error("stream did not contain valid UTF-8").context(fmt::format("failed to read {}", path.string())));
  }
  auto cfg = parse_config(text);
  if (!cfg) return fail(std::move(cfg).error().context(fmt::format("failed to parse {}", path.string())));
  return cfg;
}

// Fields are written in the order they are added here. Unset options and empty lists are left out,
// because reading their absence gives the same value back; return_to_launcher is written every
// time. A Config with nothing set therefore becomes an object with that one member.
Result<std::string> serialize_config(const Config& config) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (config.default_relay) j["default_relay"] = *config.default_relay;
  if (config.default_tool) j["default_tool"] = *config.default_tool;
  if (!config.favorites.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& f : config.favorites) {
      std::string s = f.string();
      // A path on POSIX is plain bytes and need not be UTF-8. One such favourite refuses the whole
      // write, rather than being dropped from the saved list unnoticed.
      if (!qv::is_valid_utf8(s)) return fail("path contains invalid UTF-8 characters");
      arr.push_back(std::move(s));
    }
    j["favorites"] = std::move(arr);
  }
  if (!config.tools.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& t : config.tools) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["name"] = t.name;
      if (t.label) o["label"] = *t.label;
      o["cmd"] = t.cmd;
      if (!t.args.empty()) o["args"] = t.args;
      arr.push_back(std::move(o));
    }
    j["tools"] = std::move(arr);
  }
  j["return_to_launcher"] = config.return_to_launcher;
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // Strings that are not UTF-8 cannot be written as JSON.
    return fail(std::string(e.what()));
  }
}

// The text is complete before the file is touched, so a Config that cannot be encoded leaves the
// existing file as it was.
Result<void> save_config(const Config& config, const fs::path& path) {
  auto text = serialize_config(config);
  if (!text) return fail(std::move(text).error().context("failed to encode quorvane config"));
  *text += '\n';
  if (auto r = write_private_file_atomic(path, *text, Links::FollowOwn); !r) {
    return fail(std::move(r).error().context(fmt::format("failed to write {}", path.string())));
  }
  return {};
}

// The flag in the result separates two cases that both yield defaults: true when the file is
// simply absent, false when it was there but could not be used.
LoadedConfig load_config_checked(const std::optional<fs::path>& path, UiLanguage lang, std::ostream& err) {
  if (!path) return {};
  auto cfg = load_config(*path);
  if (cfg) return {std::move(*cfg), true};
  // Both the path and the error are escaped, since an error can quote a key from the file and that
  // key may hold terminal control characters.
  err << pick(lang, "warning: ignoring invalid config", "警告：忽略无效配置") << ' '
      << qv::escape_controls(path->string()) << ": " << qv::escape_controls(join_error_chain(cfg.error())) << '\n';
  return {Config{}, false};
}

// Drops the flag, so a caller that must tell a broken file from an absent one needs
// load_config_checked.
Config load_config_or_warn(const std::optional<fs::path>& path, UiLanguage lang, std::ostream& err) {
  return load_config_checked(path, lang, err).config;
}

Result<Config, ConfigUpdateError> update_config(const fs::path& path, FunctionRef<void(Config&)> change) {
  StoreLockOptions options;
  // Loading and saving follow links in the same way, so the lock, the read and the write all use
  // one rule for a linked config file.
  options.links = Links::FollowOwn;
  auto lock = lock_store_file(path, options);
  if (!lock) return fail(ConfigUpdateError{false, std::move(lock).error()});
  // The lock lives until this function returns, which covers the load, the change and the save.
  // Releasing it earlier would let another writer's change be overwritten.
  return update_config_locked(path, *lock, change);
}

// The unnamed lock parameter makes the caller show that it holds a lock; nothing is locked here.
// If the file cannot be loaded, the function returns before calling change, so a broken config is
// not replaced by defaults. The error's flag is true for that failure and false when saving, or
// taking the lock in update_config, fails.
Result<Config, ConfigUpdateError> update_config_locked(const fs::path& path, const StoreLock&,
                                                       FunctionRef<void(Config&)> change) {
  auto cfg = load_config(path);
  if (!cfg) return fail(ConfigUpdateError{true, std::move(cfg).error()});
  change(*cfg);
  if (auto saved = save_config(*cfg, path); !saved) return fail(ConfigUpdateError{false, std::move(saved).error()});
  return std::move(*cfg);
}

Config load_config_or_warn(const std::optional<fs::path>& path, UiLanguage lang) {
  return load_config_or_warn(path, lang, std::cerr);
}

// Only the name is judged, by the same rule as a session kind. Whether cmd can be run is not
// looked at.
std::optional<std::string> custom_tool_problem(const CustomTool& tool, UiLanguage lang) {
  auto valid = validate_session_kind(tool.name);
  if (valid) return std::nullopt;
  return fmt::format("{} `{}` {}{}", pick(lang, "custom tool", "自定义工具"), qv::escape_controls(tool.name),
                     pick(lang, "cannot start: ", "无法启动："), qv::escape_controls(valid.error().message()));
}

Result<void> run_config_command(bool path_only, UiLanguage lang, const Env& env, std::ostream& out) {
  return run_config_command(path_only, lang, env, out, std::cerr);
}

// With path_only the path is printed before the file is read, so it can be found even when its
// content is invalid. Otherwise an invalid config is returned as an error, not replaced by
// defaults with a warning.
Result<void> run_config_command(bool path_only, UiLanguage lang, const Env& env, std::ostream& out, std::ostream& err) {
  auto path = resolve_config_path(env);
  if (!path) return fail(std::move(path).error());
  if (path_only) {
    out << qv::escape_controls(path->string()) << '\n';
    return {};
  }
  auto cfg = load_config(*path);
  if (!cfg) return fail(std::move(cfg).error());
  out << pick(lang, "config file", "配置文件") << ": " << qv::escape_controls(path->string()) << '\n';
  struct stat st {};
  // load_config gives defaults for an absent file without saying so, so this separate look at the
  // disk is what tells the user.
  if (::stat(path->c_str(), &st) != 0) {
    out << pick(lang, "(file does not exist yet; showing built-in defaults)", "（文件尚不存在；显示内置默认配置）")
        << '\n';
  }
  // Shown, not saved: a relay password stays out of the terminal and its scrollback.
  Config shown = *cfg;
  if (shown.default_relay) shown.default_relay = link::redact_relay_password(*shown.default_relay);
  auto text = serialize_config(shown);
  if (!text) return fail(std::move(text).error().context("failed to encode quorvane config"));
  // JSON already escapes C0 controls inside strings; DEL and C1 go out as the same \u00XX form.
  out << qv::escape_controls(*text, true) << '\n' << std::flush;
  // Checks the loaded tools after the output has been flushed, so the warnings come after the
  // config. A tool that cannot start does not make the command fail.
  for (const auto& tool : cfg->tools) {
    if (auto problem = custom_tool_problem(tool, lang)) {
      err << pick(lang, "warning: ", "警告：") << *problem << '\n';
    }
  }
  return {};
}

}  // namespace qv::app
