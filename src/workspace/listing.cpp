#include "workspace/listing.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "workspace/text_case.hpp"

namespace qv::workspace {

namespace {

using platform::FileType;

uint16_t clamp_page_size(uint16_t limit) { return std::clamp<uint16_t>(limit, 1, kPageSizeLimit); }

// An enumerated entry once its canonical path is known to lie inside the project.
struct Resolved {
  // For a link, the canonical path of its target below the root (any other entry is its
  // directory's path and its name).
  std::optional<std::string> link_below;
  bool is_directory = false;
  // Loaded on demand: the search needs it only for entries it reports.
  std::optional<platform::FileInfo> info;
};

// Failures that mean the entry is gone or unreachable: canonicalising it would have failed the
// same way, so it is skipped like an entry that cannot be canonicalised.
bool is_vanished(int err) { return err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP; }

// Out of descriptors or memory: a failure of the operation, never an entry or a directory to
// skip, or the answer would claim a walk it did not make.
bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// The project-relative text of a canonical path inside the root: "" for the root itself.
std::string_view below_root(const std::string& root, const std::string& canonical) {
  std::string_view rest = std::string_view(canonical).substr(root.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

// Length of the canonical path of `name` in the directory at `below` (below the root).
size_t canonical_length(const std::string& root, std::string_view below, std::string_view name) {
  const size_t base = root.ends_with('/') ? root.size() - 1 : root.size();
  return base + (below.empty() ? 0 : below.size() + 1) + 1 + name.size();
}

// Like realpath(3), a path that would not fit PATH_MAX cannot be canonicalised.
bool fits_path_limit(const std::string& root, std::string_view below, std::string_view name) {
  return canonical_length(root, below, name) < PATH_MAX;
}

// Canonicalises one entry of the directory at `below` (canonical, below the root, open as
// `dir_fd`). An entry that is not a link has the canonical path below/name, so only links cost a
// resolution, from that directory, paid from the request's `budget`; metadata is the entry's own,
// so an entry swapped for a link meanwhile is followed as a link, below the root. Nothing: skip
// the entry. An error fails the whole operation.
WsResult<std::optional<Resolved>> resolve_entry(const ProjectRoot& root, std::string_view below, int dir_fd,
                                                const std::string& name, FileType type, bool need_info,
                                                platform::LookupBudget& budget) {
  if (!fits_path_limit(root.path(), below, name)) return std::optional<Resolved>{};
  Resolved r;
  if (type == FileType::Unknown || (type != FileType::Symlink && need_info)) {
    auto st = platform::file_info_at(dir_fd, name.c_str(), false);
    if (!st) {
      if (type == FileType::Unknown || is_vanished(st.error())) return std::optional<Resolved>{};
      return fail(map_io_error(st.error()));
    }
    type = st->type;
    r.info = *st;
  }
  if (type == FileType::Symlink) {
    // Dangling, looping, too long or leading out of the project: skipped.
    auto found = platform::locate_beneath_from(root.fd(), root.path(), dir_fd, below, name, &budget);
    if (!found) {
      // With the request's steps spent, the links left cannot be told from loops: skipping them
      // would answer a listing that was not made.
      if (budget.exhausted()) return fail(map_io_error(ELOOP));
      if (out_of_resources(found.error())) return fail(map_io_error(found.error()));
      return std::optional<Resolved>{};
    }
    r.link_below = below_root(root.path(), found->path);
    r.is_directory = found->info.type == FileType::Directory;
    r.info = found->info;
    return std::optional<Resolved>(std::move(r));
  }
  r.is_directory = type == FileType::Directory;
  if (!need_info) r.info.reset();
  return std::optional<Resolved>(std::move(r));
}

proto::DirectoryEntry make_entry(std::string name, std::string path, bool is_directory,
                                 const platform::FileInfo& info) {
  proto::DirectoryEntry d;
  d.name = std::move(name);
  d.path = std::move(path);
  d.is_directory = is_directory;
  d.size = is_directory ? 0 : info.size;
  d.modified_unix_seconds = info.modified_unix_seconds;
  return d;
}

// The request path joined with a name, as a path join does: the bare name for the empty path,
// one "/" between otherwise.
std::string join_entry_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

std::string join_names(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!out.empty()) out.push_back('/');
  out.append(name);
  return out;
}

// Whether `needle` occurs in the lower-cased path "<dir>/<name>" without building it for every
// entry: inside the name, inside "<dir>/" (the same for every entry of the directory), or
// across the "/" (a head of the needle ends "<dir>/" and the rest starts the name).
class PathMatcher {
 public:
  PathMatcher(std::string_view needle, std::string_view dir_lower) : needle_(needle) {
    if (dir_lower.empty()) return;
    std::string prefix(dir_lower);
    prefix.push_back('/');
    in_dir_ = prefix.find(needle_) != std::string::npos;
    for (size_t k = 1; k < needle_.size() && k <= prefix.size(); ++k)
      if (std::string_view(prefix).ends_with(needle_.substr(0, k))) cuts_.push_back(k);
  }
  bool matches(std::string_view name_lower) const {
    if (in_dir_ || name_lower.find(needle_) != std::string_view::npos) return true;
    for (size_t k : cuts_)
      if (name_lower.starts_with(needle_.substr(k))) return true;
    return false;
  }

 private:
  std::string_view needle_;
  bool in_dir_ = false;
  std::vector<size_t> cuts_;
};

// Directories of the search that stay open while subdirectories of theirs wait to be walked:
// each subdirectory is opened from its parent's descriptor, so the walk costs one open per
// directory whatever its depth. Beyond this many (each search running at once holds its own), the
// shallowest is closed and found again from the root when its turn comes; every directory stays
// open in an ordinary tree, and a tree built to hold more (a deep chain with a side branch at
// every level) costs at most one walk from the root per this many directories read. Nothing is
// opened through a link: a directory renamed out of the project while it is held is still read,
// but whoever can rename it there could as well rename it into the project.
constexpr size_t kHeldDirectoryLimit = 32;

// A directory whose entries the search has read, while subdirectories of it wait.
struct WalkDir {
  std::string below;     // canonical path below the root
  std::string relative;  // project-relative wire text, through the links that led here
  std::string lower;     // `relative` lower-cased (lower-casing a path is lower-casing its parts)
  platform::Fd fd;       // O_PATH; closed when too many are held
  bool lost = false;     // could not be found again: its waiting subdirectories are skipped
};

// A subdirectory waiting to be walked.
struct Pending {
  std::shared_ptr<WalkDir> parent;
  std::string raw;    // its name in the parent
  std::string name;   // that name as wire text
  std::string lower;  // and lower-cased
  // Reached through a link: its canonical path below the root, from which it is opened.
  std::optional<std::string> link_below;
};

// The descriptors of the walk's waiting parents, shallowest first.
class HeldDirectories {
 public:
  void hold(const std::shared_ptr<WalkDir>& dir) {
    std::erase_if(held_, [](const std::weak_ptr<WalkDir>& w) { return w.expired(); });
    held_.push_back(dir);
    if (held_.size() > kHeldDirectoryLimit) {
      if (auto shallowest = held_.front().lock()) shallowest->fd.reset();
      held_.erase(held_.begin());
    }
  }

 private:
  std::vector<std::weak_ptr<WalkDir>> held_;
};

// The answer to stop a walk with: cancelled, or past the request's deadline.
std::optional<WorkspaceError> stop_reason() {
  if (cancel_requested()) return cancelled_error();
  if (request_deadline_passed()) return timed_out_error();
  return std::nullopt;
}

}  // namespace

bool is_skipped_directory_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kSkipped = {".git",   "dist",   "build",       ".next",
                                                               "target", ".cache", "node_modules"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

WsResult<proto::DirectoryPage> handle_list_directory(const FilePart& files, std::string_view path, uint16_t offset,
                                                     uint16_t limit) {
  platform::LookupBudget budget(files.lookup_steps);
  auto dir = locate_project_path(files.root, path, &budget);
  if (!dir) return fail(dir.error());
  if (dir->info.type != FileType::Directory) return fail(invalid_request_error("path is not a directory"));
  auto opened = platform::open_located(*dir);
  if (!opened) return fail(map_io_error(opened.error()));
  auto reader = platform::DirReader::adopt(std::move(*opened));
  if (!reader) return fail(map_io_error(reader.error()));
  const std::string below(below_root(files.root.path(), dir->path));

  struct Listed {
    std::string lower;
    proto::DirectoryEntry entry;
  };
  std::vector<Listed> listed;
  bool capped = false;
  size_t counted = 0;
  for (;;) {
    auto next = reader->next();
    if (!next) return fail(map_io_error(next.error()));
    if (!*next) break;
    if (counted == kListingExamineLimit) {
      capped = true;
      break;
    }
    ++counted;
    const platform::DirEntry& e = **next;
    // Links may each take a while to follow: a request past its deadline is answered as such.
    if ((e.type == FileType::Symlink || counted % 1024 == 0) && request_deadline_passed())
      return fail(timed_out_error());
    auto resolved = resolve_entry(files.root, below, reader->fd(), e.name, e.type, true, budget);
    if (!resolved) return fail(resolved.error());
    if (!*resolved) continue;
    std::string name = slash_path_text(e.name);
    bool is_dir = (*resolved)->is_directory;
    if (is_dir && is_skipped_directory_name(e.name)) continue;
    std::string lower = lowercase_full(name);
    std::string entry_path = slash_path_text(join_entry_path(path, e.name));
    listed.push_back(
        {std::move(lower), make_entry(std::move(name), std::move(entry_path), is_dir, *(*resolved)->info)});
  }

  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.entry.is_directory != b.entry.is_directory) return a.entry.is_directory;
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.entry.name < b.entry.name;
  });
  if (listed.size() > kDirectoryEntryLimit) {
    listed.resize(kDirectoryEntryLimit);
    capped = true;
  }

