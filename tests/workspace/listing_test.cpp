// Listing and search over real temporary trees: order, skipped directories, pages and caps,
// links inside, outside and looping, Unicode and case ties, and the errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "workspace/file_preview.hpp"
#include "workspace/listing.hpp"
#include "workspace/service.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace listing_test {

using test::error_of;
using test::Project;

std::vector<std::string> names(const std::vector<proto::DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}
std::vector<std::string> paths(const std::vector<proto::DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}
using Names = std::vector<std::string>;

proto::DirectoryPage list_ok(const Project& p, std::string_view path, uint16_t offset = 0, uint16_t limit = 100) {
  auto r = handle_list_directory(p.files(), path, offset, limit);
  EXPECT_TRUE(r.ok()) << error_of(r);
  return r ? *r : proto::DirectoryPage{};
}
proto::FileSearchPage search_ok(const Project& p, std::string_view query, uint16_t limit = 100) {
  auto r = handle_search_files(p.files(), query, limit);
  EXPECT_TRUE(r.ok()) << error_of(r);
  return r ? *r : proto::FileSearchPage{};
}

// Writes `count` empty files named f00000, f00001, ... into `dir` (fast: no streams).
void make_files(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir);
  char name[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "f%05d", i);
    int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

TEST(Listing, DirectoriesFirstThenNamesWithoutCaseAndBuildDirectoriesLeftOut) {
  Project p;
  p.file("B.txt", "bee");
  p.file("a.txt", "a");
  p.file("build", "a file named build is listed");
  p.file("Zdir/in.txt", "x");
  for (const char* d : {".git", "dist", ".next", "target", ".cache", "node_modules"}) p.dir(d + std::string("/x"));

  auto root = list_ok(p, "");
  EXPECT_EQ(names(root.entries), (Names{"Zdir", "a.txt", "B.txt", "build"}));
  EXPECT_EQ(paths(root.entries), (Names{"Zdir", "a.txt", "B.txt", "build"}));
  EXPECT_EQ(root.path, "");
  EXPECT_FALSE(root.has_more);
  EXPECT_FALSE(root.next_offset);
  EXPECT_FALSE(root.capped);
  EXPECT_TRUE(root.entries[0].is_directory);
  EXPECT_EQ(root.entries[0].size, 0u);
  EXPECT_FALSE(root.entries[2].is_directory);
  EXPECT_EQ(root.entries[2].size, 3u);
  EXPECT_TRUE(root.entries[2].modified_unix_seconds.has_value());

  EXPECT_EQ(paths(list_ok(p, ".").entries), (Names{"./Zdir", "./a.txt", "./B.txt", "./build"}));
  auto sub = list_ok(p, "Zdir/");
  EXPECT_EQ(sub.path, "Zdir/");
  EXPECT_EQ(paths(sub.entries), (Names{"Zdir/in.txt"}));
}

TEST(Listing, CaseTiesKeepByteOrderAndUnicodeSortsLowerCased) {
  Project p;
  for (const char* n : {"b", "a", "A", "e.txt", "\xC3\x89.txt", "bad\xFF"}) p.file(n);
  EXPECT_EQ(names(list_ok(p, "").entries), (Names{"A", "a", "b", "bad\xEF\xBF\xBD", "e.txt", "\xC3\x89.txt"}));
}

TEST(Listing, PagesAreCutFromTheSortedDirectory) {
  Project p;
  make_files(p.path("d"), 250);
  struct Case {
    uint16_t offset, limit;
    size_t count;
    const char* first;
    bool has_more;
    std::optional<uint16_t> next;
  } cases[] = {
      {200, 100, 50, "f00200", false, std::nullopt},
      {0, 100, 100, "f00000", true, 100},
      {0, 0, 1, "f00000", true, 1},
      {0, 500, 100, "f00000", true, 100},
      {245, 5, 5, "f00245", false, std::nullopt},
      {300, 10, 0, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = list_ok(p, "d", c.offset, c.limit);
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " limit " << c.limit);
    EXPECT_EQ(page.entries.size(), c.count);
    if (c.count) {
      EXPECT_EQ(page.entries[0].name, c.first);
    }
    EXPECT_EQ(page.has_more, c.has_more);
    EXPECT_EQ(page.next_offset, c.next);
    EXPECT_FALSE(page.capped);
  }
}

