// The app's workspace requests through a whole paired session over the loopback relay: answers
// round-trip, a seventeenth request while sixteen are served is answered busy at once, an
// answer too large for one frame reaches the app as too_large instead of being lost, and a
// request whose arguments cost too much to decode is refused without stopping the session.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "protocol/compression.hpp"
#include "session/relay_harness.hpp"
#include "session/workspace_tasks.hpp"
#include "support/fs.hpp"
#include "support/git_stage_payload.hpp"

namespace qv::session {
namespace paired_workspace_test {

using namespace std::chrono_literals;
using proto::PlainMsg;

// The answer to `request_id` among what the app received, if it came.
const proto::WorkspaceResponseEnvelope* answer(const std::vector<PlainMsg>& received, const std::string& request_id) {
  for (const auto& m : received)
    if (auto* r = std::get_if<proto::WorkspaceResponseEnvelope>(&m); r && r->request_id == request_id) return r;
  return nullptr;
}

proto::WorkspaceRequestEnvelope request(std::string id, const std::string& project_id, proto::WorkspaceRequest op) {
  return {std::move(id), project_id, ~0ULL, std::nullopt, std::move(op)};
}

TEST(PairedWorkspace, RequestsOverTheLoopbackRelay) {
  qv::testing::TempDir project;
  qv::testing::write_file(project / "docs/guide.md", "# Guide");
  std::string image(1048576, '\0');  // incompressible, so no frame can carry it whole
  std::mt19937 rng(7);
  for (auto& c : image) c = static_cast<char>(rng());
  qv::testing::write_file(project / "photo.png", image);

  // One pool thread, which the test can hold, so requests wait in the pool with their slots taken.
  auto pool = std::make_shared<workspace::BlockingPool>(1);
  RunnerOptions options;
  options.workspace_pool = pool;
  test::RelaySessionHarness s(qv::LaunchTarget{"/bin/sh", {}, "shell", project.path(), std::nullopt}, options);
  s.send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
  s.send(proto::ResumeV2{});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::CliMetadata>() && s.model.snapshots > 0; }, "cli_metadata"));
  const std::string project_id = *std::get<proto::CliMetadata>(s.received.front()).project_id;

  s.send(request("list", project_id, proto::req::ListDirectory{"", 0, 100}));
  s.send(request("read", project_id, proto::req::ReadFile{"docs/guide.md", 1000, proto::ImageVariant::Thumbnail}));
  s.send(request("image", project_id, proto::req::ReadFile{"photo.png", 4000000, proto::ImageVariant::Original}));
  ASSERT_TRUE(s.read_until(
      [&] { return answer(s.received, "image") && answer(s.received, "read") && answer(s.received, "list"); },
      "the answers to list, read and image"));
  auto& listed = std::get<proto::WorkspaceResponse>(answer(s.received, "list")->result);
  std::vector<std::string> names;
  for (const auto& e : std::get<proto::DirectoryPage>(listed).entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "photo.png"}));
  auto& read = std::get<proto::WorkspaceResponse>(answer(s.received, "read")->result);
  EXPECT_EQ(std::get<proto::TextPreview>(std::get<proto::FilePreview>(read)),
            (proto::TextPreview{"docs/guide.md", "markdown", "# Guide", false}));
  const auto* too_large = answer(s.received, "image");
  EXPECT_EQ(too_large->project_id, project_id);
  EXPECT_EQ(std::get<proto::WorkspaceError>(too_large->result),
            (proto::WorkspaceError{proto::WorkspaceErrorCode::TooLarge, "workspace response is too large", false}));

  // Sixteen requests wait behind the held pool thread; the seventeenth finds no slot.
  std::promise<void> release;
  pool->submit([held = release.get_future().share()] { held.wait_for(60s); });
  for (int i = 1; i <= 17; ++i) s.send(request("r" + std::to_string(i), project_id, proto::req::Capabilities{}));
  ASSERT_TRUE(s.read_until([&] { return answer(s.received, "r17") != nullptr; }, "the busy answer"));
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(answer(s.received, "r" + std::to_string(i)), nullptr) << "r" << i;
  EXPECT_EQ(std::get<proto::WorkspaceError>(answer(s.received, "r17")->result),
            (proto::WorkspaceError{proto::WorkspaceErrorCode::Busy, "workspace is busy", true}));
  release.set_value();
  ASSERT_TRUE(s.read_until(
      [&] {
        for (int i = 1; i <= 16; ++i)
          if (!answer(s.received, "r" + std::to_string(i))) return false;
        return true;
      },
      "the sixteen held answers"));
  EXPECT_TRUE(std::holds_alternative<proto::WorkspaceResponse>(answer(s.received, "r16")->result));

  s.send(proto::InputEventV2{"app", 1, {'e', 'x', 'i', 't', '\r'}});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit"));
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
}

