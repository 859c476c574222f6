// config.json against real files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "app/config_store.hpp"
#include "support/at_once.hpp"
#include "support/fs.hpp"

namespace qv::app {
namespace config_store_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Linux's rules only: an absolute XDG_CONFIG_HOME, else an absolute HOME's .config. The Windows
// variables choose nothing, and a relative XDG_CONFIG_HOME or HOME would put the files in
// whatever directory the program starts in.
TEST(ConfigDir, VariablesInOrder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, "/h/.config/quorvane"},
      {{{"XDG_CONFIG_HOME", "/x"}, {"APPDATA", "/a"}, {"HOME", "/h"}}, "/x/quorvane"},
      // Empty XDG_CONFIG_HOME is unset, so nothing lands in the current directory.
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/quorvane"},
      {{{"XDG_CONFIG_HOME", "rel/cfg"}, {"HOME", "/h"}}, "/h/.config/quorvane"},
      {{{"XDG_CONFIG_HOME", "./cfg"}, {"HOME", "/h"}}, "/h/.config/quorvane"},
      {{{"APPDATA", "/a"}, {"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/h/.config/quorvane"},
      {{{"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/h/.config/quorvane"},
      {{{"HOME", "/h "}}, "/h /.config/quorvane"},  // used as given, untrimmed
      // A relative HOME is unset as well: the files would follow the current directory.
      {{{"HOME", " /h "}}, std::nullopt},
      {{{"HOME", "h"}}, std::nullopt},
      {{{"HOME", "./h"}}, std::nullopt},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "h"}}, "/x/quorvane"},
      {{{"APPDATA", "/a"}}, std::nullopt},
      {{{"USERPROFILE", "/u"}}, std::nullopt},
      {{{"XDG_CONFIG_HOME", "rel/cfg"}}, std::nullopt},
      {{{"XDG_CONFIG_HOME", ""}}, std::nullopt},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = resolve_config_dir(Env::fixed(c.vars));
    if (c.want) {
      ASSERT_TRUE(dir) << ::testing::PrintToString(c.vars);
      EXPECT_EQ(dir->string(), *c.want);
    } else {
      ASSERT_FALSE(dir) << ::testing::PrintToString(c.vars);
      EXPECT_EQ(dir.error().message(), "HOME is not set and XDG_CONFIG_HOME is not an absolute path");
    }
  }
  EXPECT_EQ(resolve_config_path(Env::fixed({{"HOME", "/h"}}))->string(), "/h/.config/quorvane/config.json");
}

Config full_config() {
  Config c;
  c.default_relay = "ws://r:1";
  c.default_tool = "";
  c.favorites = {"/p/one", "/p/\"two\" 二"};
  c.tools = {CustomTool{"a", "Agent A", "agent", {"--x", "y"}}, CustomTool{"b", std::nullopt, "b", {}}};
  c.return_to_launcher = false;
  return c;
}

TEST(ConfigStore, SerialisedLayout) {
  EXPECT_EQ(*serialize_config(Config{}), "{\n  \"return_to_launcher\": true\n}");
  EXPECT_EQ(*serialize_config(full_config()),
            "{\n"
            "  \"default_relay\": \"ws://r:1\",\n"
            "  \"default_tool\": \"\",\n"
            "  \"favorites\": [\n"
            "    \"/p/one\",\n"
            "    \"/p/\\\"two\\\" 二\"\n"
            "  ],\n"
            "  \"tools\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"label\": \"Agent A\",\n"
            "      \"cmd\": \"agent\",\n"
            "      \"args\": [\n"
            "        \"--x\",\n"
            "        \"y\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\",\n"
            "      \"cmd\": \"b\"\n"
            "    }\n"
            "  ],\n"
            "  \"return_to_launcher\": false\n"
            "}");
  Config bad;
  bad.favorites = {fs::path("/p/\xff")};
  EXPECT_EQ(serialize_config(bad).error().message(), "path contains invalid UTF-8 characters");
  auto saved = save_config(bad, "/nonexistent/x.json");
  EXPECT_EQ(saved.error().message(), "failed to encode quorvane config");
  EXPECT_EQ(saved.error().causes().at(0), "path contains invalid UTF-8 characters");
}