TEST(Listing, KeepsTheFirstThousandSortedEntries) {
  Project p;
  make_files(p.path("d"), 1500);
  auto last = list_ok(p, "d", 900, 100);
  EXPECT_TRUE(last.capped);
  EXPECT_FALSE(last.has_more);
  ASSERT_EQ(last.entries.size(), 100u);
  EXPECT_EQ(last.entries.back().name, "f00999");
}

// One tree over the examination limits: a listing of 25000 entries and a search of the project.
TEST(Listing, HugeDirectoryIsCappedForListingAndSearch) {
  Project p;
  make_files(p.path("big"), 25000);
  auto page = list_ok(p, "big");
  EXPECT_TRUE(page.capped);
  EXPECT_EQ(page.entries.size(), 100u);
  EXPECT_TRUE(page.has_more);
  auto found = search_ok(p, "no such name");
  EXPECT_TRUE(found.entries.empty());
  EXPECT_TRUE(found.capped);
}

TEST(Listing, LinksAreListedAsTheirTargetsUnlessTheyLeaveTheProject) {
  Project p;
  p.file("sub/f.txt", "12345");
  qv::testing::write_file(p.outside("secret.txt"), "x");
  p.link("dirlink", "sub");
  p.link("filelink", "sub/f.txt");
  p.link("escape", p.outside().string());
  p.link("escape_file", p.outside("secret.txt").string());
  p.link("dangling", "nowhere");
  p.link("loop", "loop");
  p.fifo("pipe");

  auto page = list_ok(p, "");
  EXPECT_EQ(names(page.entries), (Names{"dirlink", "sub", "filelink", "pipe"}));
  EXPECT_TRUE(page.entries[0].is_directory);
  EXPECT_EQ(page.entries[2].size, 5u);
  EXPECT_FALSE(page.entries[3].is_directory);
  EXPECT_EQ(paths(list_ok(p, "dirlink").entries), (Names{"dirlink/f.txt"}));
}

// Links that leave the project only to come back into it are entries like any other link inside.
TEST(Listing, LinksThatComeBackIntoTheProjectAreListedAndSearched) {
  Project p;
  p.file("sub/f.txt", "12345");
  std::filesystem::create_directory_symlink("project", p.base() / "rootlink");
  const std::string rootlink = (p.base() / "rootlink").string();
  p.link("alias_dir", rootlink + "/sub");
  p.link("alias_f.txt", rootlink + "/sub/f.txt");
  p.link("climb", "../project/sub");
  p.link("escape", rootlink + "/../outside");

  auto page = list_ok(p, "");
  EXPECT_EQ(names(page.entries), (Names{"alias_dir", "climb", "sub", "alias_f.txt"}));
  if (page.entries.size() == 4) {
    EXPECT_TRUE(page.entries[0].is_directory);
    EXPECT_EQ(page.entries[3].size, 5u);
  }
  EXPECT_EQ(paths(list_ok(p, "climb").entries), (Names{"climb/f.txt"}));
  // The first path to reach sub claims it.
  EXPECT_EQ(paths(search_ok(p, "f.txt").entries), (Names{"alias_dir/f.txt", "alias_f.txt"}));
}

TEST(Listing, Errors) {
  Project p;
  p.file("f.txt", "x");
  p.link("escape", p.outside().string());
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"f.txt", "invalid_request: path is not a directory"},
      {"missing", "not_found: path was not found"},
      {"../outside", "path_outside_project: path is outside the current project"},
      {"escape", "path_outside_project: path is outside the current project"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(handle_list_directory(p.files(), c.path, 0, 10)), c.want) << c.path;
}

TEST(Listing, UnreadableDirectoryIsPermissionDenied) {
  if (test::running_as_root()) GTEST_SKIP() << "root reads every directory";
  Project p;
  p.file("locked/x", "x");
  ::chmod(p.path("locked").c_str(), 0);
  EXPECT_EQ(error_of(handle_list_directory(p.files(), "locked", 0, 10)), "permission_denied: permission denied");
  ::chmod(p.path("locked").c_str(), 0700);
}

