#pragma once
// Fixtures of the workspace tests: a project directory in a temporary tree (with a sibling
// outside it), files and links made in one call, and short accessors for answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "workspace/errors.hpp"
#include "workspace/project_paths.hpp"

namespace qv::workspace::test {

namespace fs = std::filesystem;

// <tmp>/project is the project root (canonical); <tmp>/outside lies next to it.
class Project {
 public:
  Project() {
    fs::create_directories(tmp_.path() / "project");
    fs::create_directories(tmp_.path() / "outside");
    root_ = fs::canonical(tmp_.path() / "project").string();
  }
  const std::string& root() const { return root_; }
  // The project as a service holds it: opened once here.
  FilePart files() const { return FilePart{ProjectRoot::open(root_).value(), project_id_for_root(root_)}; }
  fs::path path(const std::string& rel) const { return fs::path(root_) / rel; }
  fs::path outside(const std::string& rel = "") const { return tmp_.path() / "outside" / rel; }
  // <tmp> itself, canonical.
  fs::path base() const { return fs::path(root_).parent_path(); }

  void file(const std::string& rel, const std::string& content = "") const {
    qv::testing::write_file(path(rel), content);
  }
  void dir(const std::string& rel) const { fs::create_directories(path(rel)); }
  // A symbolic link at `rel` holding `target` as written.
  void link(const std::string& rel, const std::string& target) const {
    fs::create_directories(path(rel).parent_path());
    fs::create_symlink(target, path(rel));
  }
  void fifo(const std::string& rel) const { ASSERT_EQ(::mkfifo(path(rel).c_str(), 0600), 0); }

 private:
  qv::testing::TempDir tmp_;
  std::string root_;
};

inline bool running_as_root() { return ::geteuid() == 0; }

template <class T>
std::string error_of(const WsResult<T>& r) {
  if (r) return "<ok>";
  return std::string(proto::wire_name(r.error().code)) + ": " + r.error().message +
         (r.error().retryable ? " (retryable)" : "");
}

}  // namespace qv::workspace::test
