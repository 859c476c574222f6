// The dispatcher through the whole service: each operation reaches its handler and comes back
// as its answer kind; operations answered here and those not built yet.
#include <gtest/gtest.h>

#include <climits>

#include "workspace/git_test_util.hpp"
#include "workspace/service.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace dispatch_test {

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

// A link loop, a chain of more links than a lookup follows, and a path too long for the system
// fail the same way however often they are asked for: the error says so, whichever request met
// it, a loop or a chain as not found, for what it is; one link fewer in the chain is followed.
TEST(WorkspaceDispatch, LinkLoopsAndOverlongPathsAreNotRetryable) {
  test::GitRepo repo;
  const std::string root = repo.root().string();
  repo.file("d/x", "x");
  std::filesystem::create_symlink("loop", repo.root() / "loop");
  for (int i = 0; i <= 40; ++i)
    std::filesystem::create_symlink(i == 40 ? "d" : "c" + std::to_string(i + 1),
                                    repo.root() / ("c" + std::to_string(i)));
  // Directories of the longest names, as deep as a path to them fits; one more name does not.
  const std::string longest(NAME_MAX, 'n');
  std::string deep;
  while (root.size() + deep.size() + 1 + NAME_MAX < PATH_MAX) deep += "/" + longest;
  std::filesystem::create_directories(root + deep);
  const std::string too_long = deep.substr(1) + "/" + longest + "/x";

  auto config = workspace_config_for(root);
  ASSERT_TRUE(config.ok()) << config.error().message();
  auto service = new_workspace_service(std::move(*config), 1);
  auto answer = [&](proto::WorkspaceRequest op) {
    auto r = service->serve_workspace_request({"r", service->config().project_id, ~0ULL, std::nullopt, std::move(op)});
    auto* e = std::get_if<proto::WorkspaceError>(&r.result);
    if (!e) return std::string("<ok>");
    return std::string(proto::wire_name(e->code)) + ": " + e->message + (e->retryable ? " (retryable)" : "");
  };
  const std::string failed = "internal: workspace I/O failed";
  const std::string too_many_links = "not_found: too many levels of symbolic links";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"loop/x", too_many_links},
      {"c0/x", too_many_links},
      {too_long, failed},
      {"c1/x", "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(answer(proto::req::ReadFile{c.path, 100, proto::ImageVariant::Original}), c.want);
    const std::string dir = c.path.substr(0, c.path.rfind('/'));
    EXPECT_EQ(answer(proto::req::ListDirectory{dir, 0, 10}), c.want) << dir;
    EXPECT_EQ(answer(proto::req::GitDiscard{{c.path}}), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(repo.root() / "d/x")) << "the chain one link shorter was discarded through";
}

}  // namespace dispatch_test
}  // namespace qv::workspace