TEST(Search, MatchesWholeRelativePathsAndSkipsBuildDirectories) {
  Project p;
  p.file("readme.md");
  p.file("docs/README.txt");
  p.file("src/main.rs");
  p.file("src/lib.rs");
  p.file("node_modules/readme.md");
  p.file(".git/README");
  p.file("build/README");
  p.file("target");  // a file: matched like any other

  EXPECT_EQ(paths(search_ok(p, "README").entries), (Names{"docs/README.txt", "readme.md"}));
  EXPECT_EQ(paths(search_ok(p, " src/ma ").entries), (Names{"src/main.rs"}));
  EXPECT_EQ(paths(search_ok(p, "RC/MAIN.R").entries), (Names{"src/main.rs"}));  // across the "/"
  EXPECT_EQ(paths(search_ok(p, "s/read").entries), (Names{"docs/README.txt"}));
  auto src = search_ok(p, "src");
  EXPECT_EQ(paths(src.entries), (Names{"src", "src/lib.rs", "src/main.rs"}));
  EXPECT_TRUE(src.entries[0].is_directory);
  EXPECT_FALSE(src.capped);
  EXPECT_TRUE(search_ok(p, "node").entries.empty());
  EXPECT_EQ(paths(search_ok(p, "targ").entries), (Names{"target"}));
  EXPECT_EQ(error_of(handle_search_files(p.files(), "  ", 10)), "invalid_request: search query is empty");
}

TEST(Search, LimitKeepsTheFirstMatchesInPathOrder) {
  Project p;
  for (const char* n : {"m5", "M1", "d/m2", "m3", "m4"}) p.file(n);
  struct Case {
    uint16_t limit;
    Names want;
    bool capped;
  } cases[] = {
      {3, {"d/m2", "M1", "m3"}, true},
      {10, {"d/m2", "M1", "m3", "m4", "m5"}, false},
      {0, {"d/m2"}, true},
  };
  for (const auto& c : cases) {
    auto page = search_ok(p, "m", c.limit);
    EXPECT_EQ(paths(page.entries), c.want) << "limit " << c.limit;
    EXPECT_EQ(page.capped, c.capped) << "limit " << c.limit;
  }
}

// The first path to reach a directory claims it: `in` sorts before `sub`, so sub/f.txt is only
// ever found as in/f.txt. Links that loop or leave the project add nothing.
TEST(Search, LinksAreWalkedOnceAndNeverOutside) {
  Project p;
  p.file("sub/f.txt");
  p.link("in", "sub");
  p.link("sub/up", "..");
  qv::testing::write_file(p.outside("f.txt"), "x");
  p.link("escape", p.outside().string());
  auto page = search_ok(p, "f.txt");
  EXPECT_EQ(paths(page.entries), (Names{"in/f.txt"}));
  EXPECT_FALSE(page.capped);
}

// A chain of directories whose canonical path outgrows PATH_MAX, made and removed through
// directory descriptors (no path to it can be used whole).
class DeepChain {
 public:
  DeepChain(const std::filesystem::path& at, int depth, char letter) : name_(250, letter) {
    int fd = ::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
      if (::mkdirat(fd, name_.c_str(), 0700) != 0) break;
      fds_.push_back(fd);
      fd = ::openat(fd, name_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd >= 0) ::close(fd);
  }
  ~DeepChain() {
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
      ::unlinkat(*it, name_.c_str(), AT_REMOVEDIR);
      ::close(*it);
    }
  }
  size_t depth() const { return fds_.size(); }

 private:
  std::string name_;
  std::vector<int> fds_;  // the parent of each directory made
};

TEST(Search, ADirectoryChainBeyondThePathLimitIsSkippedAndTheSearchGoesOn) {
  Project p;
  p.file("README.md");
  p.file("docs/readme.txt");
  DeepChain chain(p.root(), 20, 'a');  // sorts before docs: walked first
  ASSERT_EQ(chain.depth(), 20u);
  auto page = search_ok(p, "readme");
  EXPECT_EQ(paths(page.entries), (Names{"docs/readme.txt", "README.md"}));
  EXPECT_FALSE(page.capped);
}

