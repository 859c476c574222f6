/*
 * Opens the project root, names it by a hash, and turns request path text into entries found below
 * it. Setup canonicalises the directory once and feeds that one string to both ProjectRoot::open
 * and project_id_for_root, so path, descriptor and id describe the same root. A request path
 * passes join_project_path first, which looks at text alone, and then platform::locate_beneath,
 * which walks the disk from the held descriptor. Failures from the platform layer arrive as errno
 * values and are mapped here before a caller sees them.
 */
#include "workspace/project_paths.hpp"

#include <sodium/crypto_hash_sha256.h>

#include <array>
#include <cerrno>
#include <span>
#include <system_error>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"

namespace qv::workspace {

// resolve_cli_metadata and workspace_config_for both get their id here, and requests are matched
// against it, so a change to the hashed text or the length kept changes every id.
std::string project_id_for_root(std::string_view canonical_root) {
  std::string text = to_utf8_lossy(canonical_root);
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return to_hex(std::span(digest).first(16));
}

namespace {

Result<std::string> canonical_directory(const std::string& path) {
  auto canonical = platform::canonical_path(path);
  if (!canonical) return fail(map_io_error(canonical.error()).message);
  auto info = platform::file_info(*canonical, true);
  // A failed file_info gets the same message as a wrong type; its errno is dropped.
  if (!info || info->type != platform::FileType::Directory) return fail("project root is not a directory");
  return std::move(*canonical);
}

}  // namespace

Result<ProjectRoot> ProjectRoot::open(std::string canonical) {
  auto fd = platform::open_directory_handle(canonical);
  if (!fd) {
    // A directory replaced by a file after canonical_directory checked it ends here, with the
    // wording of that check.
    if (fd.error() == ENOTDIR) return fail("project root is not a directory");
    return fail(map_io_error(fd.error()).message);
  }
  ProjectRoot root;
  root.path_ = std::move(canonical);
  root.dir_ = std::make_shared<const platform::Fd>(std::move(*fd));
  return root;
}

Result<proto::CliMetadata> resolve_cli_metadata(const std::optional<std::filesystem::path>& project_dir) {
  std::string start;
  if (project_dir) {
    start = project_dir->string();
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(Error(ec.message()).context("failed to read current directory"));
    start = cwd.string();
  }
  // The display text comes from the first canonical form, or the path as given.
  auto first = platform::canonical_path(start);
  std::string shown = first ? *first : start;
  // If the first canonicalisation failed, this repeats it on the path as given, and its error
  // becomes the answer.
  auto root = canonical_directory(shown);
  if (!root) return fail(root.error());
  return proto::CliMetadata{to_utf8_lossy(shown), project_id_for_root(*root)};
}

Result<WorkspaceConfig> workspace_config_for(std::string_view project_path) {
  auto root = canonical_directory(std::string(project_path));
  if (!root) return fail(root.error());
  auto dir = ProjectRoot::open(*root);
  if (!dir) return fail(dir.error());
  // Taken while *root still holds its text; the return below moves it out.
  std::string id = project_id_for_root(*root);
  return WorkspaceConfig{std::move(*root), std::move(id), std::move(*dir)};
}

// Purely textual. With root "/a/b", "/a/b/c" passes because a slash follows the prefix, while
// "/a/bc" fails; root "/" already ends in the slash, so "/x" passes.
bool is_within_root(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  return root.ends_with('/') || path[root.size()] == '/';
}

WsResult<std::string> join_project_path(std::string_view root, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail(path_outside_project_error());
  if (text.starts_with('/')) return fail(path_outside_project_error());
  // Visits each component: "a/../b" gives "a" at 0, then ".." at 2 and is refused, while "a..b" is
  // one component and passes.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(at, end - at) == "..") return fail(path_outside_project_error());
    at = end + 1;
  }
  std::string joined(root);
  if (text.empty()) return joined;
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(text);
  return joined;
}

WorkspaceError map_locate_error(int err) { return err == EXDEV ? path_outside_project_error() : map_io_error(err); }

WsResult<platform::BeneathFile> locate_project_path(const ProjectRoot& root, std::string_view text,
                                                    platform::LookupBudget* budget) {
  // Only the refusal matters here; the lookup below takes the text itself, relative to the
  // descriptor.
  auto joined = join_project_path(root.path(), text);
  if (!joined) return fail(joined.error());
  platform::LookupBudget own(kLookupStepLimit);
  auto found = platform::locate_beneath(root.fd(), root.path(), text, budget ? budget : &own);
  if (!found) return fail(map_locate_error(found.error()));
  return std::move(*found);
}

// The handles are let go on return, so the string alone does not hold the entry in place.
WsResult<std::string> resolve_project_path(const ProjectRoot& root, std::string_view text) {
  auto found = locate_project_path(root, text);
  if (!found) return fail(found.error());
  return std::move(found->path);
}

std::string slash_path_text(std::string_view path) { return to_utf8_lossy(path); }

}  // namespace qv::workspace
