#include "workspace/listing.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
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
  std::string canonical;
  bool is_directory = false;
  // Loaded on demand: the search needs it only for entries it reports.
  std::optional<platform::FileInfo> info;
};

// Failures that mean the entry is gone or unreachable: canonicalising it would have failed the
// same way, so it is skipped like an entry that cannot be canonicalised.
bool is_vanished(int err) { return err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP; }

std::string child_path(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

// The project-relative text of a canonical path inside the root: "" for the root itself.
std::string_view below_root(const std::string& root, const std::string& canonical) {
  std::string_view rest = std::string_view(canonical).substr(root.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

// Like realpath(3), a path that would not fit PATH_MAX cannot be canonicalised.
bool fits_path_limit(const std::string& dir, std::string_view name) { return dir.size() + 1 + name.size() < PATH_MAX; }

// Follows the link `name` of the directory `dir` (canonical) below the root. Nothing when it
// dangles, loops, cannot be canonicalised or leads out of the project.
std::optional<Resolved> resolve_link(const ProjectRoot& root, const std::string& dir, const std::string& name) {
  std::string relative(below_root(root.path(), dir));
  if (!relative.empty()) relative.push_back('/');
  relative.append(name);
  auto found = platform::locate_beneath(root.fd(), root.path(), relative);
  if (!found) return std::nullopt;
  Resolved r;
  r.canonical = std::move(found->path);
  r.is_directory = found->info.type == FileType::Directory;
  r.info = found->info;
  return r;
}

// Canonicalises one entry of the directory `dir` (canonical, open as `dir_fd`). An entry that is
// not a link has the canonical path dir/name, so only links cost a full resolution; metadata is
// the entry's own, so an entry swapped for a link meanwhile is followed as a link, below the root.
// Nothing: skip the entry. An error fails the whole operation.
WsResult<std::optional<Resolved>> resolve_entry(const ProjectRoot& root, const std::string& dir, int dir_fd,
                                                const std::string& name, FileType type, bool need_info) {
  if (!fits_path_limit(dir, name)) return std::optional<Resolved>{};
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
  if (type == FileType::Symlink) return resolve_link(root, dir, name);
  r.canonical = child_path(dir, name);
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

}  // namespace

bool is_skipped_directory_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kSkipped = {".git",   "dist",   "build",       ".next",
                                                               "target", ".cache", "node_modules"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

WsResult<proto::DirectoryPage> handle_list_directory(const FilePart& files, std::string_view path, uint16_t offset,
                                                     uint16_t limit) {
  auto dir = locate_project_path(files.root, path);
  if (!dir) return fail(dir.error());
  if (dir->info.type != FileType::Directory) return fail(invalid_request_error("path is not a directory"));
  auto opened = platform::open_located(*dir);
  if (!opened) return fail(map_io_error(opened.error()));
  auto reader = platform::DirReader::adopt(std::move(*opened));
  if (!reader) return fail(map_io_error(reader.error()));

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
    auto resolved = resolve_entry(files.root, dir->path, reader->fd(), e.name, e.type, true);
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

  // A directory waiting to be walked: its canonical path, its project-relative wire text and
  // that text lower-cased (lower-casing a path is lower-casing its parts, "/" stays).
  struct Pending {
    std::string canonical;
    std::string relative;
    std::string lower;
  };
  struct Found {
    std::string lower;
    proto::DirectoryEntry entry;
  };
  const std::string& root = files.root.path();
  std::vector<Pending> stack{{root, {}, {}}};
  std::unordered_set<std::string> visited;
  std::vector<Found> found;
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
  for (;;) {
    if (stack.empty()) {
      complete = true;
      break;
    }
    Pending dir = std::move(stack.back());
    stack.pop_back();
    if (cancel_requested()) return fail(cancelled_error());
    // Whichever path reaches a directory first claims it; links cannot make the walk loop.
    if (!visited.insert(dir.canonical).second) continue;
    // Found again below the root. Gone, moved, swapped for a link or too deep to canonicalise
    // since it was found: skipped, like a directory that cannot be canonicalised.
    auto here = platform::locate_beneath(files.root.fd(), root, std::string(below_root(root, dir.canonical)));
    if (!here || here->path != dir.canonical || here->info.type != FileType::Directory) continue;
    auto opened = platform::open_located(*here);
    if (!opened) {
      if (opened.error() == ENOENT || opened.error() == ENOTDIR) continue;  // gone since it was found
      return fail(map_io_error(opened.error()));
    }
    auto reader = platform::DirReader::adopt(std::move(*opened));
    if (!reader) return fail(map_io_error(reader.error()));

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

    const PathMatcher matcher(needle, dir.lower);
    subdirs.clear();
    for (uint32_t i : order) {
      Taken& t = taken[i];
      if (!fits_path_limit(dir.canonical, t.raw)) continue;
      FileType type = t.type;
      std::optional<Resolved> link;
      if (type == FileType::Unknown || type == FileType::Symlink) {
        auto resolved = resolve_entry(files.root, dir.canonical, reader->fd(), t.raw, type, false);
        if (!resolved) return fail(resolved.error());
        if (!*resolved) continue;
        link = std::move(**resolved);
      }
      const bool is_dir = link ? link->is_directory : type == FileType::Directory;
      if (is_dir && is_skipped_directory_name(t.raw)) continue;
      const bool match = matcher.matches(t.lower);
      if (!match && !is_dir) continue;

      std::string relative = dir.relative.empty() ? t.name : dir.relative + "/" + t.name;
      std::string lower = dir.lower.empty() ? t.lower : dir.lower + "/" + t.lower;
      if (match) {
        std::optional<platform::FileInfo> info = link ? link->info : std::nullopt;
        if (!info) {
          auto resolved = resolve_entry(files.root, dir.canonical, reader->fd(), t.raw, type, true);
          if (!resolved) return fail(resolved.error());
          if (!*resolved) continue;
          info = (*resolved)->info;
        }
        found.push_back({lower, make_entry(t.name, relative, info->type == FileType::Directory, *info)});
      }
      if (is_dir) {
        std::string canonical = link ? std::move(link->canonical) : child_path(dir.canonical, t.raw);
        subdirs.push_back({std::move(canonical), std::move(relative), std::move(lower)});
      }
    }
    if (last) break;
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }

  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.entry.path < b.entry.path;
  });
  proto::FileSearchPage page;
  page.capped = !complete || found.size() > size;
  if (found.size() > size) found.resize(size);
  page.entries.reserve(found.size());
  for (auto& f : found) page.entries.push_back(std::move(f.entry));
  return page;
}

}  // namespace qv::workspace