// A chain deeper than the directories a search keeps open, with a side directory at every level
// that waits while the chain below it is walked (named to sort after the chain) or is walked
// first (named to sort before it): each side directory is still found, at every depth, once the
// chain has been left behind; and so when the chain below some level is first reached through a
// link, under the link's name.
TEST(Search, ADeepChainWithASideDirectoryAtEveryLevelIsWalkedWhole) {
  constexpr int kDepth = 200;
  struct Case {
    const char* side;
    int link_at;  // "0l" links to this level of the chain (before "a": walked first); -1: no link
  } cases[] = {{"z", -1}, {"0", -1}, {"z", 40}};
  auto chain = [](int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += "a/";
    return out;
  };
  for (const auto& c : cases) {
    Project p;
    for (int level = 0; level < kDepth; ++level)
      p.file(chain(level) + c.side + "/leaf" + std::to_string(level) + ".txt");
    if (c.link_at >= 0) p.link("0l", chain(c.link_at));
    for (int level : {0, 1, 32, 33, 39, 40, 100, 149, 167, 199}) {
      const std::string leaf = std::string(c.side) + "/leaf" + std::to_string(level) + ".txt";
      const std::string want =
          c.link_at >= 0 && level >= c.link_at ? "0l/" + chain(level - c.link_at) + leaf : chain(level) + leaf;
      auto page = search_ok(p, "leaf" + std::to_string(level) + ".");
      EXPECT_EQ(paths(page.entries), Names{want}) << c.side << " " << c.link_at;
      EXPECT_FALSE(page.capped) << want;
    }
  }
}

// Directories the search cannot open for want of descriptors are not skipped as if they were
// gone: whatever the number left, the search answers the whole walk or fails ("workspace I/O
// failed", retryable), never a partial walk as a whole one.
TEST(Search, RunningOutOfDescriptorsFailsTheSearchInsteadOfSkipping) {
  Project p;
  // A chain whose every level holds a link to a directory of its own, kept out of the walk
  // otherwise (node_modules is never entered by name).
  std::string chain;
  Names whole;
  for (int level = 0; level < 12; ++level) {
    const std::string n = std::to_string(level);
    p.file("node_modules/t" + n + "/u/leaf" + n + ".txt");
    p.link(chain + "l" + n, p.root() + "/node_modules/t" + n + "/u");
    whole.push_back(chain + "l" + n + "/leaf" + n + ".txt");
    chain += "a/";
  }
  std::sort(whole.begin(), whole.end());
  const FilePart files = p.files();
  ASSERT_EQ(paths(search_ok(p, "leaf").entries), whole);

  std::set<int> open_fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    open_fds.insert(std::stoi(e.path().filename()));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  for (int left = 1; left <= 16; ++left) {
    // `left` descriptor numbers free below the limit.
    rlimit tight = before;
    tight.rlim_cur = 0;
    for (int free_numbers = 0; free_numbers < left; ++tight.rlim_cur)
      if (!open_fds.contains(static_cast<int>(tight.rlim_cur))) ++free_numbers;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto r = handle_search_files(files, "leaf", 100);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    if (!r) {
      EXPECT_EQ(error_of(r), "internal: workspace I/O failed (retryable)") << left << " left";
    } else {
      EXPECT_EQ(paths(r->entries), whole) << left << " left";
      EXPECT_FALSE(r->capped) << left << " left";
    }
  }
}

// The deadline is checked before the request starts and again as the walk goes: a search that
// outlives it answers "workspace request timed out" instead of holding its worker.
TEST(Search, StopsOnceItsRequestIsPastItsDeadline) {
  Project p;
  p.file("a/b/c/d/e/f/g/h/i/j/found.txt");
  // Each reading of the wall clock is a second after the one before.
  auto readings = std::make_shared<int>(0);
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  WorkspaceClock clock{{}, [readings, start] { return start + std::chrono::seconds((*readings)++); }};
  auto config = workspace_config_for(p.root());
  ASSERT_TRUE(config.ok()) << config.error().message();
  WorkspaceService service(std::move(*config), 1, {clock, {}, {}});
  auto search = [&](uint64_t deadline_unix_ms) {
    *readings = 0;
    auto r = service.serve_workspace_request(
        {"r", service.config().project_id, deadline_unix_ms, std::nullopt, proto::req::SearchFiles{"found", 10}});
    if (auto* e = std::get_if<proto::WorkspaceError>(&r.result)) return "error " + e->message;
    auto& page = std::get<proto::FileSearchPage>(std::get<proto::WorkspaceResponse>(r.result));
    return page.entries.empty() ? std::string("nothing") : page.entries[0].path;
  };
  // Three seconds: enough to start, not to walk eleven directories.
  EXPECT_EQ(search(1700000003000), "error workspace request timed out");
  EXPECT_EQ(search(1700000100000), "a/b/c/d/e/f/g/h/i/j/found.txt");
}

