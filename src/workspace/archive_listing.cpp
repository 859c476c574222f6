/*
 * Holds what the archive listers share: positioned reads of an open file, a buffered cursor over
 * them, the check of entry names, and the loop that builds a listing. A format reader hands
 * walk_archive one step at a time; the loop normalises each entry's name, keeps the entry or skips
 * it, and decides whether the listing ends complete, cut short with has_more, or as an error.
 */
#include "workspace/archive_walk.hpp"

#include <algorithm>

namespace qv::workspace {

WorkspaceError archive_unreadable_error() { return invalid_request_error("archive could not be read"); }

platform::SysResult<std::unique_ptr<FileSource>> FileSource::open(platform::Fd fd) {
  auto info = platform::file_info_fd(fd.get());
  if (!info) return fail(info.error());
  return std::unique_ptr<FileSource>(new FileSource(std::move(fd), info->size));
}

platform::SysResult<size_t> FileSource::read_at(uint64_t offset, std::span<uint8_t> out) {
  return platform::read_at(fd_.get(), offset, out);
}

const uint8_t* SourceCursor::take(size_t n) {
  // Refills when the bytes wanted are not all in the window, which is also how a skip past its end
  // is noticed.
  if (pos_ < window_at_ || pos_ - window_at_ + n > window_.size()) {
    // A request larger than kWindow enlarges the window, so the bytes returned are contiguous.
    window_.resize(std::max(n, kWindow));
    auto got = source_.read_at(pos_, window_);
    window_.resize(got ? *got : 0);
    window_at_ = pos_;
    // The cursor stays where it was when too few bytes came back.
    if (window_.size() < n) return nullptr;
  }
  const uint8_t* p = window_.data() + (pos_ - window_at_);
  pos_ += n;
  return p;
}

bool SourceCursor::skip(uint64_t n) {
  // Written as a subtraction so a huge `n` cannot wrap: with size 100 and position 90, 10 is
  // allowed and lands on the end, 11 is refused.
  if (n > source_.size() || pos_ > source_.size() - n) return false;
  pos_ += n;
  return true;
}

std::optional<std::string> normalize_archive_entry_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string out(name);
  for (char& c : out)
    if (c == '\\') c = '/';
  // The leading "./" go first, so ".//etc/x" or "./C:x" cannot pass as relative names.
  size_t skip = 0;
  while (out.compare(skip, 2, "./") == 0) skip += 2;
  out.erase(0, skip);
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (out.size() >= 2 && letter(out[0]) && out[1] == ':') return std::nullopt;
  if (!out.empty() && out.front() == '/') return std::nullopt;
  // Whole components are compared, so "a/.." is refused and "a..b" passes. The `<=` gives an empty
  // last component after a trailing "/" its turn too.
  for (size_t start = 0; start <= out.size();) {
    size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    if (std::string_view(out).substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  // May be empty: "./" loses its only two characters and is still accepted.
  return out;
}

WsResult<ArchiveListing> walk_archive(const WalkOptions& options, FunctionRef<WalkStep()> next, ReadFailure failure) {
  const auto deadline = options.now() + options.budget;
  ArchiveListing out;
  for (;;) {
    // Checked only between steps, so one slow step can overrun the budget; entries kept so far are
    // still returned.
    if (options.now() > deadline || cancel_requested()) {
      out.has_more = true;
      return out;
    }
    WalkStep step = next();
    // A read cut short because the request was cancelled or is past its deadline answers why.
    if (step.kind == WalkStep::Kind::ReadFailed || step.kind == WalkStep::Kind::Unreadable) {
      if (auto stop = request_stop_reason()) return fail(std::move(*stop));
    }
    switch (step.kind) {
      case WalkStep::Kind::End: return out;
      case WalkStep::Kind::Limited: out.has_more = true; return out;
      case WalkStep::Kind::ReadFailed:
        // With no entry kept yet, a failed read is an error under either policy.
        if (failure == ReadFailure::EndsWalkOnceEntriesKept && !out.entries.empty()) {
          out.has_more = true;
          return out;
        }
        return fail(archive_unreadable_error());
      case WalkStep::Kind::Unreadable: return fail(archive_unreadable_error());
      case WalkStep::Kind::Entry: break;
    }
    auto name = normalize_archive_entry_name(step.entry.name);
    if (!name) continue;  // refused names are skipped and not counted
    // Tested only once another acceptable name has turned up, so an archive of exactly 50 entries
    // ends without has_more and a 51st sets it.
    if (out.entries.size() == kArchiveEntryLimit) {
      out.has_more = true;
      return out;
    }
    out.entries.push_back(proto::ArchiveEntry::from_fs(*name, step.entry.is_directory, step.entry.size,
                                                       step.entry.modified_unix_seconds));
  }
}

}  // namespace qv::workspace
