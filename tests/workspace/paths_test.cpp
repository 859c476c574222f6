// The project root and its identifier, and how request paths are held inside the project.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "workspace/project_paths.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace paths_test {

using test::error_of;
using test::Project;

TEST(ProjectPaths, ProjectIdIsTheHexOfSha256OverTheRootText) {
  EXPECT_EQ(project_id_for_root("/srv/projects/app"), "330d8425e07f3b010df05e3f6b56acdf");
  // Bytes that are not UTF-8 are hashed as U+FFFD.
  EXPECT_EQ(project_id_for_root("/tmp/caf\xe9"), "c03b3a62651404da6f13d06912de1e0c");
}

TEST(ProjectPaths, MetadataNamesTheCanonicalDirectory) {
  Project p;
  p.dir("sub");
  p.link("via", "sub");
  auto m = resolve_cli_metadata(p.path("via"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->project_path, p.root() + "/sub");
  EXPECT_EQ(m->project_id, project_id_for_root(p.root() + "/sub"));
  // The configuration the session builds from it agrees with what the app was told.
  auto config = workspace_config_for(m->project_path);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->root, p.root() + "/sub");
  EXPECT_EQ(config->project_id, m->project_id);

  p.file("plain.txt", "x");
  auto not_dir = resolve_cli_metadata(p.path("plain.txt"));
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message(), "project root is not a directory");
  auto missing = resolve_cli_metadata(p.path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "path was not found");
}

TEST(ProjectPaths, RootComparisonTakesWholeComponents) {
  EXPECT_TRUE(is_within_root("/a/b", "/a/b"));
  EXPECT_TRUE(is_within_root("/a/b/c", "/a/b"));
  EXPECT_FALSE(is_within_root("/a/bc", "/a/b"));
  EXPECT_FALSE(is_within_root("/a", "/a/b"));
  EXPECT_TRUE(is_within_root("/x", "/"));
}

// Only "/" separates: a backslash or "C:" is part of a name here.
TEST(ProjectPaths, LexicalCheckRefusesEscapesWithoutTouchingTheDisk) {
  const std::string root = "/no/such/root";
  struct Case {
    std::string text;
    const char* want;  // the joined path, or the error
  } cases[] = {
      {"", "/no/such/root"},
      {".", "/no/such/root/."},
      {"a/./b", "/no/such/root/a/./b"},
      {"dir/", "/no/such/root/dir/"},
      {"C:x", "/no/such/root/C:x"},
      {"a\\..\\b", "/no/such/root/a\\..\\b"},
      {"..", "path_outside_project: path is outside the current project"},
      {"a/../b", "path_outside_project: path is outside the current project"},
      {"a/..", "path_outside_project: path is outside the current project"},
      {"/etc/passwd", "path_outside_project: path is outside the current project"},
      {"//server/share", "path_outside_project: path is outside the current project"},
      {std::string("a\0b", 3), "path_outside_project: path is outside the current project"},
  };
  for (const auto& c : cases) {
    auto r = join_project_path(root, c.text);
    EXPECT_EQ(r ? *r : error_of(r), c.want) << "text: " << c.text;
  }
}

TEST(ProjectPaths, ResolvingCheckFollowsLinksAndStaysInside) {
  Project p;
  p.file("dir/f.txt", "x");
  p.file("top.txt", "x");
  p.link("inner", "dir");
  p.link("escape", p.outside().string());
  p.link("sibling", "../project2");  // a directory whose name merely begins with the root's
  std::filesystem::create_directories(p.path("../project2"));
  p.link("absolute", p.root() + "//./dir/");
  p.link("dir/up", "..");
  p.link("dir/out", "../../outside");
  p.link("loop", "loop");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", p.root()},
      {".", p.root()},
      {"./dir/./f.txt", p.root() + "/dir/f.txt"},
      {"inner/f.txt", p.root() + "/dir/f.txt"},
      {"dir/../top.txt", "path_outside_project: path is outside the current project"},
      {"escape", "path_outside_project: path is outside the current project"},
      {"sibling", "path_outside_project: path is outside the current project"},
      {"missing", "not_found: path was not found"},
      {"top.txt/x", "not_found: path was not found"},  // ENOTDIR counts as not found
      {"top.txt/", "not_found: path was not found"},
      {"inner/", p.root() + "/dir"},
      {"absolute/f.txt", p.root() + "/dir/f.txt"},
      {"dir/up/inner/up/top.txt", p.root() + "/top.txt"},
      {"dir/up", p.root()},
      {"dir/out", "path_outside_project: path is outside the current project"},
      {"loop", "not_found: too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto r = resolve_project_path(p.files().root, c.text);
    EXPECT_EQ(r ? *r : error_of(r), c.want) << "text: " << c.text;
  }
}