// A service over `p` whose wall clock reads a second later each time it is read, starting at
// 1700000000 s, and runs `at_reading` (when set) with the number of each reading.
struct SteppingClock {
  std::shared_ptr<int> readings = std::make_shared<int>(0);
  std::function<void(int)> at_reading;
  WorkspaceClock clock() {
    return {{}, [r = readings, hook = &at_reading] {
              const int n = (*r)++;
              if (*hook) (*hook)(n);
              return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + n));
            }};
  }
};

std::string serve_line(WorkspaceService& service, uint64_t deadline_unix_ms, proto::WorkspaceRequest op) {
  auto r = service.serve_workspace_request(
      {"r", service.config().project_id, deadline_unix_ms, std::nullopt, std::move(op)});
  if (auto* e = std::get_if<proto::WorkspaceError>(&r.result)) return "error " + e->message;
  const auto& response = std::get<proto::WorkspaceResponse>(r.result);
  std::string out;
  if (auto* page = std::get_if<proto::FileSearchPage>(&response)) {
    out = page->capped ? "capped:" : "whole:";
    for (const auto& e : page->entries) out += " " + e.path;
  } else if (auto* dir = std::get_if<proto::DirectoryPage>(&response)) {
    out = dir->capped ? "capped:" : "whole:";
    for (const auto& e : dir->entries) out += " " + e.path;
  }
  return out;
}

// Each link of a directory may take long to follow, so the search looks at its deadline before
// each one, as the listing does: a request past it answers "timed out" instead of going through
// the rest of the links (and spending its lookup steps on them).
TEST(Search, LooksAtItsDeadlineBeforeEachLink) {
  Project p;
  p.file("d/e/target.txt");
  for (int i = 0; i < 10; ++i) p.link("d/e/l" + std::to_string(i), "../../d/e/target.txt");
  SteppingClock wall;
  auto config = workspace_config_for(p.root());
  ASSERT_TRUE(config.ok()) << config.error().message();
  WorkspaceService service(std::move(*config), 1, {wall.clock(), {}, {}});
  std::string all = "whole:";
  for (int i = 0; i < 10; ++i) all += " d/e/l" + std::to_string(i);
  auto search = [&](uint64_t deadline_unix_ms) {
    *wall.readings = 0;
    return serve_line(service, deadline_unix_ms, proto::req::SearchFiles{"/l", 100});
  };
  // Six seconds: the lifecycle's check and the three directories fit, the ten links do not.
  EXPECT_EQ(search(1700000006000), "error workspace request timed out");
  EXPECT_EQ(search(1700000100000), all);
}