// The session's end does not wait for the answer to a request its pool has not served: a
// request held behind a stuck job (the job ignoring every cancel) is given up, and the session,
// and so the program, ends long before the job would let it.
TEST(PairedWorkspace, TheSessionsEndDoesNotWaitForAHeldRequest) {
  qv::testing::TempDir project;
  auto pool = std::make_shared<workspace::BlockingPool>(1);
  RunnerOptions options;
  options.workspace_pool = pool;
  std::promise<void> release;
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release};
  {
    test::RelaySessionHarness s(qv::LaunchTarget{"/bin/sh", {}, "shell", project.path(), std::nullopt}, options);
    s.send(
        proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
    s.send(proto::ResumeV2{});
    ASSERT_TRUE(s.read_until([&] { return s.got<proto::CliMetadata>() && s.model.snapshots > 0; }, "cli_metadata"));
    const std::string project_id = *std::get<proto::CliMetadata>(s.received.front()).project_id;
    s.send(request("before", project_id, proto::req::Capabilities{}));
    ASSERT_TRUE(s.read_until([&] { return answer(s.received, "before") != nullptr; }, "the answer before the hold"));

    pool->submit([held = release.get_future().share()] { held.wait_for(60s); });
    s.send(request("held", project_id, proto::req::ListDirectory{"", 0, 100}));
    s.send(proto::InputEventV2{"app", 1, {'e', 'x', 'i', 't', '\r'}});
    ASSERT_TRUE(s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit"));
    const auto ending = std::chrono::steady_clock::now();
    auto result = s.finish();
    const auto waited = std::chrono::steady_clock::now() - ending;
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok()) << result->error().message();
    EXPECT_LT(waited, 30s) << "the session's end waited for the held request";
    EXPECT_EQ(answer(s.received, "held"), nullptr);
  }
}

std::vector<std::uint8_t> git_stage_of_empty_paths(const std::string& project_id, std::uint64_t count) {
  return qv::testing::git_stage_payload("huge", project_id, count, 0);
}

TEST(PairedWorkspace, AHugePathsListIsRefusedAndTheSessionGoesOn) {
  qv::testing::TempDir project;
  test::RelaySessionHarness s(qv::LaunchTarget{"/bin/sh", {}, "shell", project.path(), std::nullopt}, {});
  s.send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
  s.send(proto::ResumeV2{});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::CliMetadata>() && s.model.snapshots > 0; }, "cli_metadata"));
  const std::string project_id = *std::get<proto::CliMetadata>(s.received.front()).project_id;

  // As many one-byte paths as fit the 16 MiB a payload may inflate to: some 16 KiB deflated.
  const std::uint64_t head = git_stage_of_empty_paths(project_id, 0).size() + 4;
  const std::uint64_t count = proto::kMaxDecompressedPayload - head;
  const auto frame = proto::compress_payload(git_stage_of_empty_paths(project_id, count), true);
  ASSERT_LT(frame.size(), 65536u);
  s.send_payload("workspace_request", frame);
  s.send(request("after", project_id, proto::req::Capabilities{}));
  // Walking 16 million elements takes seconds under ASan and ten times that on a loaded two-core
  // machine; the deadline is for a hang.
  ASSERT_TRUE(s.read_until([&] { return answer(s.received, "huge") && answer(s.received, "after"); },
                           "the answers to the huge git_stage and the request after it", 150s));
  EXPECT_EQ(std::get<proto::WorkspaceError>(answer(s.received, "huge")->result),
            (proto::WorkspaceError{
                proto::WorkspaceErrorCode::InvalidRequest,
                "invalid length " + std::to_string(count) + ", expected a sequence of at most 65536 elements", false}));
  EXPECT_TRUE(std::holds_alternative<proto::WorkspaceResponse>(answer(s.received, "after")->result));

  s.send(proto::InputEventV2{"app", 1, {'e', 'x', 'i', 't', '\r'}});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit"));
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
}

TEST(PairedWorkspace, RequestLogLine) {
  EXPECT_EQ(log_workspace_request("read_file", 1234567us, 512, std::nullopt),
            "workspace_request op=read_file elapsed_ms=1234 response_bytes=512 error_code=none");
  EXPECT_EQ(log_workspace_request("git_status", 0ns, 90, proto::WorkspaceErrorCode::Busy),
            "workspace_request op=git_status elapsed_ms=0 response_bytes=90 error_code=busy");
}

}  // namespace paired_workspace_test
}  // namespace qv::session
