// Ctrl+G round trips and reconnects as the app sees them: a real shell in a pseudo terminal, the
// local keyboard on a terminal of its own, the scripted app over the loopback relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/gui_host.hpp"
#include "session/relay_harness.hpp"

namespace qv::session {
namespace paired_mode_switch_test {

using namespace std::chrono_literals;
using platform::TermSize;
using test::RelaySessionHarness;
using OnRejoin = RelaySessionHarness::OnRejoin;

// The local terminal: Local mode gives the child its size.
constexpr TermSize kKeyboard{100, 30};

qv::LaunchTarget sh_as(std::string kind) {
  return qv::LaunchTarget{"/bin/sh", {}, std::move(kind), std::filesystem::temp_directory_path(), std::nullopt};
}

std::string size_text(TermSize s) { return std::to_string(s.cols) + "x" + std::to_string(s.rows); }

bool shows(const RelaySessionHarness& s, const std::string& text) {
  return std::any_of(s.model.screen.begin(), s.model.screen.end(),
                     [&](const auto& r) { return mirror::test::row_text(r) == text; });
}

// A prompt below the last row that reads `text` (any row when `text` is empty).
bool prompt_after(const RelaySessionHarness& s, const std::string& text) {
  bool below = text.empty();
  for (const auto& r : s.model.screen) {
    auto t = mirror::test::row_text(r);
    if (t == text) {
      below = true;
    } else if (below && !t.empty()) {
      return true;
    }
  }
  return false;
}

template <class T>
bool got_from(const RelaySessionHarness& s, std::size_t from) {
  return std::any_of(s.received.begin() + static_cast<std::ptrdiff_t>(from), s.received.end(),
                     [](const auto& m) { return std::holds_alternative<T>(m); });
}

// The app takes its first screen, then sizes itself; false (already reported) when a step ran out
// of time.
bool pair_and_size(RelaySessionHarness& s, TermSize app) {
  s.send(proto::ResumeV2{});
  if (!s.read_until([&] { return s.model.snapshots > 0 && prompt_after(s, ""); }, "the shell's prompt")) return false;
  std::size_t before = s.received.size();
  s.send(proto::ResizeEventV2{1, app.cols, app.rows, "app", 0});
  return s.read_until(
      [&] {
        auto ack = std::find_if(s.received.begin() + static_cast<std::ptrdiff_t>(before), s.received.end(),
                                [](const auto& m) { return std::holds_alternative<proto::ResizeAckV2>(m); });
        return ack != s.received.end() && std::any_of(ack, s.received.end(), [](const auto& m) {
                 return std::holds_alternative<proto::TerminalSnapshotV2>(m);
               });
      },
      "the resize acknowledgement and the snapshot after it");
}

// Ctrl+G to Local mode, then, once the program has left the room, Ctrl+G back to Remote mode;
// true when the program has joined the room again.
bool round_trip(RelaySessionHarness& s) {
  s.type_locally("\x07");
  if (!s.relay().wait_cli_leaves(1, 20s)) {
    ADD_FAILURE() << "timed out after 20 s waiting for the program to leave the room in Local mode";
    return false;
  }
  s.type_locally("\x07");
  return s.read_until([&] { return !s.rejoined_at.empty(); }, "the program to join the room again in Remote mode");
}

// The child prints its terminal's size and a row exactly that wide: the app's screen must have the
// same size and show both rows whole. False when the rows never came (already reported).
bool expect_childs_screen(RelaySessionHarness& s, std::uint64_t seq, TermSize pty) {
  s.type(seq, "set -- $(stty size); echo \"size-$2x$1\"; printf \"%0$2d\\n\" 0\r");
  const std::string ruler(pty.cols, '0');
  if (!s.read_until([&] { return prompt_after(s, ruler); }, "the child's size and a row as wide as its terminal")) {
    ADD_FAILURE() << "the app's screen is " << size_text({s.model.cols, s.model.rows}) << ", the child's "
                  << size_text(pty);
    return false;
  }
  EXPECT_EQ(size_text({s.model.cols, s.model.rows}), size_text(pty)) << "the app's screen";
  EXPECT_TRUE(shows(s, "size-" + size_text(pty))) << "the child's own size";
  return true;
}

void end_session(RelaySessionHarness& s, std::uint64_t seq) {
  s.type(seq, "exit\r");
  if (!s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit")) return;
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
}

// The app's screen always has the pseudo terminal's size, also where the size the app asked for
// is not the one the child got, and after the switch back to Remote mode, which re-applies the
// cached size.
TEST(PairedModeSwitch, ARoundTripKeepsTheAppsScreenAtThePtysSize) {
  struct Case {
    const char* name;
    const char* kind;
    std::optional<TermSize> gui;  // the GUI host's size
    TermSize app;
    TermSize pty;
  };
  const Case cases[] = {
      {"cached app size", "shell", std::nullopt, {80, 24}, {80, 24}},
      {"codex minimum", "codex", std::nullopt, {40, 24}, {53, 24}},
      {"GUI cap", "shell", TermSize{70, 20}, {80, 24}, {70, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> vars;
    if (c.gui) {
      vars.emplace("QUORVANE_GUI_BRIDGE", "1");
      vars.emplace("QUORVANE_GUI_BRIDGE_COLS", std::to_string(c.gui->cols));
      vars.emplace("QUORVANE_GUI_BRIDGE_ROWS", std::to_string(c.gui->rows));
    }
    RunnerOptions opt;
    opt.gui = std::make_shared<app::GuiBridgeHost>(qv::Env::fixed(vars));
    RelaySessionHarness s(sh_as(c.kind), opt, kKeyboard);
    s.on_rejoin = OnRejoin::Resume;
    if (!pair_and_size(s, c.app)) continue;
    EXPECT_EQ(size_text({s.model.cols, s.model.rows}), size_text(c.pty)) << "the app's screen after its resize";
    if (!round_trip(s)) continue;
    if (!s.read_until([&] { return got_from<proto::ResumeAcceptedV2>(s, s.rejoined_at.back()); },
                      "the answer to the app's resume"))
      continue;
    if (expect_childs_screen(s, 1, c.pty)) end_session(s, 2);
  }
}

// What the app got first for the screen from `from` on: a snapshot, or the answer to its resume,
// is one it can apply.
std::string first_screen_message(const std::vector<proto::PlainMsg>& received, std::size_t from) {
  for (auto i = from; i < received.size(); ++i) {
    if (std::holds_alternative<proto::ResumeAcceptedV2>(received[i])) return "the answer to its resume";
    if (std::holds_alternative<proto::TerminalSnapshotV2>(received[i])) return "a snapshot";
    if (auto* p = std::get_if<proto::TerminalPatchV2>(&received[i]))
      return "a patch on snapshot " + std::to_string(p->base_snapshot_id) + " from state " +
             std::to_string(p->from_state_seq);
  }
  return "nothing";
}

// After a reconnect, the program's or the app's, the first screen message the app gets is one it
// can apply, whichever comes first: the child's output or the app's resume.
TEST(PairedModeSwitch, AfterAReconnectTheAppGetsNoPatchItCannotApply) {
  enum class Reconnect { CtrlGTwice, AppAway };
  struct Case {
    const char* name;
    Reconnect how;
    OnRejoin on_rejoin;
    bool resume_after_output;  // the app resumes only once the child's output reached it
  };
  const Case cases[] = {
      {"Ctrl+G twice; the app asks for a snapshot when it lacks a base", Reconnect::CtrlGTwice, OnRejoin::Nothing,
       false},
      {"Ctrl+G twice; the app resumes on rejoining", Reconnect::CtrlGTwice, OnRejoin::Resume, false},
      {"Ctrl+G twice; output reaches the app before its resume", Reconnect::CtrlGTwice, OnRejoin::Nothing, true},
      {"the app is away while the child prints", Reconnect::AppAway, OnRejoin::Nothing, false},
  };
  constexpr TermSize kApp{80, 24};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelaySessionHarness s(sh_as("shell"), RunnerOptions{}, kKeyboard);
    s.snapshot_on_unusable_patch = true;
    s.on_rejoin = c.on_rejoin;
    if (!pair_and_size(s, kApp)) continue;
    std::uint64_t seq = 1;
    if (c.how == Reconnect::CtrlGTwice) {
      if (!round_trip(s)) continue;
    } else {
      // Sent on the way out: the echo and the late line go out while the app is away.
      s.type(seq++, "sleep 1; echo late\r");
      s.app_reconnect(2500ms);
    }
    if (c.resume_after_output) {
      s.type(seq++, "echo early\r");
      if (!s.read_until(
              [&] {
                return got_from<proto::TerminalSnapshotV2>(s, s.rejoined_at.back()) ||
                       got_from<proto::TerminalPatchV2>(s, s.rejoined_at.back());
              },
              "the child's output after the rejoin"))
        continue;
      s.send_resume();
    }
    if (!expect_childs_screen(s, seq++, kApp)) continue;
    EXPECT_EQ(s.unusable_patches, 0u);
    for (auto at : s.rejoined_at) {
      auto first = first_screen_message(s.received, at);
      EXPECT_TRUE(first == "a snapshot" || first == "the answer to its resume") << "after a reconnect: " << first;
    }
    if (c.how == Reconnect::AppAway) {
      EXPECT_TRUE(shows(s, "late")) << "the line printed while the app was away";
    }
    end_session(s, seq++);
  }
}

}  // namespace paired_mode_switch_test
}  // namespace qv::session