// A project directory removed under the service reads as an empty directory: listing and search
// answer "path was not found" instead of an empty, complete answer, also when it goes while the
// search walks it. An empty project is still answered as one.
TEST(Listing, ARemovedProjectIsNotFoundWhereAnEmptyOneIsEmpty) {
  const std::string not_found = "error path was not found";
  const proto::WorkspaceRequest list = proto::req::ListDirectory{"", 0, 100};
  const proto::WorkspaceRequest search = proto::req::SearchFiles{"f", 100};
  {
    Project empty;
    WorkspaceService service(workspace_config_for(empty.root()).value(), 1);
    EXPECT_EQ(serve_line(service, ~0ULL, list), "whole:");
    EXPECT_EQ(serve_line(service, ~0ULL, search), "whole:");
  }
  {
    Project p;
    p.file("f.txt");
    p.file("sub/f2.txt");
    WorkspaceService service(workspace_config_for(p.root()).value(), 1);
    EXPECT_EQ(serve_line(service, ~0ULL, list), "whole: sub f.txt");
    EXPECT_EQ(serve_line(service, ~0ULL, search), "whole: f.txt sub/f2.txt");
    std::filesystem::remove_all(p.root());
    EXPECT_EQ(serve_line(service, ~0ULL, list), not_found);
    EXPECT_EQ(serve_line(service, ~0ULL, search), not_found);
    EXPECT_EQ(serve_line(service, ~0ULL, proto::req::ListDirectory{"sub", 0, 100}), not_found);
  }
  {
    // Removed while the search walks it: once the root and "a" have been read.
    Project p;
    p.file("a/f1.txt");
    p.file("b/f2.txt");
    p.file("c/f3.txt");
    SteppingClock wall;
    WorkspaceService service(workspace_config_for(p.root()).value(), 1, {wall.clock(), {}, {}});
    EXPECT_EQ(serve_line(service, ~0ULL, search), "whole: a/f1.txt b/f2.txt c/f3.txt");
    *wall.readings = 0;
    wall.at_reading = [&](int n) {
      if (n == 3) std::filesystem::remove_all(p.root());
    };
    EXPECT_EQ(serve_line(service, ~0ULL, search), not_found);
  }
}

// Listing and reading stop for the deadline too: following many links may outlast it.
TEST(Listing, ListingAndReadingAnswerTimedOutOnceTheRequestIsPastItsDeadline) {
  Project p;
  p.file("dir/f.txt", "x");
  for (int i = 0; i < 6; ++i) p.link("dir/l" + std::to_string(i), "f.txt");
  // Each reading of the wall clock is a second after the one before.
  auto readings = std::make_shared<int>(0);
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  WorkspaceClock clock{{}, [readings, start] { return start + std::chrono::seconds((*readings)++); }};
  auto config = workspace_config_for(p.root());
  ASSERT_TRUE(config.ok()) << config.error().message();
  WorkspaceService service(std::move(*config), 1, {clock, {}, {}});
  auto serve = [&](uint64_t deadline_unix_ms, proto::WorkspaceRequest op) {
    *readings = 0;
    auto r = service.serve_workspace_request(
        {"r", service.config().project_id, deadline_unix_ms, std::nullopt, std::move(op)});
    if (auto* e = std::get_if<proto::WorkspaceError>(&r.result)) return "error " + e->message;
    return std::string("answered");
  };
  const proto::WorkspaceRequest list = proto::req::ListDirectory{"dir", 0, 100};
  const proto::WorkspaceRequest read = proto::req::ReadFile{"dir/l0", 100, proto::ImageVariant::Original};
  // Past the deadline after the lifecycle's own check.
  EXPECT_EQ(serve(1700000000500, list), "error workspace request timed out");
  EXPECT_EQ(serve(1700000000500, read), "error workspace request timed out");
  EXPECT_EQ(serve(1700000100000, list), "answered");
  EXPECT_EQ(serve(1700000100000, read), "answered");
}

