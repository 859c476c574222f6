// The project the service opened when it started stays the one it serves: after the project
// directory is moved away and another put at its path, or swapped for a link to elsewhere,
// listings, reads, searches, git and shells still see the directory the session began with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/deadline.hpp"
#include "support/sh_env.hpp"
#include "workspace/git_read.hpp"
#include "workspace/git_test_util.hpp"
#include "workspace/git_write.hpp"
#include "workspace/service.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace held_root_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string text_of(const proto::WorkspaceResult& r,
                    const std::function<std::string(const proto::WorkspaceResponse&)>& f) {
  if (auto* e = std::get_if<proto::WorkspaceError>(&r)) return "error " + e->message;
  return f(std::get<proto::WorkspaceResponse>(r));
}

// What each request answers, one line per request, with only the names and texts that tell the
// two directories apart.
std::string served(WorkspaceService& service) {
  auto serve = [&](proto::WorkspaceRequest op) {
    return service.serve_workspace_request({"r", service.config().project_id, ~0ULL, std::nullopt, std::move(op)})
        .result;
  };
  std::string out;
  out += "list:" + text_of(serve(proto::req::ListDirectory{"", 0, 100}), [](const auto& r) {
           std::string s;
           for (const auto& e : std::get<proto::DirectoryPage>(r).entries) s += " " + e.name;
           return s;
         });
  out += "\nread:" + text_of(serve(proto::req::ReadFile{"a.txt", 1000, {}}), [](const auto& r) {
           return " " + std::get<proto::TextPreview>(std::get<proto::FilePreview>(r)).content;
         });
  out += "\nsearch:" + text_of(serve(proto::req::SearchFiles{"txt", 100}), [](const auto& r) {
           std::string s;
           for (const auto& e : std::get<proto::FileSearchPage>(r).entries) s += " " + e.path;
           return s;
         });
  out += "\nhistory:" + text_of(serve(proto::req::GitHistory{"", "", "", std::nullopt, 10}), [](const auto& r) {
           std::string s;
           for (const auto& i : std::get<proto::GitHistoryPage>(r).items) s += " " + i.subject;
           return s;
         });

  // The shell prints the file of the directory it started in.
  auto created = serve(proto::req::ShellCreate{80, 24});
  if (auto* e = std::get_if<proto::WorkspaceError>(&created)) return out + "\nshell: error " + e->message;
  const std::string command = "cat a.txt\r";
  std::string shell_output;
  bool typed = false;
  const bool seen = qv::testing::eventually(
      [&] {
        for (auto& event : service.shells().poll_shell_events())
          if (auto* o = std::get_if<shell_event::Output>(&event)) shell_output.append(o->bytes.begin(), o->bytes.end());
        if (!typed && shell_output.find("$ ") != std::string::npos) {
          typed = service.shells()
                      .write_live_shell_input({reinterpret_cast<const uint8_t*>(command.data()), command.size()})
                      .ok();
        }
        return shell_output.find("\r\noriginal") != std::string::npos ||
               shell_output.find("\r\nimpostor") != std::string::npos;
      },
      "the shell to print a.txt");
  (void)service.shells().close_all_shells();
  if (!seen) return out + "\nshell: nothing in: " + shell_output;
  return out + (shell_output.find("\r\noriginal") != std::string::npos ? "\nshell: original" : "\nshell: impostor");
}

TEST(HeldRoot, TheProjectServedIsTheOneOpenedAtStartWhateverTakesItsPathLater) {
  const std::string want =
      "list: a.txt original.txt\nread: original\nsearch: a.txt original.txt\nhistory: original\nshell: original";
  struct Case {
    const char* name;
    // Puts the impostor at the project's path once the original has moved to `moved`.
    std::function<void(const fs::path& path, const fs::path& impostor)> take_path;
  } cases[] = {
      {"moved away, another directory made at its path",
       [](const fs::path& path, const fs::path& impostor) { fs::rename(impostor, path); }},
      {"moved away, a link to another directory at its path",
       [](const fs::path& path, const fs::path& impostor) { fs::create_directory_symlink(impostor, path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::GitRepo repo;
    repo.file("a.txt", "original");
    repo.file("original.txt", "");
    repo.commit_all("original");
    const fs::path impostor = repo.tmp() / "impostor";
    qv::testing::write_file(impostor / "a.txt", "impostor");
    qv::testing::write_file(impostor / "impostor.txt", "");
    repo.git("init -q -b main && git add -A && git commit -q -m impostor", impostor);

    auto config = workspace_config_for(repo.root().string());
    ASSERT_TRUE(config.ok()) << config.error().message();
    WorkspaceServiceOptions options;
    options.shells.environment = [] { return qv::testing::sh_environment(); };
    auto service = new_workspace_service(std::move(*config), 1, std::move(options));
    ASSERT_EQ(served(*service), want) << "before the project's path changed";

    fs::rename(repo.root(), repo.tmp() / "moved");
    c.take_path(repo.root(), impostor);
    EXPECT_EQ(served(*service), want);
  }
}

// Git names the project where it is now, not where the service found it: once the repository has
// moved (and another directory took its path), status still lists the project's changes, and a
// stage or discard that did its work answers success, for a project at the top level of its
// repository and one below it.
TEST(HeldRoot, GitAnswersWhatItDidInTheProjectAfterItMoved) {
  struct Case {
    const char* name;
    const char* project;  // below the repository
    bool move;
  } cases[] = {
      {"top level, in place", "", false},
      {"top level, moved", "", true},
      {"subdirectory, in place", "sub", false},
      {"subdirectory, moved", "sub", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::GitRepo repo;
    const std::string prefix = *c.project ? std::string(c.project) + "/" : "";
    repo.file(prefix + "kept.txt", "kept");
    repo.commit_all("kept");
    repo.file(prefix + "kept.txt", "changed");
    repo.file(prefix + "new.txt", "new");
    repo.file(prefix + "junk.txt", "junk");
    auto git = repo.runner(repo.root() / c.project);
    fs::path now = repo.root();
    if (c.move) {
      now = repo.tmp() / "moved";
      fs::rename(repo.root(), now);
      fs::create_directory(repo.root());
    }

    auto status = handle_git_status(git);
    ASSERT_TRUE(status.ok()) << test::error_of(status);
    std::string listed;
    for (const auto& change : status->changes) listed += change.path + " " + change.status + ";";
    EXPECT_EQ(listed, "junk.txt untracked;kept.txt modified;new.txt untracked;");

    auto staged = git_stage(git, {"new.txt"});
    EXPECT_TRUE(staged.ok()) << test::error_of(staged);
    if (staged) {
      EXPECT_EQ(staged->summary.staged_count, 1u);
    }
    auto discarded = handle_git_discard(git, {"junk.txt", "kept.txt"});
    EXPECT_TRUE(discarded.ok()) << test::error_of(discarded);
    if (discarded) {
      EXPECT_EQ(discarded->summary.unstaged_count + discarded->summary.untracked_count, 0u);
    }
    EXPECT_EQ(test::sh(now, "git status --porcelain"), "A  " + prefix + "new.txt\n");
  }
}

}  // namespace held_root_test
}  // namespace qv::workspace
