// Deleting an untracked path for git_discard. Everything below the project root is reached
// through directory descriptors opened without following links, so a link swapped in while the
// deletion runs leads nowhere outside; nothing is deleted before the whole directory has been
// looked at.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "workspace/git_write.hpp"
#include "workspace/project_paths.hpp"

namespace qv::workspace {

namespace {

WorkspaceError refuse_repository_part(const std::string& path) {
  return invalid_request_error("refusing to discard `" + path +
                               "`: it is the project root or part of a Git repository");
}

WorkspaceError refuse_large_directory(const std::string& path) {
  return invalid_request_error(fmt::format(
      "refusing to discard untracked directory `{}`: it contains more than {} entries; delete its files "
      "individually after reviewing the list",
      path, kDiscardEntryLimit));
}

// The names of a '/' path, without empty and "." ones: "" and "./" name the root itself.
std::vector<std::string> path_names(std::string_view path) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = end + 1;
  }
  return names;
}

bool has_git_name(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n == ".git") return true;
  }
  return false;
}

// The names of a canonical path below the root.
std::vector<std::string> names_below_root(const std::string& root, const std::string& canonical) {
  return path_names(std::string_view(canonical).substr(root.size()));
}

// The directory at `names` below the root, each step opened without following a link.
WsResult<platform::Fd> open_below_root(const std::string& root, const std::vector<std::string>& names,
                                       size_t count) {
  auto dir = platform::open_directory_no_follow(root);
  if (!dir) return fail(map_io_error(dir.error()));
  platform::Fd fd = std::move(*dir);
  for (size_t i = 0; i < count; ++i) {
    auto next = platform::open_directory_no_follow_at(fd.get(), names[i]);
    if (!next) return fail(map_io_error(next.error()));
    fd = std::move(*next);
  }
  return fd;
}

// The entries of one directory, each with its own type (never a link's target's).
WsResult<std::vector<platform::DirEntry>> entries_of(int dir_fd) {
  auto again = platform::open_directory_no_follow_at(dir_fd, ".");
  if (!again) return fail(map_io_error(again.error()));
  auto reader = platform::DirReader::adopt(std::move(*again));
  if (!reader) return fail(map_io_error(reader.error()));
  std::vector<platform::DirEntry> entries;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return fail(map_io_error(entry.error()));
    if (!*entry) return entries;
    if ((*entry)->type == platform::FileType::Unknown) {
      auto info = platform::file_info_at(dir_fd, (*entry)->name.c_str(), false);
      if (!info) return fail(map_io_error(info.error()));
      (*entry)->type = info->type;
    }
    entries.push_back(std::move(**entry));
  }
}

// Counts every entry below `dir_fd` (at most the limit) and refuses a `.git` anywhere in it.
WsResult<void> inspect_tree(int dir_fd, size_t& count, const std::string& path) {
  auto entries = entries_of(dir_fd);
  if (!entries) return fail(std::move(entries).error());
  for (const auto& e : *entries) {
    if (e.name == ".git") return fail(refuse_repository_part(path));
    if (++count > kDiscardEntryLimit) return fail(refuse_large_directory(path));
    if (e.type != platform::FileType::Directory) continue;
    auto sub = platform::open_directory_no_follow_at(dir_fd, e.name);
    if (!sub) return fail(map_io_error(sub.error()));
    if (auto ok = inspect_tree(sub->get(), count, path); !ok) return ok;
  }
  return {};
}

// Deletes what is below `dir_fd`; `budget` entries at most, in case the tree grew since it was
// counted.
WsResult<void> remove_tree_contents(int dir_fd, size_t& budget, const std::string& path) {
  auto entries = entries_of(dir_fd);
  if (!entries) return fail(std::move(entries).error());
  for (const auto& e : *entries) {
    // Either may have appeared since the count; neither is deleted.
    if (e.name == ".git") return fail(refuse_repository_part(path));
    if (budget == 0) return fail(refuse_large_directory(path));
    --budget;
    bool directory = e.type == platform::FileType::Directory;
    if (directory) {
      auto sub = platform::open_directory_no_follow_at(dir_fd, e.name);
      if (!sub) return fail(map_io_error(sub.error()));
      if (auto ok = remove_tree_contents(sub->get(), budget, path); !ok) return ok;
    }
    if (auto gone = platform::remove_entry_at(dir_fd, e.name, directory); !gone) return fail(map_io_error(gone.error()));
  }
  return {};
}

}  // namespace

WsResult<void> discard_untracked_path(const GitRunner& git, const std::string& path) {
  const std::string& root = git.root();
  auto given = path_names(path);
  if (given.empty() || has_git_name(given)) return fail(refuse_repository_part(path));
  auto joined = join_project_path(root, path);
  if (!joined) return fail(std::move(joined).error());
  auto info = platform::file_info(*joined, false);
  if (!info) return fail(map_io_error(info.error()));

  // Where the entry lies: the names of its directory below the root, and its own name.
  std::vector<std::string> names;
  if (info->type == platform::FileType::Symlink) {
    // The link itself goes; its target is never looked at. Its directory must be in the project.
    std::string parent;
    for (size_t i = 0; i + 1 < given.size(); ++i) parent += (i ? "/" : "") + given[i];
    auto dir = resolve_project_path(root, parent);
    if (!dir) return fail(std::move(dir).error());
    names = names_below_root(root, *dir);
    names.push_back(given.back());
  } else {
    auto canonical = resolve_project_path(root, path);
    if (!canonical) return fail(std::move(canonical).error());
    names = names_below_root(root, *canonical);
    if (names.empty()) return fail(refuse_repository_part(path));
  }
  if (has_git_name(names)) return fail(refuse_repository_part(path));

  auto dir = open_below_root(root, names, names.size() - 1);
  if (!dir) return fail(std::move(dir).error());
  const std::string& name = names.back();
  auto entry = platform::file_info_at(dir->get(), name.c_str(), false);
  if (!entry) return fail(map_io_error(entry.error()));
  if (entry->type == platform::FileType::Directory) {
    auto top = platform::open_directory_no_follow_at(dir->get(), name);
    if (!top) return fail(map_io_error(top.error()));
    size_t count = 0;
    if (auto ok = inspect_tree(top->get(), count, path); !ok) return ok;
    size_t budget = count;
    if (auto ok = remove_tree_contents(top->get(), budget, path); !ok) return ok;
  }
  if (auto gone = platform::remove_entry_at(dir->get(), name, entry->type == platform::FileType::Directory); !gone) {
    return fail(map_io_error(gone.error()));
  }
  return {};
}

}  // namespace qv::workspace