// The links at the bottom of a deep tree, climbing out of the project and back in, are listed,
// searched and read as their target; a link that would take more lookup steps than one path may
// spend is listed unfollowed, passed over by a search, and fails a read as not retryable.
TEST(Listing, LinksOfADeepDirectoryAreFollowedWithinEachPathsSteps) {
  Project p;
  constexpr int kDepth = 100;
  std::string chain;  // "d/d/.../d"
  for (int i = 0; i < kDepth; ++i) chain += (i ? "/d" : "d");
  p.file(chain + "/target.txt", "deep");
  std::string climb;
  for (int i = 0; i <= kDepth; ++i) climb += "../";
  Names listed{"target.txt"};
  for (int i = 0; i < 10; ++i) {
    p.link(chain + "/l" + std::to_string(i), climb + "project/" + chain + "/target.txt");
    listed.push_back("l" + std::to_string(i));
  }
  p.link(chain + "/escape", climb + "outside");
  std::sort(listed.begin(), listed.end());

  FilePart files = p.files();
  auto page = handle_list_directory(files, chain, 0, 100);
  ASSERT_TRUE(page.ok()) << error_of(page);
  EXPECT_EQ(names(page->entries), listed);
  for (const auto& e : page->entries) EXPECT_EQ(e.size, 4u) << e.name;
  auto found = handle_search_files(files, "/l", 100);
  ASSERT_TRUE(found.ok()) << error_of(found);
  EXPECT_EQ(found->entries.size(), 10u);
  auto read = handle_read_file(files, chain + "/l9", 100, proto::ImageVariant::Original, PreviewLimits{});
  ASSERT_TRUE(read.ok()) << error_of(read);
  EXPECT_EQ(std::get<proto::TextPreview>(*read).content, "deep");

  // The steps are per path: enough for each link, not for all of them together.
  files.lookup_steps = 1000;
  page = handle_list_directory(files, chain, 0, 100);
  ASSERT_TRUE(page.ok()) << error_of(page);
  EXPECT_EQ(names(page->entries), listed);
  found = handle_search_files(files, "/l", 100);
  ASSERT_TRUE(found.ok()) << error_of(found);
  EXPECT_EQ(found->entries.size(), 10u);
  // Too few for one link: a listing shows the links themselves, unfollowed, a search passes
  // over them, and reading one fails.
  files.lookup_steps = 150;
  page = handle_list_directory(files, chain, 0, 100);
  ASSERT_TRUE(page.ok()) << error_of(page);
  EXPECT_EQ(names(page->entries), listed);
  for (const auto& e : page->entries) {
    EXPECT_FALSE(e.is_directory) << e.name;
    EXPECT_EQ(e.size, e.name == "target.txt" ? 4u : 0u) << e.name;
  }
  found = handle_search_files(files, "/l", 100);
  ASSERT_TRUE(found.ok()) << error_of(found);
  EXPECT_TRUE(found->entries.empty());
  EXPECT_EQ(error_of(handle_read_file(files, chain + "/l9", 100, proto::ImageVariant::Original, PreviewLimits{})),
            "not_found: too many levels of symbolic links");
}

// Many links with long targets that climb in and out of a directory of the project: each costs
// its own steps, never the answer for the others.
TEST(Listing, ManyLinksWithLongTargetsAreEachFollowedWithTheirOwnSteps) {
  Project p;
  p.file("s/f.txt", "target");
  std::string target;
  while (target.size() < 4000) target += "../s/";
  target += "f.txt";
  Names listed;
  for (int i = 0; i < 200; ++i) {
    p.link(fmt::format("d/l{:03}", i), target);
    listed.push_back(fmt::format("l{:03}", i));
  }
  FilePart files = p.files();
  files.lookup_steps = 20000;  // some 1600 for each link: a tenth of them, were they one budget
  auto page = handle_list_directory(files, "d", 0, 100);
  ASSERT_TRUE(page.ok()) << error_of(page);
  EXPECT_EQ(names(page->entries), Names(listed.begin(), listed.begin() + 100));
  for (const auto& e : page->entries) EXPECT_EQ(e.size, 6u) << e.name;
  auto found = handle_search_files(files, "d/l1", 100);
  ASSERT_TRUE(found.ok()) << error_of(found);
  EXPECT_EQ(found->entries.size(), 100u);
  EXPECT_FALSE(found->capped);
}

