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
#include "platform/fd.hpp"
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

// A directory removed while it is open reads as empty: an answer read from it would claim a
// complete, empty directory where there is none. Nothing when it is still there.
std::optional<WorkspaceError> removed_error(int dir_fd) {
  auto info = platform::file_info_fd(dir_fd);
  if (!info) return map_io_error(info.error());
  if (info->links == 0) return map_io_error(ENOENT);
  return std::nullopt;
}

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

// What a listing makes of a link whose target would cost more lookup steps than one path may
// take; a search passes over it.
enum class CostlyLink : uint8_t { Unfollowed, Skipped };

// Canonicalises one entry of the directory at `below` (canonical, below the root, open as
// `dir_fd`). An entry that is not a link has the canonical path below/name, so only links cost a
// resolution, from that directory, with `path_steps` lookup steps of its own; metadata is the
// entry's own, so an entry swapped for a link meanwhile is followed as a link, below the root.
// Nothing: skip the entry. An error fails the whole operation.
WsResult<std::optional<Resolved>> resolve_entry(const ProjectRoot& root, std::string_view below, int dir_fd,
                                                const std::string& name, FileType type, bool need_info,
                                                platform::LookupBudget& budget, size_t path_steps, CostlyLink costly) {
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
    budget.renew(path_steps);
    auto found = platform::locate_beneath_from(root.fd(), root.path(), dir_fd, below, name, &budget);
    if (!found) {
      if (out_of_resources(found.error())) return fail(map_io_error(found.error()));
      // One costly link must not cost the answer for the rest: the request's deadline bounds
      // how many of them are tried.
      if (budget.exhausted() && costly == CostlyLink::Unfollowed) {
        auto own = platform::file_info_at(dir_fd, name.c_str(), false);
        if (!own || own->type != FileType::Symlink) return std::optional<Resolved>{};
        own->size = 0;
        r.info = *own;
        return std::optional<Resolved>(std::move(r));
      }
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

// A walk asks request_stop_reason() before each directory and each link and, within one
// directory, every this many entries.
constexpr size_t kStopPollEntries = 1024;

// A failure met once the request was cancelled or past its deadline (the lookup steps spent on the
// way, say) is answered as the stop it came after.
WorkspaceError stop_or(WorkspaceError error) {
  if (auto stop = request_stop_reason()) return std::move(*stop);
  return error;
}

// The first `size` matches in path order, kept as a heap whose top is the last of them: a search
// that matches everything holds no more than it answers.
class SearchMatches {
 public:
  explicit SearchMatches(size_t size) : size_(size) {}

  void keep(std::string lower, proto::DirectoryEntry entry) {
    ++matched_;
    Found f{std::move(lower), std::move(entry)};
    if (found_.size() == size_) {
      if (!(f < found_.front())) return;
      std::pop_heap(found_.begin(), found_.end());
      found_.pop_back();
    }
    found_.push_back(std::move(f));
    std::push_heap(found_.begin(), found_.end());
  }

  // Capped when the walk stopped short or more matched than the page holds.
  proto::FileSearchPage page(bool complete) && {
    std::sort(found_.begin(), found_.end());
    proto::FileSearchPage page;
    page.capped = !complete || matched_ > size_;
    page.entries.reserve(found_.size());
    for (auto& f : found_) page.entries.push_back(std::move(f.entry));
    return page;
  }

 private:
  struct Found {
    std::string lower;
    proto::DirectoryEntry entry;
    bool operator<(const Found& o) const {
      if (lower != o.lower) return lower < o.lower;
      return entry.path < o.entry.path;
    }
  };
  size_t size_;
  std::vector<Found> found_;
  size_t matched_ = 0;
};

// Directories of the search that stay open while subdirectories of theirs wait to be walked:
// each subdirectory is opened from its parent's descriptor, so the walk costs one open per
// directory whatever its depth. Beyond this many (each search running at once holds its own), the
// shallowest is closed and found again when its turn comes (see DirectoryHandles); every
// directory stays open in an ordinary tree.
constexpr size_t kHeldDirectoryLimit = 32;
// Fewer when the process is short of descriptors: those free when the search starts, less these
// for the rest of the program (other requests, the session's sockets and logs) and for the
// search's own passing needs (the directory it reads, the lookups of a link), but never fewer
// than the least a walk gets on with, finding more of the way again from the root.
constexpr size_t kDescriptorMargin = 16;
constexpr size_t kHeldDirectoryFloor = 2;

size_t held_directory_limit() {
  const size_t free = platform::free_descriptors();
  const size_t spare = free > kDescriptorMargin ? free - kDescriptorMargin : 0;
  return std::clamp(spare, kHeldDirectoryFloor, kHeldDirectoryLimit);
}

// A directory of the search, from its opening until no subdirectory of it waits.
struct WalkDir {
  // The directory it is a name of, from which it is found again; none for the root and for a
  // directory reached through a link, found from the root by `below`.
  std::shared_ptr<WalkDir> up;
  std::string name;      // its raw name in `up`
  std::string below;     // canonical path below the root
  std::string relative;  // project-relative wire text, through the links that led here
  std::string lower;     // `relative` lower-cased (lower-casing a path is lower-casing its parts)
  platform::Fd fd;       // O_PATH; closed when too many are held
  bool lost = false;     // could not be found again: its waiting subdirectories are skipped
};

// A directory waiting to be walked; the root is the one without a parent.
struct Pending {
  std::shared_ptr<WalkDir> parent;
  std::string raw;    // its name in the parent
  std::string name;   // that name as wire text
  std::string lower;  // and lower-cased
  // Reached through a link: its canonical path below the root, from which it is opened.
  std::optional<std::string> link_below;
};

// Every directory the search reads is opened here, by names below the root or below a directory
// the walk holds, one name at a time, never "." or "..", and never through a link: nothing opened
// lies outside the root, whatever is renamed or swapped for a link meanwhile. (A directory
// renamed out of the project while it is held is still read, but whoever can rename it there
// could as well rename it into the project.)
//
// At most held_directory_limit() descriptors are held, of directories whose subdirectories wait,
// shallowest first; beyond that the shallowest is closed. A closed one is found again from the
// nearest directory above it still held, and half the free descriptors keep directories evenly
// spaced on that way: coming back up a chain far deeper than the limit (a side branch at every
// level, waiting for the chain below it) costs a few opens per level, not a walk from the root.
class DirectoryHandles {
 public:
  explicit DirectoryHandles(const ProjectRoot& root) : root_(root), limit_(held_directory_limit()) {}

  // `dir` opened O_PATH.
  platform::SysResult<platform::Fd> open(const WalkDir& dir) {
    if (!dir.up) return open_beneath(root_.fd(), dir.below);
    auto from = descriptor(dir.up);
    if (!from) return fail(from.error());
    return open_beneath(*from, dir.name);
  }

  // Keeps the descriptor of `dir` while subdirectories of it wait.
  void hold(const std::shared_ptr<WalkDir>& dir) {
    std::erase_if(held_, [](const std::weak_ptr<WalkDir>& w) { return w.expired(); });
    held_.push_back(dir);
    if (held_.size() > limit_) {
      if (auto shallowest = held_.front().lock()) shallowest->fd.reset();
      held_.erase(held_.begin());
    }
  }

 private:
  // The one place that opens: '/'-separated names below the open directory `from`, each a plain
  // name (read from a directory, or of a canonical path below the root), none of them a link.
  static platform::SysResult<platform::Fd> open_beneath(int from, std::string_view names) {
    for (size_t at = 0; at < names.size();) {
      size_t end = std::min(names.find('/', at), names.size());
      std::string_view name = names.substr(at, end - at);
      if (name.empty() || name == "." || name == "..") return fail(EXDEV);
      at = end + 1;
    }
    return platform::open_directory_handle_at(from, names);
  }

  // The descriptor of `dir`, found again when it was closed.
  platform::SysResult<int> descriptor(const std::shared_ptr<WalkDir>& dir) {
    if (dir->fd.valid()) return dir->fd.get();
    // What to open, `dir` first, up to the first directory whose own parent is held or that is
    // found from the root.
    std::vector<std::shared_ptr<WalkDir>> way;
    for (std::shared_ptr<WalkDir> at = dir;; at = at->up) {
      if (at->lost) {
        dir->lost = true;
        return fail(ENOENT);
      }
      way.push_back(at);
      if (!at->up || at->up->fd.valid()) break;
    }
    std::erase_if(held_, [](const std::weak_ptr<WalkDir>& w) { return w.expired(); });
    const size_t free = limit_ - std::min(held_.size(), limit_);
    const size_t spare = free > 1 ? (free - 1) / 2 : 0;
    const size_t stride = way.size() / (spare + 1) + 1;
    // Whether the k-th directory of the way (counted from `dir`) is kept once the next is open.
    auto kept = [&](size_t k) { return k > 0 && (way.size() - k) % stride == 0; };
    for (size_t k = way.size(); k-- > 0;) {
      WalkDir& step = *way[k];
      auto opened = step.up ? open_beneath(step.up->fd.get(), step.name) : open_beneath(root_.fd(), step.below);
      if (k + 1 < way.size() && !kept(k + 1)) way[k + 1]->fd.reset();
      if (!opened) {
        // Out of descriptors: the search fails, nothing is lost. Otherwise it is gone or out of
        // reach since it was read, with everything below it.
        if (!out_of_resources(opened.error())) step.lost = dir->lost = true;
        return fail(opened.error());
      }
      step.fd = std::move(*opened);
      if (kept(k)) hold(way[k]);
    }
    hold(dir);
    return dir->fd.get();
  }

  const ProjectRoot& root_;
  const size_t limit_;
  std::vector<std::weak_ptr<WalkDir>> held_;
};

// A directory of the search opened for its entries.
struct OpenedDir {
  std::shared_ptr<WalkDir> dir;
  platform::DirReader reader;
};

// The search's walk: depth first and pre-order, a directory's subdirectories in name order, each
// directory read once. A directory is known by its file identity: whichever path reaches it first
// claims it, and links cannot make the walk loop.
class SearchWalk {
 public:
  explicit SearchWalk(const ProjectRoot& root) : handles_(root) { stack_.emplace_back(); }

  // The next directory to read; nothing once every directory has been walked. A directory gone,
  // swapped for a link or out of reach since it was found is passed over, like one that cannot
  // be canonicalised, and so is one this user may not read (as find does); the root must be read.
  WsResult<std::optional<OpenedDir>> next() {
    while (!stack_.empty()) {
      if (auto stop = request_stop_reason()) return fail(std::move(*stop));
      Pending next = std::move(stack_.back());
      stack_.pop_back();
      const bool is_root = !next.parent;
      if (!is_root && !next.link_below && next.parent->lost) continue;
      auto dir = make_dir(std::move(next));
      auto handle = handles_.open(*dir);
      if (!handle) {
        if (is_root || out_of_resources(handle.error())) return fail(map_io_error(handle.error()));
        continue;
      }
      auto identity = platform::file_info_fd(handle->get());
      if (!identity) {
        if (is_root || out_of_resources(identity.error())) return fail(map_io_error(identity.error()));
        continue;
      }
      if (!visited_.insert({identity->device, identity->inode}).second) continue;
      auto reader = platform::DirReader::open_at(handle->get(), ".");
      if (!reader) {
        const int err = reader.error();
        const bool pass_over = err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM;
        if (is_root || !pass_over) return fail(map_io_error(err));
        continue;
      }
      dir->fd = std::move(*handle);
      return std::optional<OpenedDir>(OpenedDir{std::move(dir), std::move(*reader)});
    }
    return std::optional<OpenedDir>{};
  }

  // The subdirectories of `dir` are walked next, the first in name order first.
  void enter(const std::shared_ptr<WalkDir>& dir, std::vector<Pending>& subdirs) {
    if (subdirs.empty()) return;
    handles_.hold(dir);
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack_.push_back(std::move(*it));
    subdirs.clear();
  }

 private:
  static std::shared_ptr<WalkDir> make_dir(Pending next) {
    auto dir = std::make_shared<WalkDir>();
    if (!next.parent) return dir;
    const WalkDir& parent = *next.parent;
    dir->relative = join_names(parent.relative, next.name);
    dir->lower = join_names(parent.lower, next.lower);
    if (next.link_below) {
      dir->below = std::move(*next.link_below);
    } else {
      dir->below = join_names(parent.below, next.raw);
      dir->name = std::move(next.raw);
      dir->up = std::move(next.parent);
    }
    return dir;
  }

  struct Identity {
    uint64_t device, inode;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    size_t operator()(const Identity& id) const { return std::hash<uint64_t>()(id.inode * 31 + id.device); }
  };

  DirectoryHandles handles_;
  std::unordered_set<Identity, IdentityHash> visited_;
  std::vector<Pending> stack_;
};

// One search: the walk, and what it makes of each directory's entries.
class FileSearch {
 public:
  FileSearch(const ProjectRoot& root, std::string needle, size_t size, size_t lookup_steps)
      : root_(root),
        needle_(std::move(needle)),
        matches_(size),
        walk_(root),
        budget_(lookup_steps),
        path_steps_(lookup_steps) {}

  WsResult<proto::FileSearchPage> run() && {
    for (;;) {
      auto next = walk_.next();
      if (!next) return fail(next.error());
      if (!*next) return finish(true);
      auto last = take_entries((*next)->reader);
      if (!last) return fail(last.error());
      auto scanned = scan((*next)->dir, (*next)->reader.fd());
      if (!scanned) return fail(scanned.error());
      // The directory the examination limit stopped in is the last: what waits below it is
      // dropped with the rest.
      if (*last) return finish(false);
      walk_.enter((*next)->dir, subdirs_);
    }
  }

 private:
  // The page, unless the project was removed before or while it was walked: what was read of it
  // then is no answer for the project.
  WsResult<proto::FileSearchPage> finish(bool complete) {
    if (auto removed = removed_error(root_.fd())) return fail(std::move(*removed));
    return std::move(matches_).page(complete);
  }

  // One entry as enumerated: its raw name, its wire text and that text lower-cased.
  struct Taken {
    std::string raw;
    std::string name;
    std::string lower;
    FileType type;
  };

  // Takes the directory's entries while fewer than the limit have been examined in the whole
  // search, in name order; true when the limit left entries untaken.
  WsResult<bool> take_entries(platform::DirReader& reader) {
    taken_.clear();
    bool last = false;
    for (;;) {
      auto next = reader.next();
      if (!next) return fail(map_io_error(next.error()));
      if (!*next) break;
      if (examined_ == kSearchExamineLimit) {
        last = true;
        break;
      }
      ++examined_;
      std::string name = slash_path_text((*next)->name);
      std::string lower = lowercase_full(name);
      taken_.push_back({std::move((*next)->name), std::move(name), std::move(lower), (*next)->type});
    }
    // Stable: names equal but for case keep the order the system gave them. Indices are sorted,
    // so the entries themselves never move.
    order_.resize(taken_.size());
    for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](uint32_t a, uint32_t b) { return taken_[a].lower < taken_[b].lower; });
    return last;
  }

  // Matches the taken entries of `dir` (open for reading as `dir_fd`) and gathers its
  // subdirectories.
  WsResult<void> scan(const std::shared_ptr<WalkDir>& dir, int dir_fd) {
    const PathMatcher matcher(needle_, dir->lower);
    subdirs_.clear();
    size_t since_poll = 0;
    for (uint32_t i : order_) {
      if (++since_poll % kStopPollEntries == 0) {
        if (auto stop = request_stop_reason()) return fail(std::move(*stop));
      }
      Taken& t = taken_[i];
      if (!fits_path_limit(root_.path(), dir->below, t.raw)) continue;
      std::optional<Resolved> resolved;  // what d_type could not tell: links and unknown types
      if (t.type == FileType::Unknown || t.type == FileType::Symlink) {
        // Each link may take a while to follow (deep below the root, out and back in): a request
        // cancelled or past its deadline follows no more of them.
        if (auto stop = request_stop_reason()) return fail(std::move(*stop));
        auto r =
            resolve_entry(root_, dir->below, dir_fd, t.raw, t.type, false, budget_, path_steps_, CostlyLink::Skipped);
        if (!r) return fail(stop_or(r.error()));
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
          auto r =
              resolve_entry(root_, dir->below, dir_fd, t.raw, t.type, true, budget_, path_steps_, CostlyLink::Skipped);
          if (!r) return fail(stop_or(r.error()));
          if (!*r) continue;
          info = (*r)->info;
        }
        matches_.keep(join_names(dir->lower, t.lower),
                      make_entry(t.name, join_names(dir->relative, t.name), info->type == FileType::Directory, *info));
      }
      if (is_dir) {
        subdirs_.push_back({dir, std::move(t.raw), std::move(t.name), std::move(t.lower),
                            resolved ? std::move(resolved->link_below) : std::nullopt});
      }
    }
    return {};
  }

  const ProjectRoot& root_;
  const std::string needle_;
  SearchMatches matches_;
  SearchWalk walk_;
  platform::LookupBudget budget_;
  const size_t path_steps_;
  size_t examined_ = 0;
  // Reused from one directory to the next.
  std::vector<Taken> taken_;
  std::vector<uint32_t> order_;
  std::vector<Pending> subdirs_;
};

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
    // Links may each take a while to follow: a request cancelled or past its deadline is answered
    // as such.
    if (e.type == FileType::Symlink || counted % kStopPollEntries == 0) {
      if (auto stop = request_stop_reason()) return fail(std::move(*stop));
    }
    auto resolved = resolve_entry(files.root, below, reader->fd(), e.name, e.type, true, budget, files.lookup_steps,
                                  CostlyLink::Unfollowed);
    if (!resolved) return fail(stop_or(resolved.error()));
    if (!*resolved) continue;
    std::string name = slash_path_text(e.name);
    bool is_dir = (*resolved)->is_directory;
    if (is_dir && is_skipped_directory_name(e.name)) continue;
    std::string lower = lowercase_full(name);
    std::string entry_path = slash_path_text(join_entry_path(path, e.name));
    listed.push_back(
        {std::move(lower), make_entry(std::move(name), std::move(entry_path), is_dir, *(*resolved)->info)});
  }
  if (auto removed = removed_error(reader->fd())) return fail(std::move(*removed));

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
  std::string needle = lowercase_full(trim_unicode_white_space(query));
  if (needle.empty()) return fail(invalid_request_error("search query is empty"));
  return FileSearch(files.root, std::move(needle), clamp_page_size(limit), files.lookup_steps).run();
}

}  // namespace qv::workspace