TEST(ConfigStore, SaveAndLoadBack) {
  TempDir tmp;
  const fs::path path = tmp / "cfg/quorvane/config.json";
  ASSERT_TRUE(save_config(full_config(), path));
  const std::string text = read_file(path);
  EXPECT_EQ(text, *serialize_config(full_config()) + "\n");
  EXPECT_EQ(testing::file_mode(path), 0600u);
  EXPECT_EQ(*load_config(path), full_config());
}

// Dotfile managers link the configuration directory or config.json into a repository: links the
// user owns to what the user owns and only the user may write are followed, read and saved
// through (the link stays, the file it leads to is replaced); any other is refused.
TEST(ConfigStore, TheUsersOwnLinksAreFollowedOthersRefused) {
  struct Case {
    std::string what;
    bool link_dir;       // ~/.config/quorvane is the link, else config.json
    std::string tamper;  // "": none; "chown": target to nobody; "chmod": target group-writable
  };
  const Case cases[] = {
      {"linked directory", true, ""},
      {"linked file", false, ""},
      {"linked directory of another user", true, "chown"},
      {"linked file of another user", false, "chown"},
      {"linked directory others may write", true, "chmod"},
      {"linked file others may write", false, "chmod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home, repo;
    const fs::path dir = home / ".config/quorvane";
    const fs::path path = dir / "config.json";
    Config before;
    before.default_tool = "codex";
    ASSERT_TRUE(save_config(before, repo / "quorvane/config.json"));
    fs::create_directories(dir.parent_path());
    fs::path target;  // what the link leads to
    if (c.link_dir) {
      fs::create_directory_symlink(repo / "quorvane", dir);
      target = repo / "quorvane";
    } else {
      fs::create_directories(dir);
      fs::create_symlink(repo / "quorvane/config.json", path);
      target = repo / "quorvane/config.json";
    }
    if (c.tamper == "chown") {
      if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    } else if (c.tamper == "chmod") {
      ::chmod(target.c_str(), c.link_dir ? 0770 : 0660);
    }
    const std::string text_before = read_file(repo / "quorvane/config.json");
    Config after = before;
    after.favorites = {"/w/p"};
    auto loaded = load_config(path);
    auto saved = save_config(after, path);
    auto updated = update_config(path, [](Config& cfg) { cfg.default_relay = "ws://r"; });
    EXPECT_TRUE(fs::is_symlink(c.link_dir ? dir : path)) << "the link was replaced";
    if (c.tamper.empty()) {
      ASSERT_TRUE(loaded) << join_error_chain(loaded.error());
      EXPECT_EQ(*loaded, before);
      ASSERT_TRUE(saved) << join_error_chain(saved.error());
      ASSERT_TRUE(updated) << join_error_chain(updated.error().error);
      after.default_relay = "ws://r";
      EXPECT_EQ(*load_config(repo / "quorvane/config.json"), after);
      EXPECT_EQ(testing::file_mode(repo / "quorvane/config.json"), 0600u);
      // Nothing left beside the file it leads to (but the lock, in the linked directory).
      std::set<std::string> names;
      for (const auto& e : fs::directory_iterator(repo / "quorvane")) names.insert(e.path().filename().string());
      std::set<std::string> want{"config.json"};
      if (c.link_dir) want.insert("config.json.lock");
      EXPECT_EQ(names, want);
    } else {
      const std::string refusal = "and it or what it leads to is another user's or writable by others";
      ASSERT_FALSE(loaded);
      EXPECT_NE(join_error_chain(loaded.error()).find(refusal), std::string::npos) << join_error_chain(loaded.error());
      ASSERT_FALSE(saved);
      EXPECT_NE(join_error_chain(saved.error()).find(refusal), std::string::npos) << join_error_chain(saved.error());
      EXPECT_FALSE(updated);
      EXPECT_EQ(read_file(repo / "quorvane/config.json"), text_before);
    }
  }
}

TEST(ConfigStore, LoadingAcceptedFiles) {
  TempDir tmp;
  const fs::path path = tmp / "config.json";
  EXPECT_EQ(*load_config(path), Config{});  // missing file
  EXPECT_FALSE(fs::exists(path));
  struct Case {
    std::string text;
    Config want;
  };
  Config no_return;
  no_return.return_to_launcher = false;
  Config empty_relay;
  empty_relay.default_relay = "";
  Config with_tool;
  with_tool.tools = {CustomTool{"n", std::nullopt, "c", {}}};
  const Case cases[] = {
      {"{}", Config{}},
      {" \n{\"unknown\": [1, {\"deep\": null}], \"other\": 5}\n\t", Config{}},
      {"{\"return_to_launcher\": false}", no_return},
      {"{\"default_relay\": null, \"default_tool\": null}", Config{}},
      {"{\"default_relay\": \"\"}", empty_relay},
      {"{\"tools\": [{\"name\": \"n\", \"cmd\": \"c\", \"args\": [], \"label\": null, \"x\": 1}]}", with_tool},
      // Repeated unknown members do not matter.
      {"{\"x\": 1, \"x\": 2}", Config{}},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto cfg = load_config(path);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().causes().at(0);
    EXPECT_EQ(*cfg, c.want) << c.text;
  }
  // A tool whose args are empty is written back without them.
  EXPECT_EQ(serialize_config(with_tool)->find("args"), std::string::npos);
}

TEST(ConfigStore, LoadingRefusedFiles) {
  TempDir tmp;
  const fs::path path = tmp / "config.json";
  struct Case {
    std::string text;
    std::string cause;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"favorites\": [], \"favorites\": []}", "duplicate field `favorites` at line 1 column 29"},
      {"{\"tools\": [{\"name\": \"n\"}]}", "missing field `cmd` at line 1 column 24"},
      {"{\"tools\": [{\"cmd\": \"c\"}]}", "missing field `name` at line 1 column 23"},
      {"{\"tools\": [{\"name\": \"n\", \"cmd\": \"c\", \"cmd\": \"d\"}]}", "duplicate field `cmd` at line 1 column 42"},
      {"{\"tools\": [\"x\"]}", "invalid type: string \"x\", expected struct CustomTool at line 1 column 14"},
      {"[]", "invalid type: sequence, expected struct Config at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct Config at line 1 column 1"},
      {"{\"favorites\": \"/p\"}", "invalid type: string \"/p\", expected a sequence at line 1 column 18"},
      {"{\"favorites\": [null]}", "invalid type: null, expected a string at line 1 column 19"},
      {"{\"default_relay\": 5}", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"{\"return_to_launcher\": null}", "invalid type: null, expected a boolean at line 1 column 27"},
      {"{\"return_to_launcher\": \"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {"{\n  \"tools\": {}\n}", "invalid type: map, expected a sequence at line 2 column 13"},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto cfg = load_config(path);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().message(), "failed to parse " + path.string());
    ASSERT_EQ(cfg.error().causes().size(), 1u);
    EXPECT_EQ(cfg.error().causes()[0], c.cause) << c.text;
  }
  // Syntax errors: only the kind of failure matters here, the wording is the reader's.
  for (const std::string& text :
       std::vector<std::string>{"{} x", "\xEF\xBB\xBF{}", "{", "{\"a\" 1}", "[[[[", std::string(10000, '[')}) {
    write_file(path, text);
    auto cfg = load_config(path);
    ASSERT_FALSE(cfg) << text.substr(0, 10);
    EXPECT_EQ(cfg.error().message(), "failed to parse " + path.string());
    EXPECT_NE(cfg.error().causes().at(0).find(" at line 1 column "), std::string::npos) << cfg.error().causes()[0];
  }
  // Hostile sizes get a clear error instead of unbounded memory.
  std::string wide = "[";
  for (int i = 0; i < 1000001; ++i) wide += "0,";
  wide += "0]";
  write_file(path, wide);
  EXPECT_EQ(load_config(path).error().causes().at(0), "too many values at line 1 column 2000002");
  write_file(path, std::string(16 << 20, ' ') + "{}");
  auto huge = load_config(path);
  EXPECT_EQ(huge.error().message(), "failed to read " + path.string());
  EXPECT_EQ(huge.error().causes().at(0), "File too large (os error 27)");

  write_file(path, "{\"default_tool\": \"\xff\"}");
  auto not_utf8 = load_config(path);
  EXPECT_EQ(not_utf8.error().message(), "failed to read " + path.string());
  EXPECT_EQ(not_utf8.error().causes().at(0), "stream did not contain valid UTF-8");
  fs::remove(path);
  fs::create_directory(path);
  auto dir = load_config(path);
  EXPECT_EQ(dir.error().message(), "failed to read " + path.string());
  EXPECT_EQ(dir.error().causes().at(0), "Is a directory (os error 21)");
}

