// Request paths from the app against a small project on disk: a file, a folder, links inside,
// links out of it, links that leave it and come back (through an outside alias of the root, or
// climbing over it) and a link loop. Whatever the text, a joined path stays lexically under the
// root, and the resolving check agrees with realpath(3): it answers exactly the canonical paths
// inside the root.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fuzz_check.hpp"
#include "workspace/project_paths.hpp"

namespace {

namespace fs = std::filesystem;
using qv::workspace::ProjectRoot;

// Made once per process, removed at exit.
struct Project {
  fs::path base;
  std::string root;  // canonical
  ProjectRoot dir;   // opened once, as a service holds it
  Project() {
    std::string tmpl = (fs::temp_directory_path() / "qv-fuzz-paths-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
    const fs::path r = base / "project";
    fs::create_directories(r / "src/deep");
    fs::create_directories(base / "outside");
    for (const char* f : {"a.txt", "src/main.cpp", "src/deep/x"}) std::ofstream(r / f) << "x";
    fs::create_directory_symlink("src", r / "in");
    fs::create_directory_symlink("../outside", r / "out");
    fs::create_directory_symlink("/", r / "slash");
    fs::create_symlink("loop", r / "loop");
    fs::create_directory_symlink("project", base / "alias");
    fs::create_directory_symlink((base / "alias" / "src").string(), r / "back");
    fs::create_directory_symlink("../project/src/deep", r / "src" / "climb");
    fs::create_directory_symlink((base / "alias" / ".." / "outside").string(), r / "away");
    root = fs::canonical(r).string();
    dir = ProjectRoot::open(root).value();
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

bool has_dot_component(std::string_view p) {
  for (size_t at = 0; at <= p.size();) {
    size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    std::string_view c = p.substr(at, end - at);
    if (c == "." || c == ".." || (c.empty() && at != 0 && end != p.size())) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::workspace;
  static Project project;
  FuzzedDataProvider in(data, size);
  const bool resolve = in.ConsumeBool();
  const std::string text = in.ConsumeRemainingBytesAsString();
  if (!resolve) {
    auto joined = join_project_path(project.root, text);
    if (joined) {
      QV_FUZZ_CHECK(is_within_root(*joined, project.root), "a joined path starts with the root");
      QV_FUZZ_CHECK(joined->find("/../") == std::string::npos && !joined->ends_with("/.."),
                    "a joined path climbs no level");
      QV_FUZZ_CHECK(joined->find('\0') == std::string::npos, "a joined path holds no NUL");
    }
    return 0;
  }
  auto resolved = resolve_project_path(project.dir, text);
  if (resolved) {
    QV_FUZZ_CHECK(is_within_root(*resolved, project.root), "a resolved path lies inside the root");
    QV_FUZZ_CHECK(!has_dot_component(*resolved), "a resolved path is canonical");
    std::error_code ec;
    QV_FUZZ_CHECK(fs::exists(*resolved, ec), "a resolved path exists");
  }
  auto joined = join_project_path(project.root, text);
  if (!joined) return 0;
  char* real = ::realpath(joined->c_str(), nullptr);
  const bool inside = real != nullptr && is_within_root(real, project.root);
  if (inside) {
    QV_FUZZ_CHECK(resolved && *resolved == real, "a path realpath puts inside resolves to the same place");
  } else {
    QV_FUZZ_CHECK(!resolved, "a path realpath puts outside, or cannot resolve, is refused");
  }
  free(real);
  return 0;
}
