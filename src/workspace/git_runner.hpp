#pragma once
// The git part of one workspace service: the project it runs git in. The git runner and the git
// operations are not built yet; every git operation answers `unsupported`.
#include <string>

namespace qv::workspace {

class GitRunner {
 public:
  GitRunner(std::string root, std::string project_id) : root_(std::move(root)), project_id_(std::move(project_id)) {}
  const std::string& root() const { return root_; }
  const std::string& project_id() const { return project_id_; }

 private:
  std::string root_;
  std::string project_id_;
};

}  // namespace qv::workspace