TEST(ConfigStore, LoadOrWarn) {
  TempDir tmp;
  const fs::path path = tmp / "config.json";
  std::ostringstream err;
  EXPECT_EQ(load_config_or_warn(std::nullopt, UiLanguage::English, err), Config{});
  write_file(path, "{\"return_to_launcher\": false}");
  EXPECT_FALSE(load_config_or_warn(path, UiLanguage::English, err).return_to_launcher);
  EXPECT_EQ(err.str(), "");
  write_file(path, "{\"tools\": [{\"name\": \"n\"}]}");
  EXPECT_EQ(load_config_or_warn(path, UiLanguage::English, err), Config{});
  EXPECT_EQ(load_config_or_warn(path, UiLanguage::Chinese, err), Config{});
  const std::string tail =
      path.string() + ": failed to parse " + path.string() + ": missing field `cmd` at line 1 column 24\n";
  EXPECT_EQ(err.str(), "warning: ignoring invalid config " + tail + "警告：忽略无效配置 " + tail);
}

TEST(ConfigStore, UpdatesMadeAtOnceAreAllKeptAndAnUnreadableFileIsNotWritten) {
  TempDir tmp;
  const fs::path path = tmp / "quorvane/config.json";
  write_file(path, R"({"default_relay": "wss://mine", "tools": [{"name": "t", "cmd": "t"}]})");
  constexpr int kWriters = 32;
  std::vector<std::string> failures(kWriters);
  qv::testing::run_at_once(kWriters, [&](int i) {
    auto r = update_config(path, [&](Config& c) { c.favorites.push_back("/w/p" + std::to_string(i)); });
    if (!r) failures[i] = join_error_chain(r.error().error);
  });
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto saved = load_config(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->favorites.size(), static_cast<size_t>(kWriters));
  EXPECT_EQ(saved->default_relay, "wss://mine");
  EXPECT_EQ(saved->tools.size(), 1u);

  const std::string broken = R"({"default_relay":"wss://my.relay/x","tools":[],})";
  write_file(path, broken);
  auto refused = update_config(path, [](Config& c) { c.favorites.push_back("/w/x"); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().unreadable);
  EXPECT_EQ(refused.error().error.message(), "failed to parse " + path.string());
  EXPECT_EQ(read_file(path), broken);

  std::ostringstream err;
  const LoadedConfig loaded = load_config_checked(path, UiLanguage::English, err);
  EXPECT_FALSE(loaded.from_file);
  EXPECT_EQ(loaded.config, Config{});
  EXPECT_NE(err.str().find("warning: ignoring invalid config " + path.string()), std::string::npos);
  EXPECT_TRUE(load_config_checked(tmp / "missing/config.json", UiLanguage::English, err).from_file);
}

// A custom tool that could never start is said so when the file is shown, on standard error, so
// the output stays the file's JSON; a valid one is not mentioned.
TEST(ConfigCommand, WarnsOfCustomToolsThatCannotStart) {
  TempDir tmp;
  const Env env = Env::fixed({{"XDG_CONFIG_HOME", tmp.path().string()}});
  write_file(tmp / "quorvane/config.json",
             R"({"tools": [{"name": "bad tool name!", "cmd": "x"}, {"name": "ok.tool", "cmd": "y"},
                           {"name": "Agent", "cmd": "z"}]})");
  const std::pair<UiLanguage, std::string> cases[] = {
      {UiLanguage::English,
       "warning: custom tool `bad tool name!` cannot start: session kind contains unsupported characters\n"
       "warning: custom tool `Agent` cannot start: session kind must start with a lowercase letter or digit\n"},
      {UiLanguage::Chinese,
       "警告：自定义工具 `bad tool name!` 无法启动：session kind contains unsupported characters\n"
       "警告：自定义工具 `Agent` 无法启动：session kind must start with a lowercase letter or digit\n"},
  };
  for (const auto& [lang, want] : cases) {
    std::ostringstream out, err;
    ASSERT_TRUE(run_config_command(false, lang, env, out, err));
    EXPECT_EQ(err.str(), want);
    EXPECT_NE(out.str().find("\"name\": \"bad tool name!\""), std::string::npos) << out.str();
  }
  std::ostringstream out, err;
  ASSERT_TRUE(run_config_command(true, UiLanguage::English, env, out, err));
  EXPECT_EQ(err.str(), "") << "--path reads nothing";
}

