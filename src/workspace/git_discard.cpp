// Deleting an untracked path for git_discard. Everything below the project root is reached
// through directory descriptors found below the root's, never following the entry itself, so a
// link swapped in while the deletion runs leads nowhere outside; nothing is deleted before the
// whole directory has been looked at.
#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_copy.hpp"
#include "platform/fs.hpp"
#include "workspace/git_write.hpp"
#include "workspace/project_paths.hpp"

namespace qv::workspace {

namespace {

WorkspaceError refuse_repository_part(const std::string& path) {
  return invalid_request_error("refusing to discard `" + path +
                               "`: it is the project root or part of a Git repository");
}

WorkspaceError refuse_other_repository(std::string_view verb, const std::string& path, const std::string& repository) {
  return invalid_request_error(fmt::format(
      "refusing to {} `{}`: it belongs to the Git repository in `{}`, not the project's", verb, path, repository));
}

WorkspaceError refuse_large_directory(const std::string& path) {
  return invalid_request_error(
      fmt::format("refusing to discard untracked directory `{}`: it contains more than {} entries; delete its files "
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

// What a `.git` file starts with when it points at a repository kept elsewhere.
constexpr std::string_view kGitfilePrefix = "gitdir: ";

// Whether the directory `dir_fd` is a repository of its own as git takes it: its `.git` is a
// directory, a link, or a file pointing elsewhere ("gitdir: "). Any other `.git` file is only a
// file to git, and the directory an ordinary one. A `.git` that cannot be read counts.
WsResult<bool> holds_repository(int dir_fd) {
  auto dot_git = platform::file_info_at(dir_fd, ".git", false);
  if (!dot_git) {
    if (dot_git.error() == ENOENT) return false;
    return fail(map_io_error(dot_git.error()));
  }
  if (dot_git->type != platform::FileType::Regular) return true;
  auto file = platform::open_read_no_follow_at(dir_fd, ".git");
  if (!file) return true;
  auto head = platform::read_up_to(file->get(), kGitfilePrefix.size(), kGitfilePrefix.size());
  if (!head) return true;
  return std::string_view(reinterpret_cast<const char*>(head->data()), head->size()) == kGitfilePrefix;
}

// The first of the directories names[0..depth) below the root that holds a repository of its own,
// as its path below the root. Nothing when none does, or when the walk meets a name that is no
// directory (a link, a missing name): git and the path rules answer for those.
WsResult<std::optional<std::string>> other_repository_above(int root_fd, const std::vector<std::string>& names,
                                                            size_t depth) {
  platform::Fd held;
  int at = root_fd;
  std::string walked;
  for (size_t i = 0; i < depth; ++i) {
    auto sub = platform::open_directory_no_follow_at(at, names[i]);
    if (!sub) return std::optional<std::string>();
    held = std::move(*sub);
    at = held.get();
    walked += (i ? "/" : "") + names[i];
    auto repository = holds_repository(at);
    if (!repository) return fail(std::move(repository).error());
    if (*repository) return std::optional<std::string>(walked);
  }
  return std::optional<std::string>();
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : "/") + n;
  return text;
}

// Whether the text names its entry as a directory: it ends in "/" or in a "." name.
bool named_as_directory(std::string_view path) { return path.ends_with('/') || path == "." || path.ends_with("/."); }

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
    if (auto gone = platform::remove_entry_at(dir_fd, e.name, directory); !gone)
      return fail(map_io_error(gone.error()));
  }
  return {};
}

}  // namespace

WsResult<void> refuse_other_repository_paths(const GitRunner& git, std::string_view verb,
                                             const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto names = path_names(path);
    if (names.empty()) continue;
    auto repository = other_repository_above(git.project_root().fd(), names, names.size() - 1);
    if (!repository) return fail(std::move(repository).error());
    if (*repository) return fail(refuse_other_repository(verb, path, **repository));
  }
  return {};
}

WsResult<void> discard_untracked_path(const GitRunner& git, const std::string& path) {
  const std::string& root = git.root();
  auto given = path_names(path);
  if (given.empty() || has_git_name(given)) return fail(refuse_repository_part(path));
  if (auto joined = join_project_path(root, path); !joined) return fail(std::move(joined).error());

  // The entry is the last name in its directory. The directory is found below the root (links
  // inside the project followed); the entry itself is never followed, however the path names
  // it: "link/" and "link/." name the link, as the system would follow it only for the slash.
  std::string parent;
  for (size_t i = 0; i + 1 < given.size(); ++i) parent += (i ? "/" : "") + given[i];
  auto dir = locate_project_path(git.project_root(), parent);
  if (!dir) return fail(std::move(dir).error());
  if (dir->info.type != platform::FileType::Directory) return fail(map_io_error(ENOTDIR));
  std::vector<std::string> names = names_below_root(root, dir->path);
  const std::string& name = given.back();
  names.push_back(name);
  if (has_git_name(names)) return fail(refuse_repository_part(path));
  // A link in the path may have led into another repository, or to a tracked file's own name.
  auto repository = other_repository_above(git.project_root().fd(), names, names.size() - 1);
  if (!repository) return fail(std::move(repository).error());
  if (*repository) return fail(refuse_other_repository("discard", path, **repository));
  if (std::string entry_path = joined_names(names); entry_path != path) {
    // git did not know the text as given ("a.txt/", "sub/b.txt/."); what it names may still be
    // tracked, and then it is restored as its plain spelling would be, never deleted.
    auto restored = restore_if_tracked(git, entry_path);
    if (!restored) return fail(std::move(restored).error());
    if (*restored) return {};
  }

  auto entry = platform::file_info_at(dir->fd.get(), name.c_str(), false);
  if (!entry) return fail(map_io_error(entry.error()));
  const bool directory = entry->type == platform::FileType::Directory;
  if (entry->type == platform::FileType::Symlink && named_as_directory(path)) {
    // Named as the directory it leads to: that place must be one that could be discarded, even
    // though only the link goes.
    auto target = resolve_project_path(git.project_root(), path);
    if (!target) return fail(std::move(target).error());
    auto target_names = names_below_root(root, *target);
    if (target_names.empty() || has_git_name(target_names)) return fail(refuse_repository_part(path));
  }
  if (directory) {
    auto top = platform::open_directory_no_follow_at(dir->fd.get(), name);
    if (!top) return fail(map_io_error(top.error()));
    size_t count = 0;
    if (auto ok = inspect_tree(top->get(), count, path); !ok) return ok;
    size_t budget = count;
    if (auto ok = remove_tree_contents(top->get(), budget, path); !ok) return ok;
  }
  if (auto gone = platform::remove_entry_at(dir->fd.get(), name, directory); !gone)
    return fail(map_io_error(gone.error()));
  return {};
}

}  // namespace qv::workspace
