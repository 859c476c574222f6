// The dispatcher through the whole service: each operation reaches its handler and comes back
// as its answer kind; operations answered here and those not built yet.
#include <gtest/gtest.h>

#include "workspace/service.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace {

using test::Project;

struct Served {
  Project project;
  std::shared_ptr<WorkspaceService> service;
  explicit Served(uint8_t shell_switch = 1) {
    auto config = workspace_config_for(project.root());
    EXPECT_TRUE(config.ok());
    service = new_workspace_service(*config, shell_switch);
  }
  proto::WorkspaceResult serve(proto::WorkspaceRequest op) {
    auto r =
        service->serve_workspace_request({"req-1", service->config().project_id, ~0ULL, std::nullopt, std::move(op)});
    EXPECT_EQ(r.request_id, "req-1");
    return std::move(r.result);
  }
};

proto::WorkspaceCapabilities capabilities(uint8_t shell_switch) {
  Served s(shell_switch);
  return std::get<proto::WorkspaceCapabilities>(
      std::get<proto::WorkspaceResponse>(s.serve(proto::req::Capabilities{})));
}

TEST(WorkspaceDispatch, CapabilitiesFollowTheShellSwitchOnlyInTheLimit) {
  proto::WorkspaceCapabilities want{true, true, true, true, 100, 1000, 20, 524288, 1048576, 1};
  EXPECT_EQ(capabilities(1), want);
  EXPECT_EQ(capabilities(7), want);
  want.shell_limit = 0;
  EXPECT_EQ(capabilities(0), want);
}

TEST(WorkspaceDispatch, FileOperationsAnswerTheirKinds) {
  Served s;
  s.project.file("docs/guide.md", "# Guide");
  auto listed = s.serve(proto::req::ListDirectory{"docs", 0, 10});
  auto& dir = std::get<proto::DirectoryPage>(std::get<proto::WorkspaceResponse>(listed));
  ASSERT_EQ(dir.entries.size(), 1u);
  EXPECT_EQ(dir.entries[0].path, "docs/guide.md");

  auto found = s.serve(proto::req::SearchFiles{"GUIDE", 10});
  EXPECT_EQ(std::get<proto::FileSearchPage>(std::get<proto::WorkspaceResponse>(found)).entries.size(), 1u);

  auto read = s.serve(proto::req::ReadFile{"docs/guide.md", 100, proto::ImageVariant::Thumbnail});
  auto& preview = std::get<proto::FilePreview>(std::get<proto::WorkspaceResponse>(read));
  EXPECT_EQ(std::get<proto::TextPreview>(preview), (proto::TextPreview{"docs/guide.md", "markdown", "# Guide", false}));

  // A handler's error passes unchanged.
  EXPECT_EQ(std::get<proto::WorkspaceError>(s.serve(proto::req::ListDirectory{"nope", 0, 10})).message,
            "path was not found");
}

TEST(WorkspaceDispatch, ShellSynchronizationAndBadTagsAreRefused) {
  Served s;
  const proto::WorkspaceError sync{proto::WorkspaceErrorCode::Unsupported,
                                   "shell synchronization requires terminal_stream_v2", false};
  EXPECT_EQ(std::get<proto::WorkspaceError>(s.serve(proto::req::ShellInput{"shell-1", 1, {'x'}})), sync);
  EXPECT_EQ(std::get<proto::WorkspaceError>(s.serve(proto::req::ShellResize{"shell-1", 80, 24})), sync);
  EXPECT_EQ(std::get<proto::WorkspaceError>(s.serve(proto::req::ShellSnapshot{"shell-1", 0})), sync);
  // Refused before git runs: this project is no repository at all.
  EXPECT_EQ(std::get<proto::WorkspaceError>(s.serve(proto::req::GitCreateTag{"v1", "-f"})),
            (proto::WorkspaceError{proto::WorkspaceErrorCode::InvalidRequest, "invalid tag", false}));
}

}  // namespace
}  // namespace qv::workspace