// The relay address is shown without its password, however the password is written; the file
// keeps it.
TEST(ConfigCommand, ShowsTheDefaultRelayWithoutItsPassword) {
  TempDir tmp;
  const Env env = Env::fixed({{"XDG_CONFIG_HOME", tmp.path().string()}});
  const std::string path = (tmp / "quorvane/config.json").string();
  const std::pair<std::string, std::string> cases[] = {
      {"ws://user:pw@relay.example/ws", "ws://user:***@relay.example/ws"},
      {"wss://user:p/w?x#y@relay.example:8443", "wss://user:***@relay.example:8443"},
      {"wss://relay.example/ws", "wss://relay.example/ws"},
  };
  for (const auto& [relay, shown] : cases) {
    const std::string file = "{\"default_relay\": \"" + relay + "\"}";
    write_file(path, file);
    std::ostringstream out, err;
    ASSERT_TRUE(run_config_command(false, UiLanguage::English, env, out, err));
    EXPECT_EQ(out.str(), "config file: " + path + "\n{\n  \"default_relay\": \"" + shown +
                             "\",\n  \"return_to_launcher\": true\n}\n");
    EXPECT_EQ(read_file(path), file);
  }
}

TEST(ConfigCommand, OutputsInBothLanguages) {
  TempDir tmp;
  const Env env = Env::fixed({{"XDG_CONFIG_HOME", tmp.path().string()}});
  const std::string path = (tmp / "quorvane/config.json").string();
  struct Case {
    bool path_only;
    UiLanguage lang;
    std::string want;
  };
  const Case missing[] = {
      {true, UiLanguage::English, path + "\n"},
      {false, UiLanguage::English,
       "config file: " + path +
           "\n(file does not exist yet; showing built-in defaults)\n{\n  \"return_to_launcher\": true\n}\n"},
      {false, UiLanguage::Chinese,
       "配置文件: " + path + "\n（文件尚不存在；显示内置默认配置）\n{\n  \"return_to_launcher\": true\n}\n"},
  };
  for (const auto& c : missing) {
    std::ostringstream out;
    ASSERT_TRUE(run_config_command(c.path_only, c.lang, env, out));
    EXPECT_EQ(out.str(), c.want);
  }
  write_file(path, "{\"default_tool\":\"codex\"}");
  std::ostringstream out;
  ASSERT_TRUE(run_config_command(false, UiLanguage::English, env, out));
  EXPECT_EQ(out.str(),
            "config file: " + path + "\n{\n  \"default_tool\": \"codex\",\n  \"return_to_launcher\": true\n}\n");

  // --path works even when the file is broken; the full form fails before printing anything.
  write_file(path, "{");
  std::ostringstream only_path, nothing;
  ASSERT_TRUE(run_config_command(true, UiLanguage::English, env, only_path));
  EXPECT_EQ(only_path.str(), path + "\n");
  auto r = run_config_command(false, UiLanguage::English, env, nothing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to parse " + path);
  EXPECT_EQ(nothing.str(), "");
  std::ostringstream ignored;
  EXPECT_EQ(run_config_command(true, UiLanguage::English, Env::fixed({}), ignored).error().message(),
            "HOME is not set and XDG_CONFIG_HOME is not an absolute path");
}

}  // namespace config_store_test
}  // namespace qv::app
