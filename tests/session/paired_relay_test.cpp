#include <gtest/gtest.h>

#include <filesystem>

#include "session/relay_harness.hpp"

namespace qv::session {
namespace paired_relay_test {

// Pair through the loopback relay with the scripted app, then run a shell session: resume and
// snapshot, typed input seen in the app's model, and the child's exit ending the program.
TEST(PairedRelay, ShellOverLoopbackRelayWithScriptedApp) {
  test::RelaySessionHarness s(
      qv::LaunchTarget{"/bin/sh", {}, "shell", std::filesystem::temp_directory_path(), std::nullopt}, RunnerOptions{});
  auto screen_has = [&](const std::string& text) {
    for (const auto& r : s.model.screen)
      if (mirror::test::row_text(r) == text) return true;
    return false;
  };
  s.send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
  s.send(proto::ResumeV2{});
  // Typing waits for the prompt, so the echo of the typed line cannot come before it.
  auto prompt_after = [&](const std::string& text) {
    bool below = text.empty();
    for (const auto& r : s.model.screen) {
      auto t = mirror::test::row_text(r);
      if (below && !t.empty()) return true;
      if (t == text) below = true;
    }
    return false;
  };
  if (!s.read_until([&] { return s.model.snapshots > 0 && prompt_after(""); }, "the shell's prompt")) return;
  s.send(proto::InputEventV2{"app", 1, {'e', 'c', 'h', 'o', ' ', 'h', 'e', 'l', 'l', 'o', '\r'}});
  if (!s.read_until([&] { return prompt_after("hello"); }, "hello and the next prompt")) return;
  EXPECT_TRUE(screen_has("hello"));
  s.send(proto::InputEventV2{"app", 2, {'e', 'x', 'i', 't', '\r'}});
  if (!s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit")) return;
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
  ASSERT_FALSE(s.received.empty());
  EXPECT_TRUE(std::holds_alternative<proto::CliMetadata>(s.received.front()));
  EXPECT_TRUE(s.got<proto::HelloAckV2>());
  EXPECT_EQ(std::get<proto::ProcessExit>(s.received.back()).code, 0);
}

}  // namespace paired_relay_test
}  // namespace qv::session