// Links that leave the project and come back into it resolve where realpath(3) puts them; those
// that land outside, or nowhere, are refused as before.
TEST(ProjectPaths, LinksThatLeaveTheProjectAndComeBackResolveAsRealpathDoes) {
  Project p;
  p.file("sub/file.txt", "x");
  qv::testing::write_file(p.outside("secret.txt"), "x");
  std::filesystem::create_directory_symlink("project", p.base() / "rootlink");   // an outside alias of the root
  std::filesystem::create_directory_symlink("../rootlink", p.outside("again"));  // a second one, through it
  const std::string rootlink = (p.base() / "rootlink").string();
  p.link("links/alias", rootlink + "/sub/file.txt");
  p.link("links/dotdot", p.root() + "/../project/sub/file.txt");
  p.link("links/climb", "../../project/sub/file.txt");
  p.link("links/again", p.outside("again/sub/file.txt").string());
  p.link("links/dir", rootlink + "/sub");
  p.link("links/top", rootlink);
  p.link("links/out", rootlink + "/../outside/secret.txt");
  p.link("links/climb_out", "../../outside/secret.txt");
  p.link("links/back_out", rootlink + "/links/climb_out");
  p.link("links/missing", rootlink + "/sub/missing.txt");
  const std::string outside = "path_outside_project: path is outside the current project";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"links/alias", p.root() + "/sub/file.txt"},
      {"links/dotdot", p.root() + "/sub/file.txt"},
      {"links/climb", p.root() + "/sub/file.txt"},
      {"links/again", p.root() + "/sub/file.txt"},
      {"links/dir/file.txt", p.root() + "/sub/file.txt"},
      {"links/dir/", p.root() + "/sub"},
      {"links/top", p.root()},
      {"links/top/links/alias", p.root() + "/sub/file.txt"},
      {"links/out", outside},
      {"links/climb_out", outside},
      {"links/back_out", outside},
      {"links/missing", "not_found: path was not found"},
      {"links/dir/file.txt/", "not_found: path was not found"},
  };
  for (const auto& c : cases) {
    auto r = resolve_project_path(p.files().root, c.text);
    EXPECT_EQ(r ? *r : error_of(r), c.want) << "text: " << c.text;
    // The same verdict as realpath(3) and a comparison with the root.
    std::error_code ec;
    auto real = std::filesystem::canonical(p.path(c.text), ec);
    if (!ec && is_within_root(real.string(), p.root())) {
      EXPECT_EQ(real.string(), c.want) << "text: " << c.text;
    }
  }
}

// Links at the bottom of a deep tree that leave the project and come back (through an outside
// alias, through the root's parent, by climbing relative names, or hopping from one such link to
// the next) resolve where realpath(3) puts them, and one that lands outside is refused. Each
// costs lookup steps for the names it walks: a climb out of the depth is not paid again for
// every ".." of it, nor the depth for every hop.
TEST(ProjectPaths, LinksDeepInTheTreeResolveForTheStepsOfTheirOwnNames) {
  Project p;
  constexpr int kDepth = 120;
  constexpr int kHops = 15;  // two links each, with the alias
  std::string chain;         // "d/d/.../"
  for (int i = 0; i < kDepth; ++i) chain += "d/";
  p.file(chain + "target.txt", "deep");
  qv::testing::write_file(p.outside("secret.txt"), "x");
  std::filesystem::create_directory_symlink("project", p.base() / "rootlink");
  const std::string rootlink = (p.base() / "rootlink").string();
  std::string climb;  // from the bottom up to the root's parent
  for (int i = 0; i <= kDepth; ++i) climb += "../";
  p.link(chain + "alias", rootlink + "/" + chain + "target.txt");
  p.link(chain + "dotdot", p.root() + "/../project/" + chain + "target.txt");
  p.link(chain + "climb", climb + "project/" + chain + "target.txt");
  p.link(chain + "inside", p.root() + "/" + chain + "target.txt");
  p.link(chain + "escape", climb + "outside/secret.txt");
  for (int i = 0; i < kHops; ++i) {
    p.link(chain + "hop" + std::to_string(i),
           rootlink + "/" + chain + (i + 1 < kHops ? "hop" + std::to_string(i + 1) : "target.txt"));
  }
  const std::string target = p.root() + "/" + chain + "target.txt";
  // The names the targets hold, over every link followed: the most a lookup should cost, twice.
  const size_t root_names = static_cast<size_t>(std::count(p.root().begin(), p.root().end(), '/'));
  const size_t deep = kDepth + 1;
  struct Case {
    std::string name;
    std::string want;
    size_t own_names;
  } cases[] = {
      {"alias", target, root_names + deep},
      {"dotdot", target, root_names + 2 + deep},
      {"climb", target, kDepth + 1 + 1 + deep},
      {"inside", target, root_names + deep},
      {"hop0", target, kHops * (root_names + deep)},
      {"escape", "path_outside_project: path is outside the current project", kDepth + 1 + 2},
  };
  const FilePart files = p.files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = chain + c.name;
    auto r = resolve_project_path(files.root, text);
    EXPECT_EQ(r ? *r : error_of(r), c.want);
    // The same place as realpath(3).
    std::error_code ec;
    if (c.want == target) {
      EXPECT_EQ(std::filesystem::canonical(p.path(text), ec).string(), target);
    }

    platform::LookupBudget budget(kLookupStepLimit);
    (void)locate_project_path(files.root, text, &budget);
    const size_t steps = kLookupStepLimit - budget.steps_left();
    EXPECT_LE(steps, 2 * (deep + c.own_names)) << "steps taken";
  }
}

TEST(ProjectPaths, WirePathTextRepairsInvalidUtf8AndKeepsBackslashes) {
  EXPECT_EQ(slash_path_text("a\\b\\c"), "a\\b\\c");
  EXPECT_EQ(slash_path_text("./x"), "./x");
  EXPECT_EQ(slash_path_text("bad\xff.txt"), "bad\xef\xbf\xbd.txt");
}

}  // namespace paths_test
}  // namespace qv::workspace