  proto::DirectoryPage page;
  page.path = std::string(path);
  const size_t total = listed.size();
  const size_t size = clamp_page_size(limit);
  const size_t start = std::min<size_t>(offset, total);
  const size_t end = std::min(start + size, total);
  page.entries.reserve(end - start);
  for (size_t i = start; i < end; ++i) page.entries.push_back(std::move(listed[i].entry));
  page.has_more = start + size < total;
  if (page.has_more) page.next_offset = static_cast<uint16_t>(end);
  page.capped = capped;
  return page;
}

WsResult<proto::FileSearchPage> handle_search_files(const FilePart& files, std::string_view query, uint16_t limit) {
  const std::string needle = lowercase_full(trim_unicode_white_space(query));
  if (needle.empty()) return fail(invalid_request_error("search query is empty"));
  const size_t size = clamp_page_size(limit);
  const ProjectRoot& root = files.root;
  platform::LookupBudget budget(files.lookup_steps);

  // The first `size` matches in path order, kept as a heap whose top is the last of them: a
  // search that matches everything holds no more than it answers.
  struct Found {
    std::string lower;
    proto::DirectoryEntry entry;
    bool operator<(const Found& o) const {
      if (lower != o.lower) return lower < o.lower;
      return entry.path < o.entry.path;
    }
  };
  std::vector<Found> found;
  size_t matched = 0;
  auto keep = [&](Found f) {
    ++matched;
    if (found.size() == size) {
      if (!(f < found.front())) return;
      std::pop_heap(found.begin(), found.end());
      found.pop_back();
    }
    found.push_back(std::move(f));
    std::push_heap(found.begin(), found.end());
  };

  // A directory is known by its file identity: whichever path reaches it first claims it, and
  // links cannot make the walk loop.
  struct Identity {
    uint64_t device, inode;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    size_t operator()(const Identity& id) const { return std::hash<uint64_t>()(id.inode * 31 + id.device); }
  };
  std::unordered_set<Identity, IdentityHash> visited;
  HeldDirectories held;
  std::vector<Pending> stack;
  size_t examined = 0;
  bool complete = false;

  // One entry as enumerated: its raw name, its wire text and that text lower-cased.
  struct Taken {
    std::string raw;
    std::string name;
    std::string lower;
    FileType type;
  };
  std::vector<Taken> taken;
  std::vector<uint32_t> order;
  std::vector<Pending> subdirs;
  for (bool first = true;; first = false) {
    if (!first && stack.empty()) {
      complete = true;
      break;
    }
    if (auto stop = stop_reason()) return fail(std::move(*stop));
    auto dir = std::make_shared<WalkDir>();
    // Opened from its parent (or for a link's target, from the root) without following a link:
    // one gone, swapped for a link or out of reach since it was found is skipped, like a
    // directory that cannot be canonicalised.
    platform::SysResult<platform::Fd> handle = platform::Fd();
    if (first) {
      handle = platform::open_directory_handle_at(root.fd(), "");
    } else {
      Pending next = std::move(stack.back());
      stack.pop_back();
      WalkDir& parent = *next.parent;
      dir->relative = join_names(parent.relative, next.name);
      dir->lower = join_names(parent.lower, next.lower);
      if (next.link_below) {
        dir->below = std::move(*next.link_below);
        handle = platform::open_directory_handle_at(root.fd(), dir->below);
      } else {
        if (parent.lost) continue;
        if (!parent.fd.valid()) {
          auto again = platform::open_directory_handle_at(root.fd(), parent.below);
          if (!again) {
            if (out_of_resources(again.error())) return fail(map_io_error(again.error()));
            parent.lost = true;
            continue;
          }
          parent.fd = std::move(*again);
          held.hold(next.parent);
        }
        dir->below = join_names(parent.below, next.raw);
        handle = platform::open_directory_handle_at(parent.fd.get(), next.raw);
      }
    }
    if (!handle) {
      if (first || out_of_resources(handle.error())) return fail(map_io_error(handle.error()));
      continue;
    }
    auto identity = platform::file_info_fd(handle->get());
    if (!identity || !visited.insert({identity->device, identity->inode}).second) continue;
    auto reader = platform::DirReader::open_at(handle->get(), ".");
    if (!reader) {
      if (reader.error() == ENOENT || reader.error() == ENOTDIR) continue;  // gone since it was found
      return fail(map_io_error(reader.error()));
    }
    dir->fd = std::move(*handle);

    taken.clear();
    bool last = false;
    for (;;) {
      auto next = reader->next();
      if (!next) return fail(map_io_error(next.error()));
      if (!*next) break;
      if (examined == kSearchExamineLimit) {
        last = true;
        break;
      }
      ++examined;
      std::string name = slash_path_text((*next)->name);
      std::string lower = lowercase_full(name);
      taken.push_back({std::move((*next)->name), std::move(name), std::move(lower), (*next)->type});
    }
    // Stable: names equal but for case keep the order the system gave them. Indices are sorted,
    // so the entries themselves never move.
    order.resize(taken.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return taken[a].lower < taken[b].lower; });

    const PathMatcher matcher(needle, dir->lower);
    subdirs.clear();
    size_t since_check = 0;
    for (uint32_t i : order) {
      // A directory of many links may take a while: the request can still be stopped.
      if (++since_check % 1024 == 0) {
        if (auto stop = stop_reason()) return fail(std::move(*stop));
      }
      Taken& t = taken[i];
      if (!fits_path_limit(root.path(), dir->below, t.raw)) continue;
      std::optional<Resolved> resolved;  // what d_type could not tell: links and unknown types
      if (t.type == FileType::Unknown || t.type == FileType::Symlink) {
        auto r = resolve_entry(root, dir->below, reader->fd(), t.raw, t.type, false, budget);
        if (!r) return fail(r.error());
        if (!*r) continue;
        resolved = std::move(**r);
      }
      const bool is_dir = resolved ? resolved->is_directory : t.type == FileType::Directory;
      if (is_dir && is_skipped_directory_name(t.raw)) continue;
      const bool match = matcher.matches(t.lower);
      if (!match && !is_dir) continue;

      if (match) {
        std::optional<platform::FileInfo> info = resolved ? resolved->info : std::nullopt;
        if (!info) {
          auto r = resolve_entry(root, dir->below, reader->fd(), t.raw, t.type, true, budget);
          if (!r) return fail(r.error());
          if (!*r) continue;
          info = (*r)->info;
        }
        keep({join_names(dir->lower, t.lower),
              make_entry(t.name, join_names(dir->relative, t.name), info->type == FileType::Directory, *info)});
      }
      if (is_dir) {
        subdirs.push_back({dir, std::move(t.raw), std::move(t.name), std::move(t.lower),
                           resolved ? std::move(resolved->link_below) : std::nullopt});
      }
    }
    if (last) break;
    if (subdirs.empty()) continue;
    held.hold(dir);
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }

  std::sort(found.begin(), found.end());
  proto::FileSearchPage page;
  page.capped = !complete || matched > size;
  page.entries.reserve(found.size());
  for (auto& f : found) page.entries.push_back(std::move(f.entry));
  return page;
}

}  // namespace qv::workspace
