#pragma once
// Projects as a cloned repository can hand them over: `.quorvane/pairing -> ..` or
// `.quorvane -> elsewhere`, with an old image where the link leads. Pairing and `qr --png` must
// refuse them without deleting, chmodding or writing anything there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/result.hpp"

namespace qv::app::testing {

struct HostileLayout {
  std::string what;
  std::filesystem::path link;    // the planted link, which the error names
  std::filesystem::path victim;  // where it leads
  std::set<std::string> before;  // the victim's entries when planted
};

inline constexpr int kHostileLayouts = 2;

inline std::set<std::string> entries_of(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Layout `which` under `project` (which must exist); `outside` is a directory of its own.
inline HostileLayout plant_hostile_layout(int which, const std::filesystem::path& project,
                                          const std::filesystem::path& outside) {
  namespace fs = std::filesystem;
  HostileLayout l;
  if (which == 0) {
    l.what = ".quorvane/pairing -> ..";
    fs::create_directories(project / ".quorvane");
    l.link = project / ".quorvane" / "pairing";
    fs::create_directory_symlink("..", l.link);
    l.victim = project;
  } else {
    l.what = ".quorvane -> elsewhere";
    l.link = project / ".quorvane";
    fs::create_directory_symlink(outside, l.link);
    l.victim = outside;
  }
  { std::ofstream(l.victim / "logo.png") << "not ours"; }
  const int64_t two_days_ago = static_cast<int64_t>(::time(nullptr)) - 2 * 86400;
  struct timespec times[2] = {{two_days_ago, 0}, {two_days_ago, 0}};
  ::utimensat(AT_FDCWD, (l.victim / "logo.png").c_str(), times, 0);
  ::chmod(l.victim.c_str(), 0755);
  l.before = entries_of(l.victim);
  return l;
}

inline std::string link_refusal(const HostileLayout& l) {
  return l.link.string() + " is a symbolic link; quorvane does not follow links in its own directories";
}

// The error and its causes on one line.
inline std::string chain_of(const Error& e) {
  std::string s = e.message();
  for (const auto& c : e.causes()) s += ": " + c;
  return s;
}

// Nothing where the link leads was deleted, chmodded or added (a refused pairing in the project
// root may still have added its own .quorvane entries and .gitignore line there: those are the
// project's, not reached through the link).
inline void expect_victim_untouched(const HostileLayout& l) {
  struct stat st {};
  ASSERT_EQ(::stat(l.victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << l.what;
  auto now = entries_of(l.victim);
  now.erase(".gitignore");
  auto before = l.before;
  before.erase(".gitignore");
  EXPECT_EQ(now, before) << l.what;
  EXPECT_TRUE(std::filesystem::exists(l.victim / "logo.png")) << l.what;
}

}  // namespace qv::app::testing
