/*
 * Feeds key and paste events to the launcher's event handler and checks the screen state, the
 * project entries, the saved files and the rendered text. A fixture puts configuration, context
 * and state over a temporary directory; its tests often set the state directly to reach a screen,
 * then press keys. The project entries are a built list, so a test that alters favourites or
 * recent records behind the handler's back must refresh it before the entries show that. A change
 * to a store that meets a held lock stays pending in the context, and repeated calls to
 * drive_store_change carry it to its end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/recent_store.hpp"
#include "launcher/launcher.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/lock_holder.hpp"

namespace qv::launcher {
namespace launcher_state_test {

namespace fs = std::filesystem;
using testing::TempDir;

// The expected labels spell this path out as "(/w/here)", so the two change together.
const fs::path kHere = "/w/here";

// One launcher run's keys against real config.json and recent.json files in a temporary
// configuration directory; the current directory is fixed.
struct Launcher {
  // Comes first because env and ctx are initialised from it, and members are built in declaration
  // order. It is also destroyed last, after everything that uses its path.
  TempDir dir;
  // Points the configuration directory at the temporary one, so a run works on the files there and
  // not on the user's own.
  Env env = Env::fixed({{"XDG_CONFIG_HOME", dir.path().string()}});
  app::Config config;
  // The context works on the config member above, not on a snapshot: tests alter config after
  // construction and read the handler's changes back from it.
  LauncherContext ctx{config, dir / "quorvane/config.json", UiLanguage::English, env, kHere, {}, {}, {}};
  LauncherState state;

  // The order in the body matters: initial_launcher_state picks its selections from the tool and
  // project entries, so both lists must be built before it runs.
  explicit Launcher(std::optional<std::string> default_tool = std::nullopt,
                    const std::optional<LaunchRequest>& reopen = std::nullopt) {
    config.default_tool = std::move(default_tool);
    // The custom tool follows the built-in ones and is the last of 6 entries, hence the 5 that the
    // tests expect for "agent".
    config.tools = {{"agent", std::string("Agent"), "agent-cli", {"--fast"}}};
    // ctx was built while config was still empty, so its tool entries have to be made once the
    // custom tool is in.
    ctx.tools = build_tool_entries(config, UiLanguage::English);
    // With no records and no favourites the list is just the current directory at 0 and the custom
    // path at 1.
    seed_recent({});
    state = initial_launcher_state(ctx, reopen);
  }
  // Replaces the whole file, then rebuilds the entries from it. ASSERT_TRUE needs a void function,
  // which a constructor is not; on failure it leaves this function and the calling test goes on.
  void seed_recent(const app::RecentList& records) {
    ASSERT_TRUE(app::save_recent_store(records, dir / "quorvane/recent.json"));
    ctx.refresh_projects();
  }
  // Changes state in place. The outcome holds a LaunchRequest, a Quit, or monostate when the
  // launcher simply goes on.
  EventOutcome press(const TermEvent& ev) { return handle_launcher_event(state, ev, ctx); }
  // Returns copies, so a list taken before a key can be compared with the one after it.
  std::vector<std::string> project_labels() const {
    std::vector<std::string> out;
    for (const auto& i : ctx.items) out.push_back(i.label);
    return out;
  }
};

// A larger last argument puts a project earlier in the list: in the rebuild test /w/b at 2 comes
// before /w/a at 1.
app::RecentRecord record(std::string id, fs::path project, std::string relay, uint64_t at) {
  return app::RecentRecord{std::move(id), "shell", "sh", {}, std::move(project), std::move(relay), at, 1};
}

// The default tool is matched with its case: "codex" selects entry 1, while "Codex" matches
// nothing and falls back to 0.
TEST(LauncherState, StartsOnToolsWithTheDefaultToolOrReopensAtTheRelayInput) {
  EXPECT_EQ(Launcher().state.tool_selection, 0u);
  EXPECT_EQ(Launcher("codex").state.tool_selection, 1u);
  EXPECT_EQ(Launcher("agent").state.tool_selection, 5u);
  EXPECT_EQ(Launcher("Codex").state.tool_selection, 0u);
  EXPECT_EQ(Launcher("codex").state.screen, LauncherScreen::Tools);

  struct Case {
    std::optional<fs::path> project;
    std::size_t project_selection;
  };
  // With /w/fav starred the entries are 0 the current directory, 1 /w/fav, 2 the custom path. No
  // project selects 0, "/w/fav/" finds 1 despite its trailing slash, and an unlisted path falls to
  // 2.
  const Case cases[] = {{std::nullopt, 0}, {fs::path("/w/fav/"), 1}, {fs::path("/w/elsewhere"), 2}};
  for (const auto& c : cases) {
    Launcher probe;
    probe.config.favorites = {"/w/fav"};
    // The favourite was added after the fixture built its list; without this refresh there would
    // be no entry for "/w/fav/" to match.
    probe.ctx.refresh_projects();
    // default_tool does not count when reopening.
    probe.config.default_tool = "codex";
    const LaunchRequest request{CustomToolChoice{"agent", "agent-cli", {"--fast"}}, c.project, std::string("ws://r")};
    LauncherState s = initial_launcher_state(probe.ctx, request);
    EXPECT_EQ(s.screen, LauncherScreen::RelayInput);
    EXPECT_EQ(s.tool_selection, 5u);
    // The project stays exactly as requested, trailing slash included; the slash is ignored just
    // for finding the entry.
    EXPECT_EQ(s.current_project, c.project);
    EXPECT_EQ(s.relay_text, "ws://r");
    EXPECT_EQ(s.path_text, "");
    EXPECT_EQ(s.project_selection, c.project_selection);
  }
}

TEST(LauncherState, ListKeysMoveWrapChooseAndQuit) {
  struct Case {
    std::string name;
    LauncherScreen screen;
    std::size_t selection;
    TermEvent event;
    LauncherScreen screen_after;
    // Counted on the list of the starting screen, even when the key leads to another one. "Enter
    // goes to the projects" thus checks that the tool selection stayed at 0.
    std::size_t selection_after;
    bool quits;
  };
  using S = LauncherScreen;
  // Tools has 6 entries; Projects has 2 (the current directory and the custom path).
  const std::vector<Case> cases = {
      {"up wraps to the last tool", S::Tools, 0, key(Key::Up), S::Tools, 5, false},
      {"down wraps to the first tool", S::Tools, 5, key(Key::Down), S::Tools, 0, false},
      {"k moves up", S::Tools, 2, char_key('k'), S::Tools, 1, false},
      {"j with Control moves down", S::Tools, 2, char_key('j', kControl), S::Tools, 3, false},
      {"J does nothing", S::Tools, 2, char_key('J', kShift), S::Tools, 2, false},
      {"Down with Shift moves down", S::Tools, 3, key(Key::Down, kShift), S::Tools, 4, false},
      {"q quits", S::Tools, 0, char_key('q'), S::Tools, 0, true},
      {"Alt+q quits", S::Tools, 0, char_key('q', kAlt), S::Tools, 0, true},
      {"Q does nothing", S::Tools, 0, char_key('Q', kShift), S::Tools, 0, false},
      {"Esc quits the tools", S::Tools, 0, key(Key::Esc), S::Tools, 0, true},
      {"Enter goes to the projects", S::Tools, 0, key(Key::Enter), S::Projects, 0, false},
      {"a paste does nothing on a list", S::Tools, 0, PasteEvent{"q"}, S::Tools, 0, false},
      {"Ctrl+C quits the projects", S::Projects, 0, char_key('c', kControl), S::Projects, 0, true},
      {"q does not quit the projects", S::Projects, 0, char_key('q'), S::Projects, 0, false},
      {"Esc goes back, keeping the selection", S::Projects, 1, key(Key::Esc), S::Tools, 1, false},
      {"a selection past a shrunken list wraps", S::Projects, 4, key(Key::Down), S::Projects, 1, false},
      {"up from a selection past the list", S::Projects, 4, char_key('k', kAlt), S::Projects, 1, false},
      {"Ctrl+C quits an input", S::RelayInput, 0, char_key('c', kControl | kAlt), S::RelayInput, 0, true},
  };
  for (const auto& c : cases) {
    // A new launcher for each row, so a selection or screen left by one key cannot reach the next.
    Launcher l;
    l.state.screen = c.screen;
    (c.screen == S::Tools ? l.state.tool_selection : l.state.project_selection) = c.selection;
    const EventOutcome out = l.press(c.event);
    EXPECT_EQ(std::holds_alternative<Quit>(out), c.quits) << c.name;
    EXPECT_EQ(l.state.screen, c.screen_after) << c.name;
    // Any screen but Tools reads the project selection, so the RelayInput row checks that too. The
    // rows that start at 4 in a list of 2 must land on 1, an entry that exists, whichever way they
    // step.
    EXPECT_EQ(c.screen == S::Tools ? l.state.tool_selection : l.state.project_selection, c.selection_after) << c.name;
  }
}

TEST(LauncherState, ChoosingAProjectPrefillsTheRelayAndEnterLaunches) {
  Launcher l("agent");
  // Set so that a wrong fallback would show: both projects have a record, and a record's relay is
  // used even when it is empty.
  l.config.default_relay = "wss://default";
  // The record for kHere adds no entry of its own; it belongs to the current directory's entry,
  // which leaves three labels.
  l.seed_recent({record("a", "/w/a", "wss://a", 20), record("b", kHere, "", 10)});
  ASSERT_EQ(l.project_labels(),
            (std::vector<std::string>{"Current directory  (/w/here)", "/w/a", "Enter a custom path…"}));
  l.press(key(Key::Enter));
  EXPECT_EQ(l.state.screen, LauncherScreen::Projects);

  // The current directory's own record wins, even with an empty relay.
  l.press(key(Key::Enter));
  EXPECT_EQ(l.state.screen, LauncherScreen::RelayInput);
  // nullopt stands for the current directory, which is not stored as a path.
  EXPECT_EQ(l.state.current_project, std::nullopt);
  EXPECT_EQ(l.state.relay_text, "");
  // Esc returns to the list with entry 0 still selected, so one Down reaches /w/a.
  l.press(key(Key::Esc));
  l.press(key(Key::Down));
  l.press(key(Key::Enter));
  EXPECT_EQ(l.state.current_project, fs::path("/w/a"));
  EXPECT_EQ(l.state.relay_text, "wss://a");

  // Typing, editing and a paste ending in CR LF; list keys are text here.
  l.press(char_key('u', kControl));
  l.press(PasteEvent{" wss://relay.example.com/q\r\n"});
  // Takes the q, which shows that the paste dropped its CR LF: had they stayed, the q would still
  // be in the launched address.
  l.press(key(Key::Backspace));
  // U+3000, the ideographic space, is trimmed on Enter together with the leading space of the
  // paste.
  l.press(char_key(0x3000));
  const EventOutcome out = l.press(key(Key::Enter));
  // std::get below throws on any other alternative, so this has to stop the test.
  ASSERT_TRUE(std::holds_alternative<LaunchRequest>(out));
  EXPECT_EQ(std::get<LaunchRequest>(out), (LaunchRequest{CustomToolChoice{"agent", "agent-cli", {"--fast"}},
                                                         fs::path("/w/a"), std::string("wss://relay.example.com/")}));

  // White space alone is no relay: a local run.
  l.state.relay_text = " \t\u00a0";
  EXPECT_EQ(std::get<LaunchRequest>(l.press(key(Key::Enter))).relay, std::nullopt);

  // Esc keeps the relay text and the project.
  l.state.relay_text = "ws://kept";
  l.press(key(Key::Esc));
  EXPECT_EQ(l.state.screen, LauncherScreen::Projects);
  EXPECT_EQ(l.state.relay_text, "ws://kept");
  EXPECT_EQ(l.state.current_project, fs::path("/w/a"));
}

TEST(LauncherState, EnterOnABadRelayAddressStaysAndSaysWhatIsWrong) {
  struct Case {
    std::string typed;
    std::string problem;  // empty: the launch goes ahead
  };
  const Case cases[] = {
      // The prefilled address with the same address typed after it.
      {"ws://127.0.0.1:18765ws://127.0.0.1:18765",
       "relay address `ws://127.0.0.1:18765ws://127.0.0.1:18765` has the port `18765ws:`; a port is a number from 1 "
       "to 65535"},
      {" relay.example ", "relay address `relay.example` must start with ws:// or wss://"},
      {"ws://h:99999", "relay address `ws://h:99999` has the port `99999`; a port is a number from 1 to 65535"},
      {" wss://relay.example.com/ ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Launcher l;
    l.state.screen = LauncherScreen::RelayInput;
    l.state.relay_text = c.typed;
    const EventOutcome out = l.press(key(Key::Enter));
    if (c.problem.empty()) {
      EXPECT_TRUE(std::holds_alternative<LaunchRequest>(out)) << c.typed;
      EXPECT_EQ(l.state.relay_problem, "") << c.typed;
      continue;
    }
    // monostate means no launch and no quit: the launcher stays open for the correction.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(out)) << c.typed;
    EXPECT_EQ(l.state.screen, LauncherScreen::RelayInput) << c.typed;
    EXPECT_EQ(l.state.relay_text, c.typed);
    EXPECT_EQ(l.state.relay_problem, c.problem);
    // The next key edits the address and the message goes.
    l.press(char_key('u', kControl));
    EXPECT_EQ(l.state.relay_text, "");
    EXPECT_EQ(l.state.relay_problem, "");
  }
}

TEST(LauncherState, TheCustomPathIsTrimmedAndNotChecked) {
  Launcher l;
  l.config.default_relay = "wss://default";
  l.state.screen = LauncherScreen::Projects;
  l.state.project_selection = 1;  // "Enter a custom path…"
  // Left-over text must be gone once the custom path entry opens the input.
  l.state.path_text = "old";
  l.press(key(Key::Enter));
  EXPECT_EQ(l.state.screen, LauncherScreen::PathInput);
  EXPECT_EQ(l.state.path_text, "");
  // The cast to unsigned char keeps a byte above 0x7F from turning negative where char is signed.
  for (char c : std::string(" /nowhere/q ")) l.press(char_key(static_cast<unsigned char>(c)));
  EXPECT_EQ(l.state.path_text, " /nowhere/q ");
  l.press(key(Key::Esc));
  EXPECT_EQ(l.state.screen, LauncherScreen::Projects);
  EXPECT_EQ(l.state.path_text, " /nowhere/q ");
  // Set directly, because Enter on the custom path entry would empty the text that Esc has just
  // been shown to keep.
  l.state.screen = LauncherScreen::PathInput;
  l.press(key(Key::Enter));
  EXPECT_EQ(l.state.screen, LauncherScreen::RelayInput);
  EXPECT_EQ(l.state.current_project, fs::path("/nowhere/q"));
  // No record exists for this path, so the default relay fills the input.
  EXPECT_EQ(l.state.relay_text, "wss://default");

  l.state.screen = LauncherScreen::PathInput;
  // Blanks trim to nothing, which means the current directory and not an empty path.
  l.state.path_text = "   ";
  l.press(key(Key::Enter));
  EXPECT_EQ(l.state.current_project, std::nullopt);
}

TEST(LauncherState, FavouriteAndDeleteKeysSaveTheStores) {
  Launcher l;
  const fs::path config_file = l.dir / "quorvane/config.json";
  const fs::path recent_file = l.dir / "quorvane/recent.json";
  // /w/a and /w/a/ are one project, so three records give two entries: 0 the current directory, 1
  // /w/a, 2 /w/b, 3 the custom path.
  l.seed_recent({record("a1", "/w/a", "ws://1", 30), record("b", "/w/b", "ws://2", 20), record("a2", "/w/a/", "", 10)});
  l.state.screen = LauncherScreen::Projects;

  // "f" on the current directory stars it and saves config.json, owner-only; again removes it.
  l.press(char_key('f'));
  EXPECT_EQ(l.config.favorites, std::vector<fs::path>{kHere});
  EXPECT_EQ(l.project_labels()[0], "★ Current directory  (/w/here)");
  auto saved = app::load_config(config_file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->favorites, std::vector<fs::path>{kHere});
  EXPECT_EQ(testing::file_mode(config_file), 0600u);
  // The same toggle with Control held: modifiers do not change what "f" does.
  l.press(char_key('f', kControl));
  EXPECT_TRUE(l.config.favorites.empty());
  EXPECT_TRUE(app::load_config(config_file)->favorites.empty());

  // "d" does nothing on the current directory, even as a favourite, nor on the custom path.
  l.press(char_key('f'));
  l.press(char_key('d'));
  EXPECT_EQ(l.config.favorites, std::vector<fs::path>{kHere});
  l.state.project_selection = 3;
  l.press(char_key('d'));
  l.press(char_key('f'));
  EXPECT_EQ(l.project_labels().size(), 4u);

  // "d" on a recent project forgets every record of it; the selection stays, clamped.
  l.state.project_selection = 1;  // /w/a
  l.press(char_key('d'));
  auto recent = app::load_recent_store(recent_file);
  ASSERT_TRUE(recent);
  // Both a1 and a2 are gone, although they spell the path differently.
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ(recent->at(0).id, "b");
  EXPECT_EQ(l.project_labels(),
            (std::vector<std::string>{"★ Current directory  (/w/here)", "/w/b", "Enter a custom path…"}));
  l.state.project_selection = 1;
  l.press(char_key('d'));
  EXPECT_EQ(l.state.project_selection, 1u);  // now the custom path, the last entry
  EXPECT_EQ(l.project_labels().size(), 2u);
}

TEST(LauncherState, FavouritesChangeWhatConfigJsonHoldsNow) {
  // Two launchers on one config.json and a hand edit between their keys: each change lands on
  // what the file holds at that moment, so none undoes another or the edit.
  Launcher a;
  Launcher b;
  const fs::path config_file = a.dir / "quorvane/config.json";
  // Just config.json is shared; each launcher keeps its own recent.json, so /w/b is listed in the
  // second one alone.
  b.ctx.config_path = config_file;
  b.seed_recent({record("b", "/w/b", "", 1)});
  a.state.screen = b.state.screen = LauncherScreen::Projects;
  a.press(char_key('f'));  // the current directory
  // Starts from what the first launcher has just saved, so the edit keeps its favourite.
  auto edited = app::load_config(config_file);
  ASSERT_TRUE(edited);
  edited->default_relay = "wss://mine";
  edited->tools = {{"t", std::nullopt, "t", {}}};
  ASSERT_TRUE(app::save_config(*edited, config_file));
  b.state.project_selection = 1;  // /w/b
  b.press(char_key('f'));
  // The file now holds kHere and /w/b, while this launcher has starred kHere alone. Writing its
  // own list back would drop /w/b; removing kHere from the file's list leaves it.
  a.press(char_key('f'));  // the current directory again: unstarred
  auto saved = app::load_config(config_file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->favorites, std::vector<fs::path>{"/w/b"});
  EXPECT_EQ(saved->default_relay, "wss://mine");
  EXPECT_EQ(saved->tools, (std::vector<app::CustomTool>{{"t", std::nullopt, "t", {}}}));
}

// Draws into a buffer of 100 by 30 cells and joins the lines with newlines, so a message is found
// only if it stands whole on one line.
std::string rendered(Launcher& l) {
  CellBuffer buf(100, 30);
  render_launcher(buf, l.state, l.ctx, nullptr);
  std::string shown;
  for (const auto& line : buf.lines()) shown += line + "\n";
  return shown;
}

TEST(LauncherState, AChangeWaitsForALockHeldElsewhereWithoutStoppingTheKeys) {
  struct Case {
    std::string what;
    char key;
    std::size_t selection;  // 0 the current directory, 1 /w/a (a recent project)
    std::string file;       // whose lock another process holds
    bool released;          // else held until the change gives up
    UiLanguage lang;
    std::string waiting;
    std::string gave_up;
  };
  const std::string waiting_config = "waiting for another quorvane process to release config.json…";
  const Case cases[] = {
      {"f, released", 'f', 0, "config.json", true, UiLanguage::English, waiting_config, ""},
      {"f, stuck", 'f', 0, "config.json", false, UiLanguage::Chinese, "正在等待另一个 quorvane 进程释放 config.json…",
       "config.json 未保存：另一个 quorvane 进程一直锁着它"},
      {"d, released", 'd', 1, "recent.json", true, UiLanguage::English,
       "waiting for another quorvane process to release recent.json…", ""},
      {"d, stuck", 'd', 1, "recent.json", false, UiLanguage::English,
       "waiting for another quorvane process to release recent.json…",
       "recent.json not saved: another quorvane process kept it locked"},
  };
  for (const auto& c : cases) {
    Launcher l;
    l.ctx.lang = c.lang;
    // How long a change may wait for the lock. The stuck rows sit this out, so a longer wait slows
    // the test.
    l.ctx.store_lock_wait = std::chrono::seconds(1);
    const fs::path config_file = l.dir / "quorvane/config.json";
    const fs::path recent_file = l.dir / "quorvane/recent.json";
    l.seed_recent({record("a", "/w/a", "", 1)});
    l.state.screen = LauncherScreen::Projects;
    l.state.project_selection = c.selection;
    const auto labels = l.project_labels();
    // The lock is a file of its own beside the store. It is taken after seed_recent has written
    // recent.json and right before the key.
    testing::LockHolder holder(l.dir / ("quorvane/" + c.file + ".lock"));

    // The key returns with the lock still held elsewhere; the screen says what it waits for and
    // shows nothing as made yet. Other keys go on; "f" and "d" wait their turn.
    l.press(char_key(c.key));
    ASSERT_TRUE(l.ctx.pending_change) << c.what;
    EXPECT_NE(rendered(l).find(c.waiting), std::string::npos) << c.what << "\n" << rendered(l);
    EXPECT_EQ(l.project_labels(), labels) << c.what;
    // Moves off the entry the change was asked for, which matters for the checks after the
    // release.
    l.press(key(Key::Down));
    l.press(char_key('f'));
    l.press(char_key('d'));
    EXPECT_EQ(l.state.project_selection, c.selection + 1) << c.what;
    EXPECT_EQ(l.project_labels(), labels) << c.what;
    EXPECT_TRUE(l.config.favorites.empty()) << c.what;

    if (c.released) {
      holder.release();
      // One call is enough once the lock is free.
      l.ctx.drive_store_change();
      EXPECT_FALSE(l.ctx.pending_change) << c.what;
      EXPECT_EQ(rendered(l).find(c.waiting), std::string::npos) << c.what;
      if (c.key == 'f') {
        // The selection has moved on to /w/a, yet the star lands on the current directory: a
        // change belongs to the entry selected when its key was pressed.
        EXPECT_EQ(l.project_labels()[0], "★ Current directory  (/w/here)") << c.what;
        EXPECT_EQ(app::load_config(config_file)->favorites, std::vector<fs::path>{kHere}) << c.what;
      } else {
        EXPECT_EQ(l.project_labels().size(), 2u) << c.what;
        EXPECT_TRUE(app::load_recent_store(recent_file)->empty()) << c.what;
      }
      continue;
    }
    // Held on: the change gives up, the screen says so until the next key, the files and lists
    // stay as they were.
    ASSERT_TRUE(qv::testing::eventually(
        [&] {
          l.ctx.drive_store_change();
          return !l.ctx.pending_change;
        },
        "the change to give up (" + c.what + ")"));
    EXPECT_NE(rendered(l).find(c.gave_up), std::string::npos) << c.what << "\n" << rendered(l);
    EXPECT_EQ(l.project_labels(), labels) << c.what;
    EXPECT_TRUE(l.config.favorites.empty()) << c.what;
    EXPECT_TRUE(app::load_config(config_file)->favorites.empty()) << c.what;
    EXPECT_EQ(app::load_recent_store(recent_file)->size(), 1u) << c.what;
    l.press(key(Key::Up));
    EXPECT_EQ(rendered(l).find(c.gave_up), std::string::npos) << c.what;
  }
}

TEST(LauncherState, AnUnreadableConfigIsNeverWrittenOverAndTheScreensSaySo) {
  // The comma before the closing brace makes this invalid JSON, though the values are still
  // legible to a person.
  const std::string broken = R"({"default_relay":"wss://my.relay/x","favorites":[],})";
  struct Case {
    std::string name;
    bool known_at_start;  // else it turns unreadable while the launcher runs
  };
  for (const Case& c : {Case{"unreadable from the start", true}, Case{"turns unreadable meanwhile", false}}) {
    Launcher l;
    const fs::path config_file = l.dir / "quorvane/config.json";
    testing::write_file(config_file, broken);
    // False tells the launcher from the outset that its config did not come from the file. True
    // leaves it to find out when "f" tries to save.
    l.ctx.config_from_file = !c.known_at_start;
    l.seed_recent({record("a", "/w/a", "", 1)});
    l.state.screen = LauncherScreen::Projects;
    l.press(char_key('f'));
    EXPECT_EQ(l.config.favorites, std::vector<fs::path>{kHere}) << c.name;
    // Once cleared the flag stays cleared, which is why the repaired file below is not written
    // either.
    EXPECT_FALSE(l.ctx.config_from_file) << c.name;
    // Repaired meanwhile: still not written, the run goes on with what it has.
    testing::write_file(config_file, "{}");
    l.state.project_selection = 1;
    l.press(char_key('d'));
    // Forgetting /w/a still works, because recent.json does not depend on the state of
    // config.json.
    EXPECT_EQ(l.project_labels().size(), 2u) << c.name;
    EXPECT_EQ(testing::read_file(config_file), "{}") << c.name;
    testing::write_file(config_file, broken);
    l.press(char_key('f'));
    EXPECT_EQ(testing::read_file(config_file), broken) << c.name;

    // config.json is broken again at this point, and the note must show in both languages.
    for (const auto& [lang, text] : {std::pair{UiLanguage::English, "config.json is unreadable and left untouched"},
                                     std::pair{UiLanguage::Chinese, "config.json 无法读取，未作改动"}}) {
      l.ctx.lang = lang;
      CellBuffer buf(100, 30);
      render_launcher(buf, l.state, l.ctx, nullptr);
      std::string shown;
      for (const auto& line : buf.lines()) shown += line + "\n";
      EXPECT_NE(shown.find(text), std::string::npos) << c.name << "\n" << shown;
    }
  }
}

TEST(LauncherState, APassRebuildsTheProjectsOnlyWhenWhatTheyShowChanged) {
  Launcher l;
  l.seed_recent({record("a", "/w/a", "", 1)});
  const auto built = l.project_labels();
  // Nothing changed: the entries stay as they are (a stand-in entry shows they were not rebuilt).
  l.ctx.items.front().label = "kept";
  l.ctx.refresh_changed_projects();
  EXPECT_EQ(l.project_labels().front(), "kept");
  // recent.json written by someone else, a new favourite, a new current directory: rebuilt.
  ASSERT_TRUE(app::update_recent_store(l.dir / "quorvane/recent.json", [](app::RecentList& r) -> Result<bool> {
    r.push_back(record("b", "/w/b", "", 2));
    return true;
  }));
  l.ctx.refresh_changed_projects();
  EXPECT_EQ(l.project_labels(),
            (std::vector<std::string>{"Current directory  (/w/here)", "/w/b", "/w/a", "Enter a custom path…"}));
  l.ctx.items.front().label = "kept";
  l.config.favorites.push_back("/w/fav");
  l.ctx.refresh_changed_projects();
  // The favourite takes the place right after the current directory, ahead of the recent projects.
  EXPECT_EQ(l.project_labels()[1], "★ /w/fav");
  l.ctx.cwd = fs::path("/w/there");
  l.ctx.refresh_changed_projects();
  EXPECT_EQ(l.project_labels().front(), "Current directory  (/w/there)");
  EXPECT_NE(l.project_labels(), built);
}

TEST(LauncherState, WithoutAConfigPathFavouritesLiveOnInMemoryOnly) {
  Launcher l;
  // Without a path there is nowhere to save, so "f" must work on the config in memory and create
  // no file.
  l.ctx.config_path.reset();
  l.state.screen = LauncherScreen::Projects;
  l.press(char_key('f'));
  EXPECT_EQ(l.project_labels()[0], "★ Current directory  (/w/here)");
  EXPECT_FALSE(fs::exists(l.dir / "quorvane/config.json"));
  // A favourite that is not the current directory: "d" unstars it and the entry goes.
  l.config.favorites.push_back("/w/fav");
  l.ctx.refresh_projects();
  l.state.project_selection = 1;
  l.press(char_key('d'));
  // The entry existed just because it was starred, so unstarring removes it; the current
  // directory's star is untouched.
  EXPECT_EQ(l.config.favorites, std::vector<fs::path>{kHere});
  EXPECT_EQ(l.project_labels().size(), 2u);
}

}  // namespace launcher_state_test
}  // namespace qv::launcher