TEST(Search, FullLowercasingOfNamesAndQuery) {
  Project p;
  p.file("\xC4\xB0stanbul.txt");                    // İstanbul.txt
  p.file("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3-1.md");  // ΟΔΟΣ-1.md
  EXPECT_EQ(search_ok(p, "\xC4\xB0STANBUL").entries.size(), 1u);
  EXPECT_TRUE(search_ok(p, "istanbul").entries.empty());                           // İ lower-cases to i + U+0307
  EXPECT_EQ(search_ok(p, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82").entries.size(), 1u);  // οδος: final sigma
  EXPECT_TRUE(search_ok(p, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83-").entries.empty());  // οδοσ-
}

TEST(Search, StopsWhenItsRequestIsCancelled) {
  Project p;
  p.file("a.txt");
  auto flag = std::make_shared<std::atomic<bool>>(true);
  ScopedCancelToken token(flag);
  EXPECT_EQ(error_of(handle_search_files(p.files(), "a", 10)),
            "cancelled: workspace request was cancelled (retryable)");
}

// What `body` answers when run in a forked child once `prepare` has set the child up; nothing
// when `prepare` fails. The child has 20 s.
std::optional<std::string> in_child(const std::function<bool()>& prepare, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(out[0]);
    if (!prepare()) ::_exit(3);
    const std::string text = body();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd pfd{out[0], POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << "timed out after 20 s waiting for a search run in a child";
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  return text;
}

// What `body` answers when run in a forked child as the user nobody (the tests run as root, who
// reads every directory); nothing when this process cannot become nobody.
std::optional<std::string> as_nobody(const std::function<std::string()>& body) {
  return in_child(
      [] {
        constexpr uid_t kNobody = 65534;
        return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
               ::setresuid(kNobody, kNobody, kNobody) == 0;
      },
      body);
}

// A search's answer as one line: "whole:" or "capped:" and the paths, or the error.
std::string search_line(const FilePart& files, std::string_view query) {
  auto r = handle_search_files(files, query, 100);
  if (!r) return error_of(r);
  std::string out = r->capped ? "capped:" : "whole:";
  for (const auto& e : r->entries) out += " " + e.path;
  return out;
}

// The directories a search holds open are as many as the descriptors free allow: under a real
// `ulimit -n` of a few dozen (the child's own), a chain deeper than the usual number held, with a
// side directory at every level waiting for the chain below it, is searched whole, as it is with
// descriptors to spare.
TEST(Search, ADeepChainIsSearchedWholeWithFewDescriptorsFree) {
  Project p;
  std::string chain;
  std::string whole = "whole:";
  std::vector<std::string> leaves;
  for (int level = 0; level < 48; ++level) {
    p.file(chain + "z/leaf" + std::to_string(level) + ".txt");
    leaves.push_back(chain + "z/leaf" + std::to_string(level) + ".txt");
    chain += "a/";
  }
  std::sort(leaves.begin(), leaves.end());
  for (const auto& l : leaves) whole += " " + l;
  const FilePart files = p.files();
  ASSERT_EQ(search_line(files, "leaf"), whole);
  for (rlim_t limit : {32, 36, 40, 64}) {
    auto found = in_child(
        [limit] {
          rlimit r{};
          if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
          // A child that already holds too many descriptors for the limit cannot tell anything.
          if (std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                            std::filesystem::directory_iterator{}) > 16)
            return false;
          r.rlim_cur = limit;
          return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
        },
        [&files] { return search_line(files, "leaf"); });
    if (!found) GTEST_SKIP() << "this process holds too many descriptors to take a limit of " << limit;
    EXPECT_EQ(*found, whole) << "ulimit -n " << limit;
  }
}

// A directory of another user that this one may not read is left out of the search as find
// leaves it out, and the rest of the project is still answered, whole; a project root this user
// may not read still fails the search.
TEST(Search, DirectoriesThisUserMayNotReadAreLeftOutButTheRootMustBeRead) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs root to make another user's directory";
  constexpr uid_t kOther = 4242;
  Project p;
  p.file("x1.txt");
  p.file("locked/x2.txt");
  p.file("open/x3.txt");
  p.file("open/locked/x4.txt");
  p.file("z/x5.txt");
  ASSERT_EQ(::chmod(p.base().c_str(), 0755), 0);
  for (const char* dir : {"locked", "open/locked"}) {
    ASSERT_EQ(::chown(p.path(dir).c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(p.path(dir).c_str(), 0700), 0);
  }
  const FilePart files = p.files();
  auto search = [&files] {
    auto r = handle_search_files(files, "x", 100);
    if (!r) return error_of(r);
    std::string out = r->capped ? "capped:" : "whole:";
    for (const auto& e : r->entries) out += " " + e.path;
    return out;
  };
  auto found = as_nobody(search);
  if (!found) GTEST_SKIP() << "cannot become nobody here";
  EXPECT_EQ(*found, "whole: open/x3.txt x1.txt z/x5.txt");

  ASSERT_EQ(::chown(p.root().c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(p.root().c_str(), 0700), 0);
  EXPECT_EQ(as_nobody(search), "permission_denied: permission denied");
}

}  // namespace listing_test
}  // namespace qv::workspace
